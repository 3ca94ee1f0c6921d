// The take commands and dictation_stop over the real takes store in a
// temporary folder.

#include <thread>

#include "app/tests/app_fakes.h"
#include "commands/dictation_commands.h"
#include "commands/takes_commands.h"
#include "runtime/time_format.h"
#include "pipeline/tests/pipeline_fixture.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pipeline::test::PipelineFixture;
using store::IpcErrorCode;

// Builds numbered takes whose order is known in advance and stores them through the real save
// path, so tests can name the expected page, file or leftover record by its number.
class TakesCommandsTest : public PipelineFixture {
 protected:
  // Both the id and the creation time rise with n, one second per step, so a higher number is
  // always the newer take. Take 7, for example, is created at 2026-01-01T00:00:07.000Z.
  store::TakeRecord take(int n, std::string text = "") const {
    store::TakeRecord t;
    char id[40];
    // The number is padded to twelve digits, which keeps the ids in numeric order as text and
    // gives 36 characters, within the buffer of 40.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    t.id = id;
    t.created_at = ql::rt::rfc3339_utc_millis(1'767'225'600'000 + int64_t{n} * 1000);
    t.status = store::TakeStatus::Done;
    t.duration_ms = 1000;
    t.text = text.empty() ? "take number " + std::to_string(n) : text;
    t.words = 3;
    t.audio_file = "take-" + std::to_string(n) + ".wav";
    return t;
  }
  // Adds to what is stored already rather than replacing it. The new list is built on a copy and
  // handed to save_takes, so takes.json exists afterwards, which the deletion tests rely on.
  void store_takes(std::vector<store::TakeRecord> list) {
    state->takes.with([&](store::TakesStore& s) {
      std::vector<store::TakeRecord> sorted = s.takes;
      for (auto& t : list) store::insert_in_take_order(sorted, std::move(t));
      // The assertion returns from the lambda only, so a failed save is reported but the calling
      // test carries on.
      ASSERT_TRUE(store::save_takes(s, std::move(sorted), pipeline::store_context(app)).ok());
    });
  }
  // Records and audio files are made separately, so a test can have a record without its file.
  void touch_audio(int n) { std::ofstream(dir / "audio" / ("take-" + std::to_string(n) + ".wav")) << "RIFF"; }

  // For calls that should succeed; tests of refusals call takes_list directly to look at the
  // error.
  nlohmann::json list(std::optional<std::string> query = std::nullopt, std::optional<std::string> cursor = std::nullopt,
                      std::optional<uint32_t> limit = std::nullopt) {
    ipc::Answer a = takes_list(*state, query, cursor, limit);
    EXPECT_TRUE(a.ok());
    return a.ok() ? nlohmann::json::parse(a.value()) : nlohmann::json();
  }
  std::vector<std::string> ids_of(const nlohmann::json& page) {
    std::vector<std::string> out;
    for (const auto& item : page["items"]) out.push_back(item["id"]);
    return out;
  }
};

// A cursor is the creation time and the id joined by a line feed, then encoded. Decoding must
// accept just the form the encoder writes, so that one position has one spelling.
TEST(TakeCursor, IsUrlSafeBase64WithoutPaddingOfCreatedAtAndId) {
  const std::string c = encode_take_cursor("2026-01-01T00:00:00.000Z", "ab?>");
  EXPECT_EQ(c.find('='), std::string::npos);
  auto back = decode_take_cursor(c);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(back->second, "ab?>");
  // The five bytes of "a", a line feed and ">?>" give seven characters without padding. The fourth
  // group of six bits has the value 62, written "-" here and "+" in the standard alphabet.
  EXPECT_EQ(encode_take_cursor("a", ">?>"), "YQo-Pz4") << "the URL-safe alphabet";

  // Two rows are refused for their bits. "YQo-P" leaves one character over, whose six bits cannot
  // fill a byte. "YQo-Pz5" ends in 5 (111001) where the encoder writes 4 (111000), so its two
  // spare bits are not zero.
  const std::vector<std::string> refused = {
      "YQo-Pz4=",            // padded
      "YQo+Pz4",             // standard alphabet
      "YQo/Pz4",             //
      "YWJj",                // "abc": no line feed
      "_w",                  // 0xFF: not UTF-8
      "YQo-P",               // a length no encoder makes
      "YQo-Pz5",             // bits left over after the last byte
      "",                    //
  };
  for (const std::string& text : refused) EXPECT_FALSE(decode_take_cursor(text)) << text;
}

