// A new version's answer to the agent: the health record that confirms or refuses its start.
#include <optional>
#include <string>

#include "app_kit/api_boundary.h"
#include "app_kit/brisvane_app.h"
#include "base/atomic_write.h"
#include "platform/environment.h"
#include "platform/path_text.h"
#include "records/json_records.h"
#include "transaction/launch_health.h"

namespace brisvane {
namespace {

// The health file the agent waits on; nothing when the agent did not start this process as a
// new version (an empty value names no file either).
std::optional<std::string> health_file() {
  std::optional<std::string> value = get_env(HEALTH_FILE_VARIABLE);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Writes `record`, with this process's pid, over the health file in one step; two threads may
// report at once.
ApiStatus write_health_record(HealthRecord record) {
  const std::optional<std::string> file = health_file();
  if (!file) {
    return std::unexpected(ApiError{BRISVANE_NOT_UNDER_UPDATE,
                                    "this process was not started by the update agent as a new version (" +
                                        std::string(HEALTH_FILE_VARIABLE) + " is not set)"});
  }
  record.pid = current_pid();
  const Status written = replace_file_contents_concurrently(path_from_text(*file), format_health_record(record));
  if (!written) {
    return std::unexpected(ApiError{BRISVANE_SYSTEM_ERROR,
                                    "cannot write the health file " + *file + ": " + written.error().message});
  }
  return {};
}

}  // namespace
}  // namespace brisvane

extern "C" {

brisvane_result brisvane_confirmation_pending(int* pending, brisvane_error* error) {
  using namespace brisvane;
  return api_call(error, [&]() -> ApiStatus {
    if (ApiStatus given = require_pointer(pending, "pending"); !given) return given;
    *pending = health_file() ? 1 : 0;
    return {};
  });
}

brisvane_result brisvane_report_healthy(const char* version, brisvane_error* error) {
  using namespace brisvane;
  return api_call(error, [&]() -> ApiStatus {
    HealthRecord record;
    record.status = "healthy";
    if (version != nullptr) {
      if (ApiStatus given = require_text(version, "version"); !given) return given;
      record.version = std::string(version);
    } else {
      record.version = get_env(UPDATE_VERSION_VARIABLE);
    }
    return write_health_record(std::move(record));
  });
}

brisvane_result brisvane_report_failed(const char* message, brisvane_error* error) {
  using namespace brisvane;
  return api_call(error, [&]() -> ApiStatus {
    HealthRecord record;
    record.status = "failed";
    // The version the agent started, so that a reader of the file sees which start failed.
    record.version = get_env(UPDATE_VERSION_VARIABLE);
    if (message != nullptr) {
      if (ApiStatus given = require_text(message, "message"); !given) return given;
      record.message = std::string(message);
    }
    return write_health_record(std::move(record));
  });
}

}  // extern "C"
