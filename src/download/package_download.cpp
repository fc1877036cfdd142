// Resumable, proven downloads into the inbox: the partial file, its record, the proofs, the placement.
#include "download/package_download.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <vector>

#include "base/atomic_write.h"
#include "base/digest.h"
#include "base/path_ops.h"
#include "download/hashing_writer.h"
#include "intake/package_check.h"
#include "platform/file_system.h"
#include "signature/signature_check.h"
#include "text/utf8.h"

namespace brisvane {

namespace fs = std::filesystem;

namespace {

// For "a.zip" the partial file is "a.zip.part" and its record "a.zip.part.download". Neither name
// ends in ".zip", which is what the agent looks for, so an unfinished download is not taken for a
// package.
constexpr std::string_view PARTIAL_SUFFIX = ".part";
constexpr std::string_view RECORD_SUFFIX = ".part.download";
constexpr std::size_t MAX_RECORD_BYTES = 16384;
constexpr std::size_t HASH_BUFFER_SIZE = 1048576;

// Returns the unexpected value itself, so it can be returned from a function of any DownloadResult
// type. `transfer` is set only by transfer_error.
std::unexpected<DownloadError> download_error(DownloadErrorKind kind, std::string message,
                                              std::optional<HttpErrorKind> transfer = std::nullopt) {
  return std::unexpected<DownloadError>(DownloadError{kind, std::move(message), transfer});
}

std::unexpected<DownloadError> storage_error(std::string_view what, const fs::path& path, const Error& error) {
  return download_error(DownloadErrorKind::Storage, std::string(what) + " " + path.string() + ": " + error.message);
}

// Compares ASCII letters without regard to case, so "A.ZIP" passes. The shortest name accepted has
// five bytes, as in "a.zip"; ".zip" alone has no stem and is refused.
bool has_zip_name(std::string_view name) {
  if (name.size() < 5) return false;
  std::string tail(name.substr(name.size() - 4));
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".zip";
}

// Both entry points call this before they touch the disk, since the name becomes part of every
// path built in the inbox.
DownloadResult<void> check_source(const PackageSource& source) {
  const std::string_view name = source.file_name;
  // One file name in the inbox on either system: no separator, drive or stream colon, none of
  // the characters Windows refuses in names, no control character, and not a dot-name (the
  // agent's own records).
  const bool refused_character = std::any_of(name.begin(), name.end(), [](char c) {
    // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 letter would otherwise
    // be negative, count as below 0x20 and be refused as control characters.
    return static_cast<unsigned char>(c) < 0x20 || std::string_view("/\\:<>\"|?*").find(c) != std::string_view::npos;
  });
  // has_zip_name comes first because it also proves the name is not empty, which front() needs.
  if (!has_zip_name(name) || refused_character || name.front() == '.' || !is_valid_utf8(name)) {
    return download_error(DownloadErrorKind::BadSource, "not a package file name: \"" + source.file_name + "\"");
  }
  if (!is_digest_text(source.sha256)) {
    return download_error(DownloadErrorKind::BadSource, "not a SHA-256: \"" + source.sha256 + "\"");
  }
  if (source.size == 0) return download_error(DownloadErrorKind::BadSource, "a package of zero bytes");
  return {};
}

// Feeds the first `size` bytes of `file` to the proof, in one buffer.
Status hash_file_prefix(File& file, std::uint64_t size, HashingWriter& proof) {
  if (size == 0) return {};
  std::vector<char> buffer(HASH_BUFFER_SIZE);
  // The proof's own count serves as the read position, so the proof must be new when it comes
  // here. A prefix of 2500000 bytes takes reads of at most 1048576, 1048576 and 402848 bytes; a
  // short read only adds rounds.
  while (proof.size() < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - proof.size()));
    ASSIGN_OR_RETURN(const std::size_t got, file.read_at(proof.size(), std::span<char>(buffer.data(), want)));
    // A read of nothing would leave the count where it is and the loop would never end, so a file
    // shorter than expected is an error.
    if (got == 0) return make_error("the file ended early");
    RETURN_IF_ERROR(proof.update(std::string_view(buffer.data(), got)));
  }
  return {};
}

// The partial file's record: which download its bytes belong to.
struct PartialRecord {
  std::string url;
  std::string validator;
  std::uint64_t size = 0;
  std::string sha256;
};

