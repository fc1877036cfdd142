// The inbox: listing its packages, ranking candidates, sidecar checks and quarantine.
#include "intake/inbox.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "base/digest.h"
#include "base/path_ops.h"
#include "base/retention.h"
#include "base/version.h"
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

// The first white-space-separated word of a UTF-8 file, read in chunks so that a sidecar of
// any size costs bounded memory. The whole file is still checked to be UTF-8. A word longer
// than any digest is cut after DIGEST_TEXT_LIMIT bytes (it is refused either way).
Result<std::string> first_word_of_utf8_file(const std::filesystem::path& path) {
  constexpr std::size_t DIGEST_TEXT_LIMIT = 65;
  constexpr char NOT_UTF8[] = "stream did not contain valid UTF-8";
  constexpr std::uint64_t ASCII_MASK = 0x8080808080808080ull;
  enum class Place { Before, Inside, After } place = Place::Before;
  std::string word;
  ASSIGN_OR_RETURN(File file, File::open_read(path));
  std::string data;
  std::string buffer(64 * 1024, '\0');
  while (true) {
    ASSIGN_OR_RETURN(const std::size_t got, file.read(buffer));
    const bool at_end = got == 0;
    data.append(buffer, 0, got);
    std::size_t pos = 0;
    while (pos < data.size()) {
      if (place == Place::After) {
        // Past the word only validity matters, and ASCII is always valid: skip it eight
        // bytes at a time.
        while (data.size() - pos >= 8) {
          std::uint64_t eight;
          std::memcpy(&eight, data.data() + pos, 8);
          if ((eight & ASCII_MASK) != 0) break;
          pos += 8;
        }
        if (pos == data.size()) break;
        if (static_cast<unsigned char>(data[pos]) < 0x80) {
          ++pos;
          continue;
        }
      }
      const Utf8Step step = decode_utf8_step(data, pos);
      if (!step.valid) {
        // A sequence cut by the chunk's end is completed by the next read.
        if (!at_end && pos + step.length == data.size()) break;
        return make_error(NOT_UTF8);
      }
      const bool space = is_unicode_white_space(step.code);
      if (place == Place::Before && !space) place = Place::Inside;
      if (place == Place::Inside) {
        if (space) {
          place = Place::After;
        } else if (word.size() < DIGEST_TEXT_LIMIT) {
          word.append(data, pos, std::min(step.length, DIGEST_TEXT_LIMIT - word.size()));
        }
      }
      pos += step.length;
    }
    data.erase(0, pos);
    if (at_end) return word;
  }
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
  ASSIGN_OR_RETURN(std::string word, first_word_of_utf8_file(sidecar));
  if (!is_digest_text(word)) return make_error("invalid ZIP SHA-256 sidecar");
  ASSIGN_OR_RETURN(std::string actual, file_sha256(zip));
  if (!same_digest(actual, word)) {
    return make_error("ZIP SHA-256 does not match its sidecar");
  }
  return {};
}

Status quarantine_package(const std::filesystem::path& zip) {
  if (!file_status(zip, /*follow_links=*/false)) return {};
  std::filesystem::path quarantined = with_suffix(zip, QUARANTINE_SUFFIX);
  (void)remove_path(quarantined);
  RETURN_IF_ERROR(rename_replace(zip, quarantined));
  // A rename keeps the download's time; the quarantine's own time orders the kept ones.
  (void)set_last_written_at(quarantined, std::chrono::system_clock::now());
  std::filesystem::path sidecar = with_suffix(zip, ".sha256");
  if (file_status(sidecar, /*follow_links=*/false)) {
    std::filesystem::path quarantined_sidecar = with_suffix(quarantined, ".sha256");
    (void)remove_path(quarantined_sidecar);
    (void)rename_replace(sidecar, quarantined_sidecar);
  }
  append_log("[quarantine] " + path_to_text(quarantined));
  remove_older_quarantined(zip.parent_path());
  return {};
}

void remove_older_quarantined(const std::filesystem::path& inbox) {
  for (const std::filesystem::path& path : files_beyond_newest(inbox, QUARANTINE_SUFFIX, QUARANTINE_KEPT)) {
    if (Status removed = remove_path(path); !removed) {
      append_log("[quarantine] cannot remove the older quarantined package " + path_to_text(path) + ": " +
                 removed.error().message);
      continue;
    }
    (void)remove_path(with_suffix(path, ".sha256"));
    append_log("[quarantine] removed the older quarantined package " + path_to_text(path));
  }
}

}  // namespace brisvane
