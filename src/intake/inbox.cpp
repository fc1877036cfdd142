// The inbox: listing its packages, ranking candidates, sidecar checks and quarantine.
#include "intake/inbox.h"

#include <algorithm>

#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/agent_log.h"
#include "records/digest.h"
#include "records/path_ops.h"
#include "records/text_file.h"
#include "records/unicode.h"
#include "records/version.h"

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

Status verify_sidecar(const std::filesystem::path& zip) {
  std::filesystem::path sidecar = with_suffix(zip, ".sha256");
  if (!is_file(sidecar)) {
    append_log("[verify] ZIP checksum sidecar is absent; relying on the internal file inventory");
    return {};
  }
  ASSIGN_OR_RETURN(std::string text, read_utf8_file(sidecar));
  std::vector<std::string> words = split_unicode_white_space(text);
  if (words.empty() || !is_digest_text(words.front())) {
    return make_error("invalid ZIP SHA-256 sidecar");
  }
  ASSIGN_OR_RETURN(std::string actual, file_sha256(zip));
  if (!same_digest(actual, words.front())) {
    return make_error("ZIP SHA-256 does not match its sidecar");
  }
  return {};
}

Status quarantine_package(const std::filesystem::path& zip) {
  if (!file_status(zip, /*follow_links=*/false)) return {};
  std::filesystem::path quarantined = with_suffix(zip, ".failed");
  (void)remove_path(quarantined);
  RETURN_IF_ERROR(rename_replace(zip, quarantined));
  std::filesystem::path sidecar = with_suffix(zip, ".sha256");
  if (file_status(sidecar, /*follow_links=*/false)) {
    std::filesystem::path quarantined_sidecar = with_suffix(quarantined, ".sha256");
    (void)remove_path(quarantined_sidecar);
    (void)rename_replace(sidecar, quarantined_sidecar);
  }
  append_log("[quarantine] " + path_to_text(quarantined));
  return {};
}

}  // namespace brisvane