// One "name value" line for each field, every line ended by a line feed. parse_record reads
// exactly this form, so the two must change together.
std::string format_record(const PartialRecord& record) {
  return "url " + record.url + "\nvalidator " + record.validator + "\nsize " + std::to_string(record.size) +
         "\nsha256 " + record.sha256 + "\n";
}

// Returns nothing for any text that is not a whole record, and the caller then starts the download
// from zero. A last line without its line feed, as a cut-off file would have, is refused too.
std::optional<PartialRecord> parse_record(std::string_view text) {
  std::map<std::string, std::string, std::less<>> fields;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // Only the first space divides, so a value may hold spaces or be empty: "validator " gives an
    // empty validator, which is what a record written before the first response holds.
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    fields[std::string(line.substr(0, space))] = std::string(line.substr(space + 1));
  }
  PartialRecord record;
  // Exactly the four known names: an unknown field makes the count five, and a missing one fails
  // its own test. Of a repeated field the last line counts.
  if (fields.size() != 4 || !fields.contains("url") || !fields.contains("validator") || !fields.contains("size") ||
      !fields.contains("sha256")) {
    return std::nullopt;
  }
  record.url = fields["url"];
  record.validator = fields["validator"];
  record.sha256 = fields["sha256"];
  const std::string& size = fields["size"];
  const auto [at, error] = std::from_chars(size.data(), size.data() + size.size(), record.size);
  // The number must fill the whole value: "1000x" stops the conversion before the "x" and is
  // refused, as are an empty value and one too large for 64 bits.
  if (error != std::errc() || at != size.data() + size.size()) return std::nullopt;
  return record;
}

// The validator is left out on purpose of the comparison: it is not known from the source, and
// goes with the request so that the response shows whether the old bytes still count.
bool record_matches(const PartialRecord& record, const PackageSource& source) {
  return record.url == source.url && record.size == source.size && same_digest(record.sha256, source.sha256);
}

void remove_partial(const fs::path& inbox, const PackageSource& source) {
  (void)remove_path(partial_path(inbox, source));
  (void)remove_path(partial_record_path(inbox, source));
}

// `present` says whether a key file was given, and it alone decides that a signature is demanded;
// the number of keys does not.
struct TrustedKeys {
  std::vector<PublicKey> keys;
  bool present = false;
};

DownloadResult<TrustedKeys> load_keys(const DownloadOptions& options) {
  TrustedKeys trusted;
  if (!options.key_file) return trusted;
  auto keys = read_key_file(*options.key_file);
  if (!keys) return download_error(DownloadErrorKind::Storage, keys.error().message);
  trusted.keys = std::move(*keys);
  trusted.present = true;
  return trusted;
}

