// The backup of the app root: second names, folders for what is moved aside, the record, and how it fails.
#include "base/app_paths.h"
#include "transaction/backup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/system_error.h"
#include "support/deadline.h"
#include "support/special_file.h"
#include "support/test_support.h"
#include "unit/file_tree.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testing::FileTree;
using testing::snapshot_tree;
using testing::SpecialKind;
using testing::TempDir;
using testing::write_text;

// An app root with nested files, an empty folder and a folder named updata below the top.
void make_app_root(const fs::path& root) {
  // Two names differ from the inbox name by one character, updata2 and updat, and app/updata has
  // the exact name but lies below the top. No inbox is made here; the test that needs one adds it.
  write_text(root / "app-product.json", "{}");
  write_text(root / "app" / "entry.exe", "entry");
  write_text(root / "app" / "updata" / "nested.txt", "kept: not the inbox");
  write_text(root / "updata2", "kept: another name");
  write_text(root / "updat", "kept: another name");
  // This folder holds no file, so logs does not appear in APP_ROOT_KEPT, though the record lists
  // both logs and logs/empty. A failed ASSERT_TRUE ends just this helper; the calling test goes
  // on.
  ASSERT_TRUE(create_folders(root / "logs" / "empty"));
}

// The backup of an app root whose files the update all keeps: a second name of each file,
// in the folders that hold them.
const FileTree APP_ROOT_KEPT = {
    {"app", "<folder>"},
    {"app-product.json", "{}"},
    {"app/entry.exe", "entry"},
    {"app/updata", "<folder>"},
    {"app/updata/nested.txt", "kept: not the inbox"},
    {"updat", "kept: another name"},
    {"updata2", "kept: another name"},
};

// Two paths are the same file when both identities can be read and are equal. A failed lookup
// gives false, so a test that expects false has to establish in another way that both files exist.
bool same_file(const fs::path& a, const fs::path& b) {
  Result<FileIdentity> first = file_identity(a);
  Result<FileIdentity> second = file_identity(b);
  return first && second && *first == *second;
}

// Five inboxes, differing in letter case and in being a folder or a plain file, must all give the
// same backup, APP_ROOT_KEPT. The inbox stays out of the second names and out of the record alike.
TEST(BackupTest, KeepsASecondNameOfEveryFileButTheTopLevelInboxInAnyLetterCase) {
  struct Case {
    std::string inbox;
    bool is_folder;
  };
  const std::vector<Case> cases = {
      {"updata", true}, {"UPDATA", true}, {"Updata", true}, {"updata", false}, {"uPdAtA", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inbox + (c.is_folder ? " folder" : " file"));
    TempDir temp;
    const fs::path root = temp / "app";
    make_app_root(root);
    if (c.is_folder) {
      write_text(root / c.inbox / "pkg.zip", "package");
      // The workspace in the inbox holds a backup of its own; it has to stay out together with the
      // rest of the inbox.
      write_text(root / c.inbox / ".update-agent.work" / "1-2" / "backup" / "x", "a workspace");
    } else {
      write_text(root / c.inbox, "a file where the inbox would be");
    }
    // Neither work nor backup exists yet, so take_backup has to make the parent folder as well.
    const fs::path backup = temp / "work" / "backup";
    const Status status = take_backup(root, backup, BackupScope{});
    ASSERT_TRUE(status) << status.error().message;
    // The whole tree is compared, so an inbox entry that slips in fails the test just as a lost
    // file does.
    EXPECT_EQ(snapshot_tree(backup), APP_ROOT_KEPT);
    // Equal identities show that both names lead to one file, not to a copy with equal content.
    EXPECT_TRUE(same_file(backup / "app" / "entry.exe", root / "app" / "entry.exe"));
    Result<BackupRecord> record = read_backup_record(backup);
    ASSERT_TRUE(record) << record.error().message;
    // The record goes further than the backup folder: it also lists folders, even logs and
    // logs/empty, for which the backup makes nothing.
    for (const char* entry : {"app", "app/updata/nested.txt", "logs", "logs/empty", "updat"}) {
      EXPECT_TRUE(record->entries.contains(record_key(entry))) << entry;
    }
    EXPECT_FALSE(record->entries.contains(record_key(c.inbox)));
    // The five are app-product.json, app/entry.exe, app/updata/nested.txt, updat and updata2;
    // folders are among the entries but do not count as kept.
    EXPECT_EQ(record->kept.size(), 5u);
  }
}

