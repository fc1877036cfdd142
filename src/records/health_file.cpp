// Reading the health file a freshly started version writes to confirm its start.
#include "records/health_file.h"

#include <string>

#include "platform/file_system.h"
#include "text/utf8.h"

namespace brisvane {

Result<HealthRecord> read_health_record(const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(std::string bytes, read_file_at_most(path, MAX_HEALTH_FILE_SIZE, "health file"));
  if (!is_valid_utf8(bytes)) return make_error("stream did not contain valid UTF-8");
  return parse_health_record(bytes);
}

}  // namespace brisvane
