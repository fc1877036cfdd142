// Real child processes for the process-control tests: sleepers and small trees made of the
// test child program, ended with their trees when the test is done.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "process/process_control.h"
#include "support/test_support.h"

namespace brisvane::testing {

// A started test child; its process tree is ended when the object goes.
class TestChild {
 public:
  explicit TestChild(std::vector<std::string> args, std::filesystem::path program = test_child_program()) {
    ProcessSpec launch;
    launch.program = std::move(program);
    launch.args = std::move(args);
    // Wine now and then refuses to start a program copied there a moment before ("Internal
    // error", 1359); a later try starts it. A real system starts it the first time.
    auto started = start_detached(launch);
    for (int attempt = 1; !started && attempt < 5; ++attempt) {
      sleep_millis(200);
      started = start_detached(launch);
    }
    EXPECT_TRUE(started) << started.error().message;
    if (started) pid_ = *started;
  }
  ~TestChild() {
    if (pid_ != 0) kill_process_tree(pid_);
  }
  TestChild(const TestChild&) = delete;
  TestChild& operator=(const TestChild&) = delete;

  std::uint32_t pid() const { return pid_; }

 private:
  std::uint32_t pid_ = 0;
};

// A test child that sleeps for ten minutes unless it is stopped.
inline std::vector<std::string> sleeper_args(std::uint64_t millis = 600000) {
  return {"--child-sleep-ms", std::to_string(millis)};
}

// Polls until the process no longer runs; false when it still runs after `timeout_ms`.
inline bool wait_until_gone(std::uint32_t pid, int timeout_ms = 10000) {
  std::uint64_t deadline = monotonic_millis() + static_cast<std::uint64_t>(timeout_ms);
  while (is_process_running(pid)) {
    if (monotonic_millis() > deadline) return false;
    sleep_millis(50);
  }
  return true;
}

// Polls until the process runs (a started child may take a moment to appear under Wine).
inline bool wait_until_running(std::uint32_t pid, int timeout_ms = 10000) {
  std::uint64_t deadline = monotonic_millis() + static_cast<std::uint64_t>(timeout_ms);
  while (!is_process_running(pid)) {
    if (monotonic_millis() > deadline) return false;
    sleep_millis(50);
  }
  return true;
}

// Another process that holds the update lock of `inbox` until it is killed or the object goes.
// `ready` is a file name of the test's own, which the child writes once it holds the lock.
class LockHolder {
 public:
  LockHolder(const std::filesystem::path& inbox, const std::filesystem::path& ready)
      : child_({"--child-hold-lock", path_to_text(inbox), path_to_text(ready)}) {
    EXPECT_TRUE(wait_for_file(ready, 30000));
    EXPECT_EQ(read_text(ready), "held");
  }
  std::uint32_t pid() const { return child_.pid(); }
  // Ends the holder as a crash would, without its release.
  void kill() {
    kill_process_tree(child_.pid());
    EXPECT_TRUE(wait_until_gone(child_.pid()));
  }

 private:
  TestChild child_;
};

// The log's messages, empty when nothing has been logged (no log file).
inline std::string logged(const ScopedStateRoot& state) {
  std::string messages = state.log_messages();
  return messages == "<missing>" ? std::string() : messages;
}

// The pid a test child wrote to `path`, once the file has appeared.
inline std::uint32_t read_pid_file(const std::filesystem::path& path) {
  if (!wait_for_file(path)) return 0;
  return static_cast<std::uint32_t>(std::stoul(read_text(path)));
}

}  // namespace brisvane::testing
