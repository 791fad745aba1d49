// The gateway's files through the real commands: the layouts another user
// could use to hand the gateway a file of theirs are refused by `check`
// (and an offline output is never written through them), and the layouts
// operators run in keep passing with no warning.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/http_test_client.hpp"
#include "support/process.hpp"
#include "support/serve_process.hpp"
#include "util/gateway_files.hpp"

namespace zelph {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;
using test::write_file;

// The stranger of the cases: neither root, the service user nor the deploy user, so a file it owns
// is foreign to the gateway.
constexpr uid_t kOther = 65534;
constexpr uid_t kSidecar = 2001;  // another container of the pod
constexpr gid_t kFsGroup = 2000;  // a group the group database does not know
constexpr uid_t kUser = 1000;     // a user with a private group of its own
constexpr uid_t kDeploy = 1;      // the user who deploys the prompts

// The name expected in the suggested chown commands. A uid without a passwd entry falls back to
// its number, so the expectations hold on hosts that have no user 1000. The name is copied at once
// because getpwuid returns static storage.
std::string user_name_of(uid_t uid) {
  const struct passwd* pw = ::getpwuid(uid);
  return pw != nullptr ? std::string(pw->pw_name) : std::to_string(uid);
}

// Who runs the command: this process (root), or a uid with its groups.
struct RunAs {
  // When empty, the command runs as the test process does, and gid and groups are ignored.
  std::optional<uid_t> uid;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// A group database of the test's, bind-mounted over the system's for the
// command alone.
struct GroupFiles {
  // Both members are paths of files to mount, not their text.
  std::string group;
  std::string gshadow;
};

// Lays out folders and files with chosen owners and modes, then runs the real binary on them as a
// chosen user. Giving files away and switching users both need root, so every test is skipped
// without it.
class GatewayFilesCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users and give them files";
    dir_ = test::make_temp_dir();
    // The service user has to pass through this folder to reach the configuration and the data,
    // while only root may write in it.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    // GoogleTest also calls TearDown after a skip in SetUp, and dir_ is still empty then.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A configuration with the store, the routes file and the prompts where
  // the case puts them.
  std::string config(const std::string& store, const std::string& routes, const std::string& prompts) {
    // An empty argument leaves its section out of the file, so a case is judged on just the paths
    // it names. Each call overwrites the previous configuration.
    const std::string path = dir_ + "/zelphgw.yaml";
    // No test here makes a model call, so nothing needs to listen at the upstream address.
    std::string text =
        "providers:\n  p: {kind: openai, base_url: 'http://127.0.0.1:9/v1'}\n"
        "models:\n  - {name: small, provider: p, model: m1, tier: fast, context_window: 8000}\n";
    if (!store.empty()) text += "store: {path: '" + store + "'}\n";
    if (!routes.empty()) text += "routing:\n  learned_routes: {persist_path: '" + routes + "'}\n";
    if (!prompts.empty()) text += "prompts: {dir: '" + prompts + "'}\n";
    // The file is written by root and then opened to all readers, since the command may run as
    // another user whatever the umask was.
    write_file(path, text);
    ::chmod(path.c_str(), 0644);
    return path;
  }

  // `zelphgw check` as `as`, in `cwd`, with `groups` over the system's.
  ProcessResult check(const std::string& cfg, const RunAs& as = {}, const std::string& cwd = "",
                      const std::optional<GroupFiles>& groups = std::nullopt) {
    std::vector<std::string> args;
    std::string program = ZELPHGW_BIN;
    // The command line is built from the inside out: first the check itself, then setpriv in front
    // of it, then unshare in front of both. The order matters because mounting needs root, so it
    // has to happen before setpriv gives root up.
    std::vector<std::string> command = {ZELPHGW_BIN, "--config", cfg, "check"};
    if (as.uid) {
      std::string list;
      for (gid_t g : as.groups) list += (list.empty() ? "" : ",") + std::to_string(g);
      // setpriv wants to be told what becomes of the supplementary groups when the gid changes.
      // With none listed they are cleared, so root's own groups can't open a folder that the case
      // means to keep closed. The groups {2000} give --groups=2000.
      std::vector<std::string> priv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(*as.uid),
                                       "--regid=" + std::to_string(as.gid),
                                       list.empty() ? std::string("--clear-groups") : "--groups=" + list, "--"};
      command.insert(command.begin(), priv.begin(), priv.end());
    }
    if (groups) {
      // In the shell script $0 is the group file and $1 the gshadow file; shift drops $1 and
      // leaves the command in "$@". The private mount namespace keeps both bind mounts away from
      // the rest of the system, and exec makes the command's exit status the one the test sees.
      std::vector<std::string> mounts = {"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
                                         "mount --bind \"$0\" /etc/group && mount --bind \"$1\" /etc/gshadow && "
                                         "shift 1 && exec \"$@\"",
                                         groups->group, groups->gshadow};
      command.insert(command.begin(), mounts.begin(), mounts.end());
    }
    program = command.front();
    args.assign(command.begin() + 1, command.end());
    test::ProcessOptions options;
    // Read at each call, so a test can change the level between two runs.
    options.env["ZELPHGW_LOG"] = log_level_;
    options.env["NO_COLOR"] = std::string("1");
    options.cwd = cwd;
    return test::run_process(program, args, options);
  }

