// Folders opened up for a change and put back as they were.
#include "transaction/folder_modes.h"

#include <string>

#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/agent_log.h"

namespace brisvane {

OpenedFolders::~OpenedFolders() { put_back(); }

Status OpenedFolders::open_up(const std::filesystem::path& folder, const std::filesystem::path& root) {
  if (!asked_.insert(folder.native()).second) return {};
  std::filesystem::path at = folder;
  // The nearest folder that exists: new folders below it are created writable.
  while (!file_status(at, /*follow_links=*/false)) {
    if (at == root || !at.has_relative_path() || at.parent_path() == at) return {};
    at = at.parent_path();
  }
  ASSIGN_OR_RETURN(const std::optional<std::uint32_t> bits, permission_bits(at));
  if (!bits || (*bits & OWNER_ALL) == OWNER_ALL) return {};
  if (!known_.insert(at).second) return {};
  RETURN_IF_ERROR(set_permissions(at, *bits | OWNER_ALL));
  opened_.emplace_back(at, *bits);
  return {};
}

void OpenedFolders::put_back() {
  for (auto it = opened_.rbegin(); it != opened_.rend(); ++it) {
    if (Status restored = set_permissions(it->first, it->second); !restored) {
      append_log("[files] cannot restore the permissions of " + path_to_text(it->first) + ": " +
                 restored.error().message);
    }
  }
  opened_.clear();
  known_.clear();
  asked_.clear();
}

}  // namespace brisvane