// Without a limit a page holds 50 items. Of 120 takes it shows 120 down to 71, and the cursor
// names the last item shown, not the first of the next page.
TEST_F(TakesCommandsTest, AFirstPageAndItsCursor) {
  std::vector<store::TakeRecord> many;
  for (int n = 1; n <= 120; ++n) many.push_back(take(n));
  store_takes(std::move(many));
  const nlohmann::json page = list();
  EXPECT_EQ(page["items"].size(), 50u);
  EXPECT_EQ(page["total"], 120);
  EXPECT_EQ(page["items"][0]["id"], take(120).id) << "newest first";
  ASSERT_TRUE(page["nextCursor"].is_string());
  EXPECT_EQ(decode_take_cursor(page["nextCursor"].get<std::string>())->second, take(71).id);

  EXPECT_EQ(list(std::nullopt, std::nullopt, 100)["items"].size(), 100u);
  // These are the nearest values outside the range 1 to 100. They are refused rather than clamped,
  // with an error that names the limit.
  for (uint32_t bad : {0u, 101u}) {
    ipc::Answer a = takes_list(*state, std::nullopt, std::nullopt, bad);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().code, IpcErrorCode::InvalidArgument);
    EXPECT_EQ(store::serialize_ipc_error(a.error()),
              store::serialize_ipc_error(store::ipc_error_out_of_range("limit", "1..=100")));
  }
  // The first 100 leave takes 20 to 1 for the second page, which is not full and so has a null
  // cursor.
  const nlohmann::json last = list(std::nullopt, std::nullopt, 100);
  const nlohmann::json rest = list(std::nullopt, last["nextCursor"].get<std::string>(), 100);
  EXPECT_EQ(rest["items"].size(), 20u);
  EXPECT_TRUE(rest["nextCursor"].is_null());
}

// The cursor marks a position in the order, not a count of items to skip. With a count, each take
// added in front would push an item already seen onto the next page.
TEST_F(TakesCommandsTest, PagingSeesEachTakeOnceWhileTakesAreAddedInFront) {
  std::vector<store::TakeRecord> many;
  for (int n = 1; n <= 25; ++n) many.push_back(take(n));
  store_takes(std::move(many));
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  // Numbers from 1000 on make the added takes newer than the original 25, so they land before the
  // cursor and must not appear in later pages.
  int added = 1000;
  for (;;) {
    const nlohmann::json page = list(std::nullopt, cursor, 10);
    for (const auto& id : ids_of(page)) seen.push_back(id);
    if (page["nextCursor"].is_null()) break;
    cursor = page["nextCursor"].get<std::string>();
    // The pages hold 25 to 16, 15 to 6 and 5 to 1, so this runs twice before the null cursor ends
    // the loop.
    store_takes({take(added++)});  // newer than everything listed
  }
  ASSERT_EQ(seen.size(), 25u);
  // The first id seen must be take 25 and the last take 1, which together with the size check
  // rules out gaps, repeats and additions.
  for (int n = 25; n >= 1; --n) EXPECT_EQ(seen[25 - n], take(n).id);
}

// The cursor carries the time and id of take 3 itself, so the place can still be found by
// comparison once that record is gone, and the page goes on with take 2.
TEST_F(TakesCommandsTest, ACursorOfADeletedTakeStartsBelowIt) {
  store_takes({take(1), take(2), take(3), take(4)});
  const nlohmann::json first = list(std::nullopt, std::nullopt, 2);  // 4, 3
  EXPECT_EQ(ids_of(first), (std::vector<std::string>{take(4).id, take(3).id}));
  ipc::Answer gone = takes_delete(app, *events, {take(3).id});
  ASSERT_TRUE(gone.ok());
  const nlohmann::json next = list(std::nullopt, first["nextCursor"].get<std::string>(), 2);
  EXPECT_EQ(ids_of(next), (std::vector<std::string>{take(2).id, take(1).id}));

  // A valid cursor with one padding sign added is an error, not a silent return to the first page.
  ipc::Answer padded = takes_list(*state, std::nullopt, first["nextCursor"].get<std::string>() + "=", 2);
  ASSERT_FALSE(padded.ok());
  EXPECT_EQ(store::serialize_ipc_error(padded.error()),
            store::serialize_ipc_error(store::ipc_error_for_field("unknown cursor", "cursor")));
}

