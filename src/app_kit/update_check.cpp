// Whether the agent should run for an app root, and starting it the way an application does.
#include <filesystem>
#include <system_error>

#include "app_kit/api_boundary.h"
#include "app_kit/brisvane_app.h"
#include "base/app_paths.h"
#include "intake/app_marker.h"
#include "intake/inbox.h"
#include "intake/package_choice.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "transaction/transaction_journal.h"

namespace brisvane {
namespace {

ApiStatus fail(const Error& error) { return std::unexpected(api_error(error)); }

// What waits in `app_root`'s inbox for the agent. Only reads.
std::expected<brisvane_waiting, ApiError> find_waiting_work(const std::filesystem::path& app_root) {
  auto marker = read_app_marker(app_root);
  if (!marker) return std::unexpected(api_error(marker.error()));
  const std::filesystem::path inbox = app_root / std::string(UPDATE_INBOX_NAME);

  // The journal of an interrupted update waits whatever the inbox holds: its package may be
  // gone by now, the repair of the app root is not.
  const std::filesystem::path journal = journal_path(inbox);
  auto journal_status = file_status(journal, /*follow_links=*/false);
  if (journal_status) return BRISVANE_INTERRUPTED_UPDATE_WAITS;
  if (journal_status.error().kind != ErrorKind::NotFound) {
    return std::unexpected(
        api_error(Error{"cannot examine " + path_to_text(journal) + ": " + journal_status.error().message,
                        journal_status.error().kind}));
  }

  auto packages = list_inbox_packages(inbox);
  if (!packages) {
    if (packages.error().kind == ErrorKind::NotFound) return BRISVANE_NOTHING_WAITS;
    return std::unexpected(api_error(
        Error{"cannot list " + path_to_text(inbox) + ": " + packages.error().message, packages.error().kind}));
  }
  auto rules = read_install_rules(app_root, *marker);
  if (!rules) return std::unexpected(api_error(rules.error()));
  const PackageChoice choice = choose_package(*packages, *marker, *rules);
  return choice.chosen ? BRISVANE_PACKAGE_WAITS : BRISVANE_NOTHING_WAITS;
}

}  // namespace
}  // namespace brisvane

extern "C" {

brisvane_result brisvane_update_waiting(const char* app_root, brisvane_waiting* waiting, brisvane_error* error) {
  using namespace brisvane;
  return api_call(error, [&]() -> ApiStatus {
    if (ApiStatus given = require_pointer(waiting, "waiting"); !given) return given;
    *waiting = BRISVANE_NOTHING_WAITS;
    if (ApiStatus given = require_text(app_root, "app_root"); !given) return given;
    auto found = find_waiting_work(path_from_text(app_root));
    if (!found) return std::unexpected(found.error());
    *waiting = *found;
    return {};
  });
}

brisvane_result brisvane_start_agent(const char* app_root, const char* launcher_file_name, uint32_t* agent_pid,
                                     brisvane_error* error) {
  using namespace brisvane;
  return api_call(error, [&]() -> ApiStatus {
    if (agent_pid != nullptr) *agent_pid = 0;
    if (ApiStatus given = require_text(app_root, "app_root"); !given) return given;
    if (launcher_file_name != nullptr) {
      if (ApiStatus given = require_text(launcher_file_name, "launcher_file_name"); !given) return given;
    }
    std::error_code absolute_error;
    const std::filesystem::path root = std::filesystem::absolute(path_from_text(app_root), absolute_error);
    if (absolute_error) {
      return std::unexpected(ApiError{BRISVANE_SYSTEM_ERROR, "cannot make " + std::string(app_root) +
                                                                 " absolute: " + absolute_error.message()});
    }
    auto marker = read_app_marker(root);
    if (!marker) return fail(marker.error());

    // The agent waits for this process to exit, then relaunches the app through the launcher
    // named here; it works in the app root so it holds no other folder open.
    ProcessSpec launch;
    launch.program = AppPaths(root).resolve(marker->updater_exe);
    launch.args = {"--app-dir",     path_to_text(root),
                   "--wait-pid",    std::to_string(current_pid()),
                   "--launcher-exe", launcher_file_name != nullptr ? std::string(launcher_file_name)
                                                                   : path_to_text(current_executable().filename())};
    launch.working_dir = root;
    auto started = start_detached(launch);
    if (!started) {
      return std::unexpected(ApiError{BRISVANE_SYSTEM_ERROR, "cannot start the update agent " +
                                                                 path_to_text(launch.program) + ": " +
                                                                 started.error().message});
    }
    if (agent_pid != nullptr) *agent_pid = *started;
    return {};
  });
}

}  // extern "C"
