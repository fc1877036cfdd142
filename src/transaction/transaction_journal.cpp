// Writing, reading, checking and finding the transaction journal and its copy in the workspace.
#include "transaction/transaction_journal.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "base/atomic_write.h"
#include "base/text_file.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/work_folder.h"

namespace brisvane {
namespace {

// A journal holds a few paths; one larger than this was not written by an agent.
constexpr std::size_t MAX_JOURNAL_SIZE = 64 * 1024;

// Accepts digits, one dash, digits: "1700000000000-4321" passes, while "-5", "12-" and "1-2-3" do
// not, since a second dash fails the digit test. With nothing but digits and that dash, an
// accepted id is a single folder name, so check_journal can join it to the workspaces folder.
bool is_transaction_id(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != dash && (text[i] < '0' || text[i] > '9')) return false;
  }
  // 41 characters leave room for two numbers of 20 digits, the longest a 64-bit value can have,
  // and the dash.
  return text.size() <= 41;
}

// The time part of a transaction id, in milliseconds; 0 when it does not fit.
std::uint64_t transaction_millis(std::string_view id) {
  std::uint64_t millis = 0;
  const std::string_view digits = id.substr(0, id.find('-'));
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), millis);
  return error == std::errc() && end == digits.data() + digits.size() ? millis : 0;
}

}  // namespace

