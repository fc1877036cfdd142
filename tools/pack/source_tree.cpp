// The files of a folder to be packed: every regular file below it, in path-key order.
#include "pack/source_tree.h"

#include <algorithm>
#include <system_error>

#include "base/relative_path.h"
#include "platform/file_system.h"
#include "platform/path_text.h"

namespace brisvane {

namespace {

// A name that does not survive the trip to UTF-8 and back (invalid bytes on POSIX, lone
// surrogates on Windows) would be stored under a different name than it has on disk.
bool has_exact_text(const std::filesystem::path& name) {
  return path_from_text(path_to_text(name)) == name;
}

std::uint32_t normalized_mode(const std::filesystem::path& path) {
  std::error_code error;
  const auto perms = std::filesystem::status(path, error).permissions();
  if (error) return 0644;
  using std::filesystem::perms;
  const bool executable = (perms & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
  return executable ? 0755 : 0644;
}

struct Pending {
  std::filesystem::path folder;
  std::string prefix;  // relative text of `folder`, ending in "/" unless empty
};

}  // namespace

Result<std::vector<SourceFile>> scan_source_tree(const std::filesystem::path& root) {
  if (!is_folder(root)) return make_error("not a folder: " + path_to_text(root));
  std::vector<SourceFile> files;
  std::vector<Pending> pending{{root, ""}};
  while (!pending.empty()) {
    Pending current = std::move(pending.back());
    pending.pop_back();
    auto entries = list_directory(current.folder);
    if (!entries) {
      return make_error("cannot list " + path_to_text(current.folder) + ": " + entries.error().message);
    }
    for (const DirEntry& entry : *entries) {
      const std::filesystem::path full = current.folder / entry.name;
      const std::string shown = path_to_text(full);
      if (entry.status.is_link) return make_error(shown + " is a link; a package holds only regular files");
      if (!has_exact_text(entry.name)) return make_error("file name is not valid UTF-8: " + shown);
      const std::string name = path_to_text(entry.name);
      // On Windows a backslash cannot be part of a name; elsewhere it would silently become
      // a folder level once the agent reads the manifest.
      if (name.find('\\') != std::string::npos) {
        return make_error("file name holds a backslash, which the agent reads as a folder separator: " + shown);
      }
      if (entry.status.is_directory) {
        pending.push_back({full, current.prefix + name + "/"});
        continue;
      }
      if (!entry.status.is_regular) return make_error(shown + " is not a regular file");
      auto file = File::open_read(full);
      if (!file) return make_error("cannot read " + shown + ": " + file.error().message);
      auto size = file->size();
      if (!size) return make_error("cannot read " + shown + ": " + size.error().message);
      files.push_back({current.prefix + name, full, *size, normalized_mode(full)});
    }
  }
  // Keys are computed once; sorting 5,000 paths by recomputed keys would lower-case each
  // name a dozen times.
  std::vector<std::pair<std::string, std::size_t>> order;
  order.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) order.emplace_back(path_key(files[i].path), i);
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return files[a.second].path < files[b.second].path;
  });
  std::vector<SourceFile> sorted;
  sorted.reserve(files.size());
  for (const auto& [key, index] : order) sorted.push_back(std::move(files[index]));
  return sorted;
}

}  // namespace brisvane
