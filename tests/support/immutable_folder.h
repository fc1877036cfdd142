// A folder that even the superuser cannot change (Linux's immutable attribute), for tests of
// a folder the agent may not write: the tests run as root, to whom permission bits and
// owners are no obstacle.
#pragma once

#include <filesystem>

namespace brisvane::testing {

// Makes `folder` immutable while the object lives (chattr +i) and clears the attribute when it
// goes, so the test's folder can be removed. made() is false where the system or the file
// system cannot (Windows, no CAP_LINUX_IMMUTABLE, a file system without the attribute).
class ImmutableFolder {
 public:
  explicit ImmutableFolder(const std::filesystem::path& folder);
  ~ImmutableFolder();
  ImmutableFolder(const ImmutableFolder&) = delete;
  ImmutableFolder& operator=(const ImmutableFolder&) = delete;

  bool made() const { return made_; }

 private:
  std::filesystem::path folder_;
  bool made_ = false;
};

}  // namespace brisvane::testing
