// Whole runs for an application that trusts publisher keys: what is refused and with which
// words, that nothing of a refused package ever runs, that the same packages behave as before
// for an application without a key file, and that keys can be rotated across updates.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/path_ops.h"
#include "intake/handoff.h"
#include "intake/manifest_reader.h"
#include "intake/package_check.h"
#include "intake/package_hold.h"
#include "intake/pending_proof.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/app_root_build.h"
#include "records/json_records.h"
#include "records/state_dir.h"
#include "support/package_signing.h"
#include "support/test_support.h"
#include "support/update_run.h"

namespace brisvane {
namespace {

using testing::PackageSpec;
using testing::read_text;
using testing::UpdateRun;
using testing::write_text;

struct Keys {
  KeyPair publisher = testing::make_key_pair();
  KeyPair stranger = testing::make_key_pair();
};

std::filesystem::path signature_of(const std::filesystem::path& zip) { return with_suffix(zip, SIGNATURE_SUFFIX); }

// Replaces the first `from` in the file by `to`.
void replace_in_file(const std::filesystem::path& path, const std::string& from, const std::string& to) {
  std::string text = read_text(path);
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  write_text(path, text);
}

// A 2.0.0 package whose packaged agent is the test child program asking to be handed over to:
// started, it writes its arguments to BRISVANE_TEST_CHILD_OUTPUT, the mark that it ran.
PackageSpec handoff_package(const UpdateRun& run) {
  PackageSpec package = run.package("healthy");
  package.files[1].content = read_text(testing::test_child_program());
  package.manifest = testing::make_manifest("2.0.0", package.files);
  package.manifest.entry_exe = std::string(testing::LAUNCHER);
  package.manifest.build_id = 200;
  package.manifest.min_updater_version = 5;
  package.executables = {std::string(testing::LAUNCHER), std::string(testing::AGENT)};
  return package;
}

struct RefusalCase {
  const char* name;
  std::function<void(UpdateRun&, const Keys&)> drop;
  std::function<std::string(const UpdateRun&, const Keys&)> refusal;  // the last record with keys
  std::string without_keys;  // the last record's start without a key file, as before signatures
  // Whether the refusal comes before the app is stopped: all but a signature that only the
  // hash of every byte can refuse, which is checked beside the stop and the extraction.
  bool before_stop = true;
  // The outcome's reason with keys (its detail is the refusal without its Chinese start).
  std::string reason = "signature-refused";
};

std::string checked(const std::string& error) { return "failed 更新包检查失败: " + error; }

const RefusalCase REFUSALS[] = {
    {"unsigned", [](UpdateRun& run, const Keys&) { run.drop(run.package("healthy")); },
     [](const UpdateRun&, const Keys&) { return checked("no signature"); }, "success 更新成功"},
    {"signed by another key",
     [](UpdateRun& run, const Keys& keys) {
       run.drop(run.package("healthy"));
       testing::sign_package(run.package_path(), keys.stranger);
     },
     [](const UpdateRun&, const Keys& keys) {
       return checked("signed by an unknown key " + key_id_text(keys.stranger.public_key.id));
     },
     "success 更新成功"},
    {"brings a key file trusting its own signer",
     [](UpdateRun& run, const Keys& keys) {
       PackageSpec package = run.package("healthy");
       package.files.push_back({std::string(TRUSTED_KEYS_FILE_NAME), format_public_key(keys.stranger.public_key)});
       package.manifest.files = testing::make_manifest("2.0.0", package.files).files;
       run.drop(package);
       testing::sign_package(run.package_path(), keys.stranger);
     },
     [](const UpdateRun&, const Keys& keys) {
       return checked("signed by an unknown key " + key_id_text(keys.stranger.public_key.id));
     },
     "success 更新成功"},
    {"one byte of the ZIP changed",
     [](UpdateRun& run, const Keys& keys) {
       run.drop(run.package("healthy"));
       testing::sign_package(run.package_path(), keys.publisher);
       std::string bytes = read_text(run.package_path());
       bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
       write_text(run.package_path(), bytes);
     },
     [](const UpdateRun&, const Keys&) { return checked("signature does not match"); }, "failed ", false},
    {"one byte of the signature changed",
     [](UpdateRun& run, const Keys& keys) {
       run.drop(run.package("healthy"));
       testing::sign_package(run.package_path(), keys.publisher);
       std::string text = read_text(signature_of(run.package_path()));
       // A character of the signature proper, past the algorithm and the key id.
       char& changed = text[text.find('\n') + 1 + 40];
       changed = changed == 'A' ? 'B' : 'A';
       write_text(signature_of(run.package_path()), text);
     },
     [](const UpdateRun&, const Keys&) { return checked("signature does not match"); }, "success 更新成功", false},
    {"trusted comment changed",
     [](UpdateRun& run, const Keys& keys) {
       run.drop(run.package("healthy"));
       testing::sign_package(run.package_path(), keys.publisher, "timestamp:1700000000\tfile:old.zip");
       replace_in_file(signature_of(run.package_path()), "file:old.zip", "file:new.zip");
     },
     [](const UpdateRun&, const Keys&) { return checked("signature does not match"); }, "success 更新成功", false},
    {"a handoff package with a bad signature",
     [](UpdateRun& run, const Keys& keys) {
       run.drop(handoff_package(run));
       testing::sign_package(run.package_path(), keys.stranger);
     },
     [](const UpdateRun&, const Keys& keys) {
       return checked("signed by an unknown key " + key_id_text(keys.stranger.public_key.id));
     },
     "handing-off 正在切换到更新包内的新更新程序"},
    {"a handoff package whose signature does not match it",
     [](UpdateRun& run, const Keys& keys) {
       run.drop(handoff_package(run));
       testing::sign_package(run.package_path(), keys.publisher, "timestamp:1700000000\tfile:old.zip");
       replace_in_file(signature_of(run.package_path()), "file:old.zip", "file:new.zip");
     },
     [](const UpdateRun&, const Keys&) { return checked("signature does not match"); },
     "handing-off 正在切换到更新包内的新更新程序", false},
    {"signed, with a sidecar that does not match",
     [](UpdateRun& run, const Keys& keys) {
       run.drop(run.package("healthy"));
       testing::sign_package(run.package_path(), keys.publisher);
       write_text(with_suffix(run.package_path(), ".sha256"), testing::sha256_of("another package") + "\n");
     },
     [](const UpdateRun&, const Keys&) { return checked("ZIP SHA-256 does not match its sidecar"); },
     "failed 更新包检查失败: ZIP SHA-256 does not match its sidecar", true, "package-refused"},
    {"an older build of the installed version",
     [](UpdateRun& run, const Keys& keys) {
       run.install("2.0.0", {});
       UpdateManifest installed = run.package("healthy").manifest;
       write_text(app_root_build_path(run.inbox()), format_installed_build(installed, 0));
       PackageSpec older = run.package("healthy");
       older.manifest.build_id = 100;
       run.drop(older);
       testing::sign_package(run.package_path(), keys.publisher);
     },
     [](const UpdateRun& run, const Keys&) {
       return "failed no usable update package was found: " + path_to_text(run.package_path()) +
              ": build 100 is older than the installed build 200 of version 2.0.0";
     },
     "success 更新成功", true, "package-refused"},
    // The state folder's record is shared by every copy of the app: it says nothing of this one.
    {"the installed version, its build recorded only in the state folder",
     [](UpdateRun& run, const Keys& keys) {
       run.install("2.0.0", {});
       UpdateManifest other_copy = run.package("healthy").manifest;
       other_copy.build_id = 100;
       write_text(state_dir() / std::string(INSTALLED_BUILD_FILE_NAME), format_installed_build(other_copy, 0));
       run.drop(run.package("healthy"));
       testing::sign_package(run.package_path(), keys.publisher);
     },
     [](const UpdateRun& run, const Keys&) {
       return "failed no usable update package was found: " + path_to_text(run.package_path()) +
              ": the installed build of version 2.0.0 is unknown";
     },
     "success 更新成功", true, "package-refused"},
    {"the installed version, the app root's record unreadable",
     [](UpdateRun& run, const Keys& keys) {
       run.install("2.0.0", {});
       write_text(app_root_build_path(run.inbox()), "{\"buildId\": 300,");
       run.drop(run.package("healthy"));
       testing::sign_package(run.package_path(), keys.publisher);
     },
     [](const UpdateRun& run, const Keys&) {
       return "failed no usable update package was found: " + path_to_text(run.package_path()) +
              ": the installed build of version 2.0.0 is unknown";
     },
     "success 更新成功", true, "package-refused"},
    {"the installed version, the app root's record of an earlier version",
     [](UpdateRun& run, const Keys& keys) {
       UpdateManifest earlier = run.package("healthy", "1.0.0").manifest;
       earlier.build_id = 300;
       run.install("2.0.0", {});
       write_text(app_root_build_path(run.inbox()), format_installed_build(earlier, 0));
       run.drop(run.package("healthy"));
       testing::sign_package(run.package_path(), keys.publisher);
     },
     [](const UpdateRun& run, const Keys&) {
       return "failed no usable update package was found: " + path_to_text(run.package_path()) +
              ": the installed build of version 2.0.0 is unknown";
     },
     "success 更新成功", true, "package-refused"},
};

TEST(SignedPackageTest, RefusedUnderTrustedKeysAndAsBeforeWithout) {
  for (const RefusalCase& c : REFUSALS) {
    for (const bool trusted : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (trusted ? ", key file" : ", no key file"));
      UpdateRun run;
      const Keys keys;
      const std::filesystem::path mark = run.temp_folder() / "handed-over.txt";
      testing::ScopedEnv child_output("BRISVANE_TEST_CHILD_OUTPUT", path_to_text(mark));
      if (trusted) testing::trust_keys(run.app(), {&keys.publisher});
      c.drop(run, keys);
      const std::string installed_before = run.installed_version();
      const std::string readme_before = read_text(run.app() / "readme.txt");
      EXPECT_EQ(run.run(), 0);
      ASSERT_FALSE(run.statuses().empty());
      const std::string last = run.statuses().back();
      if (!trusted) {
        EXPECT_TRUE(last.starts_with(c.without_keys)) << last;
        continue;
      }
      EXPECT_EQ(last, c.refusal(run, keys));
      const std::string refusal = c.refusal(run, keys);
      const std::string start = refusal.starts_with(checked("")) ? checked("") : "failed ";
      EXPECT_EQ(run.last_outcome(), c.reason + " " + refusal.substr(start.size()));
      if (c.before_stop) {
        // Refused before the app was stopped, the lock taken or anything extracted or started.
        EXPECT_LE(run.statuses().size(), 2u);
      }
      // Whenever it comes, the refusal comes before the backup, the first step at the app root.
      for (const std::string& status : run.statuses()) EXPECT_FALSE(status.starts_with("backing-up")) << status;
      EXPECT_EQ(run.installed_version(), installed_before);
      EXPECT_EQ(read_text(run.app() / "readme.txt"), readme_before);
      EXPECT_TRUE(is_file(with_suffix(run.package_path(), ".failed")));
      EXPECT_FALSE(path_exists(run.package_path()));
      EXPECT_FALSE(path_exists(signature_of(run.package_path())));
      EXPECT_FALSE(run.workspace_left());
      EXPECT_FALSE(path_exists(mark)) << "the packaged agent ran";
      auto handed = list_directory(run.temp_folder() / user_folder_name("BrisvaneUpdater"));
      EXPECT_TRUE(!handed || handed->empty()) << "a packaged agent was copied out";
    }
  }
}

TEST(SignedPackageTest, ASignedPackageInstallsAndAnUntrustedNewerOneGivesWay) {
  UpdateRun run;
  const Keys keys;
  testing::trust_keys(run.app(), {&keys.stranger, &keys.publisher});
  run.drop(run.package("healthy"));
  testing::sign_package(run.package_path(), keys.publisher);
  // Both digests from one read.
  write_text(with_suffix(run.package_path(), ".sha256"), testing::sha256_of(read_text(run.package_path())) + "\n");
  const std::filesystem::path newer = run.inbox() / "brisvane-windows-3.0.0.zip";
  run.drop(run.package("healthy", "3.0.0"), newer);

  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.statuses().back(), "success 更新成功");
  EXPECT_EQ(run.installed_version(), "2.0.0");
  // The untrusted 3.0.0 was tried first, then quarantined with its reason.
  EXPECT_TRUE(is_file(with_suffix(newer, ".failed")));
  const std::string log = run.state().log_messages();
  EXPECT_NE(log.find("[verify] " + path_to_text(newer) + ": no signature\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[verify] signed by the trusted key " + key_id_text(keys.publisher.public_key.id) + "\n"),
            std::string::npos)
      << log;
  // The installed package goes with its signature.
  EXPECT_FALSE(path_exists(run.package_path()));
  EXPECT_FALSE(path_exists(signature_of(run.package_path())));
}

