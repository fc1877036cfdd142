// The records the agent keeps for the application: how the last update went, which build is installed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>

#include "app_kit/api_boundary.h"
#include "app_kit/brisvane_app.h"
#include "base/text_file.h"
#include "platform/path_text.h"
#include "records/json_records.h"
#include "records/state_dir.h"
#include "records/update_result.h"
#include "transaction/completion.h"

namespace brisvane {
namespace {

// The records are a few hundred bytes; a failed run's message lists every refused package,
// which stays far below this. A larger file is refused rather than held in memory.
constexpr std::uint64_t AGENT_RECORD_MAX_BYTES = 1024 * 1024;

// Reads and parses the state folder's record `file_name`. Fails with "cannot read {path}:
// {error}", its code from the error's kind (a missing file NOT_FOUND, a broken one MALFORMED).
template <typename Record, typename Parse>
std::expected<Record, ApiError> read_agent_record(std::string_view file_name, Parse parse) {
  const std::filesystem::path path = state_dir() / std::string(file_name);
  Result<Record> record = [&]() -> Result<Record> {
    ASSIGN_OR_RETURN(const std::string text, read_utf8_file_at_most(path, AGENT_RECORD_MAX_BYTES));
    return parse(text);
  }();
  if (!record) {
    return std::unexpected(api_error(Error{"cannot read " + path_to_text(path) + ": " + record.error().message,
                                           record.error().kind}));
  }
  return std::move(*record);
}

// A C copy of `text` for the application, released by free_text.
char* copy_text(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, text.data(), text.size() + 1);
  return copy;
}

char* copy_text(const std::optional<std::string>& text) { return text ? copy_text(*text) : nullptr; }

void free_text(char*& text) {
  std::free(text);
  text = nullptr;
}

}  // namespace
}  // namespace brisvane

extern "C" {

brisvane_result brisvane_read_last_result(brisvane_last_result* result, brisvane_error* error) {
  using namespace brisvane;
  if (result != nullptr) *result = brisvane_last_result{};
  return api_call(error, [&]() -> ApiStatus {
    if (ApiStatus given = require_pointer(result, "result"); !given) return given;
    auto record = read_agent_record<UpdateResult>(RESULT_FILE_NAME, parse_update_result);
    if (!record) return std::unexpected(record.error());
    brisvane_last_result filled{};
    try {
      filled.transaction_id = copy_text(record->transaction_id);
      filled.status = copy_text(record->status);
      filled.message = copy_text(record->message);
      filled.version = copy_text(record->version);
      filled.package_path = copy_text(record->package_path);
    } catch (...) {
      brisvane_last_result_free(&filled);
      throw;
    }
    filled.progress = record->progress;
    filled.updated_at = record->updated_at;
    *result = filled;
    return {};
  });
}

void brisvane_last_result_free(brisvane_last_result* result) {
  if (result == nullptr) return;
  brisvane::free_text(result->transaction_id);
  brisvane::free_text(result->status);
  brisvane::free_text(result->message);
  brisvane::free_text(result->version);
  brisvane::free_text(result->package_path);
}

brisvane_result brisvane_read_installed_build(brisvane_installed_build* build, brisvane_error* error) {
  using namespace brisvane;
  if (build != nullptr) *build = brisvane_installed_build{};
  return api_call(error, [&]() -> ApiStatus {
    if (ApiStatus given = require_pointer(build, "build"); !given) return given;
    auto record = read_agent_record<InstalledBuild>(INSTALLED_BUILD_FILE_NAME, parse_installed_build);
    if (!record) return std::unexpected(record.error());
    brisvane_installed_build filled{};
    try {
      filled.version = copy_text(record->version);
      filled.created_at = copy_text(record->created_at);
    } catch (...) {
      brisvane_installed_build_free(&filled);
      throw;
    }
    filled.has_build_id = record->build_id ? 1 : 0;
    filled.build_id = record->build_id.value_or(0);
    filled.updated_at_millis = record->updated_at_millis;
    *build = filled;
    return {};
  });
}

void brisvane_installed_build_free(brisvane_installed_build* build) {
  if (build == nullptr) return;
  brisvane::free_text(build->version);
  brisvane::free_text(build->created_at);
}

}  // extern "C"