// Proves the complete partial file by its size, digest and signature, then places the
// sidecars and, by one rename, the package. A failed proof removes the partial file.
DownloadResult<fs::path> prove_and_place(const fs::path& inbox, const PackageSource& source, HashingWriter& proof,
                                         const TrustedKeys& trusted, const std::optional<std::string>& signature_text) {
  // By now the proof has taken every byte of the partial file and the file is closed, so that it
  // can be renamed on Windows as well. The checks run before anything is written under the
  // package's own name.
  const fs::path part = partial_path(inbox, source);
  if (proof.size() != source.size) {
    remove_partial(inbox, source);
    return download_error(DownloadErrorKind::WrongSize, "the package " + source.file_name + " has " +
                                                            std::to_string(proof.size()) + " bytes, not the " +
                                                            std::to_string(source.size) + " declared");
  }
  // Waits for the hashing threads if they still run. The same text is compared here and written to
  // the sidecar below.
  const std::string digest = to_hex(proof.finish_sha256());
  if (!same_digest(digest, source.sha256)) {
    remove_partial(inbox, source);
    return download_error(DownloadErrorKind::WrongDigest,
                          "the package " + source.file_name + " has the SHA-256 " + digest + ", not the declared one");
  }
  if (trusted.present) {
    const auto refuse = [&](std::string_view why) {
      remove_partial(inbox, source);
      return download_error(DownloadErrorKind::WrongSignature,
                            "the signature of the package " + source.file_name + " " + std::string(why));
    };
    if (!signature_text) return refuse("is missing, and the app root trusts only signed packages");
    auto signature = parse_signature_file(*signature_text);
    if (!signature) return refuse("cannot be read: " + signature.error().message);
    auto key = find_signing_key(*signature, trusted.keys);
    if (!key) return refuse("is refused: " + key.error().message);
    // The BLAKE2b hash exists only because both callers create the writer with `trusted.present`;
    // a writer made without it has no hasher to finish.
    auto checked = check_signature(*signature, *key, proof.finish_blake2b());
    if (!checked) return refuse("is refused: " + checked.error().message);
  }
  const fs::path package = inbox / source.file_name;
  const fs::path sidecar = with_suffix(package, SIDECAR_SUFFIX);
  const fs::path signature_path = with_suffix(package, SIGNATURE_SUFFIX);
  // The companions first: the agent looks at a package only once its ".zip" is there.
  if (auto written = replace_file_contents(sidecar, digest + "  " + source.file_name + "\n"); !written) {
    return storage_error("cannot write", sidecar, written.error());
  }
  if (signature_text) {
    // From here on a failure is one of storage, not of proof, so the companions are taken back but
    // the partial file stays. A later download_package can then find it complete and need not
    // fetch it again.
    if (auto written = replace_file_contents(signature_path, *signature_text); !written) {
      (void)remove_path(sidecar);
      return storage_error("cannot write", signature_path, written.error());
    }
  } else {
    (void)remove_path(signature_path);  // not one of another package by this name
  }
  // The bytes must be on the disk before the rename: otherwise a power loss could leave the
  // package's final name on a file with missing content.
  if (auto flushed = flush_file(part); !flushed) return storage_error("cannot flush", part, flushed.error());
  if (auto renamed = rename_replace(part, package); !renamed) {
    (void)remove_path(sidecar);
    if (signature_text) (void)remove_path(signature_path);
    return storage_error("cannot move the proven package to", package, renamed.error());
  }
  (void)remove_path(partial_record_path(inbox, source));
  (void)flush_folder(inbox);
  // The package is already in place, so a record that could not be removed or a folder that could
  // not be flushed does not turn the result into a failure.
  return package;
}

// Keeps the HTTP error's kind beside the message, so a caller can decide on the cause without
// reading text.
std::unexpected<DownloadError> transfer_error(const HttpError& error) {
  return download_error(DownloadErrorKind::Transfer, error.message, error.kind);
}

// The signature file at `url`, bounded by the largest one minisign writes.
DownloadResult<std::string> fetch_signature(const std::string& url, const DownloadOptions& options) {
  // A missing signature file is a failed transfer here, not an unsigned package: the source named
  // a URL for it.
  auto fetched = http_get_text(url, MAX_SIGNATURE_FILE_BYTES, options.http, options.cancel);
  if (!fetched) return transfer_error(fetched.error());
  return std::move(*fetched);
}

}  // namespace

fs::path partial_path(const fs::path& inbox, const PackageSource& source) {
  return inbox / (source.file_name + std::string(PARTIAL_SUFFIX));
}

fs::path partial_record_path(const fs::path& inbox, const PackageSource& source) {
  return inbox / (source.file_name + std::string(RECORD_SUFFIX));
}

