// The installed build as the app root keeps it, beside the journal in its inbox.
#include "records/app_root_build.h"

#include <string>

#include "base/atomic_write.h"
#include "base/text_file.h"
#include "platform/file_system.h"

namespace brisvane {
namespace {

// The record is a few hundred bytes.
constexpr std::uint64_t MAX_RECORD_BYTES = 65536;

}  // namespace

std::filesystem::path app_root_build_path(const std::filesystem::path& inbox) {
  return inbox / std::string(APP_ROOT_BUILD_FILE_NAME);
}

Result<std::optional<InstalledBuild>> read_app_root_build(const std::filesystem::path& inbox) {
  const std::filesystem::path path = app_root_build_path(inbox);
  if (!file_status(path, /*follow_links=*/false)) return std::optional<InstalledBuild>();
  ASSIGN_OR_RETURN(const std::string text, read_utf8_file_at_most(path, MAX_RECORD_BYTES));
  ASSIGN_OR_RETURN(InstalledBuild build, parse_installed_build(text));
  return std::optional<InstalledBuild>(std::move(build));
}

Status write_app_root_build(const std::filesystem::path& inbox, const UpdateManifest& manifest,
                            std::uint64_t updated_at_millis) {
  const std::filesystem::path path = app_root_build_path(inbox);
  Status written = replace_file_durably(path, format_installed_build(manifest, updated_at_millis));
  if (!written) (void)delete_file(path);
  return written;
}

}  // namespace brisvane
