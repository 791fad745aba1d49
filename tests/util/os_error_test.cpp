// Writing a whole file: a write that fails part-way leaves no partial file.
#include "util/os_error.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace zelph
