// Backup of the app root and the recursive folder copy it shares with the rollback.
#include "transaction/backup.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>

#include "platform/file_system.h"
#include "platform/heartbeat.h"
#include "platform/path_text.h"
#include "records/agent_log.h"
#include "records/path_ops.h"
#include "records/unicode.h"

namespace brisvane {

namespace {

namespace fs = std::filesystem;

// One folder still to copy. Folders wait on an explicit stack rather than the call stack, so
// a deep tree cannot exhaust it.
struct PendingFolder {
  fs::path source;
  fs::path destination;
  bool skip_inbox = false;
};

Error link_error(const fs::path& path) {
  return Error{"symbolic links are not supported: " + path_to_text(path)};
}

// Whether the two files hold the same bytes; false when either cannot be read.
bool same_content(const fs::path& a, const fs::path& b) {
  Result<File> first = File::open_read(a);
  Result<File> second = File::open_read(b);
  if (!first || !second) return false;
  Result<std::uint64_t> first_size = first->size();
  Result<std::uint64_t> second_size = second->size();
  if (!first_size || !second_size || *first_size != *second_size) return false;
  constexpr std::size_t CHUNK = 65536;
  auto buffers = std::make_unique<std::array<char, 2 * CHUNK>>();
  std::span<char> first_chunk(buffers->data(), CHUNK);
  std::span<char> second_chunk(buffers->data() + CHUNK, CHUNK);
  for (;;) {
    Result<std::size_t> got = first->read(first_chunk);
    if (!got) return false;
    // Fill the same amount from the second file, which may arrive in smaller reads.
    std::size_t filled = 0;
    while (filled < *got) {
      Result<std::size_t> more = second->read(second_chunk.subspan(filled, *got - filled));
      if (!more || *more == 0) return false;
      filled += *more;
    }
    if (*got == 0) {
      Result<std::size_t> rest = second->read(second_chunk);
      return rest && *rest == 0;
    }
    if (!std::equal(first_chunk.begin(), first_chunk.begin() + static_cast<std::ptrdiff_t>(*got),
                    second_chunk.begin())) {
      return false;
    }
    heartbeat();
  }
}

// Copies the tree. Without `failures` the first error ends the copy and is returned; with
// it every failure is collected there and the copy goes on.
Status copy_folders(const fs::path& source, const fs::path& destination, bool skip_inbox,
                    std::vector<CopyFailure>* failures) {
  auto fail = [&](const fs::path& path, const Error& error) -> Status {
    if (failures == nullptr) return std::unexpected(error);
    failures->push_back(CopyFailure{path, error.message});
    return {};
  };
  // A failure that ends the copy names what was being done and to which path; a collected one
  // is listed beside its path already.
  auto named = [&](std::string_view what, const fs::path& path, const Error& error) {
    if (failures != nullptr) return error;
    return Error{std::string(what) + " " + path_to_text(path) + ": " + error.message, error.kind};
  };
  std::vector<PendingFolder> pending{{source, destination, skip_inbox}};
  while (!pending.empty()) {
    PendingFolder folder = std::move(pending.back());
    pending.pop_back();
    if (Status created = create_folders(folder.destination); !created) {
      RETURN_IF_ERROR(fail(folder.destination, named("cannot create the folder", folder.destination, created.error())));
      continue;
    }
    Result<std::vector<DirEntry>> entries = list_directory(folder.source);
    if (!entries) {
      RETURN_IF_ERROR(fail(folder.destination, named("cannot list", folder.source, entries.error())));
      continue;
    }
    // Reversed onto the stack, so subfolders are visited in listing order.
    const std::size_t first_subfolder = pending.size();
    for (const DirEntry& entry : *entries) {
      if (folder.skip_inbox && is_inbox_name(entry.name)) continue;
      const fs::path from = folder.source / entry.name;
      const fs::path to = folder.destination / entry.name;
      if (entry.status.is_link) {
        RETURN_IF_ERROR(fail(to, link_error(from)));
        continue;
      }
      if (entry.status.is_directory) {
        pending.push_back(PendingFolder{from, to, false});
        continue;
      }
      // A FIFO or socket that the app keeps in its folder has no content to save, and opening
      // one could wait forever; the app makes it again when it needs it.
      if (entry.status.is_special) {
        append_log("[backup] skipped special file " + path_to_text(from));
        continue;
      }
      Status copied = create_folders(folder.destination);
      if (copied) copied = copy_file_to(from, to);
      if (!copied && !(failures != nullptr && same_content(from, to))) {
        RETURN_IF_ERROR(fail(to, named("cannot copy", from, copied.error())));
      }
    }
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first_subfolder), pending.end());
  }
  return {};
}

}  // namespace

bool is_inbox_name(const fs::path& name) {
  return equals_ignoring_ascii_case(path_to_text(name), UPDATE_INBOX_NAME);
}

Status copy_tree(const fs::path& source, const fs::path& destination, bool skip_inbox) {
  return copy_folders(source, destination, skip_inbox, nullptr);
}

Status backup_app_files(const fs::path& app_dir, const fs::path& backup_dir) {
  RETURN_IF_ERROR(remove_path(backup_dir));
  RETURN_IF_ERROR(create_folders(backup_dir));
  return copy_tree(app_dir, backup_dir, /*skip_inbox=*/true);
}

void restore_tree(const fs::path& source, const fs::path& destination,
                  std::vector<CopyFailure>& failures) {
  (void)copy_folders(source, destination, /*skip_inbox=*/false, &failures);
}

}  // namespace brisvane
