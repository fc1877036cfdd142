// The agent's own folders in a temporary folder that other users share: made private, links
// and other users' folders refused, per-run folders made only where nothing is, and the base
// of the work folders never inside the app root.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "records/state_dir.h"
#include "records/work_folder.h"
#include "support/test_support.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; }

const fs::perms OPEN_TO_GROUP_AND_OTHERS = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec;

// A folder of this user's own is used whatever its mode was, and becomes this user's alone.
TEST(PrivateFolderTest, OpensItsOwnFolderAndTakesAwayOthersAccess) {
  const struct {
    const char* name;
    std::optional<fs::perms> existing;  // nothing: the folder is missing
  } cases[] = {
      {"missing", std::nullopt},
      {"open to all", fs::perms::all},
      {"readable by others", OPEN_TO_GROUP_AND_OTHERS},
      {"already private", fs::perms::owner_all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path folder = temp / "own";
    if (c.existing) {
      write_text(folder / "kept.txt", "kept");
      fs::permissions(folder, *c.existing, fs::perm_options::replace);
    }
    Status opened = open_private_folder(folder);
    ASSERT_TRUE(opened) << opened.error().message;
    Status checked = check_private_folder(folder);
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_TRUE(is_folder(folder));
    if (c.existing) {
      EXPECT_EQ(read_text(folder / "kept.txt"), "kept");
    }
    if (!testing::running_on_windows()) {
      EXPECT_EQ(mode_of(folder), fs::perms::owner_all);
    }
  }
}

// What stands at the name and is not this user's folder is refused, never followed and never
// changed. Other users' folders exist only where the test may give one away (as root).
TEST(PrivateFolderTest, RefusesLinksFilesAndOtherUsersFolders) {
  const struct {
    const char* name;
    std::function<bool(const fs::path& folder, const fs::path& elsewhere)> setup;  // false: not here
    std::string error;  // {path} stands for the folder
  } cases[] = {
      {"a link to a folder of this user",
       [](const fs::path& folder, const fs::path& elsewhere) { return testing::make_folder_link(elsewhere, folder); },
       "the folder {path} is a link"},
      {"a file",
       [](const fs::path& folder, const fs::path&) {
         write_text(folder, "a file");
         return true;
       },
       "{path} is not a folder"},
      {"another user's folder",
       [](const fs::path& folder, const fs::path&) {
         return create_folders(folder).has_value() && testing::give_to_another_user(folder);
       },
       "the folder {path} belongs to another user"},
      {"a link to another user's folder",
       [](const fs::path& folder, const fs::path& elsewhere) {
         return testing::give_to_another_user(elsewhere) && testing::make_folder_link(elsewhere, folder);
       },
       "the folder {path} is a link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path folder = temp / "BrisvaneUpdate-x";
    const fs::path elsewhere = temp / "elsewhere";
    write_text(elsewhere / "theirs.txt", "theirs");
    fs::permissions(elsewhere, OPEN_TO_GROUP_AND_OTHERS, fs::perm_options::replace);
    if (!c.setup(folder, elsewhere)) {
      std::cout << "skipped here: " << c.name << "\n";
      continue;
    }
    const fs::perms mode_before = mode_of(folder);
    std::string error = c.error;
    error.replace(error.find("{path}"), 6, path_to_text(folder));
    const struct {
      const char* name;
      Status (*call)(const fs::path&);
    } calls[] = {{"open", open_private_folder}, {"check", check_private_folder}};
    for (const auto& call : calls) {
      SCOPED_TRACE(call.name);
      Status status = call.call(folder);
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message, error);
    }
    if (!testing::running_on_windows()) {  // where permission bits mean something
      EXPECT_EQ(mode_of(folder), mode_before);
      EXPECT_EQ(mode_of(elsewhere), OPEN_TO_GROUP_AND_OTHERS);
    }
    auto left = list_directory(elsewhere);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->size(), 1u);
  }
}

TEST(PrivateFolderTest, CheckingAMissingFolderCreatesNothing) {
  TempDir temp;
  Status checked = check_private_folder(temp / "missing");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(path_exists(temp / "missing"));
}

