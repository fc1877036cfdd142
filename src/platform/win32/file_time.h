// FILETIME (100-ns intervals since 1601, UTC) as a wall-clock time point.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>

namespace brisvane::win32 {

// 100-ns intervals between 1601-01-01 (FILETIME's origin) and 1970-01-01.
inline constexpr std::int64_t FILETIME_UNIX_EPOCH = 116444736000000000LL;

// The time `time` names, to the 100 ns; earlier than 1970 gives a time point before the epoch.
inline std::chrono::system_clock::time_point from_file_time(const FILETIME& time) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  const std::chrono::duration<std::int64_t, std::ratio<1, 10000000>> since_epoch(
      static_cast<std::int64_t>(ticks) - FILETIME_UNIX_EPOCH);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

// The FILETIME of `when`, to the 100 ns (cut towards the past). Times before 1601 are not
// representable and give 1601-01-01.
inline FILETIME to_file_time(std::chrono::system_clock::time_point when) {
  const auto since_epoch =
      std::chrono::floor<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(when.time_since_epoch());
  const std::int64_t ticks = since_epoch.count() < -FILETIME_UNIX_EPOCH ? 0 : since_epoch.count() + FILETIME_UNIX_EPOCH;
  FILETIME time{};
  time.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xFFFFFFFFu);
  time.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  return time;
}

}  // namespace brisvane::win32