// Spaces around the query are dropped, runs of spaces inside it count as one, and case is ignored
// for accented letters too.
TEST_F(TakesCommandsTest, QueriesMatchTheFoldedPreview) {
  // After 200 letters and a space the word begins at character 202, so it is in the text but
  // beyond the part that is searched.
  const std::string long_text = std::string(200, 'x') + " needle";
  store_takes({take(1, "Café Meeting notes"), take(2, long_text), take(3, "something else")});
  EXPECT_EQ(ids_of(list("  CAFÉ   meeting ")), (std::vector<std::string>{take(1).id})) << "folded";
  EXPECT_EQ(list("   ")["total"], 3) << "blank filters nothing";
  EXPECT_EQ(list("needle"), nlohmann::json::parse(R"({"items":[],"nextCursor":null,"total":0})"))
      << "past the 200th character";
  // The second string is given its length of 3, because without it the text would end at the NUL
  // and the case would test a plain "a".
  for (const std::string& bad : {std::string(513, 'a'), std::string("a\0b", 3)}) {
    ipc::Answer a = takes_list(*state, bad, std::nullopt, std::nullopt);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(store::serialize_ipc_error(a.error()),
              store::serialize_ipc_error(store::ipc_error_out_of_range("query", "0..=512 bytes, no NUL")));
  }
  // The longest query allowed; one byte more is refused above.
  EXPECT_TRUE(takes_list(*state, std::string(512, 'a'), std::nullopt, std::nullopt).ok());
}

// Compares the raw text, since a parsed nlohmann::json object sorts its keys and would hide a
// change in their order.
TEST_F(TakesCommandsTest, ItemsAreWrittenInTheirOrder) {
  store::TakeRecord t = take(7, "Polished words");
  t.original_text = "polished words";
  t.tier = store::TierId::LocalStandard;
  t.language = store::DictationLanguage::of("en");
  t.delivery = store::Delivery::Copied;
  store::PolishRecord p;
  p.state = store::PolishState::Skipped;
  p.mode = store::PolishMode::Cleanup;
  p.reason = store::PolishReason::TooLong;
  t.polish = p;
  store::TakeRecord failed = take(6);
  failed.status = store::TakeStatus::Failed;
  failed.text.reset();
  failed.error_code = "no_speech";
  // The file this name leads to is created below, so audioAvailable can be false only because the
  // name is refused, not because nothing is there.
  failed.audio_file = "../outside.wav";  // never followed
  std::ofstream(dir / "outside.wav") << "x";
  store_takes({t, failed});
  touch_audio(7);
  ipc::Answer a = takes_list(*state, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value(),
            R"({"items":[{"id":"00000000-0000-4000-8000-000000000007","createdAt":"2026-01-01T00:00:07.000Z",)"
            R"("status":"done","durationMs":1000,"words":3,"preview":"Polished words","errorCode":null,)"
            R"("audioAvailable":true,"engine":"local","tier":"local-standard","language":"en","delivery":"copied",)"
            R"("polish":{"state":"skipped","mode":"cleanup","reason":"too_long","creditsCharged":null},)"
            R"("originalPreview":"polished words"},)"
            R"({"id":"00000000-0000-4000-8000-000000000006","createdAt":"2026-01-01T00:00:06.000Z",)"
            R"("status":"failed","durationMs":1000,"words":3,"preview":"","errorCode":"no_speech",)"
            R"("audioAvailable":false,"engine":"local","tier":null,"language":"auto","delivery":null,)"
            R"("polish":null,"originalPreview":null}],"nextCursor":null,"total":2})");
}

