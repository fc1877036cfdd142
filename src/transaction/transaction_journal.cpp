// Writing, reading and removing the transaction journal durably.
#include "transaction/transaction_journal.h"

#include <string>

#include "base/atomic_write.h"
#include "base/text_file.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"

namespace brisvane {
namespace {

// A journal holds a few paths; one larger than this was not written by an agent.
constexpr std::size_t MAX_JOURNAL_SIZE = 64 * 1024;

bool is_transaction_id(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != dash && (text[i] < '0' || text[i] > '9')) return false;
  }
  return text.size() <= 41;
}

}  // namespace

std::filesystem::path journal_path(const std::filesystem::path& inbox) {
  return inbox / std::string(JOURNAL_FILE_NAME);
}

TransactionJournal make_journal(std::string_view phase, const std::filesystem::path& app_root,
                                const TransactionWorkspace& workspace, std::string_view transaction_id,
                                std::string_view version, const std::filesystem::path& package) {
  TransactionJournal journal;
  journal.app_root = path_to_text(app_root);
  journal.backup = path_to_text(workspace.backup_dir);
  journal.package = path_to_text(package);
  journal.phase = std::string(phase);
  journal.pid = current_pid();
  journal.transaction_id = std::string(transaction_id);
  journal.version = std::string(version);
  journal.workspace = path_to_text(workspace.root);
  return journal;
}

Status write_journal(const std::filesystem::path& inbox, const TransactionJournal& journal) {
  return replace_file_durably(journal_path(inbox), format_transaction_journal(journal));
}

Result<std::optional<TransactionJournal>> read_journal(const std::filesystem::path& inbox) {
  const std::filesystem::path path = journal_path(inbox);
  if (!file_status(path, /*follow_links=*/false)) return std::optional<TransactionJournal>();
  ASSIGN_OR_RETURN(const std::string content, read_utf8_file_at_most(path, MAX_JOURNAL_SIZE));
  ASSIGN_OR_RETURN(TransactionJournal journal, parse_transaction_journal(content));
  return std::optional<TransactionJournal>(std::move(journal));
}

Status remove_journal(const std::filesystem::path& inbox) {
  const std::filesystem::path path = journal_path(inbox);
  if (!file_status(path, /*follow_links=*/false)) return {};
  RETURN_IF_ERROR(delete_file(path));
  return flush_folder(inbox);
}

Status check_journal(const TransactionJournal& journal, const std::filesystem::path& app_root) {
  if (journal.app_root != path_to_text(app_root)) {
    return make_error("the journal belongs to another app root: " + journal.app_root);
  }
  if (journal.phase != JOURNAL_PREPARING && journal.phase != JOURNAL_APPLYING &&
      journal.phase != JOURNAL_FINISHED) {
    return make_error("the journal names an unknown phase: " + journal.phase);
  }
  const std::filesystem::path workspace = path_from_text(journal.workspace);
  if (!is_transaction_id(journal.transaction_id) || !workspace.is_absolute() ||
      workspace.filename() != path_from_text(journal.transaction_id) ||
      workspace.parent_path().filename() != user_folder_name(WORKSPACES_FOLDER_NAME) ||
      path_from_text(journal.backup) != workspace / "backup") {
    return make_error("the journal names a workspace this agent does not use: " + journal.workspace);
  }
  return {};
}

}  // namespace brisvane
