// File-system services of the platform layer. Every failure is the system's error text unless
// a declaration names its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace brisvane {

namespace fs = std::filesystem;

struct FileStatus {
  bool is_directory = false;
  bool is_regular = false;
  // A symbolic link, or on Windows a reparse point whose tag is a name surrogate
  // (junction, symlink). Only meaningful when the status was taken without following links.
  bool is_link = false;
  // Anything else: a FIFO, socket or device (on Windows an entry marked as a device). Such an
  // entry has no content to copy, and opening it could wait for another program.
  bool is_special = false;
  std::uint64_t size = 0;  // a regular file's length in bytes; 0 for anything else
};

// Status of `path`, following links when `follow_links` is set. Fails with the system's
// error text when the path cannot be examined (usually: nothing is there).
Result<FileStatus> file_status(const fs::path& path, bool follow_links = true);

// Conveniences over file_status (following links); false when the path cannot be examined.
bool path_exists(const fs::path& path);
bool is_folder(const fs::path& path);
bool is_file(const fs::path& path);

struct DirEntry {
  fs::path name;  // the entry's own name, not joined to the folder
  FileStatus status;  // not following links
  std::uint64_t size = 0;  // status.size
};

// The folder's entries (without "." and "..") in the order the system returns them.
Result<std::vector<DirEntry>> list_directory(const fs::path& folder);

// Creates the one folder `folder`, whose parent must exist (mkdir with mode 0777 before the
// umask / CreateDirectoryW). Fails with the system's error text, of kind AlreadyExists when
// something stands there.
Status create_folder(const fs::path& folder);

// Creates `folder` and every missing ancestor; succeeds when it already exists as a folder,
// also when another process made it meanwhile. A file standing there fails with the system's
// error text.
Status create_folders(const fs::path& folder);

// Makes `folder` (whose parent must exist) a folder for this user's own work files in a
// temporary folder that other users share. Creates it when missing (POSIX mode 0700). One
// that is there must be a folder itself, never a link or junction (it is not followed), and
// on POSIX belong to this process's effective user; any access it grants group or others is
// taken away. Fails with "the folder {path} is a link", "the folder {path} belongs to another
// user", "{path} is not a folder", or the system's error text.
Status open_private_folder(const fs::path& folder);

// The checks of open_private_folder on a folder that must already be there; creates nothing.
// Fails as open_private_folder does, with the system's error text when nothing is there.
Status check_private_folder(const fs::path& folder);

// Creates the folder `folder` (whose parent must exist) only if nothing is there, link
// included (CreateDirectoryW / mkdir, POSIX mode 0700). Fails with the system's error text, of
// kind AlreadyExists when something stands there.
Status create_new_folder(const fs::path& folder);

// The system's full final path (links and junctions followed, letter case from the file system),
// on Windows without a "\\?\" prefix wherever the ordinary form names the same file
// (strip_verbatim_prefix). Fails with "cannot resolve the final path of {path}: {system error}".
Result<fs::path> canonical_path(const fs::path& path);

// True when `path` is `folder` or lies below it, both absolute and in canonical form. Names
// are compared as the file system compares them: exactly on POSIX, ignoring case on Windows.
bool path_is_within(const fs::path& path, const fs::path& folder);

// Whole content of a regular file as bytes (opened as File::open_read opens).
Result<std::string> read_file(const fs::path& path);

// The same for a file that may hold at most `max_bytes` bytes: reads no further than one chunk
// past that, so a file of any size (or one that keeps growing) costs bounded memory and time,
// and fails with "{what} is larger than {max_bytes} bytes" (kind Malformed) for a longer one.
Result<std::string> read_file_at_most(const fs::path& path, std::uint64_t max_bytes,
                                      std::string_view what = "the file");

// Creates or truncates `path` and writes `bytes`. Something special at `path` (a FIFO,
// socket or device) fails with not_a_regular_file instead of being written to.
Status write_file(const fs::path& path, std::string_view bytes);

