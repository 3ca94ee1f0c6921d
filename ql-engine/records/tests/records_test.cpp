#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "records/audio_records.h"
#include "records/channels.h"
#include "records/clock.h"
#include "records/engine_records.h"
#include "runtime/channel.h"

namespace ql::engine {
namespace {

using namespace std::chrono_literals;

TEST(EngineClock, CounterConversion) {
  struct Case {
    int64_t counter;
    int64_t frequency;
    uint64_t us;
  };
  const Case cases[] = {
      {0, 1'000'000'000, 0},
      {1'500'000'000, 1'000'000'000, 1'500'000},
      {999, 1'000'000'000, 0},                 // rounds down
      {10'000'000, 10'000'000, 1'000'000},     // a 10 MHz counter
      {3, 0, 3'000'000},                       // frequency 0 is taken as 1
      {3, 1, 3'000'000},
      {3, -5, 3'000'000},
      {-42, 1'000'000'000, 0},                 // negative readings count as 0
      // The product overflows 64 bits but not 128: still exact.
      {INT64_MAX, 1'000'000'000, static_cast<uint64_t>(INT64_MAX) / 1000},
      {INT64_MAX, 1, UINT64_MAX},              // saturates
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clock::counter_to_us(c.counter, c.frequency), c.us) << c.counter << " @ " << c.frequency;
  }
}

TEST(EngineClock, FollowsAnInjectedClock) {
  rt::FakeClock fake;
  const uint64_t t0 = clock::now_us(fake);
  fake.advance(1500ms);
  EXPECT_EQ(clock::now_us(fake) - t0, 1'500'000u);
  fake.advance(7us);
  EXPECT_EQ(clock::now_us(fake) - t0, 1'500'007u);
}

TEST(EngineClock, RealClockIsMonotonicAndMatchesTheSystemClock) {
  const uint64_t a = clock::now_us();
  const uint64_t b = clock::now_us(rt::system_clock());
  std::this_thread::sleep_for(2ms);
  const uint64_t c = clock::now_us();
  EXPECT_LE(a, b);
  EXPECT_GE(c - a, 2000u);
  EXPECT_LT(c - a, 10'000'000u);
}

TEST(EngineClock, SaturatingArithmetic) {
  EXPECT_EQ(clock::elapsed_us(10, 4), 6u);
  EXPECT_EQ(clock::elapsed_us(4, 10), 0u);
  EXPECT_EQ(clock::saturating_add(UINT64_MAX - 1, 5), UINT64_MAX);
  EXPECT_EQ(clock::saturating_add(1, 5), 6u);
}

TEST(EngineRecords, ErrorCodeNamesAndBytes) {
  const char* names[] = {"mic_open_failed", "mic_device_lost", "mic_permission_denied",
                         "storage_failed",  "hook_unavailable", "clipboard_busy",
                         "unsupported",     "busy",             "internal"};
  for (uint8_t b = 0; b < 9; ++b) {
    const auto code = engine_error_code_from_byte(b);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(engine_error_code_name(*code), names[b]);
    EXPECT_EQ(engine_error_code_value(*code), nlohmann::json(names[b]));
    nlohmann::json out;
    serialize_engine_error_code(*code, out);
    EXPECT_EQ(out.dump(), std::string("\"") + names[b] + "\"");
  }
  EXPECT_FALSE(engine_error_code_from_byte(kCodeNone).has_value());
  EXPECT_FALSE(engine_error_code_from_byte(200).has_value());
  // A value without a name is written as "internal".
  nlohmann::json out;
  serialize_engine_error_code(static_cast<EngineErrorCode>(77), out);
  EXPECT_EQ(out, "internal");
}

TEST(EngineRecords, EnumerationNames) {
  EXPECT_EQ(capture_source_name(CaptureSource::Hotkey), "hotkey");
  EXPECT_EQ(capture_source_name(CaptureSource::DeepLink), "deepLink");
  EXPECT_EQ(binding_action_name(BindingAction::PushToTalkAlternate), "pushToTalkAlternate");
  EXPECT_EQ(binding_action_name(BindingAction::None), "");
  EXPECT_EQ(stop_reason_name(StopReason::MaxDuration), "maxDuration");
  EXPECT_EQ(static_cast<uint8_t>(BindingAction::None), 4);
}

TEST(EngineRecords, CommandVariantOrder) {
  EXPECT_EQ(EngineCommand(command::Start{}).index(), 0u);
  EXPECT_EQ(EngineCommand(command::Stop{}).index(), 1u);
  EXPECT_EQ(EngineCommand(command::Toggle{}).index(), 2u);
  EXPECT_EQ(EngineCommand(command::ApplySettings{}).index(), 3u);
  EXPECT_EQ(EngineCommand(command::Shutdown{}).index(), 4u);
  EXPECT_EQ(TapMessage(tap::End{}).index(), 3u);
}

TEST(EngineRecords, DurationAndFileName) {
  EXPECT_EQ(duration_ms_for_samples(16000), 1000u);
  EXPECT_EQ(duration_ms_for_samples(15), 0u);
  EXPECT_EQ(duration_ms_for_samples(UINT64_MAX), UINT32_MAX);
  EXPECT_EQ(take_file_name(1), "take-1.wav");
  EXPECT_EQ(take_file_name(1767225600000), "take-1767225600000.wav");
}

TEST(EngineRecords, CommandsChannelIsBoundedAt256) {
  auto [tx, rx] = rt::bounded<EngineCommand>(kCommandsCapacity);
  for (size_t i = 0; i < kCommandsCapacity; ++i) ASSERT_EQ(tx.try_send(command::Stop{}), rt::SendStatus::Ok);
  EXPECT_EQ(tx.try_send(command::Stop{}), rt::SendStatus::Full);
}

TEST(CaptureHealth, StateOnlyMovesUp) {
  CaptureHealth h;
  EXPECT_EQ(h.state(), CaptureHealth::kHealthy);
  h.mark_invalidated();
  EXPECT_EQ(h.state(), CaptureHealth::kInvalidated);
  h.mark_failed();
  h.mark_invalidated();  // a failed source is never lowered to invalidated
  EXPECT_EQ(h.state(), CaptureHealth::kFailed);
  h.add_dropped();
  h.add_dropped();
  EXPECT_EQ(h.dropped(), 2u);
}

TEST(InputLevel, StoresTheFloat) {
  InputLevel level;
  EXPECT_EQ(level.load(), 0.0f);
  level.store(0.625f);
  EXPECT_EQ(level.load(), 0.625f);
}

}  // namespace
}  // namespace ql::engine
