// The application library for C++17: the calls of brisvane_app.h with std::string and
// std::optional results, the library's strings freed as soon as they are copied.
//
// Header only, over the C calls; include it instead of brisvane_app.h and link the library as
// for C. No call throws but for std::bad_alloc when a copy finds no memory: failures are
// values, an Error with the C call's code and message.
#ifndef BRISVANE_APP_HPP
#define BRISVANE_APP_HPP

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "brisvane_app.h"

namespace brisvane_app {

// A failed call: the C call's code and its English sentence. An Error converts to true when
// the call failed.
struct Error {
  brisvane_result code = BRISVANE_OK;
  std::string message;

  explicit operator bool() const { return code != BRISVANE_OK; }
};

// A value, or the Error of the call that could not give it.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Only when ok().
  const T& value() const { return *value_; }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return &*value_; }
  // The failure; code BRISVANE_OK when ok().
  const Error& error() const { return error_; }

 private:
  std::optional<T> value_;
  Error error_;
};

struct LastResult {
  std::string transaction_id;
  std::string status;
  std::string message;
  std::optional<std::string> version;
  std::optional<std::string> package_path;
  std::uint32_t progress = 0;
  std::uint64_t updated_at = 0;
};

struct Outcome {
  brisvane_reason reason = BRISVANE_REASON_UNKNOWN;
  std::string transaction_id;
  std::string status;
  std::string detail;
  std::string message;
};

struct InstalledBuild {
  std::string version;
  std::optional<std::uint64_t> build_id;
  std::optional<std::string> created_at;
  std::uint64_t updated_at_millis = 0;
};

struct AppMarker {
  std::string product;
  std::string channel;
  std::string arch;
  std::string version;
  std::string entry_exe;
  std::string launcher_exe;
  std::string updater_exe;
};

// What the release feed offers (brisvane_offer), as C++ values.
struct Offer {
  std::string version;
  std::optional<std::uint64_t> build_id;
  std::optional<std::string> notes;
  std::uint64_t published_at = 0;
  std::uint32_t rollout_percent = 100;
  bool is_delta = false;
  std::string package_url;
  std::string file_name;
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<std::string> signature_url;
  std::uint64_t feed_sequence = 0;
  bool feed_signed = false;
};

// brisvane_fetch_options with its defaults (zero).
using FetchOptions = brisvane_fetch_options;

// Bytes held so far and the package's size; return false to cancel.
using Progress = std::function<bool(std::uint64_t, std::uint64_t)>;

namespace detail {

// Owns what one C call filled in and releases it with the call's free function, whatever
// happens to the copies.
// (The function is given at run time: the address of a DLL's function is no constant.)
template <typename Record>
class Owned {
 public:
  explicit Owned(void (*free_record)(Record*)) : record_(), free_(free_record) {}
  ~Owned() { free_(&record_); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Record* get() { return &record_; }
  const Record& operator*() const { return record_; }

 private:
  Record record_;
  void (*free_)(Record*);
};

// A text the library returned, freed with brisvane_text_free.
class OwnedText {
 public:
  ~OwnedText() { brisvane_text_free(text_); }
  OwnedText() = default;
  OwnedText(const OwnedText&) = delete;
  OwnedText& operator=(const OwnedText&) = delete;
  char** get() { return &text_; }
  std::string str() const { return text_ != nullptr ? std::string(text_) : std::string(); }

