// Supervision of the service: start, handshake, load, back-off and shutdown,
// against ql-local-scripted and the fake service.
#include <sys/prctl.h>

#include "sidecar_test_support.h"

// POSIX leaves the declaration of environ to the program. The last test hands it to posix_spawn,
// so the owner process starts with this test's environment.
extern char** environ;

namespace sidecar_test {
namespace {

// ---------------------------------------------------------------------------
// Both programs

TEST_P(ProgramTest, LoadedTierIsReusedAndAnotherTierIsASingleLoad) {
  // The clock is never moved in this test, so each call has to finish without waiting out a
  // back-off or a time-out.
  make_client(GetParam());
  install(LocalTier::English);
  install(LocalTier::Lite);
  const LocalResult<Device> first = ensure_tier(*client_, LocalTier::English);
  ASSERT_TRUE(first.ok()) << static_cast<int>(first.error);
  EXPECT_EQ(*first.value, Device::Cpu);
  EXPECT_EQ(log_->count<events::Started>(), 1u);
  ASSERT_EQ(log_->count<events::Loaded>(), 1u);

  // The Loaded count is still 1 after this call. For the fake, the request list further down shows
  // the same thing: hello and two loads, with none for the repeated call.
  const LocalResult<Device> again = ensure_tier(*client_, LocalTier::English);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(log_->count<events::Loaded>(), 1u) << "nothing is sent for the loaded tier";

  // Changing tier takes one load on the running process. No unload goes first, and the launcher
  // still counts one start.
  ASSERT_TRUE(ensure_tier(*client_, LocalTier::Lite).ok());
  const auto events = log_->events();
  ASSERT_TRUE(std::holds_alternative<events::Loaded>(events.back()));
  EXPECT_EQ(std::get<events::Loaded>(events.back()).tier, LocalTier::Lite);
  EXPECT_EQ(launcher_->starts(), 1u);

  const SidecarStatus s = status(*client_);
  EXPECT_TRUE(s.runtime_present);
  EXPECT_TRUE(s.process_alive);
  EXPECT_EQ(s.loaded_tier, LocalTier::Lite);
  EXPECT_EQ(s.loaded_device, Device::Cpu);
  EXPECT_FALSE(s.last_error);
  // Only the fake records what it was sent. Ids run through one process without gaps: hello is 1,
  // the English load 2 and the Lite load 3.
  if (GetParam() == Program::Fake) {
    EXPECT_EQ(request_types(), (std::vector<std::string>{"hello", "load", "load"}));
    const auto lines = requests();
    // rfind with position 0 is a prefix test. The line is compared only up to the parent pid,
    // which differs from run to run.
    EXPECT_EQ(lines[0].rfind("{\"type\":\"hello\",\"id\":1,\"proto\":1,\"parentPid\":", 0), 0u) << lines[0];
    EXPECT_NE(lines[1].find("\"id\":2,\"tierId\":\"local-english\""), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("\"aux\":[],\"device\":\"cpu\",\"threads\":2}"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("\"id\":3,\"tierId\":\"local-lite\""), std::string::npos) << lines[2];
  }
}

// A missing model is found only after the start, so Started is logged although the call fails. The
// service is kept, and once the files are right the same process serves the load.
TEST_P(ProgramTest, MissingFilesStillStartTheServiceThenFailWithModelMissing) {
  make_client(GetParam());
  EXPECT_EQ(ensure_tier(*client_, LocalTier::Standard).error, LocalError::ModelMissing);
  EXPECT_EQ(log_->count<events::Started>(), 1u);
  SidecarStatus s = status(*client_);
  EXPECT_TRUE(s.process_alive) << "the process stays up without a tier";
  EXPECT_FALSE(s.loaded_tier);
  EXPECT_EQ(s.last_error, LocalError::ModelMissing);

  // The model present but lid-v1 of a wrong size.
  install(LocalTier::Standard);
  // 100 bytes is not the size the client expects, so the file counts as invalid and not as
  // missing. Standard needs lid-v1 next to its own model, and a fault in that extra file fails the
  // whole tier.
  fs::resize_file(local::model_file_path(models_, local::ModelFileId::LidV1), 100);
  EXPECT_EQ(ensure_tier(*client_, LocalTier::Standard).error, LocalError::ModelInvalid);
  EXPECT_EQ(status(*client_).last_error, LocalError::ModelInvalid);

  // With the size put back the next call loads in the same process: the earlier failures leave no
  // back-off, and starts() stays at 1.
  fs::resize_file(local::model_file_path(models_, local::ModelFileId::LidV1),
                  local::model_file_size(local::ModelFileId::LidV1));
  ASSERT_TRUE(ensure_tier(*client_, LocalTier::Standard).ok());
  EXPECT_EQ(launcher_->starts(), 1u);
  if (GetParam() == Program::Fake) {
    // The extra file travels in "aux" with its id and full path. For English the same list is
    // empty, as the first test checks.
    EXPECT_NE(requests().back().find("\"aux\":[{\"fileId\":\"lid-v1\",\"path\":\"" +
                                     local::model_file_path(models_, local::ModelFileId::LidV1).string() + "\"}]"),
              std::string::npos);
  }
}

// A load has 120 s on the test clock. The call returns Timeout, and the service is killed because
// a process stuck in a load cannot answer anything else.
TEST_P(ProgramTest, LoadTimeoutKillsTheServiceAndItsDeathIsReported) {
  if (GetParam() == Program::Scripted)
    ::setenv("QL_SCRIPT_LOAD_DELAY_MS", "600000", 1);
  else
    ::setenv("QL_FAKE_SCRIPT", "hang_load", 1);
  make_client(GetParam());
  // This call gets the start and handshake done while the clock stands still. Otherwise the 1 s
  // steps below could use up the handshake's own limit, and the measured time would cover more
  // than the load.
  ASSERT_EQ(ensure_tier(*client_, LocalTier::English).error, LocalError::ModelMissing);  // started, no tier
  install(LocalTier::English);
  const MonoTime t0 = clock_.now();
  // drive moves the clock by 1 s at a time while the call runs on. The steps may run ahead of the
  // real threads, hence the 20 s of room above the 120 s limit.
  const LocalResult<Device> r = drive(clock_, [&] { return ensure_tier(*client_, LocalTier::English); }, 1s);
  EXPECT_EQ(r.error, LocalError::Timeout);
  EXPECT_GE(seconds(clock_.now() - t0), 120.0);
  EXPECT_LE(seconds(clock_.now() - t0), 140.0);
  EXPECT_EQ(status(*client_).last_error, LocalError::Timeout);
  // The death is reported apart from the call's return, so the test polls for it instead of
  // reading the count once.
  EXPECT_TRUE(eventually([&] { return log_->count<events::Died>() == 1; }));
  EXPECT_FALSE(status(*client_).process_alive);
}

TEST_P(ProgramTest, LoadErrorIsReturnedAndRecordedWithTheServiceKept) {
  install(LocalTier::English);
  // The variables are set before the client is made, because a child takes its environment when it
  // is spawned. The scripted program fails on a given path, the fake on a scripted error code.
  if (GetParam() == Program::Scripted)
    ::setenv("QL_SCRIPT_FAIL_PATH", local::model_file_path(models_, local::ModelFileId::EnglishV1).c_str(), 1);
  else
    ::setenv("QL_FAKE_SCRIPT", "load_error=local_model_invalid", 1);
  make_client(GetParam());
  // An error reply to a load is an answer and not a death. It is returned and recorded, but the
  // process stays and no Died event follows.
  EXPECT_EQ(ensure_tier(*client_, LocalTier::English).error, LocalError::ModelInvalid);
  EXPECT_EQ(status(*client_).last_error, LocalError::ModelInvalid);
  EXPECT_TRUE(status(*client_).process_alive);
  EXPECT_EQ(log_->count<events::Died>(), 0u);
}

TEST_P(ProgramTest, NextStartAfterADeathWaitsHalfASecond) {
  make_client(GetParam());
  install(LocalTier::English);
  // The handle is needed only to kill the process. It is dropped straight afterwards so that the
  // test does not keep the dead process's object in use.
  auto process = running_process(LocalTier::English);
  ASSERT_TRUE(process);
  kill_from_outside(process);
  process.reset();
  // Dereferencing the time relies on the Died event being logged by now. The wait below is
  // measured from this moment, not from the next call.
  const MonoTime died = *log_->last_time<events::Died>();
  EXPECT_FALSE(status(*client_).process_alive);

  // The clock moves in 10 ms steps only until the second start. After that it stands still, so the
  // new handshake and load cannot run into a time-out.
  const LocalResult<Device> r = drive(
      clock_, [&] { return ensure_tier(*client_, LocalTier::English); }, 10ms,
      [&] { return launcher_->starts() < 2; });
  ASSERT_TRUE(r.ok());
  const double waited = seconds(launcher_->start_time(1) - died);
  // One death gives a wait of 0.5 s. The 0.2 s above it allows for the step size and for the clock
  // moving on while threads wake up.
  EXPECT_GE(waited, 0.5);
  EXPECT_LE(waited, 0.7);
  EXPECT_EQ(log_->count<events::Died>(), 1u);
  EXPECT_EQ(log_->count<events::Started>(), 2u);
}

TEST_P(ProgramTest, ShutdownEndsTheServiceWithoutKillingItAndTheClientStaysUsable) {
  make_client(GetParam());
  install(LocalTier::English);
  auto process = running_process(LocalTier::English);
  ASSERT_TRUE(process);
  const int pid = process->pid();
  process.reset();
  const MonoTime t0 = clock_.now();
  // drive passes on the callable's result, so the lambda returns a dummy 0. Steps of 2 ms keep the
  // clock slow enough for the real process to end before the 2 s limit at which it would be
  // killed.
  drive(clock_, [&] { shutdown(*client_); return 0; }, 2ms);
  EXPECT_LT(seconds(clock_.now() - t0), 2.0) << "the service ended by itself";
  EXPECT_FALSE(process_exists(pid));
  EXPECT_FALSE(status(*client_).process_alive);
  EXPECT_FALSE(status(*client_).loaded_tier);
  // Not a death: nothing reported, no back-off before the next start.
  std::this_thread::sleep_for(20ms);
  // The sleep before this is real time, in which a wrongly reported death would have reached the
  // log.
  EXPECT_EQ(log_->count<events::Died>(), 0u);
  // This call runs without drive. If the shutdown had counted as a failure, the client would wait
  // for a clock that nobody moves.
  ASSERT_TRUE(ensure_tier(*client_, LocalTier::English).ok());
  EXPECT_EQ(launcher_->starts(), 2u);
  if (GetParam() == Program::Fake) {
    const auto types = request_types();
    EXPECT_EQ(types, (std::vector<std::string>{"hello", "load", "shutdown", "hello", "load"}));
    // Index 3 is the second hello, after hello, load and shutdown of the first process. Request
    // ids belong to a process and not to the client.
    EXPECT_NE(requests()[3].find("\"id\":1,"), std::string::npos) << "a new process starts at id 1";
  }
  // Nothing running: shutdown does nothing.
  drive(clock_, [&] { shutdown(*client_); return 0; }, 20ms);
  drive(clock_, [&] { shutdown(*client_); return 0; }, 20ms);
  EXPECT_EQ(log_->count<events::Died>(), 0u);
}

TEST_P(ProgramTest, DestroyedClientLeavesNoChild) {
  make_client(GetParam());
  // No files are installed, so this fails, but it leaves an idle service running, which is all the
  // test needs.
  ASSERT_EQ(ensure_tier(*client_, LocalTier::Pro).error, LocalError::ModelMissing);
  ASSERT_EQ(children_of(::getpid()).size(), 1u);
  client_.reset();
  // The check follows at once, without polling: the client's destruction must have ended and
  // reaped the child by the time reset returns.
  EXPECT_TRUE(children_of(::getpid()).empty());
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramTest, ::testing::Values(Program::Scripted, Program::Fake), program_name);

// ---------------------------------------------------------------------------
// Handshake and start failures

TEST_F(ClientFixture, RefusedHandshakeKillsTheChildWithoutBackoff) {
  // Three bad answers: another protocol number, another runtime name, and the right name with a
  // trailing space. The last one shows that the name must match exactly.
  for (const char* script : {"proto2", "runtime=ql-rt-2", "runtime=ql-rt-1 "}) {
    SCOPED_TRACE(script);
    ::setenv("QL_FAKE_SCRIPT", script, 1);
    make_client(Program::Fake);
    EXPECT_EQ(ensure_tier(*client_, LocalTier::English).error, LocalError::Protocol);
    EXPECT_EQ(status(*client_).last_error, LocalError::Protocol);
    EXPECT_FALSE(status(*client_).process_alive);
    // Counted no failure: the next call starts at once, with the clock standing still.
    EXPECT_EQ(ensure_tier(*client_, LocalTier::English).error, LocalError::Protocol);
    // Two calls, two starts: a refused handshake is not retried inside a call. Started stays at 0
    // because it is logged only after an accepted handshake.
    EXPECT_EQ(launcher_->starts(), 2u);
    EXPECT_EQ(log_->count<events::Started>(), 0u);
    EXPECT_EQ(log_->count<events::Died>(), 0u);
    client_.reset();
    // The children must be gone before the next round, so that one round's process is not mistaken
    // for another's.
    EXPECT_TRUE(eventually([] { return children_of(::getpid()).empty(); }, 2s));
  }
}

TEST_F(ClientFixture, SilentServiceIsRetriedOnceThenRuntimeMissing) {
  ::setenv("QL_FAKE_SCRIPT", "silent", 1);
  make_client(Program::Fake);
  const MonoTime t0 = clock_.now();
  // Unlike a refused handshake, a silent one counts as a failure. It is retried once in the same
  // call after the back-off, and the second silence ends the call with RuntimeMissing.
  const LocalResult<Device> r = drive(clock_, [&] { return ensure_tier(*client_, LocalTier::English); }, 50ms);
  EXPECT_EQ(r.error, LocalError::RuntimeMissing);
  EXPECT_EQ(status(*client_).last_error, LocalError::RuntimeMissing);
  EXPECT_EQ(launcher_->starts(), 2u);
  // 10 s for the first hello, 0.5 s of back-off, 10 s for the second.
  EXPECT_GE(seconds(launcher_->start_time(1) - t0), 10.5);
  EXPECT_GE(seconds(clock_.now() - t0), 20.5);
  EXPECT_LE(seconds(clock_.now() - t0), 25.0);
  EXPECT_EQ(log_->count<events::Started>(), 0u);
}

TEST_F(ClientFixture, BackoffDoublesFromHalfASecondToTenSecondsAndALoadResetsIt) {
  ::setenv("QL_FAKE_SCRIPT", "die_on_load", 1);
  make_client(Program::Fake);
  install(LocalTier::English);
  // Each call starts twice (a death gives ServiceGone, retried once).
  for (int call = 0; call < 4; ++call) {
    // Each call adds two starts, so the predicate lets the clock run until the second of them.
    // Comparing deaths with starts also stops it while a process is alive, which keeps the gaps
    // free of handshake and load time.
    const size_t want = launcher_->starts() + 2;
    // The clock moves only while the client waits out its back-off: every
    // started process has died and the next has not started yet.
    const LocalResult<Device> r = drive(
        clock_, [&] { return ensure_tier(*client_, LocalTier::English); }, 20ms,
        [&] { return launcher_->starts() < want && log_->count<events::Died>() == launcher_->starts(); });
    EXPECT_EQ(r.error, LocalError::RuntimeMissing);
  }
  ASSERT_EQ(launcher_->starts(), 8u);
  // The gaps between consecutive starts are the back-off plus a little real work.
  const double expected[] = {0.5, 1, 2, 4, 8, 10, 10};
  // The wait after n failures is 0.5 s doubled n - 1 times, at most 10 s. After five failures it
  // is 8 s, and after six it would be 16 s and is cut to 10 s. Four calls give eight starts and so
  // seven gaps.
  for (size_t i = 1; i < 8; ++i) {
    const double gap = seconds(launcher_->start_time(i) - launcher_->start_time(i - 1));
    EXPECT_GE(gap, expected[i - 1]) << i;
    EXPECT_LE(gap, expected[i - 1] + 0.2) << i;
  }
  EXPECT_TRUE(eventually([&] { return log_->count<events::Died>() == 8; }));

  // A successful load resets the wait.
  ::setenv("QL_FAKE_SCRIPT", "", 1);
  // The eight deaths still count here, so this ninth start waits 10 s once more. Only the load
  // that follows clears the count.
  ASSERT_TRUE(drive(
                  clock_, [&] { return ensure_tier(*client_, LocalTier::English); }, 20ms,
                  [&] { return launcher_->starts() < 9; })
                  .ok());
  auto process = running_process(LocalTier::English);
  kill_from_outside(process);
  process.reset();
  const MonoTime died = *log_->last_time<events::Died>();
  ASSERT_TRUE(drive(
                  clock_, [&] { return ensure_tier(*client_, LocalTier::English); }, 10ms,
                  [&] { return launcher_->starts() < 10; })
                  .ok());
  // start_time counts from 0, so 9 is the tenth start. It comes 0.5 s after the death and not 10
  // s, which proves the reset.
  EXPECT_GE(seconds(launcher_->start_time(9) - died), 0.5);
  EXPECT_LE(seconds(launcher_->start_time(9) - died), 0.7);
}

TEST_F(ClientFixture, LoadReplyForAnotherTierIsAProtocolError) {
  ::setenv("QL_FAKE_SCRIPT", "load_other_tier", 1);
  make_client(Program::Fake);
  install(LocalTier::English);
  // The reply is well formed but names a tier that was not asked for. Neither tier is then taken
  // as loaded, while the process is kept.
  EXPECT_EQ(ensure_tier(*client_, LocalTier::English).error, LocalError::Protocol);
  EXPECT_EQ(status(*client_).last_error, LocalError::Protocol);
  EXPECT_FALSE(status(*client_).loaded_tier);
  EXPECT_TRUE(status(*client_).process_alive);
}

TEST_F(ClientFixture, ShutdownKillsAServiceThatDoesNotEndWithinTwoSeconds) {
  ::setenv("QL_FAKE_SCRIPT", "ignore_shutdown", 1);
  make_client(Program::Fake);
  // Called only to get a service started. Without files there is no loaded process to return, so
  // the pid is taken from the list of children below.
  auto process = running_process(LocalTier::English);
  EXPECT_FALSE(process) << "no files: not loaded";
  ASSERT_TRUE(status(*client_).process_alive);
  const auto children = children_of(::getpid());
  ASSERT_EQ(children.size(), 1u);
  const MonoTime t0 = clock_.now();
  drive(clock_, [&] { shutdown(*client_); return 0; }, 20ms);
  // The service ignores the request, so shutdown waits its full 2 s on the test clock and then
  // kills. That kill is part of the shutdown and is not reported as a death.
  EXPECT_GE(seconds(clock_.now() - t0), 2.0);
  EXPECT_FALSE(process_exists(children[0]));
  EXPECT_EQ(log_->count<events::Died>(), 0u);
}

TEST_F(ClientFixture, MissingOrRelativeExecutableIsRuntimeMissingWithoutAStart) {
  // The cases are no path at all, an absolute path with no file behind it, a bare relative name,
  // and a directory.
  for (std::optional<fs::path> exe : {std::optional<fs::path>(), std::optional<fs::path>(dir_ / "ql-local"),
                                      std::optional<fs::path>("ql-local"), std::optional<fs::path>(dir_)}) {
    make_client_at(exe);
    EXPECT_EQ(ensure_tier(*client_, LocalTier::English).error, LocalError::RuntimeMissing);
    // The second call returns although the clock has not moved, so a missing executable does not
    // count as a failure with a back-off. The launcher is never asked.
    EXPECT_EQ(ensure_tier(*client_, LocalTier::English).error, LocalError::RuntimeMissing);
    EXPECT_EQ(launcher_->starts(), 0u);
    EXPECT_FALSE(status(*client_).runtime_present);
    EXPECT_EQ(status(*client_).last_error, LocalError::RuntimeMissing);
  }
}

TEST_F(ClientFixture, FailedSpawnCountsAFailure) {
  auto fake = std::make_shared<FakeProcessLauncher>();
  fake->fail_starts = true;
  make_client_at(fs::path(QL_FAKE_SERVICE), false, fake);
  // A spawn that fails is not retried in the same call, since this returns without the clock being
  // moved. It still counts as a failure for the next call.
  EXPECT_EQ(ensure_tier(*client_, LocalTier::English).error, LocalError::RuntimeMissing);
  EXPECT_EQ(status(*client_).last_error, LocalError::RuntimeMissing);
  const MonoTime failed = clock_.now();
  // The next start waits for the back-off of one failure.
  const LocalResult<Device> r = drive(clock_, [&] { return ensure_tier(*client_, LocalTier::English); }, 10ms,
                                      [&] { return launcher_->starts() < 2; });
  EXPECT_EQ(r.error, LocalError::RuntimeMissing);
  EXPECT_GE(seconds(launcher_->start_time(1) - failed), 0.5);
  // One attempt for each call, two in all. A death during a load would have given two attempts in
  // a single call.
  EXPECT_EQ(fake->executables().size(), 2u);
}

TEST_F(ClientFixture, HandshakeThroughTheFakeLauncher) {
  auto fake = std::make_shared<FakeProcessLauncher>();
  make_client_at(fs::path(QL_FAKE_SERVICE), false, fake);
  // ensure_tier blocks until the service answers, and here the test plays the service. The call
  // therefore needs a thread of its own.
  auto call = std::async(std::launch::async, [&] { return ensure_tier(*client_, LocalTier::Live); });
  ASSERT_TRUE(eventually([&] { return fake->services().size() == 1; }));
  auto service = fake->services()[0];
  const auto hello = service->read_request();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->find("{\"type\":\"hello\",\"id\":1,\"proto\":1,\"parentPid\":" + std::to_string(::getpid()) +
                        ",\"logLevel\":\"info\"}"),
            0u)
      << *hello;
  // The reply carries a key the client does not know, "later", and must be accepted all the same.
  // The error below is ModelMissing and not Protocol, so the handshake went through.
  service->write(
      R"({"type":"ready","id":1,"proto":1,"runtime":"ql-rt-1","caps":{"gpu":true,"live":[]},"later":"keys"})"
      "\n");
  EXPECT_EQ(call.get().error, LocalError::ModelMissing);
  EXPECT_EQ(log_->count<events::Started>(), 1u);
  client_.reset();
  EXPECT_TRUE(service->killed()) << "a destroyed client ends its child";
}

// The service does not outlive a client owner that is killed outright.
TEST_F(ClientFixture, ServiceEndsWhenItsOwnerIsKilled) {
  // As a subreaper this process becomes the parent of the orphaned service. Only then can it wait
  // for the service's exit further down.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int out[2];
  // Close-on-exec keeps both pipe ends out of the owner. The copy that dup2 makes on its standard
  // output does not carry the flag and stays open.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string owner = QL_CLIENT_OWNER;
  const std::string service = QL_LOCAL_SCRIPTED;
  const std::string models = models_.string();
  char* argv[] = {const_cast<char*>(owner.c_str()), const_cast<char*>(service.c_str()),
                  const_cast<char*>(models.c_str()), nullptr};
  pid_t owner_pid = -1;
  ASSERT_EQ(::posix_spawn(&owner_pid, owner.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  char buf[16] = {};
  // Blocks until the owner has written its line. The write end was closed here first, so an owner
  // that dies early gives end of file instead of a hang. One byte of the buffer stays zero.
  const ssize_t n = ::read(out[0], buf, sizeof buf - 1);
  ::close(out[0]);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "started\n");
  // The service's pid has to be read while the owner lives. After the kill the service is no
  // longer the owner's child.
  const auto services = children_of(owner_pid);
  ASSERT_EQ(services.size(), 1u);
  // SIGKILL cannot be caught, so no destructor or shutdown runs in the owner. The service has to
  // notice the loss by itself.
  ASSERT_EQ(::kill(owner_pid, SIGKILL), 0);
  ASSERT_EQ(::waitpid(owner_pid, nullptr, 0), owner_pid);
  // The orphaned service comes to this subreaper and ends by itself.
  int status = 0;
  // Real processes are watched here, so the limit uses the real clock. With WNOHANG waitpid
  // returns 0 while the service still runs, and its pid once it has ended and been reaped.
  const auto limit = std::chrono::steady_clock::now() + 5s;
  pid_t reaped = 0;
  while (reaped == 0 && std::chrono::steady_clock::now() < limit) {
    reaped = ::waitpid(services[0], &status, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(reaped, services[0]);
  EXPECT_FALSE(process_exists(services[0]));
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace sidecar_test
