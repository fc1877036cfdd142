// Running a step that must not hang with a deadline of its own, so a regression fails the
// test instead of holding up the whole run.
#pragma once

#include <chrono>
#include <functional>

namespace brisvane::testing {

// Runs `work` on a thread of its own and waits up to `limit` for it to end. When it has not
// ended by then, `release` is called until it does (it must let the work go on, for example
// by removing a FIFO it waits on). True when the work ended within `limit`.
bool finishes_within(std::chrono::milliseconds limit, const std::function<void()>& work,
                     const std::function<void()>& release);

}  // namespace brisvane::testing
