// Handing an update over to the newer update agent carried inside the package.
#include "intake/handoff.h"

#include <memory>
#include <optional>
#include <span>

#include "base/digest.h"
#include "intake/manifest_reader.h"
#include "intake/package_hold.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/program_use.h"
#include "records/work_folder.h"
#include "zip/zip_reader.h"

namespace brisvane {

namespace {

// The agent is copied through one buffer of this size, whatever its size.
constexpr std::size_t COPY_BUFFER_SIZE = 1048576;
// Owner read, write and execute: the handed-over file must be executable where the system
// looks at permission bits, and is this user's alone, like the folder it lies in.
constexpr std::uint32_t HANDOFF_FILE_MODE = 0700;

// The first inventory entry naming the same file as updaterExe, compared by path key.
const ManifestFile* find_agent_inventory_entry(const UpdateManifest& manifest) {
  const std::string key = path_key(manifest.updater_exe);
  for (const ManifestFile& file : manifest.files) {
    if (path_key(file.path) == key) return &file;
  }
  return nullptr;
}

// Writes the entry's decompressed content to the new file `target` and closes it.
Status copy_entry_to_file(const ZipArchive& archive, const ZipEntry& entry, const std::filesystem::path& target) {
  ASSIGN_OR_RETURN(ZipEntryStream stream, archive.open_stream(entry));
  ASSIGN_OR_RETURN(File file, File::create_new(target));
  auto buffer = std::make_unique<char[]>(COPY_BUFFER_SIZE);
  for (;;) {
    ASSIGN_OR_RETURN(std::size_t count, stream.read(std::span<char>(buffer.get(), COPY_BUFFER_SIZE)));
    if (count == 0) break;
    RETURN_IF_ERROR(file.write_all(std::string_view(buffer.get(), count)));
  }
  return file.close();
}

// Checks the extracted agent against its inventory entry and starts it.
Status check_and_start(const HandoffTask& task, const ManifestFile& inventory, const std::filesystem::path& agent) {
  ASSIGN_OR_RETURN(std::string digest, file_sha256(agent));
  if (!same_digest(digest, inventory.sha256)) {
    (void)delete_file(agent);
    return make_error("packaged update agent SHA-256 mismatch");
  }
  RETURN_IF_ERROR(set_permissions(agent, HANDOFF_FILE_MODE));
  ProcessSpec launch;
  launch.program = agent;
  launch.args = handoff_arguments(task, current_pid());
  launch.working_dir = task.app_dir;
  RETURN_IF_ERROR(start_detached(launch));
  return {};
}

}  // namespace

std::string handoff_file_name(std::uint64_t seconds, std::uint32_t pid) {
  return "update-agent-handoff-" + std::to_string(seconds) + "-" + std::to_string(pid) + ".exe";
}

std::vector<std::string> handoff_arguments(const HandoffTask& task, std::uint32_t own_pid) {
  return {
      "--app-dir",      path_to_text(task.app_dir),
      "--inbox",        path_to_text(task.inbox),
      "--wait-pid",     std::to_string(task.wait_pid.value_or(own_pid)),
      "--launcher-exe", task.launcher_exe,
      "--handoff-depth", std::to_string(static_cast<std::uint64_t>(task.handoff_depth) + 1),
  };
}

void remove_stale_handoff_copies(const std::filesystem::path& app_root) {
  Result<std::filesystem::path> base = work_base_folder(app_root);
  if (!base) return;
  const std::filesystem::path folder = *base / user_folder_name(HANDOFF_FOLDER_NAME);
  // Deleting in a folder that someone else controls could delete what they point it at.
  if (!check_private_folder(folder)) return;
  Result<std::vector<DirEntry>> entries = list_directory(folder);
  if (!entries) return;
  for (const DirEntry& entry : *entries) {
    const std::string name = path_to_text(entry.name);
    if (!entry.status.is_regular || !name.starts_with("update-agent-handoff-") || !name.ends_with(".exe")) continue;
    const std::filesystem::path copy = folder / entry.name;
    if (!program_is_running(copy)) (void)delete_file(copy);
  }
}

void remove_own_handoff_copy(const std::filesystem::path& app_root) {
  Result<std::filesystem::path> base = work_base_folder(app_root);
  if (!base) return;
  const std::filesystem::path own = current_executable();
  const std::string name = path_to_text(own.filename());
  if (!name.starts_with("update-agent-handoff-") || !name.ends_with(".exe")) return;
  // The system names the running program by its real path; the temporary folder may be a link.
  Result<std::filesystem::path> folder = canonical_path(*base / user_folder_name(HANDOFF_FOLDER_NAME));
  Result<std::filesystem::path> own_folder = canonical_path(own.parent_path());
  if (!folder || !own_folder || *folder != *own_folder) return;
  (void)delete_file(own);
}

RelativePath packaged_agent_entry_path(const PackageCandidate& candidate) {
  RelativePath path = candidate.manifest_entry;
  if (!path.empty()) path.pop_back();  // the manifest's own name: what remains is its folder
  if (candidate.manifest.payload_root != ".") {
    for (std::string& piece : to_relative_path(candidate.manifest.payload_root)) path.push_back(std::move(piece));
  }
  for (std::string& piece : to_relative_path(candidate.manifest.updater_exe)) path.push_back(std::move(piece));
  return path;
}

Result<std::filesystem::path> open_handoff_folder(const std::filesystem::path& app_root) {
  ASSIGN_OR_RETURN(const std::filesystem::path base, work_base_folder(app_root));
  return open_work_folder(base, HANDOFF_FOLDER_NAME);
}

Status hand_over_to_packaged_agent(const HandoffTask& task, const PackageCandidate& candidate) {
  if (task.handoff_depth > 1) return make_error("the packaged update agent is still too old after handoff");
  const ManifestFile* inventory = find_agent_inventory_entry(candidate.manifest);
  if (inventory == nullptr) return make_error("update-info.json does not list updaterExe");
  const RelativePath expected = packaged_agent_entry_path(candidate);

  ASSIGN_OR_RETURN(ZipArchive archive, open_package_archive(candidate));
  remove_stale_handoff_copies(task.app_dir);
  ASSIGN_OR_RETURN(const std::filesystem::path folder, open_handoff_folder(task.app_dir));
  const std::filesystem::path agent = folder / handoff_file_name(wall_clock_seconds(), current_pid());

  for (std::size_t index = 0; index < archive.entry_count(); ++index) {
    ASSIGN_OR_RETURN(ZipEntry entry, archive.entry(index));
    std::optional<RelativePath> path = zip_entry_path(entry.raw_name);
    if (!path) return make_error("unsafe path while extracting packaged update agent");
    if (*path != expected) continue;
    // The first entry with the expected path decides; later entries are never read.
    if (entry.uncompressed_size != inventory->size) return make_error("packaged update agent size mismatch");
    RETURN_IF_ERROR(copy_entry_to_file(archive, entry, agent));
    // The signature may still be in the works: no agent of a package starts before its
    // verdict, and the copy of one it refuses goes.
    if (Status proved = await_package_proof(candidate); !proved) {
      (void)delete_file(agent);
      return proved;
    }
    return check_and_start(task, *inventory, agent);
  }
  (void)delete_file(agent);
  return make_error("packaged update agent SHA-256 mismatch");
}

}  // namespace brisvane
