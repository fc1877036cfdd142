// Choosing the package of a run: marker, inbox scan, validation, quarantine, workspace, sidecar and signature.
#include "run/package_selection.h"

#include <vector>

#include "base/path_ops.h"
#include "intake/app_marker.h"
#include "intake/delta_base.h"
#include "intake/inbox.h"
#include "intake/package_check.h"
#include "intake/package_hold.h"
#include "intake/package_choice.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/agent_log.h"
#include "process/update_lock.h"
#include "records/state_dir.h"
#include "records/update_result.h"

namespace brisvane {
namespace {

// Records a failure that happened before a package was chosen, for `reason`, when `record`
// says so, and hands it back.
std::unexpected<Error> fail_unchosen(const std::string& transaction_id, const Error& error, bool record,
                                     std::string_view reason = OutcomeReason::APP_ROOT_UNUSABLE) {
  if (record) {
    write_update_result(transaction_id, UpdateStage::FAILED, error.message, std::nullopt, std::nullopt,
                        UpdateOutcome{reason, error.message});
  }
  return std::unexpected(error);
}

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string joined;
  for (const std::string& text : texts) {
    if (!joined.empty()) joined += separator;
    joined += text;
  }
  return joined;
}

}  // namespace

Result<std::optional<SelectedPackage>> select_package(const AgentArgs& args, const std::string& transaction_id,
                                                      bool record_unchosen) {
  auto marker = read_app_marker(*args.app_dir);
  if (!marker) return fail_unchosen(transaction_id, marker.error(), record_unchosen);
  auto packages = list_inbox_packages(*args.inbox);
  if (!packages) return fail_unchosen(transaction_id, packages.error(), record_unchosen);
  if (packages->empty()) {
    // An agent that holds the lock while no package waits is finishing the update of the
    // package that was there: its record, and the app it started, are the outcome.
    if (update_lock_is_live(*args.inbox)) return std::nullopt;
    return fail_unchosen(transaction_id, Error{"updata does not contain a ZIP update package"}, record_unchosen,
                         OutcomeReason::NO_PACKAGE);
  }

  auto rules = read_install_rules(*args.app_dir, *marker);
  if (!rules) return fail_unchosen(transaction_id, rules.error(), record_unchosen);
  const std::vector<PublicKey>* keys = rules->keys ? &*rules->keys : nullptr;

  PackageChoice choice = choose_package(*packages, *marker, *rules);
  std::vector<std::string> rejections;
  for (const RefusedPackage& refused : choice.refused) {
    rejections.push_back(path_to_text(refused.zip) + ": " + refused.error.message);
    (void)quarantine_package(refused.zip);
  }
  std::optional<PackageCandidate>& chosen = choice.chosen;
  if (!chosen) {
    return fail_unchosen(transaction_id, Error{"no usable update package was found: " + join(rejections, " | ")},
                         record_unchosen, OutcomeReason::PACKAGE_REFUSED);
  }

  Result<TransactionWorkspace> prepared = create_workspace(*args.app_dir, *args.inbox, state_dir(), transaction_id);
  if (!prepared) {
    write_update_result(transaction_id, UpdateStage::FAILED,
                        std::string(WORKSPACE_UNPREPARED_UNCHANGED) + prepared.error().message,
                        chosen->manifest.version, chosen->zip_path,
                        UpdateOutcome{OutcomeReason::WORKSPACE_FAILED, prepared.error().message});
    return std::unexpected(prepared.error());
  }
  TransactionWorkspace workspace = std::move(*prepared);

  // A package that its signature does not prove, or a delta package whose base is not the
  // installed app, gives way to the next best one: an untrusted download must not keep a
  // genuine update from being installed, nor a delta for another build a full package.
  while (true) {
    write_update_result(transaction_id, UpdateStage::PREPARING, "正在检查更新包", chosen->manifest.version,
                        chosen->zip_path);
    // From here on the package is read only through what this check holds and proves.
    Status verified = [&]() -> Status {
      RETURN_IF_ERROR(hold_package(*chosen, keys, workspace.root, append_log));
      return {};
    }();
    if (verified) verified = check_delta_base(chosen->manifest, *args.app_dir);
    if (verified) break;
    release_package(*chosen);
    const ErrorKind kind = verified.error().kind;
    if (kind == ErrorKind::NoSpace || kind == ErrorKind::SharingViolation) {
      // Nothing is wrong with the package: its private copy found no room, or another program
      // still has it open for writing (a download that has not finished). It waits for the next run.
      const std::string_view start = kind == ErrorKind::NoSpace ? NO_SPACE_UNCHANGED : "更新包检查失败: ";
      write_update_result(transaction_id, UpdateStage::FAILED, std::string(start) + verified.error().message,
                          chosen->manifest.version, chosen->zip_path, refused_package_outcome(verified.error()));
      (void)remove_path(workspace.root);
      return std::unexpected(verified.error());
    }
    const bool try_next =
        verified.error().kind == ErrorKind::Untrusted || verified.error().kind == ErrorKind::WrongBase;
    if (try_next) append_log("[verify] " + path_to_text(chosen->zip_path) + ": " + verified.error().message);
    (void)quarantine_package(chosen->zip_path);
    std::erase_if(choice.passed,
                  [&](const PackageCandidate& candidate) { return candidate.zip_path == chosen->zip_path; });
    std::optional<PackageCandidate> next = try_next ? choose_candidate(choice.passed) : std::nullopt;
    if (!next) {
      write_update_result(transaction_id, UpdateStage::FAILED, "更新包检查失败: " + verified.error().message,
                          chosen->manifest.version, chosen->zip_path, refused_package_outcome(verified.error()));
      (void)remove_path(workspace.root);
      return std::unexpected(verified.error());
    }
    chosen = std::move(next);
  }
  return std::optional<SelectedPackage>(SelectedPackage{std::move(*marker), std::move(*chosen), std::move(workspace)});
}

}  // namespace brisvane
