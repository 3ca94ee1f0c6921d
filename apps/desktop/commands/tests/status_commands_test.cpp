// status_get's answer and stats_get's ranges over the real takes store.

#include "commands/status_commands.h"

#include <cstdlib>
#include <ctime>

#include "pipeline/tests/pipeline_fixture.h"

namespace quillora::commands {
namespace {

using pipeline::test::PipelineFixture;

// Puts takes straight into the store and reads the statistics with the fixture's clock, so every
// range is measured from a time the test sets.
class StatusCommandsTest : public PipelineFixture {
 protected:
  void add_take(std::string created_at, uint32_t words, uint32_t duration_ms) {
    state->takes.with([&](store::TakesStore& t) {
      store::TakeRecord take;
      // Ids come from the current count: t0, t1 and so on, starting again at t0 once the takes are
      // cleared.
      take.id = "t" + std::to_string(t.takes.size());
      take.created_at = std::move(created_at);
      take.words = words;
      take.duration_ms = duration_ms;
      t.takes.push_back(std::move(take));
    });
  }
  nlohmann::json stats(std::optional<stats::StatsRange> range) {
    ipc::Answer a = stats_get(*state, range, clock);
    EXPECT_TRUE(a.ok());
    return nlohmann::json::parse(a.value());
  }
};

// Switches the time zone for one scope and puts the old one back at its end, also when an ASSERT
// leaves the test early. TZ belongs to the whole process, so a value left behind would change
// later tests.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // The text is copied because the pointer from getenv may no longer be valid after setenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all. The destructor then unsets it, because an empty TZ is not
  // the same as none.
  std::optional<std::string> old_;
};

// Gives fixed answers, with voice and runtime open for a test to change. There is no hook status,
// which decides the state once no recording runs.
class StaticStatus final : public ipc::StatusSource {
 public:
  ipc::VoiceChoice voice_choice() override { return voice; }
  bool tier_usable(store::LocalTier, const std::optional<std::string>&) override { return true; }
  std::optional<std::string> push_to_talk() override { return "Ctrl+Alt+Space"; }
  std::optional<ql::engine::HookStatus> hook_status() override { return std::nullopt; }
  ipc::RuntimeStatusView runtime_status() override { return runtime; }
  ipc::VoiceChoice voice;
  ipc::RuntimeStatusView runtime;
};

TEST_F(StatusCommandsTest, StatusGetWritesTheBuiltRecord) {
  StaticStatus source;
  source.voice.local_tier = store::LocalTier::LocalPro;
  source.runtime.recording_started_at = clock.now();
  // Moves the clock on after the start was taken, so elapsedMs is exactly 1500.
  clock.advance(std::chrono::milliseconds(1500));
  ipc::Answer a = status_get(source, clock);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value(),
            R"({"state":"recording","engine":"local","localTier":"local-pro","language":"auto",)"
            R"("pushToTalk":"Ctrl+Alt+Space","cloudConnected":false,"transcriptionAvailable":true,)"
            R"("elapsedMs":1500,"errorCode":null})");
  source.runtime.recording_started_at.reset();
  // A running recording goes before the missing hook: only after its start is cleared does the
  // state become hookUnavailable.
  EXPECT_EQ(nlohmann::json::parse(status_get(source, clock).value())["state"], "hookUnavailable");
}

TEST_F(StatusCommandsTest, RangesCountFromTheirInclusiveStart) {
  const int64_t now = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
  clock.set_unix_ms(now);
  add_take("2025-12-25T00:00:00.000Z", 10, 60'000);  // exactly 7 days before: inside 7d
  add_take("2025-12-24T23:59:59.999Z", 20, 30'000);  // 1 ms earlier: only 30d and all
  add_take("2025-12-31T12:00:00.000Z", 0, 4'500);    // no words: seconds only
  add_take("yesterday", 99, 99'000);                 // unparsable: never counted
  add_take("1969-12-31T23:59:59.000Z", 99, 99'000);  // before 1970: never counted

  const nlohmann::json all = stats(std::nullopt);
  EXPECT_EQ(all, stats(stats::StatsRange::All));
  // Words are 10 + 20 + 0 = 30. Time is 60 + 30 + 4.5 = 94.5 s, cut to 94. The average leaves out
  // the take without words: 30 words in 90 s make 20 per minute, where 94.5 s would give about 19.
  EXPECT_EQ(all, (nlohmann::json{{"words", 30}, {"speakingSeconds", 94}, {"recordings", 3}, {"averageWpm", 20}}));
  EXPECT_EQ(stats(stats::StatsRange::ThirtyDays), all);
  // Without the 20-word take, 64.5 s is cut to 64, and 10 words in the 60 s that had words make 10
  // per minute.
  EXPECT_EQ(stats(stats::StatsRange::SevenDays),
            (nlohmann::json{{"words", 10}, {"speakingSeconds", 64}, {"recordings", 2}, {"averageWpm", 10}}));

  AppStatsSource source(app);
  const ipc::StatsRecord r = source.stats_all();
  EXPECT_EQ(r.words, 30u);
  EXPECT_EQ(r.recordings, 3u);
}

TEST_F(StatusCommandsTest, TodayInHavanaAcrossMissingAndDoubledMidnights) {
  // Must live until the last stats call, since the start of today is worked out in the process's
  // local zone.
  TimeZone havana("America/Havana");
  // 2024-03-10: 00:00 does not exist (clocks jump to 01:00 CDT): today starts now.
  clock.set_unix_ms(1'710'086'400'000);              // 2024-03-10T16:00:00Z, 12:00 CDT
  add_take("2024-03-10T05:00:00.000Z", 1, 60'000);   // 01:00 CDT, the day's first instant
  add_take("2024-03-10T16:00:00.000Z", 2, 60'000);   // now
  // Only the take stamped exactly at the clock's time counts, because the start is inclusive; the
  // one at 01:00 lies before it.
  EXPECT_EQ(stats(stats::StatsRange::Today)["recordings"], 1);
  EXPECT_EQ(stats(stats::StatsRange::Today)["words"], 2);

  // 2024-11-03: 00:00 happens twice (01:00 CDT falls back to 00:00 CST): the earlier one.
  state->takes.with([](store::TakesStore& t) { t.takes.clear(); });
  clock.set_unix_ms(1'730'646'000'000);              // 2024-11-03T15:00:00Z
  add_take("2024-11-03T03:59:59.999Z", 1, 60'000);   // 23:59:59 CDT of the day before
  add_take("2024-11-03T04:00:00.000Z", 2, 60'000);   // the first midnight
  add_take("2024-11-03T05:30:00.000Z", 4, 60'000);   // 00:30 CST, after the second
  // Both takes from the first midnight on count: 2 + 4 = 6 words in 120 s, so 3 per minute.
  // Starting at the second midnight, 05:00Z, would leave only the 4 words of the last take.
  EXPECT_EQ(stats(stats::StatsRange::Today),
            (nlohmann::json{{"words", 6}, {"speakingSeconds", 120}, {"recordings", 2}, {"averageWpm", 3}}));
}

}  // namespace
}  // namespace quillora::commands