// A run's folder and a handed-over agent's file are made by this process alone: whatever stands
// at the name, a link above all, is an error and is not followed.
TEST(PrivateFolderTest, NewFoldersAndFilesAreMadeOnlyWhereNothingIs) {
  const struct {
    const char* name;
    std::function<bool(const fs::path& at, const fs::path& target)> setup;  // false: not here
  } standing[] = {
      {"nothing", [](const fs::path&, const fs::path&) { return true; }},
      {"a folder", [](const fs::path& at, const fs::path&) { return create_folders(at).has_value(); }},
      {"a file",
       [](const fs::path& at, const fs::path&) {
         write_text(at, "earlier");
         return true;
       }},
      {"a link to a folder",
       [](const fs::path& at, const fs::path& target) {
         return create_folders(target).has_value() && testing::make_folder_link(target, at);
       }},
      {"a link to nothing",
       [](const fs::path& at, const fs::path& target) { return testing::make_folder_link(target, at); }},
  };
  const struct {
    const char* name;
    std::function<Status(const fs::path&)> create;
  } creators[] = {
      {"folder", create_new_folder},
      {"file",
       [](const fs::path& path) -> Status {
         ASSIGN_OR_RETURN(File file, File::create_new(path));
         RETURN_IF_ERROR(file.write_all("new"));
         return file.close();
       }},
  };
  for (const auto& creator : creators) {
    for (const auto& s : standing) {
      SCOPED_TRACE(std::string(creator.name) + " where there is " + s.name);
      TempDir temp;
      const fs::path at = temp / "new";
      const fs::path target = temp / "target";
      if (!s.setup(at, target)) continue;
      const bool target_existed = path_exists(target);
      Status created = creator.create(at);
      if (std::string(s.name) == "nothing") {
        ASSERT_TRUE(created) << created.error().message;
        if (!testing::running_on_windows() && std::string(creator.name) == "folder") {
          EXPECT_EQ(mode_of(at), fs::perms::owner_all);
        }
        continue;
      }
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().kind, ErrorKind::AlreadyExists) << created.error().message;
      EXPECT_EQ(path_exists(target), target_existed);
      if (target_existed) {
        EXPECT_TRUE(list_directory(target)->empty());
      }
      if (std::string(s.name) == "a file") {
        EXPECT_EQ(read_text(at), "earlier");
      }
    }
  }
}

// Where the work folders go for an app root, with the temporary and the state folder set as a
// portable launcher may set them.
TEST(WorkFolderTest, TheBaseFolderNeverLiesInsideTheAppRoot) {
  const struct {
    const char* name;
    std::string temp;   // under the test folder, which holds "app"
    std::string state;  // likewise
    std::string base;   // "temp", "state" or "none"
    bool needs_link = false;
    bool windows_only = false;
  } cases[] = {
      {"temporary folder elsewhere", "tmp", "state", "temp"},
      {"a sibling whose name begins like the app root's", "app-tmp", "state", "temp"},
      {"temporary folder inside the app root", "app/tmp", "state", "state"},
      {"temporary folder the app root itself", "app", "state", "state"},
      {"temporary folder not made yet inside the app root", "app/tmp/not/made", "state", "state"},
      {"temporary folder reached through a link into the app root", "link-to-app/tmp", "state", "state", true},
      {"temporary folder in other letters", "APP/Tmp", "state", "state", false, true},
      {"both inside the app root", "app/tmp", "app/state", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.windows_only && !testing::running_on_windows()) continue;
    TempDir temp;
    const fs::path app = temp / "app";
    ASSERT_TRUE(create_folders(app / "tmp"));
    if (c.needs_link && !testing::make_folder_link(app, temp / "link-to-app")) continue;
    testing::ScopedTempFolder temp_folder(temp.path() / path_from_text(c.temp));
    testing::ScopedEnv state_root("BRISVANE_STATE_DIR", path_to_text(temp.path() / path_from_text(c.state)));

    Result<fs::path> base = work_base_folder(app);
    if (std::string(c.base) == "none") {
      ASSERT_FALSE(base);
      EXPECT_EQ(base.error().message, "the temporary folder " + path_to_text(temp_directory()) +
                                          " and the state folder " + path_to_text(state_dir()) +
                                          " both lie inside the app root " + path_to_text(app));
      continue;
    }
    ASSERT_TRUE(base) << base.error().message;
    EXPECT_EQ(*base, c.base == "temp" ? temp_directory() : state_dir());
  }
}

