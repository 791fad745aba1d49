#include "util/gateway_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <grp.h>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"

namespace zelph {
namespace {

namespace fs = std::filesystem;
using test::make_temp_dir;
using test::write_file;

constexpr uid_t kOther = 65534;

std::vector<std::string> names_of(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

unsigned mode_of(const std::string& at) {
  struct stat st {};
  return ::lstat(at.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
}

// An access ACL of `at` with `users` named user entries, the last of which is
// `user_id` with rwx (the others read only), and a mask of rwx.
bool give_large_acl(const std::string& at, size_t users, uint32_t user_id) {
  std::string v;
  auto put = [&v](uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<char>((x >> (8 * i)) & 0xff));
  };
  put(2, 4);
  auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  };
  entry(0x01, 7, UINT32_MAX);
  for (size_t i = 0; i + 1 < users; ++i) entry(0x02, 4, static_cast<uint32_t>(100000 + i));
  entry(0x02, 7, user_id);
  entry(0x04, 5, UINT32_MAX);
  entry(0x10, 7, UINT32_MAX);
  entry(0x20, 0, UINT32_MAX);
  return ::setxattr(at.c_str(), "system.posix_acl_access", v.data(), v.size(), 0) == 0;
}

// An access ACL of the folder `at` with a named user entry: rwx for the
// owner, `user_id` and the mask, nothing for others. False where the file
// system keeps no ACLs.
bool give_acl_write(const std::string& at, uint32_t user_id) { return give_large_acl(at, 1, user_id); }

// Runs `act` in a child process with a mount namespace of its own, in which
// each file of `binds` is bind-mounted over the name it is paired with (a
// group database of the test's, say). 1 when `act` returned true, 0 when
// false, -1 when the namespace could not be had.
int in_own_mounts(const std::vector<std::pair<std::string, std::string>>& binds, const std::function<bool()>& act) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(3);
    for (const auto& [file, over] : binds) {
      if (::mount(file.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(3);
    }
    _exit(act() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 3) return -1;
  return WEXITSTATUS(status) == 0 ? 1 : 0;
}

class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp's 0700 folder of this uid, under the system's sticky /tmp.
    dir_ = make_temp_dir();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// The folders from / down to the file: each must be this uid's or root's,
// and no other user may write it; a sticky folder that others may write is
// allowed above the file's own folder only. The refusal names the folder,
// its owner and mode, and the fix.
TEST_F(DataFolderTest, EveryFolderOnTheWayIsJudged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  const std::string root = uid_text(0);
  const std::string other = uid_text(kOther);
  struct Case {
    const char* name;
    std::function<void(const std::string& d)> make;  // d: the file's folder, made 0700 before
    std::string refused;  // empty: used
    const char* folder;   // the folder the refusal names, under dir_
    std::string fix;      // the fix the refusal gives, with {F} for that folder
  } cases[] = {
      {"a folder of the gateway's own", [](const std::string&) {}, "", "", ""},
      {"a sticky folder others may write, as /tmp, is the file's own folder",
       [](const std::string& d) { ::chmod(d.c_str(), 01777); },
       "(owner " + root + ", mode 1777) every user may write it (its sticky bit", "/d",
       "a folder of the gateway's own there, e.g. one made with `install -d -m 0700 {F}/zelphgw`"},
      {"a folder every user may write above, not sticky",
       [](const std::string& d) { ::chmod(fs::path(d).parent_path().c_str(), 0777); },
       "(owner " + root + ", mode 0777) every user may write it;", "", "`chmod o-w {F}`"},
      {"a sticky folder others may write above a folder of the gateway's own",
       [](const std::string& d) { ::chmod(fs::path(d).parent_path().c_str(), 01777); }, "", "", ""},
      {"a folder of another user's",
       [](const std::string& d) { ::chown(d.c_str(), kOther, kOther); },
       "(owner " + other + ", mode 0700) belongs to " + other + ", not to this gateway's " + root + " or root", "/d",
       "`chown -R root {F}`, or run the gateway as " + other},
      {"a folder its group may write, a group the gateway does not hold",
       [](const std::string& d) {
         ::chown(d.c_str(), 0, kOther);
         ::chmod(d.c_str(), 0775);
       },
       "(owner " + root + ", mode 0775) group 65534, which this gateway does not hold, may write it", "/d",
       "`chmod g-w {F}`"},
      {"a folder its group may write, the gateway's own group with nobody else in it",
       [](const std::string& d) {
         ::chown(d.c_str(), 0, 0);
         ::chmod(d.c_str(), 0770);
       },
       "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = dir_ + "/d";
    fs::remove_all(d);
    ::chmod(dir_.c_str(), 0700);
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    c.make(d);
    const std::string file = d + "/routes.json";
    Result<std::string> r = examine_data_path(file);
    if (c.refused.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().chain_text();
      EXPECT_EQ(*r, file);
      continue;
    }
    ASSERT_FALSE(r.ok());
    const std::string text = r.error().chain_text();
    const std::string folder = dir_ + c.folder;
    EXPECT_NE(text.find("the folder " + folder + " " + c.refused), std::string::npos) << text;
    EXPECT_NE(text.find(file + " is kept only in a folder no other user may change"), std::string::npos) << text;
    std::string fix = c.fix;
    fix.replace(fix.find("{F}"), 3, folder);
    EXPECT_NE(text.find(fix), std::string::npos) << text;
  }
  ::chmod(dir_.c_str(), 0700);
}

// An access ACL that lets another user write a folder makes it writable by
// others, whatever the mode bits say; one whose mask takes the write away
// does not.
TEST_F(DataFolderTest, AnAclLettingAnotherUserWriteIsOthersWriting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to judge another user's access";
  const std::string d = dir_ + "/d";
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  if (!give_acl_write(d, kOther)) GTEST_SKIP() << "the file system keeps no ACLs";
  ASSERT_EQ(mode_of(d), 0770u);  // the group bits are the mask
  Result<std::string> r = examine_data_path(d + "/key");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().chain_text().find("(owner " + uid_text(0) + ", mode 0770) its access ACL lets " +
                                        uid_text(kOther) + " write it"),
            std::string::npos)
      << r.error().chain_text();
  ASSERT_EQ(::chmod(d.c_str(), 0750), 0);  // the mask without write
  EXPECT_TRUE(examine_data_path(d + "/key").ok());
}

// Links on the way are followed only when root or this uid owns them; the
// path returned is the file's with every link resolved.
TEST_F(DataFolderTest, LinksAreFollowedOnlyWhenTheGatewayOrRootOwnsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  const std::string real = dir_ + "/real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  const std::string link = dir_ + "/zelph";
  ASSERT_EQ(::symlink("real", link.c_str()), 0);
  Result<std::string> followed = examine_data_path(link + "/traces.db");
  ASSERT_TRUE(followed.ok()) << followed.error().chain_text();
  EXPECT_EQ(*followed, real + "/traces.db");
  // A link at the file's own name, to a file in a folder of the gateway's own.
  ASSERT_EQ(::symlink((real + "/traces.db").c_str(), (dir_ + "/db").c_str()), 0);
  Result<std::string> through = examine_data_path(dir_ + "/db");
  ASSERT_TRUE(through.ok()) << through.error().chain_text();
  EXPECT_EQ(*through, real + "/traces.db");

  ASSERT_EQ(::lchown(link.c_str(), kOther, kOther), 0);
  Result<std::string> refused = examine_data_path(link + "/traces.db");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().chain_text().find(link + " is a symbolic link of " + uid_text(kOther) +
                                              ", not of this gateway's " + uid_text(0) + " or root; it is not followed"),
            std::string::npos)
      << refused.error().chain_text();

  // A link of the gateway's own that leads into a folder others may write.
  const std::string open_folder = dir_ + "/open";
  ASSERT_EQ(::mkdir(open_folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
  ASSERT_EQ(::lchown(link.c_str(), 0, 0), 0);
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink(open_folder.c_str(), link.c_str()), 0);
  Result<std::string> led = examine_data_path(link + "/traces.db");
  ASSERT_FALSE(led.ok());
  EXPECT_NE(led.error().chain_text().find("the folder " + open_folder + " (owner " + uid_text(0) + ", mode 0777)"),
            std::string::npos)
      << led.error().chain_text();
}

// Missing folders are made when asked, the file's own 0700 and those above
// 0755 whatever the umask; a relative path counts from the working folder.
TEST_F(DataFolderTest, MadeFoldersArePrivateWhateverTheUmask) {
  const mode_t before = ::umask(0);
  Result<std::string> made = examine_data_path(dir_ + "/a/b/c/traces.db", true);
  ::umask(before);
  ASSERT_TRUE(made.ok()) << made.error().chain_text();
  EXPECT_EQ(mode_of(dir_ + "/a"), 0755u);
  EXPECT_EQ(mode_of(dir_ + "/a/b"), 0755u);
  EXPECT_EQ(mode_of(dir_ + "/a/b/c"), 0700u);
  // Without creating, a missing folder ends the walk: nothing is made.
  Result<std::string> missing = examine_data_path(dir_ + "/x/y/traces.db");
  ASSERT_TRUE(missing.ok()) << missing.error().chain_text();
  EXPECT_EQ(*missing, dir_ + "/x/y/traces.db");
  EXPECT_FALSE(fs::exists(dir_ + "/x"));

  const fs::path cwd = fs::current_path();
  fs::current_path(dir_ + "/a/b");
  Result<std::string> relative = examine_data_path("c/../c/traces.db");
  fs::current_path(cwd);
  ASSERT_TRUE(relative.ok()) << relative.error().chain_text();
  EXPECT_EQ(*relative, dir_ + "/a/b/c/traces.db");
}

// Nothing but a regular file, or nothing, at a name: anything else is
// refused without being opened (a FIFO without a writer would hang an open).
TEST_F(DataFolderTest, OnlyRegularFilesPass) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sub = dir_ + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  const std::string link = dir_ + "/link";
  write_file(dir_ + "/file", "x");
  ASSERT_EQ(::symlink("file", link.c_str()), 0);
  const std::string sock = dir_ + "/sock";
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  struct Case {
    std::string at;
    const char* refused;
  } cases[] = {
      {fifo, " is a FIFO, not a regular file"},     {sub, " is a directory, not a regular file"},
      {link, " is a symbolic link, not a regular file"}, {sock, " is a socket, not a regular file"},
      {"/dev/null", " is a character device, not a regular file"},
      {dir_ + "/file", nullptr},                    {dir_ + "/none", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    const int folder = ::open(folder_of(c.at).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const std::string name = c.at.substr(c.at.rfind('/') + 1);
    Result<void> r = refuse_unless_regular_at(folder, name, c.at, false);
    ::close(folder);
    if (c.refused == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().chain_text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().chain_text(), c.at + c.refused);
    }
  }
  // The side names are judged as the file is.
  Result<OpenedFolder> store = examine_data_file(dir_ + "/traces.db", {"-wal", "-journal"});
  EXPECT_TRUE(store.ok());
  ASSERT_EQ(::mkfifo((dir_ + "/traces.db-journal").c_str(), 0600), 0);
  store = examine_data_file(dir_ + "/traces.db", {"-wal", "-journal"});
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().chain_text(), dir_ + "/traces.db-journal is a FIFO, not a regular file");
}

// Every entry of the folder's group counts, as the kernel counts them: a
// second /etc/group entry of the same gid (groupadd -o) and a member listed
// only in /etc/gshadow may write a 0770 folder of the gateway's group.
TEST_F(DataFolderTest, EveryEntryOfTheGroupIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a group database of its own";
  const std::string d = dir_ + "/d";
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  ASSERT_EQ(::chown(d.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(d.c_str(), 0770), 0);
  const std::string group = dir_ + "/group";
  const std::string gshadow = dir_ + "/gshadow";
  struct Case {
    const char* name;
    const char* group;
    const char* gshadow;
    const char* refused;  // nullptr: used
  } cases[] = {
      {"one entry, nobody else in it", "root:x:0:\n", "root:*::\n", nullptr},
      {"a second entry of the gid lists another user", "root:x:0:\nrootdup:x:0:nobody\n", "root:*::\n",
       "group 0, which lists the member nobody, may write it"},
      {"a member only /etc/gshadow lists", "root:x:0:\n", "root:*::nobody\n",
       "group 0, which /etc/gshadow lists nobody in, may write it"},
      {"an administrator only /etc/gshadow lists", "root:x:0:\n", "root:*:nobody:\n",
       "group 0, which /etc/gshadow lists nobody in, may write it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(group, c.group);
    write_file(gshadow, c.gshadow);
    const std::string file = d + "/routes.json";
    const char* refused = c.refused;
    const int r = in_own_mounts({{group, "/etc/group"}, {gshadow, "/etc/gshadow"}}, [&] {
      Result<std::string> examined = examine_data_path(file);
      if (refused == nullptr) return examined.ok();
      return !examined.ok() && examined.error().chain_text().find(refused) != std::string::npos;
    });
    if (r < 0) GTEST_SKIP() << "no mount namespace of its own here";
    EXPECT_EQ(r, 1);
  }
}

// An ACL larger than a first guess at its size is read whole: its last
// entry, letting another user write, is found (600 entries; ext4 keeps no
// ACL that large, tmpfs does).
TEST_F(DataFolderTest, ALargeAclIsReadWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  const std::string mnt = dir_ + "/mnt";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  const int r = in_own_mounts({}, [&] {
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "mode=0700") != 0) return false;
    const std::string d = mnt + "/d";
    if (::mkdir(d.c_str(), 0700) != 0 || !give_large_acl(d, 600, kOther)) _exit(4);
    Result<std::string> examined = examine_data_path(d + "/traces.db");
    return !examined.ok() &&
           examined.error().chain_text().find("its access ACL lets " + uid_text(kOther) + " write it") !=
               std::string::npos;
  });
  if (r < 0) GTEST_SKIP() << "no mount namespace or tmpfs with ACLs here";
  EXPECT_EQ(r, 1);
}

// A configured input is read when nobody but root, this uid and the owner
// of its folder may change it: a deploy user's prompt in the deploy user's
// folder is read; another user's file, a file every user may write, and a
// link of another user's are not.
TEST_F(DataFolderTest, InputsAreReadOnlyWhereNobodyElseMayChangeThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  constexpr uid_t kDeploy = 1;  // daemon: another user, with a group of its own
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  struct Case {
    const char* name;
    uid_t folder_owner;
    uid_t file_owner;
    mode_t file_mode;
    const char* refused;  // nullptr: read
  } cases[] = {
      {"this uid's file in its own folder", 0, 0, 0644, nullptr},
      {"a deploy user's file in the deploy user's folder", kDeploy, kDeploy, 0644, nullptr},
      {"root's file in the deploy user's folder", kDeploy, 0, 0644, nullptr},
      // Only root or this uid can have put it in a folder only they may change.
      {"another user's file in this uid's folder", 0, kOther, 0644, nullptr},
      {"a third user's file in the deploy user's folder", kDeploy, kOther, 0644, "belongs to "},
      {"a file every user may write", 0, 0, 0666, "may be written by every user (mode 0666)"},
      {"the deploy user's file in a folder of another user's", kOther, kDeploy, 0644, "belongs to "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = dir_ + "/prompts";
    fs::remove_all(d);
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    const std::string file = d + "/system.txt";
    write_file(file, "You help.");
    ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chown(file.c_str(), c.file_owner, c.file_owner), 0);
    ASSERT_EQ(::chown(d.c_str(), c.folder_owner, c.folder_owner), 0);
    Result<std::string> read = read_input_file(file, 1024, true);
    if (c.refused == nullptr) {
      ASSERT_TRUE(read.ok()) << read.error().chain_text();
      EXPECT_EQ(*read, "You help.");
      continue;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().chain_text().find(c.refused), std::string::npos) << read.error().chain_text();
  }
  // A link of the gateway's own to a regular file counts as that file.
  const std::string d = dir_ + "/prompts";
  ASSERT_EQ(::chown(d.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown((d + "/system.txt").c_str(), 0, 0), 0);
  ASSERT_EQ(::symlink("system.txt", (d + "/user.txt").c_str()), 0);
  Result<std::string> linked = read_input_file(d + "/user.txt", 1024, true);
  ASSERT_TRUE(linked.ok()) << linked.error().chain_text();
  EXPECT_EQ(*linked, "You help.");
}

// Another user who keeps swapping their folder with a link of theirs
// (RENAME_EXCHANGE in a loop) never makes root's output land in the folder
// the link leads to, and no temporary file is left behind: the folder is
// judged once and everything after goes through its descriptor.
TEST_F(DataFolderTest, AFolderSwappedForALinkNeverMovesAnOutput) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user beside the writer";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string pub = dir_ + "/pub";
  const std::string secret = dir_ + "/secret";
  ASSERT_EQ(::mkdir(pub.c_str(), 0755), 0);
  ASSERT_EQ(::chown(pub.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
  write_file(secret + "/report.md", "root's own");
  ASSERT_EQ(::chmod((secret + "/report.md").c_str(), 0600), 0);
  const std::string share = pub + "/share";
  const std::string alt = pub + "/alt";
  const char* share_c = share.c_str();
  const char* alt_c = alt.c_str();
  const char* secret_c = secret.c_str();
  ASSERT_TRUE(test::as_user(kOther, kOther, [&] {
    return ::mkdir(share_c, 0777) == 0 && ::chmod(share_c, 0777) == 0 && ::symlink(secret_c, alt_c) == 0;
  }));
  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) _exit(126);
    for (;;) ::renameat2(AT_FDCWD, share_c, AT_FDCWD, alt_c, RENAME_EXCHANGE);
  }
  int written = 0;
  for (int run = 0; run < 40; ++run) {
    if (write_output_file(share + "/report.md", "traced questions", OutputKind::QuotesTraces).ok()) ++written;
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  std::string kept;
  {
    std::ifstream in(secret + "/report.md");
    std::getline(in, kept);
  }
  EXPECT_EQ(kept, "root's own");
  for (const std::string& folder : {secret, share, pub}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_EQ(entry.path().filename().string().find(".zelphgw."), std::string::npos) << entry.path();
    }
  }
  EXPECT_EQ(names_of(secret), std::vector<std::string>{"report.md"});
  RecordProperty("written", written);
}

}  // namespace
}  // namespace zelph
