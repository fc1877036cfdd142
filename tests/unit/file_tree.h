// A folder tree as a map from relative path to content, for comparing trees whole in tests.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "platform/file_system.h"
#include "platform/path_text.h"

namespace brisvane::testing {

// Relative path ("/"-joined) -> file content, "<folder>" for a folder, "<link>" for a link,
// "<special>" for a FIFO, socket or device.
using FileTree = std::map<std::string, std::string>;

inline void add_tree(FileTree& tree, const std::filesystem::path& folder, const std::string& prefix) {
  auto entries = list_directory(folder);
  if (!entries) {
    tree[prefix + "<unlistable>"] = entries.error().message;
    return;
  }
  for (const DirEntry& entry : *entries) {
    const std::string name = prefix + path_to_text(entry.name);
    const std::filesystem::path path = folder / entry.name;
    if (entry.status.is_link) {
      tree[name] = "<link>";
    } else if (entry.status.is_directory) {
      tree[name] = "<folder>";
      add_tree(tree, path, name + "/");
    } else if (entry.status.is_special) {
      tree[name] = "<special>";
    } else {
      auto content = read_file(path);
      tree[name] = content ? *content : "<unreadable>";
    }
  }
}

inline FileTree snapshot_tree(const std::filesystem::path& folder) {
  FileTree tree;
  add_tree(tree, folder, "");
  return tree;
}

}  // namespace brisvane::testing
