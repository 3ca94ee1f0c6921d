// The child process layer: how the service is started and ended.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "local/process_launcher.h"
#include "sidecar_test_support.h"

namespace sidecar_test {
namespace {

// Fields of /proc/<pid>/stat after the command name (state is field 3).
std::vector<std::string> stat_fields(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> out;
  for (std::string f; rest >> f;) out.push_back(f);
  return out;
}

std::string status_line(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

TEST(ProcessLauncher, ChildRunsInItsOwnGroupAtNiceTenWithOnlyItsThreeDescriptors) {
  auto launcher = make_linux_process_launcher();
  const fs::path program = QL_FAKE_SERVICE;
  auto started = launcher->start(program);
  ASSERT_TRUE(started);
  const int pid = started->child->pid();
  // Wait until the child has executed the program.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program;
  }));
  // A ping goes through the pipes (and the program has finished loading).
  const std::string ping = "{\"type\":\"ping\",\"id\":3,\"nonce\":9}\n";
  ASSERT_EQ(::write(started->stdin_write.get(), ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  char buf[256];
  const ssize_t n = ::read(started->stdout_read.get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "{\"id\":3,\"nonce\":9,\"type\":\"pong\"}\n");

  const auto fields = stat_fields(pid);
  ASSERT_GT(fields.size(), 16u);
  EXPECT_EQ(fields[2], std::to_string(pid)) << "process group";
  EXPECT_EQ(fields[16], "10") << "nice";
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), program.parent_path());
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/2"), "/dev/null");
  std::vector<std::string> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.push_back(e.path().filename().string());
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  // This process ignores SIGPIPE; the child starts with default dispositions
  // and nothing blocked (the C library's own real-time signals aside).
  const uint64_t standard = 0x7FFFFFFFu;  // signals 1 to 31
  EXPECT_EQ(std::stoull(status_line(pid, "SigIgn"), nullptr, 16) & standard, 0u) << status_line(pid, "SigIgn");
  EXPECT_EQ(std::stoull(status_line(pid, "SigBlk"), nullptr, 16) & standard, 0u) << status_line(pid, "SigBlk");
  EXPECT_EQ(::signal(SIGPIPE, SIG_IGN), SIG_IGN);

