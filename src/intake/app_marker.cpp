// The app marker app-product.json: what is installed in an app root, and its executables.
#include "base/app_paths.h"
#include "intake/app_marker.h"

#include "base/relative_path.h"
#include "base/text_file.h"
#include "base/version.h"
#include "platform/file_system.h"
#include "platform/path_text.h"

namespace brisvane {
namespace {

// A marker that is readable but does not describe an installation this agent can serve.
std::unexpected<Error> malformed(std::string message) {
  return std::unexpected(Error{std::move(message), ErrorKind::Malformed});
}

bool names_existing_file(const std::filesystem::path& app_root, std::string_view name) {
  return is_file(AppPaths(app_root).resolve(name));
}

}  // namespace

Result<ProductMarker> read_app_marker(const std::filesystem::path& app_root) {
  std::filesystem::path path = app_root / std::string(APP_MARKER_FILE_NAME);
  auto text = read_utf8_file_at_most(path, APP_MARKER_MAX_BYTES);
  if (!text) return prefix_error("cannot read " + path_to_text(path) + ": ", text.error());
  ASSIGN_OR_RETURN(ProductMarker marker, parse_product_marker(*text));
  if (marker.format_version != 1) {
    return malformed("unsupported app marker format: " + std::to_string(marker.format_version));
  }
  for (const std::string* name : {&marker.entry_exe, &marker.launcher_exe, &marker.updater_exe}) {
    if (Status safe = check_relative_path(*name, /*allow_dot=*/false); !safe) return malformed(safe.error().message);
  }
  if (!names_existing_file(app_root, marker.launcher_exe)) {
    return malformed("app marker points to a missing launcher");
  }
  if (!names_existing_file(app_root, marker.entry_exe) ||
      !names_existing_file(app_root, marker.updater_exe)) {
    return malformed("app marker points to a missing app entry or update agent");
  }
  if (normalize_arch(marker.arch) != AGENT_ARCH) {
    return malformed("the installed app architecture does not match this update agent");
  }
  return marker;
}

Status check_installed_marker(const ProductMarker& installed, const UpdateManifest& manifest) {
  if (installed.product != manifest.product || installed.channel != manifest.channel ||
      installed.version != manifest.version) {
    return make_error("the installed app-product.json does not match the update package");
  }
  return {};
}

}  // namespace brisvane
