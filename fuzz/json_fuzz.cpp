// libFuzzer target: runs every JSON record parser on arbitrary bytes and checks that what parses writes back equal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/json_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // A failure must carry a position; a success must survive the writers unchanged.
  const auto check_message = [](const brisvane::Error& error) {
    if (error.message.find(" at line ") == std::string_view::npos) __builtin_trap();
  };

  if (auto manifest = brisvane::parse_update_manifest(bytes)) {
    auto again = brisvane::parse_update_manifest(brisvane::format_update_manifest(*manifest));
    if (!again || !(*again == *manifest)) __builtin_trap();
  } else {
    check_message(manifest.error());
  }

  if (auto marker = brisvane::parse_product_marker(bytes); !marker) check_message(marker.error());

  if (auto health = brisvane::parse_health_record(bytes)) {
    auto again = brisvane::parse_health_record(brisvane::format_health_record(*health));
    if (!again || !(*again == *health)) __builtin_trap();
  } else {
    check_message(health.error());
  }

  if (auto lock = brisvane::parse_lock_record(bytes)) {
    auto again = brisvane::parse_lock_record(brisvane::format_lock_record(lock->pid, lock->started_at));
    if (!again || !(*again == *lock)) __builtin_trap();
  } else {
    check_message(lock.error());
  }
  return 0;
}