  // A folder at `at` of `owner`:`group` with `mode`, made anew.
  void folder(const std::string& at, uid_t owner, gid_t group, mode_t mode) {
    // Whatever was there goes first, so a parent must be made before its subfolders and files. The
    // mode is set explicitly at the end because create_directories leaves it to the umask, which
    // could take the group's write bit from a mode such as 02775.
    fs::remove_all(at);
    fs::create_directories(at);
    ASSERT_EQ(::chown(at.c_str(), owner, group), 0);
    ASSERT_EQ(::chmod(at.c_str(), mode), 0);
  }

  // A file at `at` made by `owner` (their own, as they would make it).
  void file_of(const std::string& at, uid_t owner, gid_t group, mode_t mode, const std::string& text = "") {
    // Root writes the file and then hands it over, which leaves the same owner and mode as if that
    // user had made it. The folder must exist already.
    write_file(at, text);
    ASSERT_EQ(::chown(at.c_str(), owner, group), 0);
    ASSERT_EQ(::chmod(at.c_str(), mode), 0);
  }

  std::string dir_;
  std::string log_level_ = "warn";  // `check`'s log filter
};

// Each layout lets another user hand the gateway a file of theirs, or
// would make the gateway examine one file and open another: `check` fails
// naming it and the fix, and says no "config ok".
TEST_F(GatewayFilesCommandTest, CheckRefusesWhatAnotherUserCouldHandTheGateway) {
  // All cases share this one path, which the loop empties before each of them.
  const std::string data = dir_ + "/data";
  const std::string gateway = uid_text(0);
  // make builds the layout when the loop calls it, not when the table is set up. said lists pieces
  // of the error that must each appear, so the wording between them may change.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string store, routes, prompts;
    RunAs as;
    std::optional<GroupFiles> groups;
    std::vector<std::string> said;
  } cases[] = {
      {"a sidecar of the pod's fsGroup plants the store's -shm and -wal and the routes file",
       [&] {
         // The folder's group may write here, and both the gateway and the sidecar are meant to
         // have that group, so the sidecar can create files beside the store before the gateway
         // opens it. The database itself is absent: the planted side files alone must cause the
         // refusal.
         folder(data, 0, kFsGroup, 02775);
         file_of(data + "/traces.db-shm", kSidecar, kFsGroup, 0666);
         file_of(data + "/traces.db-wal", kSidecar, kFsGroup, 0666);
       },
       data + "/traces.db", "", "", RunAs{kUser, kUser, {kFsGroup}}, std::nullopt,
       {data + "/traces.db-wal belongs to " + uid_text(kSidecar) + ", not to this gateway's " + uid_text(kUser),
        "`chown -R " + user_name_of(kUser) + " " + data + "`", "or run the gateway as " + uid_text(kSidecar)}},
      {"the routes file of a sidecar of the pod's fsGroup",
       [&] {
         // The same shared folder with only the routes path configured, so the refusal can't come
         // from the store's checks.
         folder(data, 0, kFsGroup, 02775);
         file_of(data + "/routes.json", kSidecar, kFsGroup, 0666, "{}");
       },
       "", data + "/routes.json", "", RunAs{kUser, kUser, {kFsGroup}}, std::nullopt,
       {data + "/routes.json belongs to " + uid_text(kSidecar)}},
      {"a Docker migration left the store to the old uid",
       [&] {
         // Here the folder is root's and closed to everyone else, so the database file's owner is
         // the only ground for refusal. Root could open the file anyway, which is why a mere test
         // of access would miss it.
         folder(data, 0, 0, 0700);
         file_of(data + "/traces.db", kOther, kOther, 0644);
       },
       data + "/traces.db", "", "", RunAs{}, std::nullopt,
       {data + "/traces.db belongs to " + uid_text(kOther) + ", not to this gateway's " + gateway,
        "`chown -R root " + data + "`"}},
      {"a second group entry of the folder's gid lists another user",
       [&] {
         // Two entries share gid 0 and only the second has a member. A lookup by gid that stops at
         // the first match would see an empty group and accept the group-writable folder.
         folder(data, 0, 0, 0770);
         write_file(dir_ + "/group", "root:x:0:\nrootdup:x:0:nobody\n");
         write_file(dir_ + "/gshadow", "root:*::\n");
       },
       data + "/traces.db", "", "", RunAs{}, GroupFiles{dir_ + "/group", dir_ + "/gshadow"},
       {"group 0, which lists the member nobody, may write it", "`chmod g-w " + data + "`"}},
      {"/etc/gshadow alone lists another user in the folder's group",
       [&] {
         // The group file shows no member; the last field of the gshadow line names one. Both
         // files have to be consulted to notice that user.
         folder(data, 0, 0, 0770);
         write_file(dir_ + "/group", "root:x:0:\n");
         write_file(dir_ + "/gshadow", "root:*::nobody\n");
       },
       data + "/traces.db", "", "", RunAs{}, GroupFiles{dir_ + "/group", dir_ + "/gshadow"},
       {"group 0, which /etc/gshadow lists nobody in, may write it"}},
      {"a parameter given twice", [&] { folder(data, 0, 0, 0700); },
       "file:" + data + "/x.db?mode=memory&mode=rwc", "", "", RunAs{}, std::nullopt,
       {"its parameter mode is given more than once, and SQLite takes the last"}},
      {"a percent-encoded parameter value", [&] { folder(data, 0, 0, 0700); },
       "file:" + data + "/x.db?mode=memor%79", "", "", RunAs{}, std::nullopt,
       {"its parameter \"mode=memor%79\" holds a percent-encoded byte"}},
      {"a percent-encoded NUL in the path", [&] { folder(data, 0, 0, 0700); }, "file:" + data + "/x%00y.db", "", "",
       RunAs{}, std::nullopt, {"its path holds a percent-encoded byte"}},
      {"another user's routes file in the service user's own folder",
       [&] {
         // The folder is private to the service user, yet a file in it owned by a stranger is
         // refused. A file of root's in the same place passes in the next test.
         folder(data, kUser, kUser, 0700);
         file_of(data + "/routes.json", kOther, kOther, 0644, "{\"routes\":[]}");
       },
       "", data + "/routes.json", "", RunAs{kUser, kUser, {}}, std::nullopt,
       {data + "/routes.json belongs to " + uid_text(kOther) + ", not to this gateway's " + uid_text(kUser),
        "`chown -R " + user_name_of(kUser) + " " + data + "`"}},
      {"a third user's prompt in a deploy user's folder",
       [&] {
         // The folder's owner is accepted as a source of prompts, but this file belongs to neither
         // that user nor root.
         folder(data, kDeploy, kDeploy, 0755);
         file_of(data + "/default.md", kOther, kOther, 0644, "You help.");
       },
       "", "", data, RunAs{}, std::nullopt,
       // The fix is the owner's: no mode of the file changes what was judged.
       {data + "/default.md belongs to " + uid_text(kOther) + ", neither root",
        "may change it: give it to one of them, e.g. `chown " + user_name_of(kDeploy) + " " + data + "/default.md`"}},
      {"a prompt every user may write",
       [&] {
         // The owners are in order here, so only the write bit for others in 0666 can cause the
         // refusal.
         folder(data, 0, 0, 0755);
         file_of(data + "/default.md", 0, 0, 0666, "You help.");
       },
       "", "", data, RunAs{}, std::nullopt,
       {data + "/default.md may be written by every user (mode 0666)", "may change it: `chmod o-w " + data +
                                                                            "/default.md`"}},
      {"a prompt that is not UTF-8",
       [&] {
         // The byte 0xFF never occurs in UTF-8. Owner and mode are fine, so the failure comes from
         // reading the text.
         folder(data, 0, 0, 0755);
         file_of(data + "/default.md", 0, 0, 0644, "You help \xff.");
       },
       "", "", data, RunAs{}, std::nullopt, {"reading " + data + "/default.md", "stream did not contain valid UTF-8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers of the previous case would otherwise be judged along with this one.
    fs::remove_all(data);
    c.make();
    const ProcessResult r = check(config(c.store, c.routes, c.prompts), c.as, "", c.groups);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("config ok"), std::string::npos) << r.out;
    // Errors go to standard error, while log lines go to standard output, so the pieces are looked
    // for in r.err alone.
    for (const std::string& said : c.said) EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
  }
}