TEST(SignedPackageTest, AKeyFileThatCannotBeReadRefusesEveryPackage) {
  UpdateRun run;
  const Keys keys;
  write_text(run.app() / std::string(TRUSTED_KEYS_FILE_NAME), "untrusted comment: x\nnot a key\n");
  run.drop(run.package("healthy"));
  testing::sign_package(run.package_path(), keys.publisher);
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.statuses(), (std::vector<std::string>{"failed cannot read the trusted keys " +
                                                      path_to_text(run.app() / std::string(TRUSTED_KEYS_FILE_NAME)) +
                                                      ": line 2: not a minisign public key"}));
  // Not the package's fault: it stays for a fixed key file.
  EXPECT_TRUE(is_file(run.package_path()));
  EXPECT_EQ(run.installed_version(), "1.0.0");
}

// hold_package leaves the signature's check running beside the agent. Held back here until its
// verdict is waited for (the latest it can come), it gives the verdict a check in one go gives,
// once and again; a candidate let go, dropped or refused while its check is pending leaves
// nothing running and nothing holding the package.
TEST(SignedPackageTest, ASignatureCheckedBesideTheAgentGivesItsVerdictWhenAwaitedOrStops) {
  enum class End { Await, Release, Drop };
  struct Case {
    const char* name;
    bool forged;          // the inbox holds other bytes than the ones signed
    bool wrong_sidecar;   // the sidecar names another digest: the hold itself fails
    End end;
  };
  const Case cases[] = {
      {"signed, awaited", false, false, End::Await},
      {"forged, awaited", true, false, End::Await},
      {"signed, let go before it is awaited", false, false, End::Release},
      {"forged, let go before it is awaited", true, false, End::Release},
      {"signed, dropped without a wait", false, false, End::Drop},
      {"forged, dropped without a wait", true, false, End::Drop},
      {"signed, its sidecar wrong", false, true, End::Drop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun run;
    const Keys keys;
    run.drop(run.package("healthy"));
    testing::sign_package(run.package_path(), keys.publisher);
    if (c.forged) {
      PackageSpec forged = run.package("healthy");
      forged.files.push_back({"forged.txt", "unsigned"});
      forged.manifest.files = testing::make_manifest("2.0.0", forged.files).files;
      run.drop(forged);
    }
    if (c.wrong_sidecar) {
      write_text(with_suffix(run.package_path(), ".sha256"), testing::sha256_of("another package") + "\n");
    }
    Result<PackageCandidate> read = read_package_manifest(run.package_path());
    ASSERT_TRUE(read) << read.error().message;
    std::optional<PackageCandidate> candidate = std::move(*read);
    const std::vector<PublicKey> trusted{keys.publisher.public_key};
    std::vector<std::string> notes;
    const auto note = [&notes](std::string_view text) { notes.emplace_back(text); };
    const testing::TempDir private_folder;

    const ScopedDeferredPackageProof deferred;
    Result<PackageProof> held = hold_package(*candidate, &trusted, private_folder.path(), note);
    if (c.wrong_sidecar) {
      ASSERT_FALSE(held);
      EXPECT_EQ(held.error().message, "ZIP SHA-256 does not match its sidecar");
    } else {
      ASSERT_TRUE(held) << held.error().message;
      EXPECT_FALSE(held->signed_by) << "named a signer before the signature was proved";
    }
    if (c.end == End::Release) release_package(*candidate);
    if (c.end == End::Drop) candidate.reset();
    // Nothing holds the package any more, on Windows either, where a held file cannot be renamed.
    if (c.end != End::Await) {
      const std::filesystem::path aside = run.temp_folder() / "aside.zip";
      EXPECT_TRUE(rename_replace(run.package_path(), aside));
      EXPECT_TRUE(rename_replace(aside, run.package_path()));
    }
    const std::string signed_note = "[verify] signed by the trusted key " + key_id_text(keys.publisher.public_key.id);
    if (!candidate) {
      EXPECT_EQ(std::count(notes.begin(), notes.end(), signed_note), 0);
      continue;
    }
    for (int wait = 0; wait < 2; ++wait) {
      const Status verdict = await_package_proof(*candidate);
      if (c.forged) {
        ASSERT_FALSE(verdict);
        EXPECT_EQ(verdict.error().message, "signature does not match");
        EXPECT_EQ(verdict.error().kind, ErrorKind::Untrusted);
      } else {
        EXPECT_TRUE(verdict) << verdict.error().message;
      }
    }
    EXPECT_EQ(std::count(notes.begin(), notes.end(), signed_note), c.forged ? 0 : 1);
  }
}

// The handover waits for the verdict itself: the agent of a package whose signature does not
// match is neither started nor left copied out, whoever called for the handover.
TEST(SignedPackageTest, AHandoverStartsNoAgentBeforeItsPackagesVerdict) {
  UpdateRun run;
  const Keys keys;
  const std::filesystem::path mark = run.temp_folder() / "handed-over.txt";
  testing::ScopedEnv child_output("BRISVANE_TEST_CHILD_OUTPUT", path_to_text(mark));
  run.drop(handoff_package(run));
  testing::sign_package(run.package_path(), keys.publisher, "timestamp:1700000000\tfile:old.zip");
  replace_in_file(signature_of(run.package_path()), "file:old.zip", "file:new.zip");
  Result<PackageCandidate> candidate = read_package_manifest(run.package_path());
  ASSERT_TRUE(candidate) << candidate.error().message;
  const std::vector<PublicKey> trusted{keys.publisher.public_key};
  const testing::TempDir private_folder;
  const ScopedDeferredPackageProof deferred;
  ASSERT_TRUE(hold_package(*candidate, &trusted, private_folder.path(), [](std::string_view) {}));

  const HandoffTask task{run.app(), run.inbox(), std::string(testing::LAUNCHER), 0, std::nullopt};
  const Status handed = hand_over_to_packaged_agent(task, *candidate);
  ASSERT_FALSE(handed) << "the agent of a forged package was started";
  EXPECT_EQ(handed.error().message, "signature does not match");
  EXPECT_EQ(handed.error().kind, ErrorKind::Untrusted);
  auto copies = list_directory(run.temp_folder() / user_folder_name("BrisvaneUpdater"));
  EXPECT_TRUE(!copies || copies->empty()) << "the forged package's agent was left copied out";
  EXPECT_FALSE(path_exists(mark));
}

// The publisher moves from key A to key B: a version signed with A brings a key file holding
// A and B, later versions are signed with B, and A can be dropped.
TEST(SignedPackageTest, KeysRotateAcrossTwoUpdates) {
  UpdateRun run;
  const Keys keys;
  const KeyPair& old_key = keys.publisher;
  const KeyPair& new_key = keys.stranger;
  testing::trust_keys(run.app(), {&old_key});

  PackageSpec bridge = run.package("healthy");
  bridge.files.push_back({std::string(TRUSTED_KEYS_FILE_NAME),
                          format_public_key(old_key.public_key) + format_public_key(new_key.public_key)});
  bridge.manifest.files = testing::make_manifest("2.0.0", bridge.files).files;
  run.drop(bridge);
  testing::sign_package(run.package_path(), old_key);
  EXPECT_EQ(run.run(), 0);
  ASSERT_EQ(run.statuses().back(), "success 更新成功");

  PackageSpec rotated = run.package("healthy", "3.0.0");
  rotated.files.push_back({std::string(TRUSTED_KEYS_FILE_NAME), format_public_key(new_key.public_key)});
  rotated.manifest.files = testing::make_manifest("3.0.0", rotated.files).files;
  const std::filesystem::path third = run.inbox() / "brisvane-windows-3.0.0.zip";
  run.drop(rotated, third);
  testing::sign_package(third, new_key);
  EXPECT_EQ(run.run(), 0);
  ASSERT_EQ(run.statuses().back(), "success 更新成功");
  EXPECT_EQ(run.installed_version(), "3.0.0");

  // The old key is no longer trusted.
  const std::filesystem::path fourth = run.inbox() / "brisvane-windows-4.0.0.zip";
  run.drop(run.package("healthy", "4.0.0"), fourth);
  testing::sign_package(fourth, old_key);
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.statuses().back(),
            checked("signed by an unknown key " + key_id_text(old_key.public_key.id)));
  EXPECT_EQ(run.installed_version(), "3.0.0");
}

}  // namespace
}  // namespace brisvane