// Checks the shape first, so a dash followed by at least one digit is certain when the text is
// cut. A number beyond 32 bits gives no pid: "17-4294967295" yields 4294967295, "17-4294967296"
// yields nothing.
std::optional<std::uint32_t> transaction_pid(std::string_view id) {
  if (!is_transaction_id(id)) return std::nullopt;
  std::uint32_t pid = 0;
  const std::string_view digits = id.substr(id.find('-') + 1);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

std::filesystem::path journal_path(const std::filesystem::path& inbox) {
  return inbox / std::string(JOURNAL_FILE_NAME);
}

std::filesystem::path journal_copy_path(const std::filesystem::path& workspace_root) {
  return workspace_root / std::string(JOURNAL_FILE_NAME);
}

// Fills the journal in memory only; write_journal puts it on disk. The pid is that of the calling
// process, taken separately from the one inside `transaction_id`.
TransactionJournal make_journal(std::string_view phase, const std::filesystem::path& app_root,
                                const TransactionWorkspace& workspace, std::string_view transaction_id,
                                std::string_view version, const std::filesystem::path& package) {
  TransactionJournal journal;
  journal.app_root = path_to_text(app_root);
  journal.backup = path_to_text(workspace.named_backup_dir);
  journal.package = path_to_text(package);
  journal.phase = std::string(phase);
  journal.pid = current_pid();
  journal.transaction_id = std::string(transaction_id);
  journal.version = std::string(version);
  journal.workspace = path_to_text(workspace.named_root);
  return journal;
}

Status write_journal(const std::filesystem::path& inbox, const TransactionJournal& journal,
                     const std::filesystem::path& workspace_root) {
  // The journal's own workspace path must be absolute even when `workspace_root` says where the
  // copy goes, because check_journal refuses a journal whose workspace path is relative.
  const std::filesystem::path workspace = path_from_text(journal.workspace);
  if (!workspace.is_absolute()) return make_error("the journal names no workspace folder: " + journal.workspace);
  const std::string content = format_transaction_journal(journal);
  // The copy first: a crash between the two writes leaves the copy ahead, never behind.
  RETURN_IF_ERROR(replace_file_durably(journal_copy_path(workspace_root.empty() ? workspace : workspace_root), content));
  return replace_file_durably(journal_path(inbox), content);
}

// Tells three cases apart: no value when the file's status cannot be read, an error when the file
// is too large, unreadable or does not parse, and otherwise the journal. Links are not followed
// for the status, so a link whose target is gone still counts as a journal that is there.
Result<std::optional<TransactionJournal>> read_journal_file(const std::filesystem::path& path) {
  if (!file_status(path, /*follow_links=*/false)) return std::optional<TransactionJournal>();
  ASSIGN_OR_RETURN(const std::string content, read_utf8_file_at_most(path, MAX_JOURNAL_SIZE));
  ASSIGN_OR_RETURN(TransactionJournal journal, parse_transaction_journal(content));
  return std::optional<TransactionJournal>(std::move(journal));
}

Result<std::optional<TransactionJournal>> read_journal(const std::filesystem::path& inbox) {
  return read_journal_file(journal_path(inbox));
}

// Succeeds when there is no journal, so it may be called again. The copy in the workspace stays
// where it is.
Status remove_journal(const std::filesystem::path& inbox) {
  const std::filesystem::path path = journal_path(inbox);
  if (!file_status(path, /*follow_links=*/false)) return {};
  RETURN_IF_ERROR(delete_file(path));
  // Flushes the folder because the deletion is a change to the folder's entries, which a power cut
  // could otherwise undo and bring the journal back.
  return flush_folder(inbox);
}

Status check_journal(const TransactionJournal& journal, const std::filesystem::path& workspaces) {
  if (journal.phase != JOURNAL_PREPARING && journal.phase != JOURNAL_APPLYING &&
      journal.phase != JOURNAL_FINISHED) {
    return make_error("the journal names an unknown phase: " + journal.phase);
  }
  const std::filesystem::path workspace = path_from_text(journal.workspace);
  // Resolved, a path of the right shape elsewhere (a folder of the same name in the inbox, a
  // relative path) is told from this user's own workspace.
  const auto same_place = [](const std::filesystem::path& a, const std::filesystem::path& b) {
    return lies_within(a, b) && lies_within(b, a);
  };
  // The id's shape is tested before the id becomes part of a path. The backup path is then
  // compared piece by piece as written, so it must be the journal's own workspace spelling plus
  // "backup".
  if (!is_transaction_id(journal.transaction_id) || !workspace.is_absolute() ||
      !same_place(workspace, workspaces / path_from_text(journal.transaction_id)) ||
      path_from_text(journal.backup) != workspace / "backup") {
    return make_error("the journal names a workspace this agent does not use: " + journal.workspace);
  }
  // A folder of the journal's workspace that is not there holds no backup to restore.
  for (const std::filesystem::path& folder : {workspaces, workspace}) {
    Status own = check_private_folder(folder);
    if (!own && own.error().kind == ErrorKind::NotFound) break;
    if (!own) return own;
  }
  return {};
}

// Looks through the workspaces for the copy with the latest time in its id that belongs to
// `app_root`. A workspaces folder that fails its check or cannot be listed gives the same empty
// result as one without copies.
JournalCopySearch find_journal_copy(const std::filesystem::path& workspaces, const std::filesystem::path& app_root) {
  JournalCopySearch found;
  if (!check_private_folder(workspaces)) return found;
  Result<std::vector<DirEntry>> entries = list_directory(workspaces);
  if (!entries) return found;
  std::uint64_t latest = 0;
  std::size_t searched = 0;
  for (const DirEntry& entry : *entries) {
    const std::string name = path_to_text(entry.name);
    if (!entry.status.is_directory || entry.status.is_link || !is_transaction_id(name)) continue;
    // Only real folders named like a transaction id use up the limit; which ones are reached
    // beyond it depends on the listing order.
    if (++searched > MAX_WORKSPACES_SEARCHED) break;
    const std::filesystem::path workspace = workspaces / entry.name;
    const std::filesystem::path copy = journal_copy_path(workspace);
    Result<std::optional<TransactionJournal>> journal = read_journal_file(copy);
    if (!journal || !*journal) {
      // Without a readable journal nothing tells which app root the backup belongs to, so it is
      // counted rather than offered for a restore.
      if (is_folder(workspace / "backup")) ++found.unknown_backups;
      continue;
    }
    const TransactionJournal& candidate = **journal;
    const std::filesystem::path named_root = path_from_text(candidate.app_root);
    // Containment both ways means the same folder, even if the two paths are spelled differently.
    // Another app's workspace is passed over without being counted.
    if (!named_root.is_absolute() || !lies_within(named_root, app_root) || !lies_within(app_root, named_root)) {
      continue;
    }
    // The id must match the folder it was found in, so a journal copied into another transaction's
    // folder is not taken.
    if (candidate.transaction_id != name || !check_journal(candidate, workspaces)) continue;
    const std::uint64_t millis = transaction_millis(name);
    // The first match is taken even when its time is 0. After that only an earlier time is
    // skipped, so with times 300, 100, 300 the second is passed over and the third replaces the
    // first.
    if (found.journal && millis < latest) continue;
    latest = millis;
    found.journal = candidate;
    found.path = copy;
  }
  return found;
}

}  // namespace brisvane
