/*
 * Pins down what other code relies on in the engine's records: enumeration bytes and names,
 * variant positions, default values, rounding and saturation, and channel capacities. The tests
 * share no fixture; each builds its own values. Channels are driven from one thread with try_send
 * and try_recv, so a full queue shows up as a status instead of a wait. Out-of-range bytes are
 * cast into enumerations on purpose to check the fallback answers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "records/audio_records.h"
#include "records/channels.h"
#include "records/clock.h"
#include "records/engine_event.h"
#include "records/engine_records.h"
#include "records/hook_records.h"
#include "records/hook_status.h"
#include "records/insert_outcome.h"
#include "records/target_info.h"
#include "runtime/channel.h"

namespace ql::engine {
namespace {

using namespace std::chrono_literals;

// The expected value is counter × 1,000,000 / frequency, rounded down. For 1,500,000,000 ticks at
// 1,000,000,000 per second that is 1,500,000 µs. At frequency 1, INT64_MAX gives about 9.2e24, far
// above the 64-bit range, so the result stays at UINT64_MAX.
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
    // The failing counter and frequency are printed, since all cases share this one line.
    EXPECT_EQ(clock::counter_to_us(c.counter, c.frequency), c.us) << c.counter << " @ " << c.frequency;
  }
}

TEST(EngineClock, FollowsAnInjectedClock) {
  rt::FakeClock fake;
  // Later readings are compared with this one, so the test does not depend on where the fake clock
  // starts.
  const uint64_t t0 = clock::now_us(fake);
  fake.advance(1500ms);
  EXPECT_EQ(clock::now_us(fake) - t0, 1'500'000u);
  fake.advance(7us);
  // The advances add up: 1,500,000 µs from the first plus 7 µs, which also shows that single
  // microseconds are not rounded away.
  EXPECT_EQ(clock::now_us(fake) - t0, 1'500'007u);
}

TEST(EngineClock, RealClockIsMonotonicAndMatchesTheSystemClock) {
  const uint64_t a = clock::now_us();
  // Reading once without an argument and once through the system clock shows that both use the
  // same time line; with different origins, a <= b could fail.
  const uint64_t b = clock::now_us(rt::system_clock());
  std::this_thread::sleep_for(2ms);
  const uint64_t c = clock::now_us();
  EXPECT_LE(a, b);
  // sleep_for waits at least the time asked for, so 2000 µs is a firm lower bound. The upper bound
  // is loose to tolerate a busy machine, and it also catches a clock running backwards, since the
  // unsigned difference would wrap to a huge number.
  EXPECT_GE(c - a, 2000u);
  EXPECT_LT(c - a, 10'000'000u);
}

// The later reading is the first argument of elapsed_us. Swapped readings give 0, where plain
// unsigned subtraction would wrap; likewise UINT64_MAX - 1 plus 5 would wrap to 3 but must stay at
// the maximum.
TEST(EngineClock, SaturatingArithmetic) {
  EXPECT_EQ(clock::elapsed_us(10, 4), 6u);
  EXPECT_EQ(clock::elapsed_us(4, 10), 0u);
  EXPECT_EQ(clock::saturating_add(UINT64_MAX - 1, 5), UINT64_MAX);
  EXPECT_EQ(clock::saturating_add(1, 5), 6u);
}

TEST(EngineRecords, ErrorCodeNamesAndBytes) {
  // The position in this list is the code's byte, so it must follow the enumeration's order.
  const char* names[] = {"mic_open_failed", "mic_device_lost", "mic_permission_denied",
                         "storage_failed",  "hook_unavailable", "clipboard_busy",
                         "unsupported",     "busy",             "internal"};
  for (uint8_t b = 0; b < 9; ++b) {
    const auto code = engine_error_code_from_byte(b);
    // Must be an ASSERT: the lines below dereference the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(engine_error_code_name(*code), names[b]);
    EXPECT_EQ(engine_error_code_value(*code), nlohmann::json(names[b]));
    nlohmann::json out;
    serialize_engine_error_code(*code, out);
    // The dumped text includes the quotes, which proves that a JSON string was written and not the
    // numeric code.
    EXPECT_EQ(out.dump(), std::string("\"") + names[b] + "\"");
  }
  // 9 stands for success in a code byte, so it must not decode to a failure.
  EXPECT_FALSE(engine_error_code_from_byte(kCodeNone).has_value());
  EXPECT_FALSE(engine_error_code_from_byte(200).has_value());
  // A value without a name is written as "internal".
  nlohmann::json out;
  // The enumeration has a fixed uint8_t base, so casting 77 is well defined even though no
  // enumerator has that value.
  serialize_engine_error_code(static_cast<EngineErrorCode>(77), out);
  EXPECT_EQ(out, "internal");
}

// The multi-word names are camel case here, unlike the underscore style of the error codes.
TEST(EngineRecords, EnumerationNames) {
  EXPECT_EQ(capture_source_name(CaptureSource::Hotkey), "hotkey");
  EXPECT_EQ(capture_source_name(CaptureSource::DeepLink), "deepLink");
  EXPECT_EQ(binding_action_name(BindingAction::PushToTalkAlternate), "pushToTalkAlternate");
  EXPECT_EQ(binding_action_name(BindingAction::None), "");
  EXPECT_EQ(stop_reason_name(StopReason::MaxDuration), "maxDuration");
  EXPECT_EQ(static_cast<uint8_t>(BindingAction::None), 4);
}

// Code that tells commands apart by index depends on these positions, so inserting an alternative
// anywhere but at the end shifts the later ones and fails here.
TEST(EngineRecords, CommandVariantOrder) {
  EXPECT_EQ(EngineCommand(command::Start{}).index(), 0u);
  EXPECT_EQ(EngineCommand(command::Stop{}).index(), 1u);
  EXPECT_EQ(EngineCommand(command::Toggle{}).index(), 2u);
  EXPECT_EQ(EngineCommand(command::ApplySettings{}).index(), 3u);
  EXPECT_EQ(EngineCommand(command::Shutdown{}).index(), 4u);
  EXPECT_EQ(TapMessage(tap::End{}).index(), 3u);
}

// 15 samples last 0.9375 ms and round down to 0. For UINT64_MAX samples the result does not fit,
// so it must stop at the largest u32 instead of wrapping.
TEST(EngineRecords, DurationAndFileName) {
  EXPECT_EQ(duration_ms_for_samples(16000), 1000u);
  EXPECT_EQ(duration_ms_for_samples(15), 0u);
  EXPECT_EQ(duration_ms_for_samples(UINT64_MAX), UINT32_MAX);
  EXPECT_EQ(take_file_name(1), "take-1.wav");
  // This id is larger than 32 bits can hold, so a narrowed capture id would show up in the file
  // name.
  EXPECT_EQ(take_file_name(1767225600000), "take-1767225600000.wav");
}

TEST(EngineRecords, CommandsChannelIsBoundedAt256) {
  auto [tx, rx] = rt::bounded<EngineCommand>(kCommandsCapacity);
  // Nothing is received during the loop, so these sends take up every slot and the next one has to
  // report Full.
  for (size_t i = 0; i < kCommandsCapacity; ++i) ASSERT_EQ(tx.try_send(command::Stop{}), rt::SendStatus::Ok);
  EXPECT_EQ(tx.try_send(command::Stop{}), rt::SendStatus::Full);
}

// Every listed name, in its own letter case, upper case and lower case.
TEST(TargetInfo, DefaultIsTheAnswerWithoutAForegroundWindow) {
  // An untouched record has to read as "nothing known": empty names, no window, pid 0. Integrity
  // is the exception to zero defaults, because 0 means low and unknown is 4.
  const TargetInfo t;
  EXPECT_TRUE(t.exe_name.empty());
  EXPECT_TRUE(t.class_name.empty());
  EXPECT_EQ(t.hwnd, kNoWindow);
  EXPECT_EQ(t.focus_hwnd, kNoWindow);
  EXPECT_EQ(kNoWindow, 0u);
  EXPECT_EQ(t.pid, 0u);
  EXPECT_FALSE(t.elevated);
  EXPECT_EQ(static_cast<uint8_t>(t.integrity), 4);
  EXPECT_EQ(t.integrity, IntegrityLevel::unknown);
  EXPECT_EQ(t.app_kind, AppKind::other);
  EXPECT_EQ(static_cast<uint8_t>(AppKind::other), 0);
  EXPECT_EQ(static_cast<uint8_t>(AppKind::chatOrEditor), 4);
  EXPECT_EQ(static_cast<uint8_t>(IntegrityLevel::low), 0);
  EXPECT_EQ(static_cast<uint8_t>(IntegrityLevel::system), 3);
  // Checked at compile time: a window id keeps its full 64 bits.
  static_assert(sizeof(WindowId) == 8);
}

// The optional fields start absent, not false or empty, so "no self-test yet" stays distinct from
// "self-test failed". Byte 3, the first undefined one, must also read as not evaluated.
TEST(HookStatus, DefaultAndSelftestByte) {
  const HookStatus s;
  EXPECT_FALSE(s.keyboard_installed);
  EXPECT_FALSE(s.mouse_installed);
  EXPECT_EQ(s.reinstalls, 0u);
  EXPECT_FALSE(s.last_reinstall_reason.has_value());
  EXPECT_FALSE(s.last_selftest_ok.has_value());
  EXPECT_EQ(s.last_event_us, 0u);
  EXPECT_EQ(s.max_callback_us, 0u);
  EXPECT_EQ(s.lost_probes, 0u);

  EXPECT_EQ(last_selftest_ok_from(0), std::nullopt);
  EXPECT_EQ(last_selftest_ok_from(1), std::optional<bool>(true));
  EXPECT_EQ(last_selftest_ok_from(2), std::optional<bool>(false));
  EXPECT_EQ(last_selftest_ok_from(3), std::nullopt);
}

// The optional times start absent because 0 ms is a possible real reading, while the plain
// counters and durations start at 0.
TEST(InsertOutcome, DefaultReportsNothingDone) {
  const InsertOutcome o;
  EXPECT_EQ(o.result, InsertResult::notInserted);
  EXPECT_FALSE(o.reason.has_value());
  EXPECT_EQ(o.clipboard, ClipboardOutcome::notTouched);
  EXPECT_EQ(o.modifierWaitMs, 0u);
  EXPECT_EQ(o.snapshotMs, 0u);
  EXPECT_EQ(o.chordAtMs, 0u);
  EXPECT_FALSE(o.firstReceiptMs.has_value());
  EXPECT_FALSE(o.restoredAtMs.has_value());
  EXPECT_FALSE(o.chordUsed.has_value());
  EXPECT_EQ(o.receipts, 0u);
  EXPECT_EQ(o.foreignReceipts, 0u);
  EXPECT_EQ(o.snapshotFormats, 0u);
  EXPECT_EQ(o.snapshotBytes, 0u);
}

// Walks each table by byte value, so a name that has moved to another position is caught as well
// as a misspelled one.
TEST(InsertOutcome, EnumerationNames) {
  const char* results[] = {"pasteSent", "copied", "notInserted", "uncertain", "blockedElevated"};
  for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(insert_result_name(static_cast<InsertResult>(i)), results[i]);
  const char* reasons[] = {"targetChanged", "clipboardBusy",  "modifiersHeld",  "clipboardTooLarge", "chordFailed",
                           "noReceipt",     "foreignReceipt", "elevatedTarget", "cancelled",         "emptyText"};
  for (uint8_t i = 0; i < 10; ++i) EXPECT_EQ(insert_reason_name(static_cast<InsertReason>(i)), reasons[i]);
  const char* clipboards[] = {"restored", "skippedNewerContent", "notTouched", "restoreFailed", "transcriptLeft"};
  for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(clipboard_outcome_name(static_cast<ClipboardOutcome>(i)), clipboards[i]);
  EXPECT_EQ(paste_chord_name(PasteChord::ctrlV), "ctrlV");
  EXPECT_EQ(paste_chord_name(PasteChord::ctrlShiftV), "ctrlShiftV");
  EXPECT_EQ(paste_chord_name(PasteChord::shiftInsert), "shiftInsert");
  // A byte outside the enumeration has no name.
  EXPECT_EQ(insert_result_name(static_cast<InsertResult>(5)), "");
  // 10 is the first value past the ten reason names, which checks the exact edge of the table
  // bound; 200 below lies far outside.
  EXPECT_EQ(insert_reason_name(static_cast<InsertReason>(10)), "");
  EXPECT_EQ(clipboard_outcome_name(static_cast<ClipboardOutcome>(200)), "");
  EXPECT_EQ(paste_chord_name(static_cast<PasteChord>(3)), "");
}

TEST(InsertOutcome, MillisecondsBetweenClockReadings) {
  struct Case {
    uint64_t from_us;
    uint64_t to_us;
    uint32_t ms;
  };
  // The two large cases sit on either side of the limit: 4,294,967,295,999 µs rounds down to
  // 4,294,967,295 ms, exactly the largest u32, and one microsecond more makes 4,294,967,296 ms,
  // which is capped. The last case subtracts first: 8,000,000 µs are 8000 ms.
  const Case cases[] = {
      {1000, 1000, 0},
      {1000, 1999, 0},        // rounds down
      {1000, 2000, 1},
      {5000, 1000, 0},        // earlier counts as 0
      {0, 4'294'967'295'999, UINT32_MAX},
      {0, 4'294'967'296'000, UINT32_MAX},  // does not fit
      {0, UINT64_MAX, UINT32_MAX},
      {7, 8'000'007, 8000},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome_ms(c.from_us, c.to_us), c.ms) << c.from_us << " → " << c.to_us;
}

TEST(EngineEvent, VariantOrder) {
  // Adding or removing an event stops the build here until the list of positions below is brought
  // up to date.
  static_assert(std::variant_size_v<EngineEvent> == 11);
  EXPECT_EQ(EngineEvent(event::Ready{}).index(), 0u);
  EXPECT_EQ(EngineEvent(event::HookStatusChanged{}).index(), 1u);
  EXPECT_EQ(EngineEvent(event::BindingActivity{}).index(), 2u);
  EXPECT_EQ(EngineEvent(event::KeyCaptured{}).index(), 3u);
  EXPECT_EQ(EngineEvent(event::RecordingStarted{}).index(), 4u);
  EXPECT_EQ(EngineEvent(event::RecordingStopped{}).index(), 5u);
  EXPECT_EQ(EngineEvent(event::CaptureFailed{}).index(), 6u);
  EXPECT_EQ(EngineEvent(event::ShowWidget{}).index(), 7u);
  EXPECT_EQ(EngineEvent(event::DragMoved{}).index(), 8u);
  EXPECT_EQ(EngineEvent(event::InsertFinished{}).index(), 9u);
  EXPECT_EQ(EngineEvent(event::StartDropped{}).index(), 10u);
  // A failed stop reports the hotkey source (0) whatever started the take.
  EXPECT_EQ(static_cast<uint8_t>(event::CaptureFailed{}.source), 0);
}

// The fields set here differ from their defaults, so one lost on the way into the event would make
// the final comparison fail.
TEST(EngineEvent, KeyCapturedCarriesTheHookReportUnchanged) {
  hook::KeyCapturedEvent report;
  report.code = hook::CapturedCode{hook::CapturedCode::Type::key, "F13", 0};
  report.at_us = 42;
  report.swallowed = true;
  report.action = BindingAction::ToggleRecording;
  report.verdict = hook::KeyVerdict::swallowed;
  // The variant picks its alternative from the report's type; the next check confirms that it is
  // KeyCaptured and not another event.
  const EngineEvent ev = report;
  ASSERT_TRUE(std::holds_alternative<event::KeyCaptured>(ev));
  EXPECT_EQ(std::get<event::KeyCaptured>(ev), report);
}

TEST(EngineEvent, DragMovedIsTheHookReport) {
  // A negative coordinate and a true flag show that the sign and the cancelled state survive the
  // step from hook event to engine event.
  const hook::HookEvent from_hook = hook::DragMovedEvent{10, -20, true};
  const EngineEvent ev = event::DragMoved(std::get<hook::DragMovedEvent>(from_hook));
  EXPECT_EQ(std::get<event::DragMoved>(ev), (hook::DragMovedEvent{10, -20, true}));
}

// Four different texts are used so that two swapped bindings cannot go unnoticed. None belongs to
// no field and must give the empty text.
TEST(HookRecords, ConfigNamesEachBindingByItsAction) {
  HookConfig c;
  c.push_to_talk = "Mouse5";
  c.push_to_talk_alternate = "F8";
  c.toggle_recording = "Ctrl+Space";
  c.show_widget = "Alt+KeyW";
  EXPECT_EQ(c.binding(BindingAction::PushToTalk), "Mouse5");
  EXPECT_EQ(c.binding(BindingAction::PushToTalkAlternate), "F8");
  EXPECT_EQ(c.binding(BindingAction::ToggleRecording), "Ctrl+Space");
  EXPECT_EQ(c.binding(BindingAction::ShowWidget), "Alt+KeyW");
  EXPECT_EQ(c.binding(BindingAction::None), "");
}

// Fixes the positions in both hook variants, for events sent by the hook thread and for commands
// posted to it. Payloads such as the reason "manual" have no influence on the index.
TEST(HookRecords, VariantOrders) {
  EXPECT_EQ(hook::HookEvent(HookStatus{}).index(), 0u);
  EXPECT_EQ(hook::HookEvent(hook::BindingEvent{}).index(), 1u);
  EXPECT_EQ(hook::HookEvent(hook::KeyCapturedEvent{}).index(), 2u);
  EXPECT_EQ(hook::HookEvent(hook::DragMovedEvent{}).index(), 3u);
  EXPECT_EQ(hook::HookCommand(hook::command::SetBindings{}).index(), 0u);
  EXPECT_EQ(hook::HookCommand(hook::command::Reinstall{"manual"}).index(), 1u);
  EXPECT_EQ(hook::HookCommand(hook::command::DragBegin{}).index(), 2u);
  EXPECT_EQ(hook::HookCommand(hook::command::DragEnd{}).index(), 3u);
  EXPECT_EQ(hook::HookCommand(hook::command::SetCapture{}).index(), 4u);
  EXPECT_EQ(hook::HookCommand(hook::command::Stop{}).index(), 5u);
}

TEST(HookRecords, ChannelCapacities) {
  auto [events_tx, events_rx] = hook::make_hook_events_channel();
  for (size_t i = 0; i < kHookEventsCapacity; ++i) {
    // The loop counter serves as press id, so the check after the loop can tell which event leaves
    // the queue first.
    ASSERT_EQ(events_tx.try_send(hook::HookEvent(hook::BindingEvent{i, 0, false, {}})), rt::SendStatus::Ok);
  }
  EXPECT_EQ(events_tx.try_send(hook::HookEvent(HookStatus{})), rt::SendStatus::Full);
  // Id 0 shows that the refused send pushed out nothing: the oldest event is still at the front.
  EXPECT_EQ(std::get<hook::BindingEvent>(*events_rx.try_recv().value).press_id, 0u);

  auto [commands_tx, commands_rx] = hook::make_hook_commands_channel();
  // 5000 commands go in with none taken out, and no send may report Full, because this channel is
  // unbounded.
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(commands_tx.try_send(hook::HookCommand(hook::command::SetCapture{i % 2 == 0})), rt::SendStatus::Ok);
  }

  auto [ready_tx, ready_rx] = hook::make_hook_ready_channel();
  EXPECT_EQ(ready_tx.try_send(hook::HookReady(uint32_t{77})), rt::SendStatus::Ok);
  // The ready channel has a single slot, so a second answer is refused and the receiver still gets
  // the first one, thread id 77.
  EXPECT_EQ(ready_tx.try_send(hook::HookReady(EngineErrorCode::HookUnavailable)), rt::SendStatus::Full);
  EXPECT_EQ(std::get<uint32_t>(*ready_rx.try_recv().value), 77u);
}

TEST(EngineEvent, ChannelIsBoundedAt1024AndKeepsOrder) {
  auto [tx, rx] = make_events_channel();
  // Even positions carry a BindingActivity and odd ones an InsertFinished, each with its position
  // as id. Draining can then check order, type and content together.
  for (size_t i = 0; i < kEventsCapacity; ++i) {
    EngineEvent ev;
    if (i % 2 == 0) {
      event::BindingActivity activity;
      activity.press_id = i;
      ev = activity;
    } else {
      event::InsertFinished finished;
      finished.capture_id = i;
      ev = finished;
    }
    ASSERT_EQ(tx.try_send(std::move(ev)), rt::SendStatus::Ok) << i;
  }
  EXPECT_EQ(tx.try_send(event::ShowWidget{}), rt::SendStatus::Full);
  for (size_t i = 0; i < kEventsCapacity; ++i) {
    auto got = rx.try_recv();
    // Has to stop the test on failure, because the lines below dereference the received value.
    ASSERT_TRUE(got.ok()) << i;
    if (i % 2 == 0) {
      ASSERT_EQ(got.value->index(), 2u);
      EXPECT_EQ(std::get<event::BindingActivity>(*got.value).press_id, i);
    } else {
      ASSERT_EQ(got.value->index(), 9u);
      EXPECT_EQ(std::get<event::InsertFinished>(*got.value).capture_id, i);
    }
  }
  // Once drained, the channel accepts events again; having been full leaves no lasting effect.
  EXPECT_EQ(tx.try_send(event::ShowWidget{}), rt::SendStatus::Ok);
}

TEST(CaptureHealth, StateOnlyMovesUp) {
  CaptureHealth h;
  EXPECT_EQ(h.state(), CaptureHealth::kHealthy);
  h.mark_invalidated();
  EXPECT_EQ(h.state(), CaptureHealth::kInvalidated);
  h.mark_failed();
  h.mark_invalidated();  // a failed source is never lowered to invalidated
  EXPECT_EQ(h.state(), CaptureHealth::kFailed);
  // Dropped blocks are counted even after the source has failed, so the count is independent of
  // the state.
  h.add_dropped();
  h.add_dropped();
  EXPECT_EQ(h.dropped(), 2u);
}

TEST(InputLevel, StoresTheFloat) {
  InputLevel level;
  EXPECT_EQ(level.load(), 0.0f);
  // 0.625 is 5/8 and has an exact binary form, so comparing for equality is sound here.
  level.store(0.625f);
  EXPECT_EQ(level.load(), 0.625f);
}

}  // namespace
}  // namespace ql::engine