// As write_file, and flushes the bytes through to the disk through the handle that wrote them,
// before it closes (see File::flush).
Status write_file_durably(const fs::path& path, std::string_view bytes);

// Creates `path` only if nothing is there (CREATE_NEW / O_EXCL) and writes `bytes`.
Status create_new_file(const fs::path& path, std::string_view bytes);

// As create_new_file, for a secret: on POSIX the file is made readable and writable by its
// owner alone (mode 0600) from the moment it exists; on Windows it takes its folder's
// permissions, as every new file does.
Status create_private_file(const fs::path& path, std::string_view bytes);

// Appends `bytes` to `path`, creating it when missing; append-only access, sharing read,
// write and delete with other openers, so concurrent appenders never overwrite each other.
// Something special at `path` fails as in write_file.
Status append_to_file(const fs::path& path, std::string_view bytes);

// Moves `from` to `to`, replacing a file that exists there (MoveFileExW REPLACE_EXISTING / rename).
Status rename_replace(const fs::path& from, const fs::path& to);

// Deletes one file (or a link itself).
Status delete_file(const fs::path& path);

// Removes one empty folder.
Status delete_empty_directory(const fs::path& path);

// Copies a regular file's content (and on POSIX its permission bits), replacing the target;
// a special source (on POSIX also target) fails with not_a_regular_file, never waited on. On
// Windows as CopyFileExW copies; a large file goes in chunks with a heartbeat() between them,
// and the copy takes the source's attributes and last-write time. A failed large copy leaves
// no target behind.
Status copy_file_to(const fs::path& from, const fs::path& to);

// Puts the file `from` at `to` as copy_file_to would, and may consume `from` to do it: on
// POSIX a rename where both lie on one volume (no bytes are copied; the content and
// permission bits are the same), a copy otherwise. Windows always copies: a moved file would
// keep the permissions of the folder it came from instead of taking those of its new folder.
Status place_file(const fs::path& from, const fs::path& to);

// Removes what keeps `path` itself from being deleted or emptied, not following links: the
// read-only attribute on Windows; on POSIX the owner's write permission, and for a folder
// also its read and search permissions, so its entries can be removed.
Status clear_read_only(const fs::path& path);

// Which file a path names: volume and file index on Windows, device and inode on POSIX; a
// link names itself. Stays the same when the file is renamed.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
Result<FileIdentity> file_identity(const fs::path& path);

// True when `path` names the file this process runs from, under whatever name it has now
// (the program's own identity is taken on the first call). False when `path` cannot be examined.
bool is_running_image(const fs::path& path);

// Last-write time, as finely as the file system keeps it (links followed). Fails with the
// system's error text when the file cannot be examined.
Result<std::chrono::system_clock::time_point> last_written_at(const fs::path& path);

// Sets the last-write time (links followed), as finely as the file system keeps it. Fails with
// the system's error text.
Status set_last_written_at(const fs::path& path, std::chrono::system_clock::time_point when);

// Sets POSIX permission bits; a no-op on Windows.
Status set_permissions(const fs::path& path, std::uint32_t mode);

// The POSIX permission bits of `path` itself (links not followed). Nothing on Windows, where a
// folder's attributes never keep its entries from changing. Fails with the system's error text.
Result<std::optional<std::uint32_t>> permission_bits(const fs::path& path);

// True when the file system takes two names that differ only in letter case for one entry
// (Windows); false where names are compared exactly (POSIX).
bool file_names_ignore_case();

// Writes the file's data and its size through to the disk before returning (fsync,
// FlushFileBuffers). Windows can only flush through a handle open for writing: a file marked
// read-only, which cannot be opened so, is left to the system's own write-back, and a file
// another program reads with read sharing only fails with a sharing violation. There a large
// file is flushed through run_with_heartbeat. A file this process writes is better flushed
// through the handle that writes it (File::flush).
Status flush_file(const fs::path& path);

