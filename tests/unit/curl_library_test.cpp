// Opening libcurl at run time: a library that cannot be opened, or lacks a call, is refused whole.
#include "platform/posix/curl_library.h"

#include <gtest/gtest.h>

#include <string>

namespace brisvane::posix {
namespace {

TEST(HttpCurlLibraryTest, RefusesLibrariesItCannotUse) {
  struct Case {
    const char* name;
    // The loader's reason as the message ends; exact when the library's path cannot differ.
    std::string reason;
    bool reason_is_whole;
  };
  const Case cases[] = {
      {"libbrisvane-absent-curl.so.4",
       "libbrisvane-absent-curl.so.4: cannot open shared object file: No such file or directory", true},
      // Opens, but holds none of libcurl's calls: the first one looked up names the gap.
      {"libm.so.6", ": undefined symbol: curl_global_init", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = load_curl_library(c.name);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(HttpErrorKind::Unavailable, loaded.error().kind);
    const std::string prefix = std::string("cannot load ") + c.name + ", which downloads need: ";
    const std::string& message = loaded.error().message;
    if (c.reason_is_whole) {
      EXPECT_EQ(prefix + c.reason, message);
    } else {
      EXPECT_TRUE(message.starts_with(prefix)) << message;
      EXPECT_TRUE(message.ends_with(c.reason)) << message;
    }
  }
}

}  // namespace
}  // namespace brisvane::posix
