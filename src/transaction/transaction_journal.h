// The journal of a transaction in progress: the file in the inbox that lets the next agent
// undo an update whose agent died before it could finish or roll back.
#pragma once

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

// The journal of this agent's transaction in `phase`.
TransactionJournal make_journal(std::string_view phase, const std::filesystem::path& app_root,
                                const TransactionWorkspace& workspace, std::string_view transaction_id,
                                std::string_view version, const std::filesystem::path& package);

// Writes the journal through a temporary file that is flushed to disk and renamed over the
// journal, and flushes the inbox, so that a power cut leaves either the old or the new
// journal, complete. On failure no temporary file stays in the inbox.
Status write_journal(const std::filesystem::path& inbox, const TransactionJournal& journal);

// The journal in the inbox; nullopt when there is none. Fails when it cannot be read or
// parsed, or is larger than any journal this agent writes.
Result<std::optional<TransactionJournal>> read_journal(const std::filesystem::path& inbox);

// Deletes the journal and flushes the inbox, so that the deletion itself survives a power cut.
// Succeeds when there is no journal.
Status remove_journal(const std::filesystem::path& inbox);

// Checks that a journal read from disk names what this agent would write for `app_root`:
// the same app root, a workspace "{workspaces folder}/{id}" (WORKSPACES_FOLDER_NAME as
// user_folder_name gives it) for a transaction id of the form "{digits}-{digits}" and its
// "backup" folder, and a known phase. The journal decides which folder is copied into the app
// root and which folder is deleted, so nothing else is acted on; that the workspaces folder is
// this user's own is for the caller to check (check_private_folder) before acting.
Status check_journal(const TransactionJournal& journal, const std::filesystem::path& app_root);

}  // namespace brisvane
