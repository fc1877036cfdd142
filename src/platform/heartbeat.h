// A heartbeat for long steps: they call heartbeat() between chunks of work, so that the
// progress window, while one is open, keeps handling its messages and is never marked as not
// responding. Without a window the heartbeat does nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace brisvane {

// How long a wait of the window's thread may block between two heartbeats. Windows marks a
// window as not responding after five seconds without message handling; beating every 50 ms
// also keeps its painting smooth.
inline constexpr std::uint64_t HEARTBEAT_SLICE_MILLIS = 50;

using HeartbeatFunction = void (*)();

// Sets the function heartbeat() calls (nullptr for none). The run sets it while its window
// is open.
void set_heartbeat(HeartbeatFunction beat);

// Calls the heartbeat function, if any. One relaxed load when none is set.
void heartbeat();

// Whether a heartbeat function is set: waits that would otherwise block in one call (reading
// a child's output) then wait in short slices instead.
bool heartbeat_active();

// Sleeps for `millis`, calling heartbeat() at least every HEARTBEAT_SLICE_MILLIS.
void sleep_with_heartbeat(std::uint64_t millis);

// Waits on `changed`, with `lock` held on its mutex, until `ready()` holds; `ready` is called
// with the lock held, first before any wait and then after each wake-up. While a heartbeat
// function is set, the wait blocks at most HEARTBEAT_SLICE_MILLIS at a time and calls
// heartbeat() between two slices with the lock released; else it blocks until notified. Every
// wait of a thread that may run the window for another thread goes through here.
void wait_with_heartbeat(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                         const std::function<bool()>& ready);

// Runs `work` to its end. While a heartbeat function is set, `work` runs on a thread of its
// own and this thread calls heartbeat() every HEARTBEAT_SLICE_MILLIS until it has ended, so one call that
// cannot beat itself (joining a thread, flushing a large file) does not block the window; else,
// or when no thread can be started, `work` runs on this thread.
void run_with_heartbeat(const std::function<void()>& work);

}  // namespace brisvane