  // Our ends are close-on-exec.
  EXPECT_TRUE(::fcntl(started->stdin_write.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(started->stdout_read.get(), F_GETFD) & FD_CLOEXEC);

  EXPECT_FALSE(started->child->has_exited());
  started->child.reset();  // ends and reaps it
  EXPECT_FALSE(process_exists(pid));
}

// A test build keeps the service's standard error in the file the tests
// name (appended to, never truncated); any other build discards it.
TEST(ProcessLauncher, StandardErrorGoesToTheTestFileOnlyInATestBuild) {
  const fs::path folder = fs::temp_directory_path() / ("ql-stderr-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path file = folder / "service.err";
  std::ofstream(file) << "earlier\n";
  struct Case {
    const char* name;
    std::optional<fs::path> variable;
    fs::path test_build;  // where fd 2 points in a build with the test seams
  };
  const Case cases[] = {
      {"unset", std::nullopt, "/dev/null"},
      {"empty", fs::path(), "/dev/null"},
      {"a file", file, file},
      {"a file that cannot be opened", folder / "missing" / "service.err", "/dev/null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.variable) {
      ::setenv("QUILLORA_TEST_SERVICE_STDERR", c.variable->c_str(), 1);
    } else {
      ::unsetenv("QUILLORA_TEST_SERVICE_STDERR");
    }
    auto started = make_linux_process_launcher()->start(QL_FAKE_SERVICE);
    ASSERT_TRUE(started);
    const std::string proc = "/proc/" + std::to_string(started->child->pid());
    // A pong: the program has started and finished loading.
    const std::string ping = "{\"type\":\"ping\",\"id\":1,\"nonce\":2}\n";
    ASSERT_EQ(::write(started->stdin_write.get(), ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
    char buf[256];
    ASSERT_GT(::read(started->stdout_read.get(), buf, sizeof buf), 0);
    const fs::path expected = QL_TEST_SEAMS ? c.test_build : fs::path("/dev/null");
    EXPECT_EQ(fs::read_symlink(proc + "/fd/2"), expected);
    size_t fds = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(proc + "/fd")) ++fds;
    EXPECT_EQ(fds, 3u);
  }
  ::unsetenv("QUILLORA_TEST_SERVICE_STDERR");
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "earlier\n");
  fs::remove_all(folder);
}

TEST(ProcessLauncher, ExitedChildIsReapedAndWritesGiveAnError) {
  auto launcher = make_linux_process_launcher();
  auto started = launcher->start(QL_FAKE_SERVICE);
  ASSERT_TRUE(started);
  const int pid = started->child->pid();
  started->stdin_write.reset();  // end of input: the service ends by itself
  ASSERT_TRUE(eventually([&] { return started->child->has_exited(); }));
  EXPECT_FALSE(process_exists(pid));
  started->child->kill();  // a child that already ended is no error
  EXPECT_TRUE(started->child->has_exited());
}

TEST(ProcessLauncher, KillEndsTheChildAndWriteGivesEpipe) {
  auto launcher = make_linux_process_launcher();
  auto started = launcher->start(QL_FAKE_SERVICE);
  ASSERT_TRUE(started);
  started->child->kill();
  ASSERT_TRUE(eventually([&] { return started->child->has_exited(); }));
  EXPECT_EQ(::write(started->stdin_write.get(), "x\n", 2), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST(ProcessLauncher, MissingProgramDoesNotStart) {
  auto launcher = make_linux_process_launcher();
  EXPECT_FALSE(launcher->start("/nonexistent/ql-local"));
  EXPECT_TRUE(children_of(::getpid()).empty());
}

TEST(ProcessLauncher, ServiceExecutableIsBesideThisProgram) {
  const auto path = service_executable_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "ql-local");
  EXPECT_EQ(path->parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
}

TEST(ProcessLauncher, ThreadCountFromCores) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 3}, {9, 8}, {64, 8}};
  for (auto [cores, threads] : cases) EXPECT_EQ(thread_count_for_cores(cores), threads) << cores;
  EXPECT_GE(default_thread_count(), 1u);
  EXPECT_LE(default_thread_count(), 8u);
}

TEST(ProcessLauncher, PhysicalCoresAreDistinctPackageAndCorePairs) {
  const fs::path root = fs::temp_directory_path() / ("ql-sys-" + std::to_string(::getpid()));
  auto cpu = [&](const std::string& name, const std::string& package, const std::string& core) {
    fs::create_directories(root / name / "topology");
    std::ofstream(root / name / "topology" / "physical_package_id") << package << "\n";
    std::ofstream(root / name / "topology" / "core_id") << core << "\n";
  };
  // Two packages, two cores each, two hardware threads per core.
  cpu("cpu0", "0", "0");
  cpu("cpu1", "0", "0");
  cpu("cpu2", "0", "1");
  cpu("cpu3", "0", "1");
  cpu("cpu4", "1", "0");
  cpu("cpu5", "1", "0");
  cpu("cpu6", "1", "1");
  cpu("cpu7", "1", "1");
  fs::create_directories(root / "cpufreq");
  fs::create_directories(root / "cpuidle" / "topology");
  EXPECT_EQ(count_physical_cores(root), 4u);
  EXPECT_EQ(count_physical_cores(root / "missing"), 0u);
  // Only the CPUs the process may run on count.
  EXPECT_EQ(count_physical_cores(root, std::set<int>{0, 1}), 1u);
  EXPECT_EQ(count_physical_cores(root, std::set<int>{0, 2, 4, 6}), 4u);
  EXPECT_EQ(count_physical_cores(root, std::set<int>{1, 5}), 2u);
  EXPECT_EQ(count_physical_cores(root, std::set<int>{}), 0u);
  // From the fixture through the thread rule: 1, 2, 4, 9 and 16 cores.
  const std::pair<int, uint32_t> machines[] = {{1, 1}, {2, 1}, {4, 3}, {9, 8}, {16, 8}};
  for (auto [cores, threads] : machines) {
    const fs::path sys = root / ("m" + std::to_string(cores));
    for (int i = 0; i < cores; ++i) {
      fs::create_directories(sys / ("cpu" + std::to_string(i)) / "topology");
      std::ofstream(sys / ("cpu" + std::to_string(i)) / "topology" / "physical_package_id") << "0\n";
      std::ofstream(sys / ("cpu" + std::to_string(i)) / "topology" / "core_id") << i << "\n";
    }
    EXPECT_EQ(thread_count_for_cores(count_physical_cores(sys)), threads) << cores;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace sidecar_test