// The layouts operators run in pass `check` with nothing said on the side.
TEST_F(GatewayFilesCommandTest, CheckPassesTheLayoutsOperatorsRunIn) {
  const std::string data = dir_ + "/data";
  // Borrows the temporary folder's unique name for a folder directly under /run, which the case
  // below reaches through the /var/run link.
  const std::string run_dir = "/run/" + fs::path(dir_).filename().string();
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string store, routes, prompts;
    RunAs as;
    std::string cwd;
  } cases[] = {
      {"a systemd StateDirectory: 0700, of the service user", [&] { folder(data, kUser, kUser, 0700); },
       data + "/traces.db", data + "/routes.json", "", RunAs{kUser, kUser, {}}, ""},
      {"root in a root 0755 folder", [&] { folder(data, 0, 0, 0755); }, data + "/traces.db", data + "/routes.json", "",
       RunAs{}, ""},
      {"uid 1000 in its own folder", [&] { folder(data, kUser, kUser, 0755); }, data + "/traces.db",
       data + "/routes.json", "", RunAs{kUser, kUser, {}}, ""},
      {"an arbitrary uid with gid 0 in a root:root 0775 folder", [&] { folder(data, 0, 0, 0775); },
       data + "/traces.db", data + "/routes.json", "", RunAs{123456, 0, {}}, ""},
      {"fsGroup with a 0700 subfolder the gateway made",
       [&] {
         // The parent is writable by the pod's group, but the 0700 subfolder shuts the sidecars
         // out. The parent comes first because folder() wipes what is at its path.
         folder(data, 0, kFsGroup, 02775);
         folder(data + "/zelphgw", kUser, kFsGroup, 0700);
       },
       data + "/zelphgw/traces.db", data + "/zelphgw/routes.json", "", RunAs{kUser, kUser, {kFsGroup}}, ""},
      {"a private-group folder 0775 under umask 002", [&] { folder(data, kUser, kUser, 0775); }, data + "/traces.db",
       data + "/routes.json", "", RunAs{kUser, kUser, {}}, ""},
      {"a relative path", [&] { folder(data, 0, 0, 0700); }, "data/traces.db", "data/routes.json", "", RunAs{}, dir_},
      {"a path through root's /var/run link", [&] { folder(run_dir, 0, 0, 0700); },
       "/var/run/" + fs::path(dir_).filename().string() + "/traces.db",
       "/var/run/" + fs::path(dir_).filename().string() + "/routes.json", "", RunAs{}, ""},
      {"prompt files a deploy user owns in a folder that user owns",
       [&] {
         // The deploy user owns both the folder and the prompt, unlike the refused case above
         // where a third user owned the file.
         folder(data, kDeploy, kDeploy, 0755);
         file_of(data + "/default.md", kDeploy, kDeploy, 0644, "You help.");
       },
       "", "", data, RunAs{}, ""},
      {"a deploy user's prompt root put in root's folder",
       [&] {
         // Only root can put files into this folder, so a prompt with another owner is there by
         // root's doing.
         folder(data, 0, 0, 0755);
         file_of(data + "/default.md", kDeploy, kDeploy, 0644, "You help.");
       },
       "", "", data, RunAs{}, ""},
      {"routes and store root restored into the service user's 0700 folder",
       [&] {
         // Root's files are accepted beside the service user's own, and mode 0644 lets that user
         // read them.
         folder(data, kUser, kUser, 0700);
         file_of(data + "/routes.json", 0, 0, 0644, "{\"routes\":[]}");
         file_of(data + "/traces.db", 0, 0, 0644);
       },
       data + "/traces.db", data + "/routes.json", "", RunAs{kUser, kUser, {}}, ""},
      {"the data folders are still to be made", [&] { folder(data, kUser, kUser, 0700); },
       data + "/var/traces.db", data + "/learned/routes.json", "", RunAs{kUser, kUser, {}}, ""},
      {"relative data folders still to be made, in an empty folder", [&] { folder(data, 0, 0, 0755); },
       "var/traces.db", "var/routes.json", "", RunAs{}, data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    c.make();
    const ProcessResult r = check(config(c.store, c.routes, c.prompts), c.as, c.cwd);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // This tests that the output starts with "config ok". Log lines share standard output, so a
    // warning printed ahead of it would fail the case.
    EXPECT_EQ(r.out.rfind("config ok", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    // `check` changes nothing: the folders still to be made are serve's.
    EXPECT_FALSE(fs::exists(data + "/var"));
    EXPECT_FALSE(fs::exists(data + "/learned"));
  }
  // This folder lies outside dir_, so TearDown would leave it behind.
  fs::remove_all(run_dir);
}

// What root restored or a new user left to the gateway, through `check` and
// `serve` as the service user: `check` says which folder `serve` makes, and
// `serve` makes it 0700, reads root's routes file and replaces it with its
// own at the first persist, which succeeds.
TEST_F(GatewayFilesCommandTest, ServeMakesItsFoldersAndTakesOverWhatRootRestored) {
  const std::string data = dir_ + "/data";
  // args_template is JSON text held inside a JSON string, hence its escaped quotes. Its
  // observations count of 1 meets the min_observations set in the configuration below.
  const std::string route = R"({"shape":"imported in <text>","slot_types":["Text"],"tool":"weather",)"
                            R"("args_template":"{\"city\":\"{{s0}}\"}","needs_analysis":false,)"
                            R"("observations":1,"hits":1})";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string store, routes;
    std::string folder_to_make;  // what `check` says and `serve` makes
  } cases[] = {
      {"a routes file root restored, the store's folder still to be made",
       [&] {
         // The service user can read this file but not write to it. Owning the folder is what lets
         // that user put a new file at the same name.
         folder(data, kUser, kUser, 0700);
         file_of(data + "/routes.json", 0, 0, 0644, R"({"routes":[]})");
       },
       data + "/var/traces.db", data + "/routes.json", data + "/var"},
      {"only the routes file, its folder still to be made", [&] { folder(data, kUser, kUser, 0700); }, "",
       data + "/learned/routes.json", data + "/learned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    c.make();
    const std::string cfg = dir_ + "/serve.yaml";
    // The persist interval of an hour outlasts the test, so the write checked below comes from the
    // import and not from a timer.
    std::string text =
        "providers:\n  p: {kind: openai, base_url: 'http://127.0.0.1:9/v1'}\n"
        "models:\n  - {name: small, provider: p, model: m1, tier: fast, context_window: 8000}\n"
        "routing:\n  learned_routes: {enabled: true, min_observations: 1, persist_interval_secs: 3600, "
        "persist_path: '" + c.routes + "'}\n";
    if (!c.store.empty()) text += "store: {path: '" + c.store + "'}\n";
    file_of(cfg, 0, 0, 0644, text);

    // The note about the folder to be made is expected at info level; at the fixture's usual
    // "warn" the passing layouts above print nothing ahead of "config ok".
    log_level_ = "info";
    const ProcessResult checked = check(cfg, RunAs{kUser, kUser, {}});
    log_level_ = "warn";
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("serve makes it"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find(c.folder_to_make), std::string::npos) << checked.out;
    // `check` only announces the folder. Had it made the folder, the mode and owner checked below
    // would say nothing about `serve`.
    EXPECT_FALSE(fs::exists(c.folder_to_make));

    test::ServeOptions o;
    o.config_path = cfg;
    o.log_path = dir_ + "/serve.log";
    o.cwd = dir_;
    o.uid = kUser;
    o.gid = kUser;
    {
      test::ServeProcess gateway(o);
      struct stat made {};
      // The folder has to be there once the gateway is up, before any request arrives.
      ASSERT_EQ(::stat(c.folder_to_make.c_str(), &made), 0) << gateway.log();
      // The mask drops the file type bits that st_mode also carries.
      EXPECT_EQ(made.st_mode & 07777, 0700u);
      EXPECT_EQ(made.st_uid, kUser);
      test::HttpTestClient client(gateway.port());
      const test::HttpReply r = client.request("POST", "/v1/routes/import", {{"content-type", "application/json"}},
                                               R"({"routes":[)" + route + "]}");
      ASSERT_EQ(r.status, 200u) << r.body;
      // The import reports whether it reached the disk, which in the first case means replacing
      // root's file.
      EXPECT_NE(r.body.find("\"persisted\":true"), std::string::npos) << r.body << gateway.log();
      EXPECT_EQ(gateway.log().find("could not load learned routes"), std::string::npos) << gateway.log();
      EXPECT_EQ(gateway.stop(), std::optional<int>(0)) << gateway.log();
    }
    struct stat routes {};
    ASSERT_EQ(::stat(c.routes.c_str(), &routes), 0);
    // In the first case the file was root's with mode 0644. An unprivileged process can't change
    // that owner, so a file of kUser's shows that a new one took its place.
    EXPECT_EQ(routes.st_uid, kUser);
    EXPECT_EQ(routes.st_mode & 07777, 0600u);
  }
}

// An output in a folder whose ACL lets another user write it: a link they
// put at the output's name is not followed, and the file it leads to keeps
// its content.
TEST_F(GatewayFilesCommandTest, AnOutputIsNotWrittenThroughTheLinkOfAUserAnAclLetsWrite) {
  const std::string shared = dir_ + "/shared";
  const std::string own = dir_ + "/own";
  // The mode gives users outside the group nothing, so kOther can get in only through the ACL set
  // below.
  folder(shared, 0, 0, 0770);
  folder(own, 0, 0, 0700);
  file_of(own + "/secret", 0, 0, 0600, "root's own");
  // user:65534:rwx, mask rwx.
  std::string acl;
  // Appends the lowest bytes of x, least significant first, the byte order the kernel expects in
  // this attribute on every host. For example, put(2, 4) appends 02 00 00 00.
  auto put = [&acl](uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) acl.push_back(static_cast<char>((x >> (8 * i)) & 0xff));
  };
  put(2, 4);
  // Each entry takes 2 + 2 + 4 = 8 bytes, so with the 4 bytes in front the value is 4 + 5 * 8 = 44
  // bytes long. Only the entry for kOther carries a real id.
  for (const auto& [tag, perm, id] : std::vector<std::tuple<uint16_t, uint16_t, uint32_t>>{
           {0x01, 7, UINT32_MAX}, {0x02, 7, kOther}, {0x04, 7, UINT32_MAX}, {0x10, 7, UINT32_MAX}, {0x20, 0, UINT32_MAX}}) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  if (::setxattr(shared.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "the file system keeps no ACLs";
  }
  const std::string link = shared + "/models.json";
  const std::string secret = own + "/secret";
  // The C strings are taken beforehand, so the step run as the other user is nothing but the
  // symlink call.
  const char* link_c = link.c_str();
  const char* secret_c = secret.c_str();
  // The link must belong to kOther, so it is made as that user. Its success also proves that the
  // ACL really grants write access to the folder.
  ASSERT_TRUE(test::as_user(kOther, kOther, [&] { return ::symlink(secret_c, link_c) == 0; }));
  const std::string cfg = config("", "", "");
  // The command runs as root, which could write to the secret file if it followed the link.
  const ProcessResult r = test::run_zelphgw({"--config", cfg, "export-models", link});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(link + " is a symbolic link of " + uid_text(kOther)), std::string::npos) << r.err;
  // The buffer is larger than the ten bytes expected, so text added to the file would show up in
  // the comparison as well.
  std::string kept(64, '\0');
  const int fd = ::open(secret.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A failed read returns -1, which is raised to 0 before the cast. The string then ends up empty
  // and the comparison fails, instead of resize getting a huge length.
  kept.resize(static_cast<size_t>(std::max<ssize_t>(0, ::read(fd, kept.data(), kept.size()))));
  ::close(fd);
  EXPECT_EQ(kept, "root's own");
}

}  // namespace
}  // namespace zelph
