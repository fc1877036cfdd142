// Handing an update over to the newer update agent carried inside the package.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/relative_path.h"
#include "common/result.h"
#include "intake/package_candidate.h"
#include "records/work_folder.h"

namespace brisvane {

// What the running agent passes on to the agent it starts.
struct HandoffTask {
  std::filesystem::path app_dir;
  std::filesystem::path inbox;  // after its default was applied
  std::string launcher_exe;
  std::uint32_t handoff_depth = 0;
  // The application this agent was told to wait for: the newer agent waits for it in turn,
  // so an application saving its work on exit is given the same time as in a direct update.
  std::optional<std::uint32_t> wait_pid;
};

// The folder that receives handed-over agents: this user's private folder HANDOFF_FOLDER_NAME
// (records/work_folder.h, user_folder_name) in the agent's work base folder (work_base_folder),
// outside the app root, made when missing. Fails as work_base_folder and open_work_folder do:
// then no folder serves, which says nothing about a package.
Result<std::filesystem::path> open_handoff_folder(const std::filesystem::path& app_root);

// "update-agent-handoff-{seconds}-{pid}.exe", both numbers in decimal. The name is the same
// on every platform.
std::string handoff_file_name(std::uint64_t seconds, std::uint32_t pid);

// The started agent's arguments, in order: --app-dir and --inbox in display form, --wait-pid
// with the application's pid of the task (the handing agent's `own_pid` when there is none),
// --launcher-exe unchanged and --handoff-depth one more than the task's.
std::vector<std::string> handoff_arguments(const HandoffTask& task, std::uint32_t own_pid);

// Where the packaged agent lies in the ZIP: the manifest's folder, then payloadRoot unless it
// is exactly ".", then updaterExe, each as normalised relative pieces.
RelativePath packaged_agent_entry_path(const PackageCandidate& candidate);

// Extracts the package's own agent into a new file of the handover folder (a file already
// there is never reused), checks its size and SHA-256
// against the manifest's inventory and starts it detached, with the app root as its working
// folder and the arguments above; success once it has been started. Refuses at a depth above
// 1. Fails with one message: the handover's own texts ("the packaged update agent is still
// too old after handoff", "update-info.json does not list updaterExe", "unsafe path while
// extracting packaged update agent", "packaged update agent size mismatch", "packaged update
// agent SHA-256 mismatch"), the error of the handover folder (work_base_folder,
// open_private_folder) or the file, archive or process error unchanged. Never touches the app
// root.
Status hand_over_to_packaged_agent(const HandoffTask& task, const PackageCandidate& candidate);

// Deletes the handed-over agents that earlier runs for `app_root` left in the handover folder
// and that no process runs any more. Looks only into a handover folder that is this user's
// private folder. Best effort.
void remove_stale_handoff_copies(const std::filesystem::path& app_root);

// Called by an agent that was handed the update: deletes its own program file when it is a
// copy in the handover folder of `app_root`, so that the copy goes once it has taken over.
// Where the system keeps a running program's file (Windows), the deletion fails and the copy
// goes at a later run (remove_stale_handoff_copies). Best effort.
void remove_own_handoff_copy(const std::filesystem::path& app_root);

}  // namespace brisvane
