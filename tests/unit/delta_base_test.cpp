// The proof that the installed app is a delta package's base: every file it takes from the app,
// read on two threads, and the first failure in the manifest's order reported.
#include "intake/delta_base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/path_ops.h"
#include "intake/delta_validation.h"
#include "support/package_builder.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

using testing::write_text;

TEST(DeltaBaseTest, TheFirstFileInTheManifestThatIsNotTheBaseIsNamed) {
  const std::vector<std::string> names = {"a.dll", "lib/b.dll", "lib/c.dat", "d.txt", "e.txt"};
  struct Case {
    const char* name;
    std::vector<std::size_t> edited;   // installed files that differ from the base
    std::vector<std::size_t> removed;  // installed files that are gone
    std::string error;                 // empty when the app is the base
  };
  const std::vector<Case> cases = {
      {"every file is the base", {}, {}, ""},
      {"one file differs", {3}, {}, "the installed file d.txt is not this delta package's base: a full package is needed"},
      {"two differ, on either thread", {2, 1}, {},
       "the installed file lib/b.dll is not this delta package's base: a full package is needed"},
      {"a missing file before a differing one", {3}, {0}, "the installed file a.dll cannot be read: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir app;
    UpdateManifest manifest;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string content = "installed " + names[i];
      write_text(app / names[i], content);
      manifest.delta.push_back(DeltaFile{names[i], i % 2 == 0 ? "unchanged" : "patched", testing::sha256_of(content),
                                         std::nullopt});
    }
    for (std::size_t i : c.edited) write_text(app / names[i], "edited");
    for (std::size_t i : c.removed) ASSERT_TRUE(remove_path(app / names[i]));
    const Status status = check_delta_base(manifest, app.path());
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().message;
      continue;
    }
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().message.starts_with(c.error)) << status.error().message;
    EXPECT_TRUE(status.error().message.ends_with(FULL_PACKAGE_NEEDED)) << status.error().message;
    EXPECT_EQ(status.error().kind, ErrorKind::WrongBase);
  }
}

}  // namespace
}  // namespace brisvane
