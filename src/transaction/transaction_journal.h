// The journal of a transaction in progress: the file in the inbox that lets the next agent
// undo an update whose agent died before it could finish or roll back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "records/json_records.h"
#include "transaction/transaction_workspace.h"

namespace brisvane {

inline constexpr std::string_view JOURNAL_FILE_NAME = ".update-agent.journal";

// The phases a journal records. While "preparing" the app root is untouched; while
// "applying" it may hold any mix of the two versions and only the backup can make it whole
// again; once "finished" it holds a whole version for good (the new one confirmed, or the
// previous one restored). In the first and the last phase only the workspace is left to
// clear, and the journal goes after it, so a crash never strands a workspace.
inline constexpr std::string_view JOURNAL_PREPARING = "preparing";
inline constexpr std::string_view JOURNAL_APPLYING = "applying";
inline constexpr std::string_view JOURNAL_FINISHED = "finished";

std::filesystem::path journal_path(const std::filesystem::path& inbox);

// The pid part of a transaction id ("{millis}-{pid}", both decimal); nothing when `id` is not
// one or its pid does not fit 32 bits.
std::optional<std::uint32_t> transaction_pid(std::string_view id);

// The agent's own copy of a transaction's journal, inside the transaction's private workspace
// `workspace_root`, under the same name: an inbox writer can damage or delete the journal in
// the inbox, but not this copy.
std::filesystem::path journal_copy_path(const std::filesystem::path& workspace_root);

// The journal of this agent's transaction in `phase`.
TransactionJournal make_journal(std::string_view phase, const std::filesystem::path& app_root,
                                const TransactionWorkspace& workspace, std::string_view transaction_id,
                                std::string_view version, const std::filesystem::path& package);

// Writes the journal's copy in its workspace (journal_copy_path of `journal.workspace`), then
// the journal in the inbox, each through a temporary file that is flushed to disk and renamed
// over the old one, with its folder flushed, so that a power cut leaves either the old or the
// new journal, complete, and the copy never behind the inbox's journal. Fails with the error
// of the first write that fails (the copy's when the workspace is gone), or with "the journal
// names no workspace folder: {workspace}" when that is not an absolute path; no temporary
// file stays.
// `workspace_root`, when given, is where the workspace is reached (through its held folder);
// the copy is written there rather than by the name the journal records.
Status write_journal(const std::filesystem::path& inbox, const TransactionJournal& journal,
                     const std::filesystem::path& workspace_root = {});

// The journal in the inbox; nullopt when there is none. Fails when it cannot be read or
// parsed, or is larger than any journal this agent writes.
Result<std::optional<TransactionJournal>> read_journal(const std::filesystem::path& inbox);

// The journal file at `path` (a journal or its copy), read as read_journal reads one.
Result<std::optional<TransactionJournal>> read_journal_file(const std::filesystem::path& path);

// Deletes the journal and flushes the inbox, so that the deletion itself survives a power cut.
// Succeeds when there is no journal.
Status remove_journal(const std::filesystem::path& inbox);

// Checks that a journal read from disk names what this agent itself would write: a known
// phase, a transaction id of the form "{digits}-{digits}", the workspace "{workspaces}/{id}"
// (compared as resolved paths) and its "backup" folder, where `workspaces` is this user's
// folder of workspaces in the inbox (workspaces_folder_in). The journal decides which folder is renamed
// into the app root and which folders are deleted, so the workspaces folder, and the
// workspace when it is there, must also be this user's own private folders
// (check_private_folder). Fails with "the journal names an unknown phase: {phase}", "the
// journal names a workspace this agent does not use: {workspace}", or the error of
// check_private_folder ("the folder {path} is a link", "... belongs to another user").
// The app root it names is not checked: the journal in an inbox belongs to that app root,
// also after the app was moved.
Status check_journal(const TransactionJournal& journal, const std::filesystem::path& workspaces);

// What a search of this user's workspaces found for one app root.
struct JournalCopySearch {
  // The copy of the latest transaction of the app root that passes check_journal, if any.
  std::optional<TransactionJournal> journal;
  std::filesystem::path path;  // where that copy lies
  // Workspaces that hold a backup but no copy that could be read: transactions of an app root
  // that cannot be told.
  std::size_t unknown_backups = 0;
};

// Looks in `workspaces` (this user's workspaces folder, which must be private:
// check_private_folder) for the journal copies of transactions of `app_root` (compared as
// resolved paths), reading at most MAX_WORKSPACES_SEARCHED workspaces. Never fails: a folder
// that is missing, not private or cannot be listed yields nothing.
inline constexpr std::size_t MAX_WORKSPACES_SEARCHED = 256;
JournalCopySearch find_journal_copy(const std::filesystem::path& workspaces, const std::filesystem::path& app_root);

}  // namespace brisvane
