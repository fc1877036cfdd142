// Monotonic clock and sleeping on Windows (wall-clock conversions are shared, in clock.cpp).
#include "platform/clock.h"

#include <algorithm>

#include "platform/win32/wide_text.h"

namespace brisvane {

std::uint64_t monotonic_millis() { return GetTickCount64(); }

void sleep_millis(std::uint64_t millis) {
  // Sleep takes 32 bits and treats 0xFFFFFFFF as "forever".
  while (millis > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<std::uint64_t>(millis, 0x7FFFFFFF));
    Sleep(chunk);
    millis -= chunk;
  }
}

}  // namespace brisvane