// A backup must show one state of the app root, so nothing of an earlier attempt may remain
// between the new second names.
TEST(BackupTest, RemovesAnEarlierBackupFirst) {
  TempDir temp;
  const fs::path root = temp / "app";
  make_app_root(root);
  const fs::path backup = temp / "backup";
  // Three kinds of leftovers: a file the app root does not have, an older file under a name the
  // new backup needs, and a folder with no counterpart. The snapshot below would show each of
  // them.
  write_text(backup / "stale.txt", "from an earlier attempt");
  write_text(backup / "app" / "entry.exe", "older entry");
  write_text(backup / "gone" / "deep.txt", "from an earlier attempt");
  const Status status = take_backup(root, backup, BackupScope{});
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(snapshot_tree(backup), APP_ROOT_KEPT);
}

// What the update replaces or deletes is moved aside by the apply: the backup only makes the
// folder it goes into; a displaced folder goes whole, so nothing inside it gets a second name.
TEST(BackupTest, DisplacedEntriesGetAFolderToGoIntoAndNoSecondName) {
  TempDir temp;
  const fs::path root = temp / "app";
  make_app_root(root);
  // Gives logs a file. Without it the folder would be missing from the backup anyway, and the test
  // could not tell that displacing it had an effect.
  write_text(root / "logs" / "today.log", "log");
  BackupScope scope;
  scope.displace("APP/Entry.exe");  // as a package may spell it
  scope.displace("logs");
  const fs::path backup = temp / "backup";
  ASSERT_TRUE(take_backup(root, backup, scope));
  // The folder app is there for entry.exe to be moved into, but entry.exe itself is not. logs is
  // absent, since it is moved as a whole and needs no folder of its own name.
  EXPECT_EQ(snapshot_tree(backup), (FileTree{{"app", "<folder>"},
                                             {"app-product.json", "{}"},
                                             {"app/updata", "<folder>"},
                                             {"app/updata/nested.txt", "kept: not the inbox"},
                                             {"updat", "kept: another name"},
                                             {"updata2", "kept: another name"}}));
  Result<BackupRecord> record = read_backup_record(backup);
  ASSERT_TRUE(record) << record.error().message;
  // Displaced entries remain in the record's list of what the app root held, including a file
  // inside a displaced folder. They are just not marked as kept.
  EXPECT_TRUE(record->entries.contains(record_key("app/entry.exe")));
  EXPECT_TRUE(record->entries.contains(record_key("logs/today.log")));
  for (const BackupRecord::Kept& kept : record->kept) EXPECT_NE(kept.path, "app/entry.exe");
}

// A volume without hard links (FAT) gets a copy, with the old last-write time, marked as one.
TEST(BackupTest, WhereNoSecondNameCanBeMadeAnExactCopyIsKept) {
  TempDir temp;
  // The 17 bytes past 3 MiB make sure that a copy made in blocks also carries over a short last
  // one. The content varies from byte to byte: as unsigned values it begins 0, 247, 238.
  std::string large(3 * 1048576 + 17, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 5);
  write_text(temp / "app" / "big.bin", large);
  // An empty file has no content to copy, yet it must appear in the backup and in the record.
  write_text(temp / "app" / "zero.bin", "");
  // With a time 30 hours back, a copy that merely got the current time cannot match by chance.
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(30);
  ASSERT_TRUE(set_last_written_at(temp / "app" / "big.bin", old));
  // No path is set, so the fault is not tied to one file, and 1000 failures outlast the attempts
  // for two files. Neither can get a second name.
  ScopedFileFault no_links({.operation = FileOperation::Link, .failures = 1000, .error_code = 1, .path = std::nullopt});
  const Status status = take_backup(temp / "app", temp / "backup", BackupScope{});
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(testing::read_text(temp / "backup" / "big.bin"), large);
  EXPECT_EQ(testing::read_text(temp / "backup" / "zero.bin"), "");
  EXPECT_FALSE(same_file(temp / "backup" / "big.bin", temp / "app" / "big.bin"));
  // Compared with the time read back from the source, not with old, because a file system may
  // store times more coarsely than the clock gives them.
  EXPECT_EQ(*last_written_at(temp / "backup" / "big.bin"), *last_written_at(temp / "app" / "big.bin"));
  Result<BackupRecord> record = read_backup_record(temp / "backup");
  ASSERT_TRUE(record) << record.error().message;
  // Must stop the test on a mismatch, since the next line indexes both elements.
  ASSERT_EQ(record->kept.size(), 2u);
  EXPECT_TRUE(record->kept[0].copied && record->kept[1].copied);
}