// Writes a folder's entries (names created, renamed or removed in it) through to the disk.
// NTFS journals those changes itself, so this does nothing on Windows.
Status flush_folder(const fs::path& folder);

// Writes everything the system still holds in memory for the volume of `path` through to the
// disk, in one call, where the system lets any user do that (Linux syncfs). False, having done
// nothing, where it does not (Windows asks for administrator rights): flush each file instead.
Result<bool> flush_volume(const fs::path& path);

// Whether flush_volume writes a whole volume through here (Linux). Where it does not
// (Windows), a file that must survive a power cut is flushed through the handle that wrote it,
// before that handle is closed: opening it again for writing fails while a virus scanner or
// an indexer reads the new file, as they do as soon as it appears.
bool volume_flush_available();

// The error of opening something that is neither a regular file nor a folder (a FIFO,
// socket or device) for its content. Like the system's error texts it leaves naming the path
// to the caller.
inline Error not_a_regular_file() { return Error{"not a regular file"}; }

// An open file. Closed by the destructor; close() reports errors of the final flush.
class File {
 public:
  // Opens an existing regular file for reading, without ever waiting for another program: a
  // FIFO, socket or device fails with not_a_regular_file, a folder with the system's error.
  static Result<File> open_read(const fs::path& path);
  // Creates or truncates a regular file for writing; something special at `path` fails as in
  // open_read.
  static Result<File> create(const fs::path& path);
  // Creates for writing only if nothing is there (CREATE_NEW / O_EXCL, a link counts).
  static Result<File> create_new(const fs::path& path);
  // Opens an existing regular file for reading and writing, keeping its bytes (a download
  // resumed at its end with write_at); something special at `path` fails as in open_read.
  static Result<File> open_write(const fs::path& path);
  // Opens an existing regular file for reading, as open_read does, and holds it as it is
  // until closed: on Windows shared for reading only, so that nobody can write, rename or
  // delete it meanwhile (those who try fail with a sharing violation); on POSIX a descriptor,
  // which reads the same file whatever is renamed, but which does not keep those who may
  // write the file from changing it (see may_be_changed_by_others).
  static Result<File> open_read_held(const fs::path& path);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Reads up to buffer.size() bytes at the current position; 0 means end of file.
  Result<std::size_t> read(std::span<char> buffer);
  // Reads up to buffer.size() bytes at `offset` without moving the current position.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<char> buffer);
  Status write_all(std::string_view bytes);
  // Writes `bytes` at `offset` without moving the current position (used to patch headers).
  Status write_at(std::uint64_t offset, std::string_view bytes);
  Result<std::uint64_t> size();
  // Writes what was written through this handle, and the file's size, through to the disk
  // (fsync, FlushFileBuffers). Fails with the system's error text.
  Status flush();
  // Starts writing the bytes in [offset, offset + length) through to the disk without waiting
  // for them (Linux sync_file_range), so that a later flush of a large file that is written
  // from start to end finds little left to do; does nothing on Windows, whose lazy writer
  // already keeps at it. Fails with the system's error text.
  Status start_writeback(std::uint64_t offset, std::uint64_t length);
  // Which file this is (as file_identity tells for a path), whatever it is called now.
  Result<FileIdentity> identity() const;
  // Whether a program of another user, or of any user, may still change the file's bytes
  // while it is open here: on POSIX when it belongs to another user or grants group or others
  // write access; on Windows unless it was opened by open_read_held. Fails with the system's
  // error text.
  Result<bool> may_be_changed_by_others() const;
  Status close();

 private:
  friend class MappedFile;
  explicit File(std::intptr_t handle, bool held = false) : handle_(handle), held_(held) {}
  std::intptr_t handle_;
  bool held_ = false;  // opened by open_read_held
};

}  // namespace brisvane
