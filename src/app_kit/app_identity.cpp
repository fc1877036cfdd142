// Which application this is: the app marker of an app root, and the app root of the running program.
#include "app_kit/app_identity.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "app_kit/brisvane_app.h"
#include "intake/app_marker.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"

namespace brisvane {

// Climbs by path text alone, so /opt/app/bin/tool tries /opt/app/bin, /opt/app, /opt and /. A bare
// relative name has an empty parent, and the climb would end after one step; hence the need for a
// full path.
std::expected<std::filesystem::path, ApiError> app_root_of(const std::filesystem::path& program) {
  std::filesystem::path folder = program.parent_path();
  for (;;) {
    const std::filesystem::path marker = folder / std::string(APP_MARKER_FILE_NAME);
    auto status = file_status(marker, /*follow_links=*/true);
    if (status) {
      // The marker found must be one the agent would work with.
      if (auto read = read_app_marker(folder); !read) return std::unexpected(api_error(read.error()));
      // The nearest marker decides. A broken one ends the search with its error instead of letting
      // the climb go on to an outer application's folder.
      return folder;
    }
    // Only a marker known to be absent allows the next step up. After any other error, such as
    // denied access, going on might settle on the wrong application.
    if (status.error().kind != ErrorKind::NotFound) {
      return std::unexpected(
          api_error(Error{"cannot examine " + path_to_text(marker) + ": " + status.error().message, status.error().kind}));
    }
    std::filesystem::path parent = folder.parent_path();
    // The parent of a volume's root is the root itself, so without the comparison the loop would
    // never end there.
    if (parent.empty() || parent == folder) break;
    folder = std::move(parent);
  }
  return std::unexpected(ApiError{BRISVANE_NOT_FOUND, "no folder from " + path_to_text(program.parent_path()) +
                                                          " upwards holds " + std::string(APP_MARKER_FILE_NAME)});
}

}  // namespace brisvane

extern "C" {

brisvane_result brisvane_read_app_marker(const char* app_root, brisvane_app_marker* marker, brisvane_error* error) {
  using namespace brisvane;
  if (marker != nullptr) *marker = brisvane_app_marker{};
  return api_call(error, [&]() -> ApiStatus {
    if (ApiStatus given = require_pointer(marker, "marker"); !given) return given;
    // Must come before path_from_text, which gets the text only once it is known to be non-NULL
    // and valid UTF-8.
    if (ApiStatus given = require_text(app_root, "app_root"); !given) return given;
    auto read = read_app_marker(path_from_text(app_root));
    if (!read) return std::unexpected(api_error(read.error()));
    // Filled locally and handed over whole. A field added to the struct needs a copy here and an
    // entry in the list of brisvane_app_marker_free, or its string leaks.
    brisvane_app_marker filled{};
    try {
      filled.product = copy_text(read->product);
      filled.channel = copy_text(read->channel);
      filled.arch = copy_text(read->arch);
      filled.version = copy_text(read->version);
      filled.entry_exe = copy_text(read->entry_exe);
      filled.launcher_exe = copy_text(read->launcher_exe);
      filled.updater_exe = copy_text(read->updater_exe);
    } catch (...) {
      brisvane_app_marker_free(&filled);
      throw;
    }
    *marker = filled;
    return {};
  });
}

void brisvane_app_marker_free(brisvane_app_marker* marker) {
  if (marker == nullptr) return;
  // Walks over the addresses of the fields, not their values, so that free_text can set the
  // caller's own pointers to NULL.
  for (char** text : {&marker->product, &marker->channel, &marker->arch, &marker->version, &marker->entry_exe,
                      &marker->launcher_exe, &marker->updater_exe}) {
    brisvane::free_text(*text);
  }
}

brisvane_result brisvane_find_app_root(char** app_root, brisvane_error* error) {
  using namespace brisvane;
  // Cleared first, so that after any failure the caller holds NULL, which brisvane_text_free
  // accepts. The copy is the last step that can throw, and *app_root is assigned only after it
  // succeeds.
  if (app_root != nullptr) *app_root = nullptr;
  return api_call(error, [&]() -> ApiStatus {
    if (ApiStatus given = require_pointer(app_root, "app_root"); !given) return given;
    auto root = app_root_of(current_executable());
    if (!root) return std::unexpected(root.error());
    *app_root = copy_text(path_to_text(*root));
    return {};
  });
}

brisvane_result brisvane_app_root_of(const char* program, char** app_root, brisvane_error* error) {
  using namespace brisvane;
  if (app_root != nullptr) *app_root = nullptr;
  return api_call(error, [&]() -> ApiStatus {
    if (ApiStatus given = require_pointer(app_root, "app_root"); !given) return given;
    if (ApiStatus given = require_text(program, "program"); !given) return given;
    std::error_code absolute_error;
    // A relative `program` is resolved against the current folder, and the file need not exist.
    // The error_code overload lets a failure be reported with the program's name instead of as an
    // exception.
    const std::filesystem::path absolute = std::filesystem::absolute(path_from_text(program), absolute_error);
    if (absolute_error) {
      return std::unexpected(
          ApiError{BRISVANE_SYSTEM_ERROR, "cannot make " + std::string(program) + " absolute: " + absolute_error.message()});
    }
    auto root = app_root_of(absolute);
    if (!root) return std::unexpected(root.error());
    *app_root = copy_text(path_to_text(*root));
    return {};
  });
}

// Takes the pointer by value, so unlike free_text it cannot clear the caller's copy, which must
// not be used or freed again.
void brisvane_text_free(char* text) { std::free(text); }

}  // extern "C"