// The order is: refuse bad input, decide whether to resume, hash the bytes already there, fetch
// the rest, then prove and place. The hashes thus cover the whole file although only its end may
// be received now.
DownloadResult<DownloadDone> download_package(const fs::path& inbox, const PackageSource& source,
                                              const DownloadOptions& options) {
  if (auto checked = check_source(source); !checked) return std::unexpected(checked.error());
  if (auto allowed = check_http_url(source.url, options.http.allow_plain_http); !allowed) {
    return download_error(DownloadErrorKind::BadSource, allowed.error().message);
  }
  // The URL is one line of the partial file's record; a line feed in it would break that line in
  // two.
  if (source.url.find('\n') != std::string::npos) {
    return download_error(DownloadErrorKind::BadSource, "a URL with a line break");
  }
  ASSIGN_OR_RETURN(const TrustedKeys trusted, load_keys(options));
  // Known to fail before a byte is fetched, so it is refused here and not after a long transfer.
  if (trusted.present && source.signature_url.empty()) {
    return download_error(DownloadErrorKind::WrongSignature, "the package " + source.file_name +
                                                                 " has no signature, and the app root trusts only "
                                                                 "signed packages");
  }
  if (auto made = create_folders(inbox); !made) return storage_error("cannot create", inbox, made.error());
  const fs::path part = partial_path(inbox, source);
  const fs::path record_path = partial_record_path(inbox, source);

  // A partial file goes on only when its record names this very download.
  PartialRecord record{source.url, "", source.size, source.sha256};
  std::uint64_t offset = 0;
  if (auto text = read_file_at_most(record_path, MAX_RECORD_BYTES); text) {
    const auto found = parse_record(*text);
    const auto status = file_status(part);
    // A partial file longer than the package cannot be its beginning. One of exactly the package's
    // size is accepted, and then no request for the package is made.
    if (found && record_matches(*found, source) && status && status->size <= source.size) {
      record.validator = found->validator;
      offset = status->size;
    }
  }
  // Zero stands for every case of starting anew: no record, another download's record, or an empty
  // partial file. Leftovers go before the new file is created.
  if (offset == 0) remove_partial(inbox, source);
  auto opened = offset > 0 ? File::open_write(part) : File::create(part);
  if (!opened) return storage_error("cannot open", part, opened.error());
  File file = std::move(*opened);
  // Held by pointer because a writer cannot be set back or assigned; when the server sends the
  // whole resource again, the start callback replaces it with a new one.
  auto proof = std::make_unique<HashingWriter>(trusted.present);
  // Must come before write_to: bytes taken until then are only hashed, while later ones would be
  // written to the file again.
  if (auto hashed = hash_file_prefix(file, offset, *proof); !hashed) {
    (void)file.close();
    remove_partial(inbox, source);
    return storage_error("cannot read", part, hashed.error());
  }
  // The record is on the disk before the first byte arrives, so an interruption at any later point
  // leaves a partial file that can be matched. When resuming, it is there already.
  if (offset == 0) {
    if (auto written = replace_file_contents(record_path, format_record(record)); !written) {
      return storage_error("cannot write", record_path, written.error());
    }
  }
  DownloadDone done;
  done.resumed = offset > 0;
  if (options.progress) options.progress(offset, source.size);

  // The received bytes go on from the partial file's end, written and hashed beside the transfer.
  proof->write_to(file, offset);
  // `offset` stays what the request asks for; `position` is where the next byte goes. With 300 of
  // 1000 bytes present both begin at 300, a partial response continues there, and a full one sets
  // `position` to 0.
  std::uint64_t position = offset;
  if (offset < source.size) {
    HttpCallbacks callbacks;
    callbacks.cancel = options.cancel;
    callbacks.start = [&](const HttpResponseHead& head) -> std::expected<void, std::string> {
      if (!head.partial && position > 0) {
        // The resource changed since the partial file began (or the server ignores ranges).
        // The old writer is through with the file before it closes; the new one writes only
        // once the new file is there.
        proof = std::make_unique<HashingWriter>(trusted.present);
        (void)file.close();
        auto recreated = File::create(part);
        if (!recreated) return std::unexpected("cannot open " + part.string() + ": " + recreated.error().message);
        file = std::move(*recreated);
        proof->write_to(file, 0);
        position = 0;
        done.resumed = false;
      }
      // The record must carry the validator of the bytes now being stored, or the next call would
      // ask to continue a different version. A first download learns its validator here.
      if (head.validator != record.validator || !head.partial) {
        record.validator = head.validator;
        auto written = replace_file_contents(record_path, format_record(record));
        if (!written) return std::unexpected("cannot write " + record_path.string() + ": " + written.error().message);
      }
      return {};
    };
    callbacks.sink = [&](std::string_view chunk) -> std::expected<void, std::string> {
      // Written as a subtraction so that it cannot overflow; `position` never exceeds the size
      // because of this very check. At 900 of 1000 bytes a chunk of 101 is refused whole, before
      // any of it is hashed or written.
      if (chunk.size() > source.size - position) return std::unexpected("more bytes than the package has");
      auto taken = proof->update(chunk);
      if (!taken) return std::unexpected("cannot write " + part.string() + ": " + taken.error().message);
      position += chunk.size();
      // Counts what this call received, without the resumed bytes that `position` includes, and is
      // not set back when the file is started over.
      done.fetched += chunk.size();
      if (options.progress) options.progress(position, source.size);
      return {};
    };
    HttpRequest request{source.url, offset, record.validator, source.size};
    auto fetched = http_get(request, options.http, callbacks);
    if (!fetched) {
      // What came stays in the partial file for the next call.
      (void)proof->finish_writing();
      (void)file.close();
      const HttpError& error = fetched.error();
      // Bytes that are not this package's, or a range the server cannot give: start over next time.
      if (error.kind == HttpErrorKind::TooLarge || (error.kind == HttpErrorKind::HttpStatus && error.status == 416)) {
        remove_partial(inbox, source);
      }
      return transfer_error(error);
    }
  }
  // Joins the writing thread, which uses `file`, so it must come before the close. Write errors of
  // the last blocks, which no later update could report, show up here.
  if (auto written = proof->finish_writing(); !written) {
    (void)file.close();
    return storage_error("cannot write", part, written.error());
  }
  // A failed close counts as a failed write, since some file systems report a write error only
  // then.
  if (auto closed = file.close(); !closed) return storage_error("cannot write", part, closed.error());

  std::optional<std::string> signature_text;
  // Fetched once the package is complete. If this fails, the partial file and its record stay, and
  // the next call only hashes the file again and asks for the signature.
  if (!source.signature_url.empty()) {
    ASSIGN_OR_RETURN(signature_text, fetch_signature(source.signature_url, options));
  }
  ASSIGN_OR_RETURN(done.package, prove_and_place(inbox, source, *proof, trusted, signature_text));
  return done;
}