// Of the six ids, takes 1, 4 and 5 are deleted, 2 and 3 are skipped as active, and "nope" counts
// in neither number. A missing audio file does not stop its record from being deleted.
TEST_F(TakesCommandsTest, DeleteRemovesRecordsThenFilesAndSkipsActiveTakes) {
  store::TakeRecord busy = take(2);
  busy.status = store::TakeStatus::Transcribing;
  store::TakeRecord polishing = take(3);
  store::PolishRecord p;
  // A take that has its text still counts as active while its polishing is pending, so the status
  // alone does not decide.
  polishing.polish = p;  // pending
  store::TakeRecord crafted = take(4);
  // The record itself may go, but its file name points outside the audio folder and must not be
  // followed when files are removed.
  crafted.audio_file = "../outside.wav";
  store_takes({take(1), busy, polishing, crafted, take(5)});
  std::ofstream(dir / "outside.wav") << "keep";
  for (int n : {1, 2, 3}) touch_audio(n);  // take 5's file is already gone
  (void)events->take();

  ipc::Answer a = takes_delete(app, *events, {take(1).id, take(2).id, take(3).id, take(4).id, take(5).id, "nope"});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value(), R"({"deleted":3,"skippedActive":2})");
  std::vector<std::string> left;
  for (const auto& t : takes()) left.push_back(t.id);
  // What remains keeps the newest-first order.
  EXPECT_EQ(left, (std::vector<std::string>{take(3).id, take(2).id}));
  EXPECT_EQ(takes_file()["takes"].size(), 2u);
  EXPECT_FALSE(fs::exists(dir / "audio" / "take-1.wav"));
  EXPECT_TRUE(fs::exists(dir / "audio" / "take-2.wav"));
  EXPECT_TRUE(fs::exists(dir / "audio" / "take-3.wav"));
  EXPECT_TRUE(fs::exists(dir / "outside.wav")) << "a crafted name touches nothing";
  EXPECT_EQ(events->take(), (std::vector<std::string>{"takes:deleted", "stats"}));
}

// When no id matches, the save is skipped altogether. The file's write time is compared as well as
// its content, because rewriting the same content would pass the second check alone.
TEST_F(TakesCommandsTest, DeleteOfUnknownIdsWritesNothing) {
  store_takes({take(1)});
  const auto before = fs::last_write_time(dir / "takes.json");
  const nlohmann::json file = takes_file();
  (void)events->take();
  ipc::Answer a = takes_delete(app, *events, {"unknown"});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value(), R"({"deleted":0,"skippedActive":0})");
  EXPECT_EQ(takes_file(), file);
  EXPECT_EQ(fs::last_write_time(dir / "takes.json"), before);
  EXPECT_TRUE(events->take().empty());
  // Zero ids and 1001 ids lie just outside the allowed range and are refused before any id is
  // looked up.
  for (size_t n : {size_t{0}, size_t{1001}}) {
    ipc::Answer bad = takes_delete(app, *events, std::vector<std::string>(n, "x"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(store::serialize_ipc_error(bad.error()),
              store::serialize_ipc_error(store::ipc_error_out_of_range("ids", "1..=1000 items")));
  }
}

// The records are saved before any file is removed. In the other order, a failed save would leave
// a record whose recording is lost.
TEST_F(TakesCommandsTest, AFailedSaveLeavesRecordsFilesAndEventsUnchanged) {
  store_takes({take(1), take(2)});
  touch_audio(1);
  (void)events->take();
  break_takes_file();
  ipc::Answer a = takes_delete(app, *events, {take(1).id});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().code, IpcErrorCode::StorageFailed);
  EXPECT_EQ(takes().size(), 2u);
  EXPECT_TRUE(fs::exists(dir / "audio" / "take-1.wav")) << "the audio is kept with its record";
  EXPECT_TRUE(events->take().empty());
}

// Answers copy jobs as told.
class FakeCopyWorker final : public CopyWorker {
 public:
  // The text and history flag are noted before the refusal check, so a refused job is recorded
  // too.
  bool submit_copy(std::string text, bool history, ql::rt::Sender<CopyAnswer> reply) override {
    texts.push_back(text);
    histories.push_back(history);
    if (!accepts) return false;
    // With no answer set, the sender is kept alive in held, so the caller has to run into its time
    // limit rather than see the reply channel dropped.
    if (answer) (void)reply.try_send(*answer);
    else held.push_back(std::move(reply));  // never answered in time
    return true;
  }
  bool accepts = true;
  // Success by default: a fresh fake accepts a job and answers it at once.
  std::optional<CopyAnswer> answer = CopyAnswer{};
  std::vector<std::string> texts;
  std::vector<bool> histories;
  std::vector<ql::rt::Sender<CopyAnswer>> held;
};

