// Special files for tests on Windows: only devices exist.
#include "support/special_file.h"

namespace brisvane::testing {

std::string_view special_kind_name(SpecialKind kind) { return kind == SpecialKind::Fifo ? "FIFO" : "socket"; }

bool special_files_supported() { return false; }

bool make_special_file(const std::filesystem::path&, SpecialKind) { return false; }

void release_fifo(const std::filesystem::path&) {}

std::filesystem::path device_path() { return L"\\\\.\\NUL"; }

}  // namespace brisvane::testing
