// A heartbeat for long steps: they call heartbeat() between chunks of work, so that the
// progress window, while one is open, keeps handling its messages and is never marked as not
// responding. Without a window the heartbeat does nothing.
#pragma once

#include <cstdint>
#include <functional>

namespace brisvane {

using HeartbeatFunction = void (*)();

// Sets the function heartbeat() calls (nullptr for none). The run sets it while its window
// is open.
void set_heartbeat(HeartbeatFunction beat);

// Calls the heartbeat function, if any. One relaxed load when none is set.
void heartbeat();

// Whether a heartbeat function is set: waits that would otherwise block in one call (reading
// a child's output) then wait in short slices instead.
bool heartbeat_active();

// Sleeps for `millis`, calling heartbeat() at least every 50 ms.
void sleep_with_heartbeat(std::uint64_t millis);

// Runs `work` to its end. While a heartbeat function is set, `work` runs on a thread of its
// own and this thread calls heartbeat() every 50 ms until it has ended, so one call that
// cannot beat itself (joining a thread, flushing a large file) does not block the window; else,
// or when no thread can be started, `work` runs on this thread.
void run_with_heartbeat(const std::function<void()>& work);

}  // namespace brisvane