// The original variant gives the text from before polishing and falls back to the final text when
// there is none.
TEST_F(TakesCommandsTest, CopyPicksTheVariantsText) {
  store::TakeRecord polished = take(1, "Final text.");
  polished.original_text = "final text";
  store::TakeRecord failed = take(3);
  failed.status = store::TakeStatus::Failed;
  failed.text.reset();
  store_takes({polished, take(2, "only the final"), failed});
  auto text = [&](int n, ipc::TakeVariant v) { return take_copy_text(*state, take(n).id, v); };
  EXPECT_EQ(text(1, ipc::TakeVariant::Final).value(), "Final text.");
  EXPECT_EQ(text(1, ipc::TakeVariant::Original).value(), "final text");
  EXPECT_EQ(text(2, ipc::TakeVariant::Original).value(), "only the final") << "never polished";
  // A failed take without text and an unknown id give the same error, so the caller learns only
  // that there is nothing to copy.
  for (auto r : {text(3, ipc::TakeVariant::Final), take_copy_text(*state, "unknown", ipc::TakeVariant::Final)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, IpcErrorCode::NotFound);
    EXPECT_EQ(r.error().message, "no text for this take");
  }
}

// Goes through each outcome of a copy: done, no worker at all, an error from the worker, a refused
// job and no answer in time. Failures are told apart by the engineCode in the error's details.
TEST_F(TakesCommandsTest, CopyAnswersOfTheWorker) {
  FakeCopyWorker worker;
  auto engine_code = [](const ipc::Answer& a) {
    return nlohmann::json::parse(store::serialize_ipc_error(a.error()))["details"]["engineCode"];
  };
  ipc::Answer ok = copy_to_clipboard(app, &worker, "text", true);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), "null");
  EXPECT_EQ(worker.histories, (std::vector<bool>{true}));

  // A null worker is a valid argument meaning that copying is not available, and gives an error of
  // its own.
  ipc::Answer none = copy_to_clipboard(app, nullptr, "text", false);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(engine_code(none), "unsupported");

  worker.answer = CopyAnswer(ql::engine::EngineErrorCode::ClipboardBusy);
  ipc::Answer busy = copy_to_clipboard(app, &worker, "text", false);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(engine_code(busy), "clipboard_busy");

  worker.accepts = false;
  ipc::Answer refused = copy_to_clipboard(app, &worker, "text", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(engine_code(refused), "internal");

  worker.accepts = true;
  worker.answer.reset();
  // The time limit is measured on the fixture's clock, which moves only when told to, so a
  // minute's wait costs the test a few milliseconds.
  const auto begin = clock.now();
  std::optional<ipc::Answer> late;
  std::thread waiter([&] { late = copy_to_clipboard(app, &worker, "text", false); });
  while (clock.waiters() == 0) std::this_thread::sleep_for(1ms);
  // The clock may move only once the other thread is waiting on it. Moved earlier, the 59 seconds
  // would pass before the deadline was set and the last second would not reach it.
  clock.advance(59s);
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(late) << "still waiting after 59 s";
  clock.advance(1s);
  // The join comes before the answer is read, so the other thread has finished writing it.
  waiter.join();
  ASSERT_TRUE(late);
  ASSERT_FALSE(late->ok());
  EXPECT_EQ(engine_code(*late), "internal");
  EXPECT_EQ(clock.now() - begin, 60s);
}

// The capture id in the answer comes from the start event, and the engine is asked to stop only
// when a recording runs, so the idle call leaves its count at 0.
TEST_F(TakesCommandsTest, DictationStopStopsTheRunningRecording) {
  auto engine = std::make_shared<app::test::FakeEngine>();
  state->engine = engine;
  ipc::Answer idle = dictation_stop(*state);
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error().code, IpcErrorCode::NotFound);
  EXPECT_EQ(idle.error().message, "no take is recording");
  EXPECT_EQ(engine->stops, 0);

  // Feeds the pipeline a start event for capture 42, which is what makes the recording known to
  // the command.
  handle(started(42));
  ipc::Answer stopping = dictation_stop(*state);
  ASSERT_TRUE(stopping.ok());
  EXPECT_EQ(stopping.value(), R"({"captureId":42})");
  EXPECT_EQ(engine->stops, 1);

  // The recording is still running here, but the engine can no longer take the request, so the
  // error is the engine's busy and not not_found.
  engine->dispatcher_alive = false;
  ipc::Answer gone = dictation_stop(*state);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(nlohmann::json::parse(store::serialize_ipc_error(gone.error()))["details"]["engineCode"], "busy");
}

}  // namespace
}  // namespace quillora::commands
