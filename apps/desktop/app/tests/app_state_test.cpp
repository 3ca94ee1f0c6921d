/*
 * Checks the parts of the core that the rest builds on: the single registered state, the threads
 * App starts and the Locked wrapper. A state can be registered once and is then what state()
 * returns on every thread, while a later one is refused and let go. The thread tests use real
 * threads, so they assert only what holds for any timing.
 */
#include "app/app_state.h"

#include <gtest/gtest.h>

#include "app/tests/app_fakes.h"
#include "runtime/thread_name.h"

namespace quillora::app::test {
namespace {

using StateRegistry = AppFixture;

TEST_F(StateRegistry, NoneBeforeRegistrationAndASecondIsDropped) {
  EXPECT_EQ(app->state(), nullptr);
  // Logging before registration is dropped, not a fault.
  app->log("app", "exit");
  EXPECT_TRUE(drain_log().empty());

  register_state();
  EXPECT_EQ(app->state(), state);
  auto second = std::make_shared<AppState>();
  second->start_hidden = true;
  EXPECT_FALSE(app->manage(second));
  EXPECT_EQ(app->state(), state);
  EXPECT_EQ(second.use_count(), 1) << "the dropped state is not kept";

  EXPECT_TRUE(app->manage_watchers(std::make_shared<platform::PlatformWatchers>()));
  EXPECT_FALSE(app->manage_watchers(std::make_shared<platform::PlatformWatchers>()));

  app->log("app", "exit");
  auto records = drain_log();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].cat, "app");
  EXPECT_EQ(records[0].msg, "exit");
}

TEST_F(StateRegistry, EveryThreadSeesTheOneRegisteredState) {
  std::vector<std::thread> readers;
  std::atomic<int> seen_null{0}, seen_state{0};
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) {
        auto s = app->state();
        if (!s) ++seen_null;
        else if (s == state) ++seen_state;
        else ADD_FAILURE() << "a state that was never registered";
      }
    });
  register_state();
  for (auto& t : readers) t.join();
  // The readers start before registration, so null and the registered state are both right answers
  // and their shares depend on timing. Only the sum is fixed: 4 threads with 1000 reads each.
  EXPECT_EQ(seen_null + seen_state, 4000);
}

TEST_F(StateRegistry, SpawnedThreadsAreNamedAndAFailedSpawnIsReported) {
  std::atomic<bool> ran{false};
  std::string name;
  ASSERT_TRUE(app->spawn("ql-test-worker", [&] {
    // Written before ran is set, so a test that has seen ran as true can read the name without a
    // lock.
    name = ql::rt::current_thread_name();
    ran = true;
  }));
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  app->fail_next_spawn();
  EXPECT_FALSE(app->spawn("ql-test-worker", [] { ADD_FAILURE() << "must not run"; }));
  app.reset();  // joins
  EXPECT_EQ(name, "ql-test-worker");
}

TEST(LockedValue, GuardsItsValue) {
  Locked<int> value(1);
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i)
    writers.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) value.with([](int& v) { ++v; });
    });
  for (auto& t : writers) t.join();
  // The initial 1 plus 4 times 1000 increments; a lost update would give less.
  EXPECT_EQ(value.copy(), 4001);
}

}  // namespace
}  // namespace quillora::app::test
