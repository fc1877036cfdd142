// Windows protects a running program's file itself: deleting it fails while it runs.
#include "platform/program_use.h"

namespace brisvane {

bool program_is_running(const std::filesystem::path&) { return false; }

}  // namespace brisvane
