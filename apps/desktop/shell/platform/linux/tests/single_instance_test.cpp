/*
 * Exercises claim_single_instance with real files in a temporary folder. While the guard from a
 * first claim lives, further claims come back as SecondInstance and trigger the first one's
 * callback; once the guard is destroyed, the next claim is first again. The last test covers the
 * choice of runtime folder and changes XDG_RUNTIME_DIR for the whole process, so it has to put the
 * old value back.
 */
#include <atomic>
#include <filesystem>
#include <random>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/platform/linux/single_instance_linux.h"

namespace quillora::shell {
namespace {

namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random suffix keeps test runs going on at the same time from competing for one lock.
    folder_ = fs::temp_directory_path() / ("ql-instance-" + std::to_string(rd()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  // Every claim uses the same id and folder, so two claims within this one process compete as two
  // launches would.
  InstanceClaim claim(std::function<void()> on_show = {}) {
    return claim_single_instance("com.example.test", std::move(on_show), ql::rt::system_clock(), folder_);
  }
  fs::path folder_;
};

TEST_F(SingleInstanceTest, ASecondLaunchAsksTheFirstToShowItself) {
  std::atomic<int> shows{0};
  auto first = claim([&] { ++shows; });
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(first));
  // The second round shows that the first instance goes on listening after a request. The count is
  // read without waiting, so the callback must have run by the time the claim returns.
  for (int i = 1; i <= 2; ++i) {
    auto second = claim();
    ASSERT_TRUE(std::holds_alternative<SecondInstance>(second));
    EXPECT_TRUE(std::get<SecondInstance>(second).delivered);
    EXPECT_EQ(shows.load(), i);
  }
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "com.example.test.sock").c_str(), &st), 0);
  // 077 selects the group and other bits: mode 0600 passes, 0644 leaves 044 and fails.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(SingleInstanceTest, TheNextLaunchIsFirstOnceTheGuardIsGone) {
  {
    auto first = claim();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(first));
  }
  EXPECT_FALSE(fs::exists(folder_ / "com.example.test.sock"));
  auto again = claim();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(again));
}

TEST_F(SingleInstanceTest, AStaleSocketFileDoesNotStopTheFirstInstance) {
  // An instance that was killed leaves its socket behind but not its lock.
  { auto first = claim(); }
  // A plain file at the socket's path stands for the leftover; the claim has to replace it and
  // still be reachable.
  std::FILE* f = std::fopen((folder_ / "com.example.test.sock").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  std::atomic<int> shows{0};
  auto first = claim([&] { ++shows; });
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(first));
  auto second = claim();
  EXPECT_TRUE(std::get<SecondInstance>(second).delivered);
  EXPECT_EQ(shows.load(), 1);
}

TEST_F(SingleInstanceTest, AnUnusableFolderIsAnError) {
  auto result = claim_single_instance("x", {}, ql::rt::system_clock(), folder_ / "missing");
  EXPECT_TRUE(std::holds_alternative<InstanceError>(result));
}

TEST(InstanceRuntimeFolder, FallsBackToAPrivateFolder) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied because changing the environment can invalidate the pointer from getenv; saved is later
  // used only as a null test.
  std::string restore = saved ? saved : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  auto folder = instance_runtime_folder("com.example.fallback");
  ASSERT_TRUE(folder.has_value());
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the folder's place would fail the directory
  // check.
  ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(st.st_uid, ::getuid());
  // A folder others can enter is not used.
  ::chmod(folder->c_str(), 0755);
  EXPECT_FALSE(instance_runtime_folder("com.example.fallback").has_value());
  fs::remove_all(*folder);
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  // A relative value is passed over like an unset one; user 1000 gets
  // /tmp/com.example.fallback-1000.
  EXPECT_EQ(instance_runtime_folder("com.example.fallback"),
            fs::path("/tmp") / ("com.example.fallback-" + std::to_string(::getuid())));
  fs::remove_all(*folder);
  if (saved) ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace quillora::shell