 private:
  char* text_ = nullptr;
};

inline std::string text(const char* value) { return value != nullptr ? std::string(value) : std::string(); }
inline std::optional<std::string> optional_text(const char* value) {
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}
inline const char* c_text(const std::optional<std::string>& value) { return value ? value->c_str() : nullptr; }
inline Error failure(brisvane_result code, const brisvane_error& error) { return Error{code, error.message}; }

}  // namespace detail

// What waits for the agent in `app_root` (brisvane_update_waiting).
inline Result<brisvane_waiting> update_waiting(const std::string& app_root) {
  brisvane_waiting waiting = BRISVANE_NOTHING_WAITS;
  brisvane_error error;
  const brisvane_result code = brisvane_update_waiting(app_root.c_str(), &waiting, &error);
  if (code != BRISVANE_OK) return detail::failure(code, error);
  return waiting;
}

// Starts the agent and gives its process id (brisvane_start_agent); the application must then
// exit promptly.
inline Result<std::uint32_t> start_agent(const std::string& app_root,
                                         const std::optional<std::string>& launcher_file_name = std::nullopt) {
  std::uint32_t pid = 0;
  brisvane_error error;
  const brisvane_result code =
      brisvane_start_agent(app_root.c_str(), detail::c_text(launcher_file_name), &pid, &error);
  if (code != BRISVANE_OK) return detail::failure(code, error);
  return pid;
}

// Whether the agent started this process as a new version that must confirm its start.
inline bool confirmation_pending() {
  int pending = 0;
  (void)brisvane_confirmation_pending(&pending, nullptr);
  return pending != 0;
}

// Confirms the start (brisvane_report_healthy); no version: the one the agent expects.
inline Error report_healthy(const std::optional<std::string>& version = std::nullopt) {
  brisvane_error error;
  const brisvane_result code = brisvane_report_healthy(detail::c_text(version), &error);
  return code == BRISVANE_OK ? Error{} : detail::failure(code, error);
}

// Refuses the start (brisvane_report_failed).
inline Error report_failed(const std::optional<std::string>& message = std::nullopt) {
  brisvane_error error;
  const brisvane_result code = brisvane_report_failed(detail::c_text(message), &error);
  return code == BRISVANE_OK ? Error{} : detail::failure(code, error);
}

inline Result<LastResult> read_last_result() {
  detail::Owned<brisvane_last_result> record(brisvane_last_result_free);
  brisvane_error error;
  const brisvane_result code = brisvane_read_last_result(record.get(), &error);
  if (code != BRISVANE_OK) return detail::failure(code, error);
  const brisvane_last_result& r = *record;
  return LastResult{detail::text(r.transaction_id), detail::text(r.status), detail::text(r.message),
                    detail::optional_text(r.version), detail::optional_text(r.package_path), r.progress,
                    r.updated_at};
}

inline Result<Outcome> read_last_outcome() {
  detail::Owned<brisvane_outcome> record(brisvane_outcome_free);
  brisvane_error error;
  const brisvane_result code = brisvane_read_last_outcome(record.get(), &error);
  if (code != BRISVANE_OK) return detail::failure(code, error);
  const brisvane_outcome& r = *record;
  return Outcome{r.reason, detail::text(r.transaction_id), detail::text(r.status), detail::text(r.detail),
                 detail::text(r.message)};
}

inline Result<InstalledBuild> read_installed_build() {
  detail::Owned<brisvane_installed_build> record(brisvane_installed_build_free);
  brisvane_error error;
  const brisvane_result code = brisvane_read_installed_build(record.get(), &error);
  if (code != BRISVANE_OK) return detail::failure(code, error);
  const brisvane_installed_build& r = *record;
  return InstalledBuild{detail::text(r.version),
                        r.has_build_id != 0 ? std::optional<std::uint64_t>(r.build_id) : std::nullopt,
                        detail::optional_text(r.created_at), r.updated_at_millis};
}

inline Result<AppMarker> read_app_marker(const std::string& app_root) {
  detail::Owned<brisvane_app_marker> record(brisvane_app_marker_free);
  brisvane_error error;
  const brisvane_result code = brisvane_read_app_marker(app_root.c_str(), record.get(), &error);
  if (code != BRISVANE_OK) return detail::failure(code, error);
  const brisvane_app_marker& r = *record;
  return AppMarker{detail::text(r.product),   detail::text(r.channel),      detail::text(r.arch),
                   detail::text(r.version),   detail::text(r.entry_exe),    detail::text(r.launcher_exe),
                   detail::text(r.updater_exe)};
}

// The app root of the running program (brisvane_find_app_root).
inline Result<std::string> find_app_root() {
  detail::OwnedText root;
  brisvane_error error;
  const brisvane_result code = brisvane_find_app_root(root.get(), &error);
  if (code != BRISVANE_OK) return detail::failure(code, error);
  return root.str();
}

// The app root of the program or script file `program` (brisvane_app_root_of).
inline Result<std::string> app_root_of(const std::string& program) {
  detail::OwnedText root;
  brisvane_error error;
  const brisvane_result code = brisvane_app_root_of(program.c_str(), root.get(), &error);
  if (code != BRISVANE_OK) return detail::failure(code, error);
  return root.str();
}

namespace detail {

// The C record of an offer, pointing into `offer`'s strings (the library only reads them).
inline brisvane_offer c_offer(const Offer& offer) {
  brisvane_offer c{};
  auto chars = [](const std::string& value) { return const_cast<char*>(value.c_str()); };
  c.version = chars(offer.version);
  c.has_build_id = offer.build_id ? 1 : 0;
  c.build_id = offer.build_id.value_or(0);
  c.notes = offer.notes ? chars(*offer.notes) : nullptr;
  c.published_at = offer.published_at;
  c.rollout_percent = offer.rollout_percent;
  c.is_delta = offer.is_delta ? 1 : 0;
  c.package_url = chars(offer.package_url);
  c.file_name = chars(offer.file_name);
  c.size = offer.size;
  c.sha256 = chars(offer.sha256);
  c.signature_url = offer.signature_url ? chars(*offer.signature_url) : nullptr;
  c.feed_sequence = offer.feed_sequence;
  c.feed_signed = offer.feed_signed ? 1 : 0;
  return c;
}

inline int call_progress(std::uint64_t held, std::uint64_t size, void* context) {
  return (*static_cast<const Progress*>(context))(held, size) ? 0 : 1;
}

}  // namespace detail

// What the release feed at `feed_url` offers the application in `app_root`
// (brisvane_check_feed); code BRISVANE_NO_UPDATE when nothing newer is offered.
inline Result<Offer> check_feed(const std::string& app_root, const std::string& feed_url,
                                const FetchOptions* options = nullptr) {
  detail::Owned<brisvane_offer> record(brisvane_offer_free);
  brisvane_error error;
  const brisvane_result code = brisvane_check_feed(app_root.c_str(), feed_url.c_str(), options, record.get(), &error);
  if (code != BRISVANE_OK) return detail::failure(code, error);
  const brisvane_offer& r = *record;
  Offer offer;
  offer.version = detail::text(r.version);
  offer.build_id = r.has_build_id != 0 ? std::optional<std::uint64_t>(r.build_id) : std::nullopt;
  offer.notes = detail::optional_text(r.notes);
  offer.published_at = r.published_at;
  offer.rollout_percent = r.rollout_percent;
  offer.is_delta = r.is_delta != 0;
  offer.package_url = detail::text(r.package_url);
  offer.file_name = detail::text(r.file_name);
  offer.size = r.size;
  offer.sha256 = detail::text(r.sha256);
  offer.signature_url = detail::optional_text(r.signature_url);
  offer.feed_sequence = r.feed_sequence;
  offer.feed_signed = r.feed_signed != 0;
  return offer;
}

// Downloads the offered package into app_root/updata, resuming a partial one, proven before
// it takes its name (brisvane_download_offer).
inline Error download_offer(const std::string& app_root, const Offer& offer, const FetchOptions* options = nullptr,
                            const Progress& progress = Progress()) {
  const brisvane_offer c = detail::c_offer(offer);
  brisvane_error error;
  const brisvane_result code =
      brisvane_download_offer(app_root.c_str(), &c, options, progress ? detail::call_progress : nullptr,
                              const_cast<Progress*>(&progress), &error);
  return code != BRISVANE_OK ? detail::failure(code, error) : Error{};
}

// Proves and places a package the application downloaded itself (brisvane_accept_download).
inline Error accept_download(const std::string& app_root, const Offer& offer, const std::string& file,
                             const std::optional<std::string>& signature_file = std::nullopt) {
  const brisvane_offer c = detail::c_offer(offer);
  brisvane_error error;
  const brisvane_result code =
      brisvane_accept_download(app_root.c_str(), &c, file.c_str(), detail::c_text(signature_file), &error);
  return code != BRISVANE_OK ? detail::failure(code, error) : Error{};
}

// The reason's name as the agent's detail record spells it ("unknown" for values it does not know).
inline std::string reason_name(brisvane_reason reason) { return brisvane_reason_name(reason); }

}  // namespace brisvane_app

#endif  // BRISVANE_APP_HPP
