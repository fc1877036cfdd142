// Starting the application again after a failed run, so the user is never left without it.
#include "run/restart_app.h"

#include "base/app_paths.h"
#include "base/relative_path.h"
#include "intake/app_marker.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace brisvane {

void restart_app_after_failure(const AgentArgs& args) {
  const std::filesystem::path& app_dir = *args.app_dir;
  auto marker = read_app_marker(app_dir);
  std::string name = marker ? marker->launcher_exe : args.launcher_exe;
  if (!check_relative_path(name, /*allow_dot=*/false)) return;
  std::filesystem::path program = AppPaths(app_dir).resolve(name);
  if (!is_file(program)) return;
  ProcessSpec launch;
  launch.program = program;
  launch.args = {std::string(SKIP_UPDATE_ONCE)};
  launch.working_dir = app_dir;
  (void)start_detached(launch);
}

}  // namespace brisvane
