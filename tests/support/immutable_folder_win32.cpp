// Windows has no immutable attribute for folders: made() is always false.
#include "support/immutable_folder.h"

namespace brisvane::testing {

ImmutableFolder::ImmutableFolder(const std::filesystem::path& folder) : folder_(folder) {}

ImmutableFolder::~ImmutableFolder() = default;

}  // namespace brisvane::testing
