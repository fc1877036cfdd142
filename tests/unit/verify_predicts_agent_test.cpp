// brisvane-pack verify and the agent meet the same packages: verify's verdict and reason are
// the agent's. Each package is verified against an app root and then offered to the agent on
// that same app root; a refused package never reaches the app.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "base/path_ops.h"
#include "pack/package_verifier.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "support/test_support.h"
#include "support/update_run.h"

namespace brisvane {
namespace {

using testing::PackageSpec;
using testing::UpdateRun;

TEST(VerifyPredictsAgentTest, VerifyGivesTheAgentsVerdictAndReason) {
  const struct {
    const char* name;
    std::function<void(PackageSpec&)> change;
    std::function<void(const std::filesystem::path& zip)> after_writing;
    std::string reason;  // empty: accepted by both
  } cases[] = {
      {"valid", [](PackageSpec&) {}, nullptr, ""},
      {"preserve keeps the marker", [](PackageSpec& p) { p.manifest.preserve = {"data", "app-product.json"}; },
       nullptr, "preserved path covers a file the update must install: app-product.json"},
      {"preserve keeps the launcher's folder", [](PackageSpec& p) { p.manifest.preserve = {"BRISVANE WINDOWS.EXE"}; },
       nullptr, "preserved path covers a file the update must install: Brisvane Windows.exe"},
      {"file where a preserved file's folder belongs",
       [](PackageSpec& p) { p.manifest.preserve = {"readme.txt/notes.ini"}; }, nullptr,
       "file path is an ancestor of a preserved path: readme.txt"},
      {"sidecar of other content",
       [](PackageSpec&) {},
       [](const std::filesystem::path& zip) { testing::write_text(with_suffix(zip, ".sha256"), std::string(64, 'a')); },
       "ZIP SHA-256 does not match its sidecar"},
      {"sidecar of other content and a digest that is not hex",
       [](PackageSpec& p) { p.manifest.files[4].sha256 = std::string(64, 'g'); },
       [](const std::filesystem::path& zip) { testing::write_text(with_suffix(zip, ".sha256"), std::string(64, 'a')); },
       "invalid SHA-256 for readme.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun run;
    PackageSpec package_spec = run.package("healthy");
    c.change(package_spec);
    run.drop(package_spec);
    if (c.after_writing) c.after_writing(run.package_path());

    std::ostringstream progress;
    ProgressMeter silent(progress, false);
    const Result<VerifySummary> verified = verify_package({run.package_path(), run.app()}, silent);
    if (c.reason.empty()) {
      EXPECT_TRUE(verified) << verified.error().message;
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().message, c.reason);
    }

    EXPECT_EQ(run.run(), 0);
    ASSERT_FALSE(run.records().empty());
    const testing::Record& last = run.records().back();
    if (c.reason.empty()) {
      EXPECT_EQ(last.status, "success");
      EXPECT_EQ(run.installed_version(), "2.0.0");
      continue;
    }
    EXPECT_EQ(last.status, "failed");
    EXPECT_NE(last.message.find(c.reason), std::string::npos) << last.message;
    EXPECT_TRUE(path_exists(with_suffix(run.package_path(), ".failed")));
    // Refused before the app was stopped: nothing of the app root changed.
    EXPECT_EQ(run.installed_version(), "1.0.0");
    EXPECT_EQ(testing::read_text(run.app() / "readme.txt"), "readme 1.0.0");
  }
}

}  // namespace
}  // namespace brisvane