// Covers a link to a file below the top and a link to a folder at the top. The backup must end
// with an error instead of following or skipping the link.
TEST(BackupTest, SymbolicLinksFailTheBackup) {
  struct Case {
    std::string link;  // below the app root
    bool to_folder;
  };
  const std::vector<Case> cases = {{"app/link-to-file", false}, {"linked-folder", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    TempDir temp;
    const fs::path root = temp / "app";
    make_app_root(root);
    const fs::path link = root / path_from_text(c.link);
    // The overloads that take an error_code report a failure there instead of throwing, which lets
    // the test skip where links are not permitted.
    std::error_code error;
    if (c.to_folder) {
      fs::create_directory_symlink(root / "logs", link, error);
    } else {
      fs::create_symlink(root / "app-product.json", link, error);
    }
    // Looks at the link itself; following it would describe the target, and is_link could not
    // confirm that a link was made.
    auto status = file_status(link, /*follow_links=*/false);
    if (error || !status || !status->is_link) GTEST_SKIP() << "symbolic links cannot be made here";
    const Status backup = take_backup(root, temp / "backup", BackupScope{});
    ASSERT_FALSE(backup);
    // The message names the link, not what it points to.
    EXPECT_EQ(backup.error().message, "symbolic links are not supported: " + path_to_text(link));
  }
}

// Apps keep FIFOs and sockets in their folders; they hold no content, and opening one could
// wait forever with the app already stopped.
TEST(BackupTest, SpecialFilesAreLeftOutAndLogged) {
  TempDir temp;
  // Set up before the backup runs, so that its log lines land below temp, where log_messages reads
  // them.
  testing::ScopedStateRoot state(temp / "state");
  const fs::path root = temp / "app";
  make_app_root(root);
  const fs::path fifo = root / "instance.pipe";
  const fs::path socket = root / "app" / "agent.sock";
  if (!testing::special_files_supported()) GTEST_SKIP() << "this system keeps no FIFOs or sockets in folders";
  ASSERT_TRUE(make_special_file(fifo, SpecialKind::Fifo));
  ASSERT_TRUE(make_special_file(socket, SpecialKind::Socket));
  Status status;
  // Opening a FIFO can block until another program opens its other end. The limit of five seconds
  // turns such a hang into a failure, and the last argument is there to release a call stuck on
  // the FIFO.
  EXPECT_TRUE(testing::finishes_within(std::chrono::seconds(5),
                                       [&] { status = take_backup(root, temp / "backup", BackupScope{}); },
                                       [&] { testing::release_fifo(fifo); }));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(snapshot_tree(temp / "backup"), APP_ROOT_KEPT);
  const std::string log = state.log_messages();
  for (const fs::path& special : {fifo, socket}) {
    // The newline in the searched text makes sure that the logged path ends there. The order of
    // the two lines does not matter.
    EXPECT_NE(log.find("[backup] skipped special file " + path_to_text(special) + "\n"), std::string::npos) << log;
    Result<FileStatus> left = file_status(special, /*follow_links=*/false);
    EXPECT_TRUE(left && left->is_special);
  }
}

// The failure names the file, so a user can tell which program holds it.
TEST(BackupTest, AFailedCopyEndsTheBackupNamingTheFile) {
  TempDir temp;
  const fs::path root = temp / "app";
  make_app_root(root);
  // The link has to fail first: a copy is tried only where no second name can be made, so without
  // this fault the one below would never be reached.
  ScopedFileFault no_link({.operation = FileOperation::Link, .path = root / "app" / "entry.exe"});
  ScopedFileFault fault({.operation = FileOperation::Copy, .path = root / "app" / "entry.exe"});
  const Status status = take_backup(root, temp / "backup", BackupScope{});
  ASSERT_FALSE(status);
  // Neither fault sets an error code, so the text expected is that of their default, 5.
  EXPECT_EQ(status.error().message, "cannot copy " + path_to_text(root / "app" / "entry.exe") + ": " + system_error_text(5));
  // One call means that the failed copy was not tried again.
  EXPECT_EQ(fault.calls(), 1);
  // No partial file may remain under the final name, where it could pass for a good backup.
  EXPECT_FALSE(path_exists(temp / "backup" / "app" / "entry.exe"));
}

// Every name a file system allows comes back from the record as it went in; a record that is
// damaged is refused, naming the line.
TEST(BackupRecordTest, NamesComeBackExactlyAndADamagedRecordIsRefused) {
  TempDir temp;
  const fs::path root = temp / "app";
  const std::vector<std::string> names = {"plain.txt", "with space & \"quotes\".txt", "中文 目录/文件.dll",
                                          "back\\slash", "tab\there"};
  for (const std::string& name : names) {
    // Windows allows neither quotes nor tabs in file names and takes a backslash as a separator,
    // so three of the five names are left out there.
    if (testing::running_on_windows() && name.find_first_of("\"\\\t") != std::string::npos) continue;
    // Each file contains its own name. Reading it through the path from the record then shows that
    // the path came back unchanged.
    write_text(root / path_from_text(name), name);
  }
  const fs::path backup = temp / "backup";
  ASSERT_TRUE(take_backup(root, backup, BackupScope{}));
  Result<BackupRecord> record = read_backup_record(backup);
  ASSERT_TRUE(record) << record.error().message;
  for (const BackupRecord::Kept& kept : record->kept) {
    EXPECT_EQ(testing::read_text(root / path_from_text(kept.path)), kept.path);
  }
  const std::string good = testing::read_text(backup_record_path(backup));
  const std::string where = "cannot read the backup record " + path_to_text(backup_record_path(backup)) + ": ";
  const struct {
    std::string text;
    std::string error;
  } damaged[] = {
      {good.substr(0, good.size() - 1), "line " + std::to_string(std::count(good.begin(), good.end(), '\n')) + " is cut short"},
      {"X \"a\"\n", "line 1 is not an entry"},
      {"M \"../outside\"\n", "line 1 is not an entry"},
      {"K 1 2 abc \"a\"\n", "line 1 is not an entry"},
      {"D - \"a\" trailing\n", "line 1 is not an entry"},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.text);
    // Just the record is replaced; the files of the backup stay as they were, so the error can
    // come from the record alone.
    write_text(backup_record_path(backup), c.text);
    Result<BackupRecord> read = read_backup_record(backup);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, where + c.error);
  }
}

// The comparison ignores case for ASCII letters and nothing else.
TEST(InboxNameTest, MatchesUpdataInAnyAsciiLetterCaseOnly) {
  struct Case {
    std::string name;
    bool inbox;
  };
  // A trailing space or dot, a missing or added letter, an accented letter and full-width letters
  // all make a different name. The escape \xA1 ends before the t because t is not a hexadecimal
  // digit.
  const std::vector<Case> cases = {
      {"updata", true},    {"UPDATA", true},   {"UpData", true},  {"updata ", false},
      {"updata.", false},  {"updat", false},   {"updatas", false}, {"upd\xC3\xA1ta", false},
      {"ｕｐｄａｔａ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_inbox_name(path_from_text(c.name)), c.inbox);
  }
}

}  // namespace
}  // namespace brisvane
