// Downloads of a package into the inbox: resumable across dropped connections and restarts,
// proven by size, SHA-256 and (with a key file) signature before the package appears.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/http_client.h"

namespace brisvane {

// The package to fetch, as the release feed describes it.
struct PackageSource {
  std::string url;
  std::string file_name;  // its name in the inbox: one file name ending in ".zip"
  std::uint64_t size = 0;
  std::string sha256;          // 64 hex digits
  std::string signature_url;   // its ".minisig"; may be empty without a key file
};

struct DownloadOptions {
  HttpOptions http;
  // The app root's trusted keys: the signature must prove the package before it is placed.
  std::optional<std::filesystem::path> key_file;
  // Bytes of the package held so far (resumed bytes included; the last 512 KiB received may
  // still be on their way to the partial file) and its size.
  std::function<void(std::uint64_t, std::uint64_t)> progress;
  const std::atomic<bool>* cancel = nullptr;
};

enum class DownloadErrorKind {
  Transfer,      // the HTTP transfer failed: `transfer` says how; the partial file stays
  WrongSize,     // the bytes are not as many as declared; nothing stays
  WrongDigest,   // their SHA-256 is not the declared one; nothing stays
  WrongSignature,  // the signature is missing, malformed or not by a trusted key; nothing stays
  Storage,       // the inbox could not be read or written
  BadSource,     // the source names no valid file, size or digest
};

struct DownloadError {
  DownloadErrorKind kind = DownloadErrorKind::Storage;
  std::string message;
  std::optional<HttpErrorKind> transfer;
};

template <typename T>
class [[nodiscard]] DownloadResult : public std::expected<T, DownloadError> {
 public:
  using std::expected<T, DownloadError>::expected;
};

struct DownloadDone {
  std::filesystem::path package;  // in the inbox
  std::uint64_t fetched = 0;      // body bytes fetched by this call (resumed bytes not counted)
  bool resumed = false;           // it went on from a partial file
};

// The partial file of a package and the sidecar that tells whether it may be resumed.
std::filesystem::path partial_path(const std::filesystem::path& inbox, const PackageSource& source);
std::filesystem::path partial_record_path(const std::filesystem::path& inbox, const PackageSource& source);

// Makes the inbox when it is missing (a fresh installation has none). Fetches source.url into
// "{inbox}/{file_name}.part", resuming a partial file whose record
// names the same URL, size and digest (Range from its end, If-Range with the validator of the
// first response; a changed resource starts over), writing and hashing on threads of their
// own beside the transfer, so that only the flush is left at its end, then proves size,
// SHA-256 and, with a key file, the signature from source.signature_url, writes the sidecars
// "{file_name}.sha256" and "{file_name}.minisig", and renames the package to its name last.
// A failed transfer leaves the partial file for the next call; a failed proof removes it.
DownloadResult<DownloadDone> download_package(const std::filesystem::path& inbox, const PackageSource& source,
                                              const DownloadOptions& options);

// For an application that downloaded `file` itself (and `signature_file`, when the app root
// has keys): the same proof and placement. The file is taken into the inbox first (moved where
// the platform's place_file moves, else copied) and proven there, so its bytes cannot change
// between the proof and the rename; a failed proof removes what was taken.
DownloadResult<DownloadDone> accept_package(const std::filesystem::path& inbox, const PackageSource& source,
                                            const std::filesystem::path& file,
                                            const std::optional<std::filesystem::path>& signature_file,
                                            const DownloadOptions& options);

}  // namespace brisvane
