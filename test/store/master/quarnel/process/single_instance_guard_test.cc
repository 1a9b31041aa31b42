/*
 * Checks that IsSingleServiceRunning locks a file on behalf of its caller, answering true to the
 * holder and false to a later caller or when the file cannot be opened. Each test works in a
 * temporary directory and judges the outcome by the return value, the file's contents and the
 * captured log. An flock lock belongs to one open of the file, not to the process, so a single
 * test process can play both the holder and its rival.
 */
#include "store/master/quarnel/process/single_instance_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/logger.h"
#include "log_test_support.h"

namespace dovex::orvo::store::qn {
namespace {

using dovex::orvo::testing::ReadFile;

std::string OwnRecord() {
  char exe[256];
  // readlink writes no terminating zero, so the string is built from the returned length; a
  // failure (-1) gives an empty path.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe));
  return std::string(exe, n > 0 ? static_cast<size_t>(n) : 0) + ", pid: " +
         std::to_string(::getpid());
}

class SingleInstanceGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    Logger::SetCoreSeverityLvl(logger::trace);
  }
  bool Logged(const std::string& text) {
    for (const auto& r : capture_.Records()) {
      if (r.message.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string LockFile() const { return dir_.path() + "/orvo_quarnel.pid"; }

  dovex::orvo::testing::TempDir dir_;
  dovex::orvo::testing::LogCapture capture_;
};

TEST_F(SingleInstanceGuardTest, TheHolderWritesItsRecordOverWhateverWasThere) {
  // A longer record left by an earlier process must not leave its tail.
  std::ofstream(LockFile()) << "/a/much/longer/path/of/an/old/build/quarnel, pid: 4242424";
  ASSERT_TRUE(IsSingleServiceRunning(LockFile()));
  EXPECT_EQ(ReadFile(LockFile()), OwnRecord());

  // A second holder (another open of the file) is refused; the record stays.
  EXPECT_FALSE(IsSingleServiceRunning(LockFile()));
  EXPECT_TRUE(Logged("Quarnel(" + OwnRecord() + ") is exist."));
  EXPECT_EQ(ReadFile(LockFile()), OwnRecord());
}

TEST_F(SingleInstanceGuardTest, CreatesTheFileWithMode0644) {
  // With a mask of 022 a requested 0666 would also end up as 0644, so the mask is cleared to
  // expose the mode really asked for. It is restored before the first ASSERT, which could leave
  // the test early.
  const mode_t old_mask = ::umask(0);
  const bool held = IsSingleServiceRunning(LockFile());
  ::umask(old_mask);
  ASSERT_TRUE(held);
  struct stat st {};
  ASSERT_EQ(::stat(LockFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(SingleInstanceGuardTest, AHolderThatHasNotWrittenYetStillKeepsOthersOut) {
  const int fd = ::open(LockFile().c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(IsSingleServiceRunning(LockFile()));
  // The file is still empty, so only the fixed tail of the message is checked.
  EXPECT_TRUE(Logged(") is exist."));
  EXPECT_EQ(ReadFile(LockFile()), "");
  ::close(fd);
}

TEST_F(SingleInstanceGuardTest, AnUnopenableFileIsReported) {
  const std::string path = dir_.path() + "/missing/dir/orvo_quarnel.pid";
  EXPECT_FALSE(IsSingleServiceRunning(path));
  EXPECT_TRUE(Logged("Open lock file failed:" + path + ", quarnel exit."));
}

}  // namespace
}  // namespace dovex::orvo::store::qn
