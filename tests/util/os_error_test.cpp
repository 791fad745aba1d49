// Reading and writing a whole file: a bounded read takes only a regular file
// up to its cap; a write that fails part-way leaves no partial file.
#include "util/os_error.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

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

TEST(WriteFileBytes, AFailedWriteLeavesNoPartialFile) {
  const std::string dir = test::make_temp_dir();
  const std::string path = dir + "/out.json";
  const std::string target = dir + "/target.json";
  const std::string link = dir + "/link.json";
  test::write_file(path, "the old content");
  test::write_file(target, "the old content");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  {
    OsErrorFileSizeLimit limit(100);
    Result<void> cut = write_file_bytes(path, std::string(1000, 'x'));
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().message(), "File too large (os error 27)");
    // Through a link, the file it names is emptied and the link stays.
    Result<void> linked = write_file_bytes(link, std::string(1000, 'x'));
    ASSERT_FALSE(linked.ok());
    EXPECT_TRUE(write_file_bytes(dir + "/small.json", "fits").ok());
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  EXPECT_EQ(std::filesystem::file_size(dir + "/small.json"), 4u);

  // A device that refuses the bytes is reported and left alone.
  if (std::filesystem::exists("/dev/full")) {
    Result<void> full = write_file_bytes("/dev/full", "x");
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().message(), "No space left on device (os error 28)");
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));
  }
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
