// Folders whose permissions keep the agent from changing their entries: opened up for the
// length of a change and put back as they were.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/result.h"

namespace brisvane {

// Owner read, write and search: what creating, renaming and removing a folder's entries needs.
inline constexpr std::uint32_t OWNER_ALL = 0700;

// The folders opened up so far, each with the permission bits it had before.
class OpenedFolders {
 public:
  OpenedFolders() = default;
  OpenedFolders(const OpenedFolders&) = delete;
  OpenedFolders& operator=(const OpenedFolders&) = delete;
  // Puts every folder back, as put_back() does.
  ~OpenedFolders();

  // Makes it possible to create, replace and remove entries in `folder`: when it does not
  // exist yet, in the nearest folder above it that does, but never above `root`. A folder
  // that lacks the owner's read, write or search permission gets them, and its earlier bits
  // are kept for put_back(). Nothing happens on Windows. Fails with the system's error text.
  Status open_up(const std::filesystem::path& folder, const std::filesystem::path& root);

  // Gives each opened folder its earlier permission bits again, the last opened first. A
  // failure is logged ("[files] cannot restore the permissions of {folder}: {error}") and the
  // others are still put back.
  void put_back();

 private:
  std::vector<std::pair<std::filesystem::path, std::uint32_t>> opened_;
  std::set<std::filesystem::path> known_;  // the folders in opened_, for a quick look-up
  // The folders already asked about: each is examined once.
  std::unordered_set<std::filesystem::path::string_type> asked_;
};

}  // namespace brisvane