// An agent's folder in the shared temporary folder that is not this user's own (made in
// advance by another user, or a link) moves the work to the state folder, for both folders
// the agent keeps there; nothing of what stands there is used or changed. Other users'
// folders exist only where the test may give one away (as root).
TEST(WorkFolderTest, AFolderInTheTemporaryFolderThatIsNotThisUsersMovesTheWorkToTheStateFolder) {
  const struct {
    const char* name;
    std::function<bool(const fs::path& folder, const fs::path& elsewhere)> setup;  // false: not here
    std::string reason;  // {path} stands for the folder
  } kinds[] = {
      {"another user's folder",
       [](const fs::path& folder, const fs::path&) {
         return create_folders(folder).has_value() && testing::give_to_another_user(folder);
       },
       "the folder {path} belongs to another user"},
      {"a link to another user's folder",
       [](const fs::path& folder, const fs::path& elsewhere) {
         return testing::give_to_another_user(elsewhere) && testing::make_folder_link(elsewhere, folder);
       },
       "the folder {path} is a link"},
      {"a link to a folder of this user",
       [](const fs::path& folder, const fs::path& elsewhere) { return testing::make_folder_link(elsewhere, folder); },
       "the folder {path} is a link"},
  };
  for (std::string_view name : {WORKSPACES_FOLDER_NAME, HANDOFF_FOLDER_NAME}) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(std::string(name) + ": " + kind.name);
      TempDir temp;
      const fs::path app = temp / "app";
      ASSERT_TRUE(create_folders(app));
      ASSERT_TRUE(create_folders(temp / "tmp"));
      testing::ScopedTempFolder temp_folder(temp / "tmp");
      testing::ScopedStateRoot state(temp / "state");
      const fs::path folder = temp_directory() / user_folder_name(name);
      const fs::path elsewhere = temp / "elsewhere";
      write_text(elsewhere / "theirs.txt", "theirs");
      if (!kind.setup(folder, elsewhere)) {
        std::cout << "skipped here: " << kind.name << "\n";
        continue;
      }
      std::string reason = kind.reason;
      reason.replace(reason.find("{path}"), 6, path_to_text(folder));

      Result<fs::path> base = work_base_folder(app);

      ASSERT_TRUE(base) << base.error().message;
      EXPECT_EQ(*base, state_dir());
      EXPECT_EQ(state.log_messages(), "[work] " + reason + "; using the state folder " + path_to_text(state_dir()) + "\n");
      auto left = list_directory(elsewhere);
      ASSERT_TRUE(left);
      EXPECT_EQ(left->size(), 1u);

      // With the state folder inside the app root too, nowhere is left: the reason is given.
      testing::ScopedEnv state_inside("BRISVANE_STATE_DIR", path_to_text(app / "state"));
      base = work_base_folder(app);
      ASSERT_FALSE(base);
      EXPECT_EQ(base.error().message, reason);
    }
  }
  // This user's own folder there keeps the work in the temporary folder.
  TempDir temp;
  ASSERT_TRUE(create_folders(temp / "tmp"));
  testing::ScopedTempFolder temp_folder(temp / "tmp");
  ASSERT_TRUE(open_private_folder(temp_directory() / user_folder_name(WORKSPACES_FOLDER_NAME)));
  Result<fs::path> base = work_base_folder(temp / "app");
  ASSERT_TRUE(base) << base.error().message;
  EXPECT_EQ(*base, temp_directory());
}

// The work folder is named per user where users share the temporary folder, and is made with
// its base.
TEST(WorkFolderTest, OpensThisUsersFolderInTheBase) {
  TempDir temp;
  const fs::path base = temp / "not made" / "base";
  Result<fs::path> folder = open_work_folder(base, "BrisvaneUpdate");
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_EQ(*folder, base / user_folder_name("BrisvaneUpdate"));
  EXPECT_TRUE(is_folder(*folder));
  const std::string name = path_to_text(folder->filename());
  if (testing::running_on_windows()) {
    EXPECT_EQ(name, "BrisvaneUpdate");
  } else {
    EXPECT_TRUE(name.starts_with("BrisvaneUpdate-") && name.size() > 15 &&
                name.find_first_not_of("0123456789", 15) == std::string::npos)
        << name;
    EXPECT_EQ(mode_of(*folder), fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace brisvane
