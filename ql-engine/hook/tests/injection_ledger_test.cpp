/*
 * Checks the record of injected key events that tells their echoes from foreign input. expect()
 * notes a key code and direction, and a matching take() uses up one such note. Time comes from a
 * fake clock, so expiry is tested without waiting.
 */
#include "hook/injection_ledger.h"

#include <gtest/gtest.h>

namespace ql::engine::hook {
namespace {

using namespace std::chrono_literals;

TEST(InjectionLedger, TakesEachExpectedEventOnceByKeyAndDirection) {
  rt::FakeClock clock;
  InjectionLedger ledger(clock);
  ledger.expect(38, true);
  ledger.expect(38, false);
  EXPECT_TRUE(ledger.take(38, false));
  EXPECT_FALSE(ledger.take(38, false)) << "only one release was injected";
  EXPECT_TRUE(ledger.take(38, true));
  EXPECT_FALSE(ledger.take(38, true)) << "a second press of the key is foreign";
  EXPECT_FALSE(ledger.take(39, true));
  EXPECT_EQ(ledger.pending(), 0u);
}

TEST(InjectionLedger, ForgetsInjectionsThatNeverCameBack) {
  rt::FakeClock clock;
  InjectionLedger ledger(clock, 500ms);
  ledger.expect(50, true);
  clock.advance(499ms);
  EXPECT_EQ(ledger.pending(), 1u);
  // The lifetime ends inclusively: the entry still counts at 499 ms and is gone at exactly 500 ms.
  clock.advance(1ms);
  EXPECT_EQ(ledger.pending(), 0u);
  EXPECT_FALSE(ledger.take(50, true)) << "a foreign key after the lifetime must still match";
}

TEST(InjectionLedger, StaysBoundedWhenNothingComesBack) {
  rt::FakeClock clock;
  InjectionLedger ledger(clock);
  // The clock stands still here, so expiry cannot do the trimming; the ledger needs a cap of its
  // own.
  for (int i = 0; i < 10000; ++i) ledger.expect(static_cast<uint8_t>(i % 200 + 8), true);
  EXPECT_LE(ledger.pending(), 4096u);
}

}  // namespace
}  // namespace ql::engine::hook
