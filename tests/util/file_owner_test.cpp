#include "util/file_owner.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "support/process.hpp"

namespace zelph {
namespace {

namespace fs = std::filesystem;
using test::make_temp_dir;
using test::write_file;

constexpr uid_t kOther = 65534;

unsigned mode_of(const std::string& at) {
  struct stat st {};
  return ::lstat(at.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
}

// An access ACL of the folder `at` with a named user entry: rwx for the
// owner, `user_id` and the mask, nothing for others. False where the file
// system keeps no ACLs.
bool give_acl_write(const std::string& at, uint32_t user_id) {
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
  entry(0x02, 7, user_id);
  entry(0x04, 5, UINT32_MAX);
  entry(0x10, 7, UINT32_MAX);
  entry(0x20, 0, UINT32_MAX);
  return ::setxattr(at.c_str(), "system.posix_acl_access", v.data(), v.size(), 0) == 0;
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
  struct Case {
    const char* name;
    std::function<void(const std::string& d)> make;  // d: the file's folder, made 0700 before
    const char* refused;  // nullptr: used
    const char* folder;   // the folder the refusal names, under dir_
  } cases[] = {
      {"a folder of the gateway's own", [](const std::string&) {}, nullptr, ""},
      {"a sticky folder others may write, as /tmp, is the file's own folder",
       [](const std::string& d) { ::chmod(d.c_str(), 01777); },
       "(owner uid 0, mode 1777) every user may write it (its sticky bit", "/d"},
      {"a folder every user may write above, not sticky",
       [](const std::string& d) { ::chmod(fs::path(d).parent_path().c_str(), 0777); },
       "(owner uid 0, mode 0777) every user may write it;", ""},
      {"a sticky folder others may write above a folder of the gateway's own",
       [](const std::string& d) { ::chmod(fs::path(d).parent_path().c_str(), 01777); }, nullptr, ""},
      {"a folder of another user's",
       [](const std::string& d) { ::chown(d.c_str(), kOther, kOther); },
       "(owner uid 65534, mode 0700) belongs to uid 65534, not to this gateway's uid 0 or root", "/d"},
      {"a folder its group may write, a group the gateway does not hold",
       [](const std::string& d) {
         ::chown(d.c_str(), 0, kOther);
         ::chmod(d.c_str(), 0775);
       },
       "(owner uid 0, mode 0775) group 65534, which this gateway does not hold, may write it", "/d"},
      {"a folder its group may write, the gateway's own group with nobody else in it",
       [](const std::string& d) {
         ::chown(d.c_str(), 0, 0);
         ::chmod(d.c_str(), 0770);
       },
       nullptr, ""},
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
    if (c.refused == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().chain_text();
      EXPECT_EQ(*r, file);
      continue;
    }
    ASSERT_FALSE(r.ok());
    const std::string text = r.error().chain_text();
    EXPECT_NE(text.find("the folder " + dir_ + c.folder + " " + c.refused), std::string::npos) << text;
    EXPECT_NE(text.find(file + " is kept only in a folder no other user may change"), std::string::npos) << text;
    EXPECT_NE(text.find("install -d -m 0700"), std::string::npos) << text;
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
  EXPECT_NE(r.error().chain_text().find("(owner uid 0, mode 0770) its access ACL lets uid 65534 write it"),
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
  EXPECT_NE(refused.error().chain_text().find(link + " is a symbolic link of uid 65534, not of this gateway's uid 0 "
                                                     "or root; it is not followed"),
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
  EXPECT_NE(led.error().chain_text().find("the folder " + open_folder + " (owner uid 0, mode 0777)"),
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
    Result<void> r = refuse_unless_regular(c.at);
    if (c.refused == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().chain_text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().chain_text(), c.at + c.refused);
    }
  }
  // The side names are judged as the file is.
  Result<std::string> store = examine_data_file(dir_ + "/traces.db", {"-wal", "-journal"});
  EXPECT_TRUE(store.ok());
  ASSERT_EQ(::mkfifo((dir_ + "/traces.db-journal").c_str(), 0600), 0);
  store = examine_data_file(dir_ + "/traces.db", {"-wal", "-journal"});
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().chain_text(), dir_ + "/traces.db-journal is a FIFO, not a regular file");
}

}  // namespace
}  // namespace zelph