// Takes a package from a local file through the same proofs and placement as a download. The
// source's URLs are not used, and no record is written.
DownloadResult<DownloadDone> accept_package(const fs::path& inbox, const PackageSource& source, const fs::path& file,
                                            const std::optional<fs::path>& signature_file,
                                            const DownloadOptions& options) {
  if (auto checked = check_source(source); !checked) return std::unexpected(checked.error());
  ASSIGN_OR_RETURN(const TrustedKeys trusted, load_keys(options));
  std::optional<std::string> signature_text;
  if (signature_file) {
    // Read before the inbox is touched. A signature file that cannot be read is reported as
    // WrongSignature, not as a storage error.
    auto text = read_file_at_most(*signature_file, MAX_SIGNATURE_FILE_BYTES, "the signature file");
    if (!text) return download_error(DownloadErrorKind::WrongSignature, text.error().message);
    signature_text = std::move(*text);
  }
  const auto status = file_status(file);
  if (!status) return storage_error("cannot read", file, status.error());
  // A wrong size is found without copying or hashing anything, and leaves an unfinished download
  // of the same name as it was.
  if (status->size != source.size) {
    return download_error(DownloadErrorKind::WrongSize, "the package " + source.file_name + " has " +
                                                            std::to_string(status->size) + " bytes, not the " +
                                                            std::to_string(source.size) + " declared");
  }
  // Proven where it will stay, so nobody can change the bytes between the proof and the rename.
  if (auto made = create_folders(inbox); !made) return storage_error("cannot create", inbox, made.error());
  // Ends any unfinished download by this name: its record must not stay beside a partial file that
  // holds other bytes.
  remove_partial(inbox, source);
  const fs::path part = partial_path(inbox, source);
  if (auto placed = place_file(file, part); !placed) return storage_error("cannot take", file, placed.error());
  auto opened = File::open_read(part);
  if (!opened) return storage_error("cannot read", part, opened.error());
  // write_to is never called on this writer, so it only hashes what is read back from the inbox.
  HashingWriter proof(trusted.present);
  auto hashed = hash_file_prefix(*opened, source.size, proof);
  (void)opened->close();
  if (!hashed) {
    remove_partial(inbox, source);
    return storage_error("cannot read", part, hashed.error());
  }
  if (options.progress) options.progress(source.size, source.size);
  DownloadDone done;
  // When the app root has keys and no signature file was given, the refusal comes from here, and
  // the partial file is removed with it.
  ASSIGN_OR_RETURN(done.package, prove_and_place(inbox, source, proof, trusted, signature_text));
  return done;
}

}  // namespace brisvane
