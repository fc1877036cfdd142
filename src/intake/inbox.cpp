// The inbox: listing its packages, ranking candidates, sidecar checks and quarantine.
#include "intake/inbox.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "base/path_ops.h"
#include "base/retention.h"
#include "base/version.h"
#include "intake/package_check.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/agent_log.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace brisvane {
namespace {

bool has_zip_extension(const std::filesystem::path& name) {
  std::string text = path_to_text(name);
  auto dot = text.rfind('.');
  if (dot == std::string::npos) return false;
  return equals_ignoring_ascii_case(std::string_view(text).substr(dot + 1), "zip");
}

}  // namespace

Result<std::vector<std::filesystem::path>> list_inbox_packages(const std::filesystem::path& inbox) {
  ASSIGN_OR_RETURN(std::vector<DirEntry> entries, list_directory(inbox));
  std::vector<std::filesystem::path> packages;
  for (const DirEntry& entry : entries) {
    if (!has_zip_extension(entry.name)) continue;
    std::filesystem::path full = inbox / entry.name;
    // A link counts by what it points to, as the system's own file test would.
    bool regular = entry.status.is_link ? is_file(full) : entry.status.is_regular;
    if (regular) packages.push_back(std::move(full));
  }
  return packages;
}

bool candidate_less(const PackageCandidate& a, const PackageCandidate& b) {
  auto order = compare_versions(a.manifest.version, b.manifest.version);
  if (order != 0) return order < 0;
  return a.manifest.build_id.value_or(0) < b.manifest.build_id.value_or(0);
}

std::optional<PackageCandidate> choose_candidate(const std::vector<PackageCandidate>& candidates) {
  if (candidates.empty()) return std::nullopt;
  // The last of the greatest: a stable ascending sort ends with the last-listed maximum.
  const PackageCandidate* best = &candidates.front();
  for (const PackageCandidate& candidate : candidates) {
    if (!candidate_less(candidate, *best)) best = &candidate;
  }
  return *best;
}

Status verify_sidecar(const std::filesystem::path& zip) { return verify_package(zip, nullptr); }

Status quarantine_package(const std::filesystem::path& zip) {
  if (!file_status(zip, /*follow_links=*/false)) return {};
  std::filesystem::path quarantined = with_suffix(zip, QUARANTINE_SUFFIX);
  (void)remove_path(quarantined);
  RETURN_IF_ERROR(rename_replace(zip, quarantined));
  // A rename keeps the download's time; the quarantine's own time orders the kept ones.
  (void)set_last_written_at(quarantined, std::chrono::system_clock::now());
  for (const std::string_view suffix : PACKAGE_COMPANION_SUFFIXES) {
    const std::filesystem::path companion = with_suffix(zip, suffix);
    if (!file_status(companion, /*follow_links=*/false)) continue;
    const std::filesystem::path quarantined_companion = with_suffix(quarantined, suffix);
    (void)remove_path(quarantined_companion);
    (void)rename_replace(companion, quarantined_companion);
  }
  append_log("[quarantine] " + path_to_text(quarantined));
  remove_older_quarantined(zip.parent_path());
  return {};
}

void delete_installed_package(const std::filesystem::path& zip) {
  (void)delete_file(zip);
  for (const std::string_view suffix : PACKAGE_COMPANION_SUFFIXES) (void)delete_file(with_suffix(zip, suffix));
}

void remove_older_quarantined(const std::filesystem::path& inbox) {
  for (const std::filesystem::path& path : files_beyond_newest(inbox, QUARANTINE_SUFFIX, QUARANTINE_KEPT)) {
    if (Status removed = remove_path(path); !removed) {
      append_log("[quarantine] cannot remove the older quarantined package " + path_to_text(path) + ": " +
                 removed.error().message);
      continue;
    }
    for (const std::string_view suffix : PACKAGE_COMPANION_SUFFIXES) (void)remove_path(with_suffix(path, suffix));
    append_log("[quarantine] removed the older quarantined package " + path_to_text(path));
  }
}

}  // namespace brisvane
