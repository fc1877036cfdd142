// The file-system conveniences that read the same on every system, over the primitives each
// platform implements.
#include "platform/file_system.h"

#include <array>
#include <limits>

namespace brisvane {

bool path_exists(const fs::path& path) { return file_status(path).has_value(); }

bool is_folder(const fs::path& path) {
  Result<FileStatus> status = file_status(path);
  return status && status->is_directory;
}

bool is_file(const fs::path& path) {
  Result<FileStatus> status = file_status(path);
  return status && status->is_regular;
}

Status create_folders(const fs::path& folder) {
  if (folder.empty()) return {};
  Result<FileStatus> status = file_status(folder);
  if (status && status->is_directory) return {};
  fs::path parent = folder.parent_path();
  if (!status && !parent.empty() && parent != folder) RETURN_IF_ERROR(create_folders(parent));
  Status made = create_folder(folder);
  // Another process may have made it meanwhile; a file standing there is still an error.
  if (!made && made.error().kind == ErrorKind::AlreadyExists && is_folder(folder)) return {};
  return made;
}

Result<std::string> read_file_at_most(const fs::path& path, std::uint64_t max_bytes, std::string_view what) {
  ASSIGN_OR_RETURN(File file, File::open_read(path));
  std::string content;
  std::array<char, 65536> buffer;
  for (;;) {
    ASSIGN_OR_RETURN(const std::size_t got, file.read(buffer));
    if (got == 0) return content;
    if (got > max_bytes - content.size()) {
      return std::unexpected(
          Error{std::string(what) + " is larger than " + std::to_string(max_bytes) + " bytes", ErrorKind::Malformed});
    }
    content.append(buffer.data(), got);
  }
}

Result<std::string> read_file(const fs::path& path) {
  return read_file_at_most(path, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace brisvane
