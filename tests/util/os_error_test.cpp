// Reading and writing a whole file: a bounded read takes only a regular file
// up to its cap; a write that fails part-way leaves no partial file.
#include "util/gateway_files.hpp"
#include "util/os_error.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace zelph {
namespace {

// Lowers this process's file-size limit for the life of the object, so a
// write past `bytes` fails with EFBIG instead of raising SIGXFSZ.
class OsErrorFileSizeLimit {
 public:
  explicit OsErrorFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~OsErrorFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = SIG_DFL;
};

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The names in `dir` other than `keep`: what a write left behind.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// An output replaces its file in one step, so a write that fails part-way
// leaves the old content and no temporary file; through this user's link
// the file it names is replaced and the link stays; the modes are as the
// kind of output says.
TEST(WriteOutputFile, ReplacesInOneStepWithTheModeItsKindGives) {
  const std::string dir = test::make_temp_dir();
  const std::string path = dir + "/out.json";
  const std::string target = dir + "/target.json";
  const std::string link = dir + "/link.json";
  test::write_file(path, "the old content");
  test::write_file(target, "the old content");
  ASSERT_EQ(::symlink("target.json", link.c_str()), 0);
  {
    OsErrorFileSizeLimit limit(100);
    Result<void> cut = write_output_file(path, std::string(1000, 'x'), OutputKind::Plain);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().message(), "writing " + path);
    EXPECT_EQ(cut.error().root_cause(), "File too large (os error 27)");
  }
  EXPECT_EQ(read_file_bytes(path).value(), "the old content");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"link.json", "out.json", "target.json"}));

  ASSERT_TRUE(write_output_file(link, "through the link", OutputKind::Plain).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file_bytes(target).value(), "through the link");

  // Mode: 0600 for what quotes traces, new or old; an old file of ours
  // keeps its mode otherwise, and a new one gets 0666 less the umask.
  const mode_t umask_was = ::umask(027);
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  ASSERT_TRUE(write_output_file(path, "plain", OutputKind::Plain).ok());
  EXPECT_EQ(mode_of(path), 0604u);
  ASSERT_TRUE(write_output_file(dir + "/new.json", "plain", OutputKind::Plain).ok());
  EXPECT_EQ(mode_of(dir + "/new.json"), 0640u);
  ASSERT_TRUE(write_output_file(path, "traces", OutputKind::QuotesTraces).ok());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_file_bytes(path).value(), "traces");
  ASSERT_TRUE(write_output_file(dir + "/new.md", "traces", OutputKind::QuotesTraces).ok());
  EXPECT_EQ(mode_of(dir + "/new.md"), 0600u);
  ::umask(umask_was);
  EXPECT_EQ(names_in(dir),
            (std::vector<std::string>{"link.json", "new.json", "new.md", "out.json", "target.json"}));

  // What cannot be written is named: a folder, a missing folder, a name far
  // too long (quoted briefly).
  struct Refused {
    std::string path;
    std::string shown;
    std::string cause;
  } refused[] = {
      {dir, dir, "Is a directory (os error 21)"},
      {dir + "/none/out.json", dir + "/none/out.json", "No such file or directory (os error 2)"},
      {dir + "/" + std::string(100000, 'n'), "", "File name too long (os error 36)"},
  };
  for (const Refused& r : refused) {
    Result<void> w = write_output_file(r.path, "x", OutputKind::Plain);
    ASSERT_FALSE(w.ok()) << r.path.substr(0, 200);
    if (!r.shown.empty()) {
      EXPECT_EQ(w.error().message(), "writing " + r.shown);
    }
    EXPECT_EQ(w.error().root_cause(), r.cause);
    EXPECT_LT(w.error().chain_text().size(), 400u) << w.error().chain_text().substr(0, 400);
    if (r.shown.empty()) {
      EXPECT_NE(w.error().message().find("\xE2\x80\xA6\" (1000"), std::string::npos) << w.error().message();
    }
  }
  std::filesystem::remove_all(dir);
}

// What is not a regular file is written in place, never renamed over: a
// device that refuses the bytes fails naming it, a pipe reached through
// /dev/fd receives them.
TEST(WriteOutputFile, WritesDevicesAndPipesInPlace) {
  if (std::filesystem::exists("/dev/full")) {
    Result<void> full = write_output_file("/dev/full", "x", OutputKind::QuotesTraces);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().message(), "writing /dev/full");
    EXPECT_EQ(full.error().root_cause(), "No space left on device (os error 28)");
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string name = "/dev/fd/" + std::to_string(fds[1]);
  ASSERT_TRUE(write_output_file(name, "down the pipe", OutputKind::QuotesTraces).ok());
  ::close(fds[1]);
  char buf[64];
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "down the pipe");
}

// In a folder other users may write (1777, as /tmp), another user's link,
// file or FIFO at the name is refused and left as it is: nothing of this
// user's is written through it or into it. Their link into this user's own
// folder would otherwise replace a file only this user may read.
TEST(WriteOutputFile, RefusesAnotherUsersNameWhereOthersMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string dir = test::make_temp_dir();
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const std::string shared = dir + "/shared";
  const std::string own = dir + "/own";
  std::filesystem::create_directories(shared);
  std::filesystem::create_directories(own);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
  const std::string secret = own + "/secret";
  test::write_file(secret, "root's own");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  struct Case {
    const char* name;
    int plant;  // 0 link to root's file, 1 a file of theirs (0666), 2 a FIFO of theirs,
                // 3 a link to root's folder, written through as a folder
    std::string refused;
  } cases[] = {
      {"link", 0, "is a symbolic link of " + uid_text(65534) + ", not of " + uid_text(0) + " or root"},
      {"file", 1, "belongs to " + uid_text(65534) + ", not to this gateway's " + uid_text(0)},
      {"fifo", 2, "is a FIFO of " + uid_text(65534)},
      {"folder", 3, "is a symbolic link of " + uid_text(65534) + ", not of " + uid_text(0) + " or root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at = shared + "/" + c.name;
    const char* at_c = at.c_str();
    const char* secret_c = secret.c_str();
    const char* own_c = own.c_str();
    const int plant = c.plant;
    ASSERT_TRUE(test::as_user(65534, 65534, [&] {
      if (plant == 0) return ::symlink(secret_c, at_c) == 0;
      if (plant == 3) return ::symlink(own_c, at_c) == 0;
      if (plant == 2) return ::mkfifo(at_c, 0666) == 0;
      const int fd = ::open(at_c, O_WRONLY | O_CREAT | O_EXCL, 0666);
      return fd >= 0 && ::fchmod(fd, 0666) == 0 && ::close(fd) == 0;
    }));
    const std::string written = plant == 3 ? at + "/secret" : at;
    Result<void> w = write_output_file(written, "traced questions", OutputKind::QuotesTraces);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(), "writing " + written);
    EXPECT_EQ(w.error().root_cause(), at + " " + c.refused + ", in " + shared + ", which other users may write; " +
                                          (plant == 0 || plant == 3 ? "it is not followed" : "nothing is written there"));
    struct stat st {};
    ASSERT_EQ(::lstat(at_c, &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    if (plant == 1) {
      EXPECT_EQ(st.st_size, 0);
    }
  }
  EXPECT_EQ(read_file_bytes(secret).value(), "root's own");
  EXPECT_EQ(names_in(shared), (std::vector<std::string>{"fifo", "file", "folder", "link"}));
  EXPECT_EQ(names_in(own), (std::vector<std::string>{"secret"}));
  std::filesystem::remove_all(dir);
}

// Nothing but a regular file within the cap is read: a device never ends, a
// pipe without writer would block the open, a directory is no text.
TEST(ReadFileBytesBounded, OnlyARegularFileWithinTheCap) {
  const std::string dir = test::make_temp_dir();
  test::write_file(dir + "/ten.txt", "0123456789");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir + "/zero-link").c_str()), 0);
  struct Case {
    std::string path;
    size_t cap;
    std::string error;  // empty: read
    int os_error;
  };
  const Case cases[] = {
      {dir + "/ten.txt", 10, "", 0},
      {dir + "/ten.txt", 9, "file is larger than 9 bytes", 0},
      {"/dev/zero", 1 << 20, "not a regular file", 0},
      {dir + "/zero-link", 1 << 20, "not a regular file", 0},
      {dir + "/fifo", 1 << 20, "not a regular file", 0},
      {dir, 1 << 20, "Is a directory (os error 21)", EISDIR},
      {dir + "/missing", 1 << 20, "No such file or directory (os error 2)", ENOENT},
  };
  for (const Case& c : cases) {
    int os_error = -1;
    Result<std::string> bytes = read_file_bytes(c.path, c.cap, &os_error);
    if (c.error.empty()) {
      ASSERT_TRUE(bytes.ok()) << c.path << ": " << bytes.error().message();
      EXPECT_EQ(*bytes, "0123456789");
    } else {
      ASSERT_FALSE(bytes.ok()) << c.path;
      EXPECT_EQ(bytes.error().message(), c.error) << c.path;
    }
    EXPECT_EQ(os_error, c.os_error) << c.path;
    Result<std::string> text = read_text_file(c.path, c.cap);
    EXPECT_EQ(text.ok(), c.error.empty()) << c.path;
  }
  test::write_file(dir + "/bad.txt", "\xff");
  Result<std::string> bad = read_text_file(dir + "/bad.txt", 10);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "stream did not contain valid UTF-8");
  std::filesystem::remove_all(dir);
}

// A path given on a command line may name a pipe or a device: it is read to
// its end, and the cap still bounds one that never ends.
TEST(ReadFileBytesAnyKind, ReadsAPipeAndBoundsADevice) {
  const std::string dir = test::make_temp_dir();
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The writer waits for the reader without blocking, so a reader that
  // never opens the pipe fails the test rather than hanging it.
  std::thread writer([&] {
    int fd = -1;
    for (int i = 0; i < 2000 && fd < 0; ++i) {
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (fd < 0) return;
    (void)!::write(fd, "piped", 5);
    ::close(fd);
  });
  Result<std::string> piped = read_text_file(fifo);
  writer.join();
  ASSERT_TRUE(piped.ok()) << piped.error().message();
  EXPECT_EQ(*piped, "piped");

  int os_error = -1;
  Result<std::string> zeros = read_file_bytes("/dev/zero", 4096, &os_error, FileKinds::Any);
  ASSERT_FALSE(zeros.ok());
  EXPECT_EQ(zeros.error().message(), "file is larger than 4096 bytes");
  EXPECT_EQ(os_error, 0);

  Result<std::string> directory = read_file_bytes(dir);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(), "Is a directory (os error 21)");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelph
