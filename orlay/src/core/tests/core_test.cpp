// The C interface frame: status texts, record sizes, boundaries and the log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/activations.h"
#include "core/boundary.h"
#include "core/env.h"
#include "core/job_share.h"
#include "core/log.h"
#include "core/records.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"
#include "model/arch_descriptor.h"
#include "model/model.h"
#include "orlay/orlay.h"
#include "session/session.h"

namespace {

// One call of the capturing callback. The text is held as a string of its own, so it can be
// compared after the callback has returned.
struct LogLine {
  int level;
  std::string text;
};

// One list for the whole test process. It takes no lock itself, so the tests that use it must not
// log from several threads at once.
std::vector<LogLine>& captured() {
  static std::vector<LogLine> lines;
  return lines;
}

void capture_log(int level, const char* text, void*) { captured().push_back({level, text}); }

// Installs a capturing callback for the test and silences the log after it.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before the callback goes in; tests that count lines or index them would otherwise
    // see those of the test before.
    captured().clear();
    orlay_log_set(&capture_log, nullptr);
  }
  void TearDown() override { orlay_log_set(nullptr, nullptr); }
  // Compares whole lines, so the expected text must include the prefix with the function's name.
  static bool logged(const std::string& text) {
    for (const LogLine& l : captured()) {
      if (l.text == text) return true;
    }
    return false;
  }
};

TEST(StatusText, EveryCodeHasItsTextAndOthersAreUnknown) {
  EXPECT_STREQ(orlay_status_string(ORLAY_OK), "ok");
  EXPECT_STREQ(orlay_status_string(ORLAY_ERR_GGUF_LOAD), "gguf load error");
  EXPECT_STREQ(orlay_status_string(ORLAY_ERR_BAD_STRUCT_SIZE), "caller-owned struct missing or has bad struct_size");
  EXPECT_STREQ(orlay_status_string(ORLAY_ERR_NO_ITN_CONTROL),
               "model does not support runtime ITN control (reserved; not currently returned)");
  EXPECT_STREQ(orlay_status_string(ORLAY_ERR_AUDIO_TOO_SHORT), "input audio too short");
  // 22 is one past the last code and -1 one before the first, so both bounds of the range check
  // are met.
  EXPECT_STREQ(orlay_status_string(22), "unknown status");
  EXPECT_STREQ(orlay_status_string(-1), "unknown status");
  // Compares no texts, but shows that the codes from 0 to 21 are inside the table.
  for (int s = 0; s <= 21; ++s) EXPECT_STRNE(orlay_status_string(s), "unknown status") << s;
  EXPECT_STREQ(orlay_version(), "0.4.0");
}

TEST(RecordInit, InitFunctionsWriteFullSizeAndDefaults) {
  orlay_run_params run;
  // The filling makes a field that init forgets stand out: it would read as 0xAB bytes instead of
  // zero or the default.
  std::memset(&run, 0xAB, sizeof run);
  orlay_run_params_init(&run);
  EXPECT_EQ(run.struct_size, 104u);
  EXPECT_EQ(run.task, 0);
  EXPECT_EQ(run.timestamps, ORLAY_TIMESTAMPS_AUTO);
  EXPECT_EQ(run.speculative_tokens, -1);
  EXPECT_EQ(run.vocabulary, nullptr);
  EXPECT_EQ(run.prefix, nullptr);

  orlay_capabilities caps;
  std::memset(&caps, 0xAB, sizeof caps);
  orlay_capabilities_init(&caps);
  EXPECT_EQ(caps.struct_size, 56u);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&caps);
  // Starts at 8 because the first 8 bytes hold struct_size, which is not zero. Going by bytes also
  // covers the padding between fields.
  for (size_t i = 8; i < sizeof caps; ++i) EXPECT_EQ(bytes[i], 0) << i;

  orlay_segment seg;
  orlay_segment_init(&seg);
  EXPECT_EQ(seg.struct_size, 56u);
  orlay_feed_result feed;
  orlay_feed_result_init(&feed);
  EXPECT_EQ(feed.struct_size, 48u);
  orlay_langid_label label;
  orlay_langid_label_init(&label);
  EXPECT_EQ(label.struct_size, 40u);

  // NULL is ignored by every init function.
  orlay_run_params_init(nullptr);
  orlay_model_params_init(nullptr);
  orlay_whisper_run_ext_init(nullptr);
}

// Every init function writes every byte, padding included: after a 0xAA
// prefill the record equals its expected image byte for byte.
template <typename Record>
void expect_exact_init(void (*init)(Record*), const char* name,
                       void (*defaults)(std::vector<unsigned char>&) = nullptr) {
  // The record is looked at as raw bytes, since comparing fields would not see the padding.
  std::vector<unsigned char> raw(sizeof(Record), 0xAA);
  init(reinterpret_cast<Record*>(raw.data()));
  std::vector<unsigned char> expected(sizeof(Record), 0);
  const uint64_t size = sizeof(Record);
  std::memcpy(expected.data(), &size, 8);
  // The expected image is zeros with the size in front; a record with other defaults patches them
  // in through this function.
  if (defaults != nullptr) defaults(expected);
  for (size_t i = 0; i < raw.size(); ++i) EXPECT_EQ(raw[i], expected[i]) << name << " byte " << i;
}

TEST(RecordInit, InitFunctionsLeaveNoByteUnwritten) {
  expect_exact_init(orlay_model_params_init, "model params");
  expect_exact_init(orlay_capabilities_init, "capabilities");
  expect_exact_init(orlay_session_params_init, "session params");
  expect_exact_init(orlay_segment_init, "segment");
  expect_exact_init(orlay_word_init, "word");
  expect_exact_init(orlay_token_init, "token");
  expect_exact_init(orlay_speaker_turn_init, "speaker turn");
  expect_exact_init(orlay_timings_init, "timings");
  expect_exact_init(orlay_stream_params_init, "stream params");
  expect_exact_init(orlay_feed_result_init, "feed result");
  expect_exact_init(orlay_stream_partial_init, "stream partial");
  expect_exact_init(orlay_langid_params_init, "langid params");
  expect_exact_init(orlay_langid_run_params_init, "langid run params");
  expect_exact_init(orlay_langid_summary_init, "langid summary");
  expect_exact_init(orlay_langid_label_init, "langid label");
  expect_exact_init(orlay_run_params_init, "run params", [](std::vector<unsigned char>& e) {
    const int32_t auto_ts = ORLAY_TIMESTAMPS_AUTO;
    const int32_t speculative = -1;
    // 12 and 64 are the offsets asserted for timestamps and speculative_tokens in records.cpp.
    std::memcpy(e.data() + 12, &auto_ts, 4);
    std::memcpy(e.data() + 64, &speculative, 4);
  });
}

TEST(RecordInit, WhisperRunExtBytesAreExact) {
  unsigned char raw[80];
  std::memset(raw, 0xAA, sizeof raw);
  orlay_whisper_run_ext_init(reinterpret_cast<orlay_whisper_run_ext*>(raw));
  uint64_t size;
  std::memcpy(&size, raw, 8);
  EXPECT_EQ(size, 80u);
  // make_tag puts the first character into the lowest byte, so on a little-endian host the tag
  // reads as plain text in memory.
  EXPECT_EQ(std::memcmp(raw + 8, "WHRN", 4), 0);
  // Bytes 12 to 47 run from the end of the tag through the prompt fields to the end of
  // condition_on_prev_tokens, padding included; nothing in that stretch has a non-zero default.
  for (int i = 12; i < 48; ++i) EXPECT_EQ(raw[i], 0) << i;
  int32_t max_prompt;
  std::memcpy(&max_prompt, raw + 48, 4);
  EXPECT_EQ(max_prompt, 223);
  // Values at their byte offsets, compared exactly because init stores the same literals. The seed
  // at 72 is read as a float too: zero bits compare equal to 0.0f.
  const struct {
    int offset;
    float value;
  } floats[] = {{52, 0.0f}, {56, 0.2f}, {60, 2.4f}, {64, -1.0f}, {68, 0.6f}, {72, 0.0f}, {76, 1.0f}};
  for (const auto& f : floats) {
    float v;
    std::memcpy(&v, raw + f.offset, 4);
    EXPECT_EQ(v, f.value) << f.offset;
  }
}

// One input record type under the three size rules.
template <typename Record>
void check_input_size_rules(size_t minimum, const Record& defaults) {
  SCOPED_TRACE(testing::Message() << "record of " << sizeof(Record) << " bytes, minimum " << minimum);
  // The 32 extra bytes back the oversized struct_size tried further down with real memory, and
  // 0xAB tells the caller's bytes from the defaults.
  std::vector<unsigned char> buffer(sizeof(Record) + 32, 0xAB);
  auto put_size = [&](uint64_t size) { std::memcpy(buffer.data(), &size, 8); };

  Record copy = defaults;
  // One byte too short: the refusal has to come before anything is copied, which the comparison
  // with the defaults shows.
  put_size(minimum - 1);
  EXPECT_EQ(orlay::read_record(reinterpret_cast<const Record*>(buffer.data()), minimum, true, copy),
            ORLAY_ERR_BAD_STRUCT_SIZE);
  EXPECT_EQ(std::memcmp(&copy, &defaults, sizeof copy), 0) << "nothing changed on refusal";

  put_size(minimum);
  EXPECT_EQ(orlay::read_record(reinterpret_cast<const Record*>(buffer.data()), minimum, true, copy), ORLAY_OK);
  const auto* got = reinterpret_cast<const unsigned char*>(&copy);
  const auto* def = reinterpret_cast<const unsigned char*>(&defaults);
  // At the minimum the copy splits there. For the run record, bytes 8 to 67 come from the caller
  // and bytes 68 to 103 keep the defaults. Bytes 0 to 7 are left out because they hold the
  // caller's size.
  for (size_t i = 8; i < minimum; ++i) EXPECT_EQ(got[i], 0xAB) << i;
  for (size_t i = minimum; i < sizeof(Record); ++i) EXPECT_EQ(got[i], def[i]) << "default kept at byte " << i;

  // A caller built with a longer record than this one. The copy is limited to sizeof(Record): a
  // run record that states 136 bytes gives its first 104.
  put_size(sizeof(Record) + 32);
  Record big = defaults;
  EXPECT_EQ(orlay::read_record(reinterpret_cast<const Record*>(buffer.data()), minimum, true, big), ORLAY_OK);
  const auto* b = reinterpret_cast<const unsigned char*>(&big);
  for (size_t i = 8; i < sizeof(Record); ++i) EXPECT_EQ(b[i], 0xAB) << i;

  Record untouched = defaults;
  // The type is spelled out because it cannot be deduced from nullptr.
  EXPECT_EQ(orlay::read_record<Record>(nullptr, minimum, true, untouched), ORLAY_OK);
  EXPECT_EQ(orlay::read_record<Record>(nullptr, minimum, false, untouched), ORLAY_ERR_INVALID_ARGUMENT);
}

// One output record type: only the bytes the caller's size covers are written.
template <typename Record>
void check_output_size_rules(size_t minimum) {
  SCOPED_TRACE(testing::Message() << "output record of " << sizeof(Record) << " bytes");
  Record value;
  // Fills struct_size of the value with 0x11 as well, so the check of the kept size would notice
  // if that field were copied along.
  std::memset(&value, 0x11, sizeof value);
  // The first size is the smallest accepted, the second is longer than the record, so the limit is
  // once the caller's size and once the record's.
  for (const uint64_t size : {static_cast<uint64_t>(minimum), static_cast<uint64_t>(sizeof(Record) + 32)}) {
    std::vector<unsigned char> buffer(sizeof(Record) + 32, 0xAB);
    std::memcpy(buffer.data(), &size, 8);
    orlay::write_record(reinterpret_cast<Record*>(buffer.data()), value);
    uint64_t kept;
    std::memcpy(&kept, buffer.data(), 8);
    EXPECT_EQ(kept, size) << "struct_size preserved";
    // For the feed result, a stated 40 gives bytes 8 to 39 written, and a stated 80 gives bytes 8
    // to 47. The rest of the buffer must still hold 0xAB.
    const size_t written = std::min<size_t>(size, sizeof(Record));
    for (size_t i = 8; i < written; ++i) EXPECT_EQ(buffer[i], 0x11) << i;
    for (size_t i = written; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xAB) << "untouched byte " << i;
  }
}

TEST(RecordSizes, InputRecordsFollowTheSizeRules) {
  // The numbers equal the minimums in records.h. They are passed in as arguments, so a changed
  // constant has to be followed here by hand.
  check_input_size_rules(24, orlay::default_model_params());
  check_input_size_rules(16, orlay::default_session_params());
  check_input_size_rules(68, orlay::default_run_params());
  check_input_size_rules(16, orlay::default_stream_params());
  check_input_size_rules(12, orlay::default_langid_session_params());
  check_input_size_rules(20, orlay::default_langid_run_params());
}

TEST(RecordSizes, OutputRecordsAreWrittenOnlyUpToKnownSize) {
  // 31 is no multiple of a field size larger than one byte, so this case shows that the copy stops
  // at the exact byte.
  check_output_size_rules<orlay_capabilities>(31);
  check_output_size_rules<orlay_segment>(48);
  check_output_size_rules<orlay_word>(48);
  check_output_size_rules<orlay_token>(48);
  check_output_size_rules<orlay_speaker_turn>(32);
  check_output_size_rules<orlay_timings>(24);
  check_output_size_rules<orlay_feed_result>(40);
  check_output_size_rules<orlay_stream_partial>(64);
  check_output_size_rules<orlay_langid_summary>(16);
  check_output_size_rules<orlay_langid_label>(40);
}

TEST(RecordSizes, ExtensionRecordCheck) {
  struct Case {
    uint64_t size;
    const char* tag;
    orlay_status expected;
  } cases[] = {
      {15, "WHRN", ORLAY_ERR_BAD_STRUCT_SIZE}, {16, "PKST", ORLAY_ERR_INVALID_ARGUMENT},
      {16, "WHRN", ORLAY_ERR_BAD_STRUCT_SIZE}, {79, "WHRN", ORLAY_ERR_BAD_STRUCT_SIZE},
      {80, "WHRN", ORLAY_OK},                  {200, "WHRN", ORLAY_OK},
  };
  // Size 15 fails before the tag is looked at. Size 16 with a foreign tag shows that the tag is
  // judged before the minimum of 80, and 79 against 80 marks the minimum itself.
  for (const Case& c : cases) {
    // 80 bytes are enough even for the case that states 200, because the check reads no further
    // than the size and the tag, the first 12 bytes.
    unsigned char raw[80] = {};
    std::memcpy(raw, &c.size, 8);
    std::memcpy(raw + 8, c.tag, 4);
    EXPECT_EQ(orlay::check_ext_struct(raw, orlay::make_tag("WHRN"), 80), c.expected) << c.size << " " << c.tag;
  }
  EXPECT_EQ(orlay::check_ext_struct(nullptr, orlay::make_tag("WHRN"), 80), ORLAY_OK);
  // The characters are 0x57, 0x48, 0x52 and 0x4E, and the first one ends up lowest.
  EXPECT_EQ(orlay::make_tag("WHRN"), 0x4E524857u);
}

// A family stand-in whose hooks record what the core handed them.
struct FakeSession : orlay_session {
  // Counts destroyed sessions over the whole process, which lets a test see that the core freed a
  // session it did not hand out. EntryPoints sets it back to zero.
  static int destroyed;
  ~FakeSession() override { ++destroyed; }
};
int FakeSession::destroyed = 0;

// The parameters as the hook received them, after the core applied sizes and defaults. The three
// switches below choose how the hook ends.
orlay_session_params g_seen_params;
orlay_status g_init_status = ORLAY_OK;
bool g_init_throws = false;
bool g_init_no_session = false;

// Records the parameters first, then ends in one of four ways: no session, a session and an
// exception, a session and an error status, or a session and success.
orlay_status fake_init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out) {
  g_seen_params = params;
  // Leaves before `*out` is set, so the hook reports success with nothing to show for it.
  if (g_init_no_session) return ORLAY_OK;
  *out = new FakeSession();
  (*out)->model = model;
  // Thrown after `*out` has been set, so a session already exists and the core has to destroy it.
  if (g_init_throws) throw std::runtime_error("boom");
  return g_init_status;
}

// A name and the session hook are all this family has. A test that reaches another hook through it
// would meet a null pointer.
const orlay::ArchDescriptor kFakeFamily = {"fake", nullptr, &fake_init_context, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr};

// A model that serves speech recognition and has no file behind it. The capability values are
// distinct enough to be recognised in the copy a caller receives, and tests switch the role to see
// calls refused.
struct FakeModel : orlay_model {
  FakeModel() {
    descriptor = &kFakeFamily;
    roles = ORLAY_ROLE_ASR;
    caps.sample_rate = 16000;
    caps.n_languages = 2;
    caps.timestamps = ORLAY_TIMESTAMPS_WORD;
    caps.lang_detect = 1;
    caps.translate = 1;
    caps.streaming = 1;
    caps.extra_flag = 1;
    caps.max_audio_ms = 30000;
  }
};

class EntryPoints : public LogCapture {
 protected:
  void SetUp() override {
    // The base version has to be called by hand, as this override replaces it; without it nothing
    // would be captured. The rest resets globals that an earlier test may have changed.
    LogCapture::SetUp();
    FakeSession::destroyed = 0;
    g_init_status = ORLAY_OK;
    g_init_throws = false;
    g_init_no_session = false;
    std::memset(&g_seen_params, 0, sizeof g_seen_params);
  }
};

TEST_F(EntryPoints, SessionParamsSizeRulesThroughSessionInit) {
  FakeModel model;
  unsigned char raw[40];
  std::memset(raw, 0xFF, sizeof raw);  // n_threads/kv_type/n_ctx would all be -1
  // n_threads and kv_type lie within the minimum and would be read as -1. With both at zero, n_ctx
  // remains the one value that can cause the later refusal.
  int32_t zero = 0;
  std::memcpy(raw + 8, &zero, 4);
  std::memcpy(raw + 12, &zero, 4);
  auto* params = reinterpret_cast<orlay_session_params*>(raw);
  // A marker that is not null and is not followed. The test sees by it that a failed init
  // overwrites the caller's handle with null.
  orlay_session* session = reinterpret_cast<orlay_session*>(0x1);

  params->struct_size = 15;
  EXPECT_EQ(orlay_session_init(&model, params, &session), ORLAY_ERR_BAD_STRUCT_SIZE);
  EXPECT_EQ(session, nullptr);

  params->struct_size = 16;  // n_ctx (-1 behind the minimum) is not read
  ASSERT_EQ(orlay_session_init(&model, params, &session), ORLAY_OK);
  // 0 is the default for n_ctx; the caller's bytes at that offset hold -1.
  EXPECT_EQ(g_seen_params.n_ctx, 0);
  orlay_session_free(session);

  params->struct_size = 40;  // read up to 24 bytes: n_ctx -1 is refused
  EXPECT_EQ(orlay_session_init(&model, params, &session), ORLAY_ERR_INVALID_ARGUMENT);
  // The stated size is still 40, so the change from refusal to success comes from n_ctx alone.
  int32_t n_ctx = 512;
  std::memcpy(raw + 16, &n_ctx, 4);
  ASSERT_EQ(orlay_session_init(&model, params, &session), ORLAY_OK);
  EXPECT_EQ(g_seen_params.n_ctx, 512);
  orlay_session_free(session);
  // Two inits succeeded and their sessions were freed. The two refused ones have added nothing to
  // the count.
  EXPECT_EQ(FakeSession::destroyed, 2);
}

TEST_F(EntryPoints, FailedSessionInitNeverHandsOutAHandle) {
  FakeModel model;
  orlay_session* session = nullptr;
  // The hook creates a session and still returns an error, so the core must drop the session and
  // pass on the status.
  g_init_status = ORLAY_ERR_BACKEND;
  EXPECT_EQ(orlay_session_init(&model, nullptr, &session), ORLAY_ERR_BACKEND);
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(FakeSession::destroyed, 1);

  // The status set above stays in place but is not reached, because the exception comes before the
  // return.
  g_init_throws = true;
  EXPECT_EQ(orlay_session_init(&model, nullptr, &session), ORLAY_ERR_BACKEND);
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(FakeSession::destroyed, 2);
  EXPECT_TRUE(logged("orlay_session_init: caught backend exception: boom"));

  g_init_throws = false;
  g_init_no_session = true;  // success without a session is not success
  EXPECT_EQ(orlay_session_init(&model, nullptr, &session), ORLAY_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(session, nullptr);
  EXPECT_TRUE(logged("orlay_session_init: arch 'fake' returned no session"));

  // g_init_no_session is still on. If the role were not checked before the hook is called, the
  // status would be ORLAY_ERR_NOT_IMPLEMENTED.
  model.roles = ORLAY_ROLE_LANGID;
  EXPECT_EQ(orlay_session_init(&model, nullptr, &session), ORLAY_ERR_ROLE_NOT_SERVED);
  EXPECT_EQ(orlay_session_init(nullptr, nullptr, &session), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(orlay_session_init(&model, nullptr, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
}

TEST_F(EntryPoints, CapabilitiesCopyRespectsCallerSize) {
  FakeModel model;
  unsigned char raw[64];
  std::memset(raw, 0xAB, sizeof raw);
  // One byte below kCapabilitiesMin. Byte 8, where sample_rate starts, must still hold the filling
  // after the refusal.
  uint64_t size = 30;
  std::memcpy(raw, &size, 8);
  auto* caps = reinterpret_cast<orlay_capabilities*>(raw);
  EXPECT_EQ(orlay_model_get_capabilities(&model, caps), ORLAY_ERR_BAD_STRUCT_SIZE);
  EXPECT_EQ(raw[8], 0xAB);

  size = 31;
  std::memcpy(raw, &size, 8);
  ASSERT_EQ(orlay_model_get_capabilities(&model, caps), ORLAY_OK);
  EXPECT_EQ(caps->struct_size, 31u);
  EXPECT_EQ(caps->sample_rate, 16000);
  EXPECT_EQ(caps->timestamps, ORLAY_TIMESTAMPS_WORD);
  EXPECT_EQ(caps->streaming, 1);
  // extra_flag is at 31, directly behind the stated size, so although the model has it set to 1 it
  // must not be written.
  for (size_t i = 31; i < sizeof raw; ++i) EXPECT_EQ(raw[i], 0xAB) << i;

  orlay_capabilities full;
  // The size has to be in the record before the call, since the getter reads it to decide how much
  // to write.
  orlay_capabilities_init(&full);
  ASSERT_EQ(orlay_model_get_capabilities(&model, &full), ORLAY_OK);
  EXPECT_EQ(full.extra_flag, 1);
  EXPECT_EQ(full.max_audio_ms, 30000);

  model.roles = ORLAY_ROLE_LANGID;
  EXPECT_EQ(orlay_model_get_capabilities(&model, &full), ORLAY_ERR_ROLE_NOT_SERVED);
  EXPECT_EQ(orlay_model_get_capabilities(nullptr, &full), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(orlay_model_get_capabilities(&model, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
}

TEST_F(EntryPoints, ResultRecordsBelowMinimumAreRefusedAndOutOfRangeIsZeroed) {
  FakeModel model;
  FakeSession session;
  session.model = &model;
  // The result is put into the session by hand, so the getters can be tested without a run.
  session.has_result = 1;
  session.text = "hello";
  session.words.push_back({"hello", 10, 20, 0, 0, 1});
  session.segments.push_back({"hello", 10, 20, 0, 1, 0, 1, 3});

  orlay_word word;
  orlay_word_init(&word);
  // For words the minimum equals the full size, so a single missing byte is refused.
  word.struct_size = 47;
  EXPECT_EQ(orlay_result_get_word(&session, 0, &word), ORLAY_ERR_BAD_STRUCT_SIZE);
  word.struct_size = 48;
  ASSERT_EQ(orlay_result_get_word(&session, 0, &word), ORLAY_OK);
  EXPECT_STREQ(word.text, "hello");
  EXPECT_EQ(word.t1_ms, 20);
  ASSERT_EQ(orlay_result_get_word(&session, 1, &word), ORLAY_OK);  // index == count
  // The record still held the word read before. An index past the end has to clear it and not
  // merely leave it, while struct_size is kept.
  EXPECT_EQ(word.text, nullptr);
  EXPECT_EQ(word.t1_ms, 0);
  EXPECT_EQ(word.struct_size, 48u);

  unsigned char raw[56];
  std::memset(raw, 0xAB, sizeof raw);
  // States 48 of the 56 bytes, the length of a segment without speaker.
  uint64_t size = 48;
  std::memcpy(raw, &size, 8);
  ASSERT_EQ(orlay_result_get_segment(&session, 0, reinterpret_cast<orlay_segment*>(raw)), ORLAY_OK);
  for (size_t i = 48; i < sizeof raw; ++i) EXPECT_EQ(raw[i], 0xAB) << "speaker not written at " << i;

  EXPECT_STREQ(orlay_result_text(&session), "hello");
  EXPECT_EQ(orlay_result_n_words(&session), 1u);
  // The text and the word are still stored in the session; the getters go by has_result and report
  // an empty result.
  session.has_result = 0;
  EXPECT_STREQ(orlay_result_text(&session), "");
  EXPECT_EQ(orlay_result_n_words(&session), 0u);
  EXPECT_STREQ(orlay_result_text(nullptr), "");
}

TEST_F(EntryPoints, NullHandlesAreHarmless) {
  orlay_model_free(nullptr);
  orlay_session_free(nullptr);
  orlay_langid_session_free(nullptr);
  orlay_stream_reset(nullptr);
  orlay_set_abort_callback(nullptr, nullptr, nullptr);
  EXPECT_STREQ(orlay_model_backend(nullptr), "");
  EXPECT_FALSE(orlay_model_supports(nullptr, 5));
  EXPECT_EQ(orlay_stream_state(nullptr), 0);
  // Not a usable address, just a value other than null, to show that the failed load sets the
  // handle to null.
  orlay_model* model = reinterpret_cast<orlay_model*>(0x1);
  EXPECT_EQ(orlay_model_load_file(nullptr, nullptr, &model), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(model, nullptr);
  // None of the calls above may write a log line either.
  EXPECT_TRUE(captured().empty());
}

TEST_F(EntryPoints, RunRefusesNonFiniteSamplesBeforeAnythingElse) {
  const float samples[] = {0.0f, NAN, 0.1f};
  EXPECT_EQ(orlay_run(nullptr, samples, 3, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
  FakeSession session;
  orlay_run_params params;
  orlay_run_params_init(&params);
  // One byte below kRunParamsMin. The samples passed with it are finite, so the size is what
  // decides the status.
  params.struct_size = 67;
  const float fine[] = {0.0f, 0.1f};
  EXPECT_EQ(orlay_run(&session, fine, 2, &params), ORLAY_ERR_BAD_STRUCT_SIZE);
}

TEST_F(EntryPoints, AbortCallbackIsStoredOnEitherSessionKind) {
  FakeSession session;
  orlay_langid_session langid;
  int calls = 0;
  // A lambda without captures converts to the plain function pointer the interface takes, so the
  // counter travels through the user pointer.
  auto abort = [](void* user) {
    ++*static_cast<int*>(user);
    return true;
  };
  orlay_set_abort_callback(static_cast<orlay_session*>(&session), abort, &calls);
  orlay_set_abort_callback(static_cast<orlay_langid_session*>(&langid), abort, &calls);
  EXPECT_TRUE(orlay::session_should_abort(&session));
  EXPECT_TRUE(orlay::session_should_abort(&langid));
  // One call for each of the two checks.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(session.aborted, 1);
  // The session has already noted an abort. With the callback gone, the next check must still say
  // no, so the answer does not come from that note.
  orlay_set_abort_callback(static_cast<orlay_session*>(&session), nullptr, nullptr);
  EXPECT_FALSE(orlay::session_should_abort(&session));
}

TEST_F(LogCapture, BoundaryTurnsExceptionsIntoStatuses) {
  EXPECT_EQ(orlay::run_boundary("orlay_run", []() -> orlay_status { throw std::bad_alloc(); }),
            ORLAY_ERR_OUT_OF_MEMORY);
  EXPECT_EQ(orlay::run_boundary("orlay_run", []() -> orlay_status { throw std::runtime_error("disk gone"); }),
            ORLAY_ERR_BACKEND);
  // A thrown int has no what(), so it takes the branch for unknown exceptions and gives the same
  // status with another text.
  EXPECT_EQ(orlay::run_boundary("orlay_run", []() -> orlay_status { throw 42; }), ORLAY_ERR_BACKEND);
  EXPECT_EQ(orlay::run_boundary("orlay_run", [] { return ORLAY_ERR_ABORTED; }), ORLAY_ERR_ABORTED);
  // Three lines for four calls: a status that is returned normally passes through without being
  // logged.
  ASSERT_EQ(captured().size(), 3u);
  EXPECT_EQ(captured()[0].level, ORLAY_LOG_ERROR);
  EXPECT_EQ(captured()[0].text, "orlay_run: out of memory");
  EXPECT_EQ(captured()[1].text, "orlay_run: caught backend exception: disk gone");
  EXPECT_EQ(captured()[2].text, "orlay_run: caught unknown backend exception");

  // Teardown gives no status back, so the log line, a warning here and not an error, is the only
  // trace of the exception.
  orlay::run_teardown_boundary("orlay_model_free", [] { throw std::runtime_error("x"); });
  orlay::run_teardown_boundary("orlay_model_free", [] { throw 1; });
  ASSERT_EQ(captured().size(), 5u);
  EXPECT_EQ(captured()[3].level, ORLAY_LOG_WARN);
  EXPECT_EQ(captured()[3].text, "orlay_model_free: caught backend exception during teardown: x");
  EXPECT_EQ(captured()[4].text, "orlay_model_free: caught unknown backend exception during teardown");
}

TEST_F(LogCapture, LongMessagesAreCutAt1023Characters) {
  // Well over the limit, so both ways into the log, the formatted one and the one for ggml's
  // messages, have to cut. The cut leaves no mark in the text.
  const std::string long_text(2000, 'x');
  orlay::engine_log(ORLAY_LOG_WARN, "%s", long_text.c_str());
  orlay::ggml_log_bridge(GGML_LOG_LEVEL_INFO, long_text.c_str(), nullptr);
  ASSERT_EQ(captured().size(), 2u);
  EXPECT_EQ(captured()[0].text, std::string(1023, 'x'));
  EXPECT_EQ(captured()[0].level, ORLAY_LOG_WARN);
  EXPECT_EQ(captured()[1].text, std::string(1023, 'x'));
}

TEST_F(LogCapture, GgmlLevelsAreMappedAndOneTrailingNewlineRemoved) {
  // Pairs of ggml's level and the level expected for it. The last pair is a number ggml does not
  // use, which has to come out as info.
  const struct {
    int ggml;
    int ours;
  } levels[] = {{GGML_LOG_LEVEL_NONE, ORLAY_LOG_NONE}, {GGML_LOG_LEVEL_DEBUG, ORLAY_LOG_DEBUG},
                {GGML_LOG_LEVEL_INFO, ORLAY_LOG_INFO}, {GGML_LOG_LEVEL_WARN, ORLAY_LOG_WARN},
                {GGML_LOG_LEVEL_ERROR, ORLAY_LOG_ERROR}, {GGML_LOG_LEVEL_CONT, ORLAY_LOG_CONT},
                {17, ORLAY_LOG_INFO}};
  // Two newlines at the end, so that removing one can be told from removing both.
  for (const auto& l : levels) orlay::ggml_log_bridge(l.ggml, "line\n\n", nullptr);
  orlay::ggml_log_bridge(GGML_LOG_LEVEL_INFO, nullptr, nullptr);  // ignored
  // Equal counts also show that the null message added no line.
  ASSERT_EQ(captured().size(), std::size(levels));
  for (size_t i = 0; i < std::size(levels); ++i) {
    EXPECT_EQ(captured()[i].level, levels[i].ours) << i;
    EXPECT_EQ(captured()[i].text, "line\n") << i;
  }
}

std::filesystem::path write_bad_gguf() {
  // The process id keeps test programs running at the same time from using the same file.
  const auto path = std::filesystem::temp_directory_path() / ("ql-core-bad-" + std::to_string(::getpid()) + ".gguf");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // Twelve bytes that do not begin with the GGUF magic, so ggml refuses the file at its very start
  // and logs why.
  std::fwrite("XXXXYYYYZZZZ", 1, 12, f);
  std::fclose(f);
  return path;
}

TEST_F(LogCapture, GgmlMessagesReachTheCallbackWithoutTheirNewline) {
  const auto path = write_bad_gguf();
  gguf_init_params params{true, nullptr};
  EXPECT_EQ(gguf_init_from_file(path.c_str(), params), nullptr);
  // Removed before the next ASSERT, which would leave the test early and the file behind.
  std::filesystem::remove(path);
  ASSERT_FALSE(captured().empty());
  bool found = false;
  for (const LogLine& l : captured()) {
    // Looks for a part of the message, because the words around it are ggml's own. Other lines
    // from ggml are allowed.
    if (l.text.find("invalid magic characters") != std::string::npos) {
      found = true;
      EXPECT_EQ(l.level, ORLAY_LOG_ERROR);
      EXPECT_NE(l.text.back(), '\n');
    }
  }
  EXPECT_TRUE(found);
}

TEST(LogSilenced, NullCallbackSilencesEngineAndGgml) {
  // Setting null switches the log off. That differs from a process where no callback was ever set,
  // whose lines go to standard error, as LogDefault checks.
  orlay_log_set(nullptr, nullptr);
  const auto path = write_bad_gguf();
  testing::internal::CaptureStderr();
  orlay::engine_log(ORLAY_LOG_ERROR, "engine line %d", 1);
  gguf_init_params params{true, nullptr};
  EXPECT_EQ(gguf_init_from_file(path.c_str(), params), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  std::filesystem::remove(path);
  EXPECT_EQ(err, "");
}

TEST(LogCallback, ThrowingCallbackDropsTheMessageAndGoesOn) {
  orlay_log_set([](int, const char*, void*) { throw std::runtime_error("callback broke"); }, nullptr);
  testing::internal::CaptureStderr();
  orlay::engine_log(ORLAY_LOG_INFO, "first %s", "message");
  // The second message shows that the callback stays installed after it threw: it is called again,
  // throws again and leaves its own notice.
  orlay::engine_log(ORLAY_LOG_INFO, "second");
  const std::string err = testing::internal::GetCapturedStderr();
  // Takes the throwing callback out before the check, so it is not left behind for later tests.
  orlay_log_set(nullptr, nullptr);
  EXPECT_EQ(err,
            "orlay: log callback threw; message dropped: first message\n"
            "orlay: log callback threw; message dropped: second\n");
}

TEST(LogCallback, UserDataReachesTheCallback) {
  std::vector<std::string> seen;
  orlay_log_set([](int, const char* text, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(text); },
                &seen);
  orlay::engine_log(ORLAY_LOG_INFO, "a%db", 7);
  orlay_log_set(nullptr, nullptr);
  // Logged after the callback was taken out, so it must not be added to `seen`.
  orlay::engine_log(ORLAY_LOG_INFO, "dropped");
  EXPECT_EQ(seen, std::vector<std::string>{"a7b"});
}

// Callback and user data change together: a line logged while another
// thread swaps them never reaches one callback with the other's data.
std::atomic<int> g_mismatched{0};
// Shows that the logger thread really got lines through; without it, no mismatches could also mean
// that nothing was logged.
std::atomic<int> g_delivered{0};
// The two tags serve by their addresses, which tell the callbacks whose data they were given.
// Their values are not used.
int g_tag_a = 0;
int g_tag_b = 0;

TEST(LogCallback, CallbackAndUserDataAreSwappedAsOne) {
  const orlay_log_callback a = [](int, const char*, void* data) {
    if (data != &g_tag_a) ++g_mismatched;
    ++g_delivered;
  };
  const orlay_log_callback b = [](int, const char*, void* data) {
    if (data != &g_tag_b) ++g_mismatched;
    ++g_delivered;
  };
  orlay_log_set(a, &g_tag_a);
  std::atomic<bool> stop{false};
  std::thread logger([&stop] {
    while (!stop.load()) orlay::engine_log(ORLAY_LOG_INFO, "swap probe");
  });
  // Swaps at least 20000 times, and goes on until 2000 lines have arrived, in case the logger
  // thread is slow to be scheduled.
  for (int i = 0; i < 20000 || g_delivered.load() < 2000; ++i) {
    if (i % 2 == 0) {
      orlay_log_set(b, &g_tag_b);
    } else {
      orlay_log_set(a, &g_tag_a);
    }
  }
  stop = true;
  // Joined before the callback is removed, so the probe lines do not go on past this point and the
  // counters are final when read.
  logger.join();
  orlay_log_set(nullptr, nullptr);
  EXPECT_GT(g_delivered.load(), 0);
  EXPECT_EQ(g_mismatched.load(), 0);
}

TEST(LogDefault, WithoutACallbackEngineLinesGoToStandardError) {
  // A fresh process: no callback was ever installed there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Earlier tests have set callbacks in this process, so the block runs in a newly started one.
  // std::_Exit skips the usual cleanup, which is why standard error is flushed before it. The
  // expected text is a pattern that may match anywhere in the output.
  EXPECT_EXIT(
      {
        orlay::engine_log(ORLAY_LOG_WARN, "first %d", 1);
        orlay::engine_log(ORLAY_LOG_ERROR, "second");
        std::fflush(stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "first 1\nsecond\n");
}

TEST(Env, FlagAndSetFollowTheSwitchRules) {
  // An empty value counts as unset for both functions. "0" and "00" are set but off, while "false"
  // and a zero after a space are on.
  const struct {
    const char* value;  // nullptr: unset
    bool flag;
    bool set;
  } cases[] = {{nullptr, false, false}, {"", false, false}, {"0", false, true},   {"00", false, true},
               {"1", true, true},       {"false", true, true}, {"yes", true, true}, {" 0", true, true}};
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("ORLAY_TEST_ENV_SWITCH");
    } else {
      ::setenv("ORLAY_TEST_ENV_SWITCH", c.value, 1);
    }
    EXPECT_EQ(orlay::env_flag("ORLAY_TEST_ENV_SWITCH"), c.flag) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(orlay::env_set("ORLAY_TEST_ENV_SWITCH").has_value(), c.set) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("ORLAY_TEST_ENV_SWITCH");
}

using Activation = ggml_tensor* (*)(ggml_context*, ggml_tensor*);

// op over x on `threads` threads (each takes its own stretch of whole
// 16-value blocks, the last what remains).
std::vector<float> run_activation(Activation op, const std::vector<float>& x, int threads) {
  // 4 MiB with allocation switched on, so the tensors have their data inside the context. The
  // longest input used here is 2834 floats, about 11 KiB.
  ggml_init_params ip{size_t{4} << 20, nullptr, false};
  ggml_context* ctx = ggml_init(ip);
  EXPECT_NE(ctx, nullptr);
  // gtest's ASSERT cannot be used in a function that returns a value, so a failed context is
  // reported above and left here.
  if (ctx == nullptr) return {};
  ggml_tensor* in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, static_cast<int64_t>(x.size()));
  std::copy(x.begin(), x.end(), static_cast<float*>(in->data));
  ggml_tensor* out = op(ctx, in);
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, out);
  EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, g, threads), GGML_STATUS_SUCCESS);
  const auto* y = static_cast<const float*>(out->data);
  // Copied out because the output lies in the context's memory, which the next line frees.
  std::vector<float> result(y, y + x.size());
  ggml_free(ctx);
  return result;
}

// One activation with its reference in double precision and the error it is allowed. The GELU
// reference uses erfc, which keeps digits in the negative tail: at x = -9 the exact value is about
// -1e-18, and with on_x the allowed error there is about 2.7e-7, so a result of zero passes.
struct ActivationCase {
  const char* name;
  Activation op;
  double (*exact)(double);
  // Rounding: relative to the value, plus absolute on the scale of x
  // (where 1 + erf rounds away GELU's negative tail).
  double relative, on_x;
};

const ActivationCase kActivations[] = {
    {"gelu", orlay::gelu_erf, [](double v) { return 0.5 * v * std::erfc(-v / std::sqrt(2.0)); }, 4e-7, 3e-8},
    {"tanh", orlay::vector_tanh, [](double v) { return std::tanh(v); }, 3e-7, 0.0},
};

// y against the exact value of x: NaN where that is NaN, the value itself
// where x or it is infinite, otherwise within the case's rounding.
void expect_activation(const ActivationCase& c, float x, float y, const std::string& where) {
  const double want = c.exact(x);
  // Besides NaN input this covers GELU at minus infinity, where the reference multiplies infinity
  // by zero.
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(y)) << c.name << " x " << x << " " << where << " got " << y;
  } else if (std::isinf(x) || std::isinf(want)) {
    EXPECT_EQ(y, want) << c.name << " x " << x << " " << where;
  } else {
    EXPECT_LE(std::fabs(y - want), c.relative * std::fabs(want) + c.on_x * std::fabs(x))
        << c.name << " x " << x << " " << where << " got " << y << " want " << want;
  }
}

// The vector activations against double references over both tails, zero,
// the seams of their fits, values that round to their limits, and a count
// that leaves a scalar tail, on one and on three threads.
TEST(Activations, MatchTheirExactValuesWithinRounding) {
  std::vector<float> x;
  // 2822 values from about -12.84 to 12.83. With the 12 below there are 2834, which is 2 more than
  // 177 blocks of 16 and 2 more than a multiple of 3, as the two assertions require.
  for (int i = -1411; i <= 1410; ++i) x.push_back(static_cast<float>(i) * 0.0091f);
  for (const float v : {0.0f, -0.0f, 1e-30f, -1e-30f, 0.6249999f, -0.625f, 9.0f, -9.0f, 13.0f, -13.0f, 40.0f, -40.0f}) {
    x.push_back(v);
  }
  ASSERT_NE(x.size() % 16, 0u) << "a scalar tail must remain";
  ASSERT_LT(x.size() / 3 * 3, x.size()) << "three stretches of whole vectors must leave values to the last";
  for (const ActivationCase& c : kActivations) {
    for (const int threads : {1, 3}) {
      const std::vector<float> y = run_activation(c.op, x, threads);
      ASSERT_EQ(y.size(), x.size());
      for (size_t i = 0; i < x.size(); ++i) expect_activation(c, x[i], y[i], "threads " + std::to_string(threads));
    }
  }
}

// Every count up to three 16-value blocks and past (vectors of 8 and of 16,
// the scalar values after them), each value visiting every position: large
// magnitudes, the exponential's limits, NaN and both infinities among
// ordinary values, so a lane that takes its neighbour's result or a tail
// value left unwritten shows.
TEST(Activations, EveryCountAndPositionMatchesTheExactValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> pool = {0.3f,  -2.7f,  1e4f,   -1e4f,  3e38f, -3e38f, 1e-20f, -3e-25f, nan,  inf,  -inf,
                                   87.5f, -87.5f, 5.2f,   -5.2f,  0.61f, -0.64f, 200.0f, -200.0f, 1.5f, -0.9f, 9.2f,
                                   -9.1f};
  for (const ActivationCase& c : kActivations) {
    // 57 is three blocks of 16, one vector of 8 and one single value, so the different tail
    // lengths all occur.
    for (size_t n = 1; n <= 57; ++n) {
      std::vector<float> x(n);
      // The pool has 23 values and the step of 5 shares no factor with that, so 23 neighbouring
      // positions hold different values. Adding n shifts the pattern from one count to the next.
      for (size_t i = 0; i < n; ++i) x[i] = pool[(i * 5 + n) % pool.size()];
      for (const int threads : {1, 3}) {
        const std::vector<float> y = run_activation(c.op, x, threads);
        ASSERT_EQ(y.size(), n);
        for (size_t i = 0; i < n; ++i) {
          expect_activation(c, x[i], y[i],
                            "n " + std::to_string(n) + " at " + std::to_string(i) + " threads " + std::to_string(threads));
        }
      }
    }
  }
}

// A cache write of F32 values into an F16 view gives the bits ggml's copy
// gives (ties, F16 subnormals, overflow, signed zeros, infinities; NaN
// stays NaN), for every count up to three vectors and past, at an offset,
// and touches nothing of the cache outside the view.
TEST(StoreInto, GivesTheBitsOfGgmlsCopyAndKeepsTheRestOfTheCache) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The first three lie halfway between two F16 values and so test rounding to even: 1 + 1/2048
  // goes down to 1, and 1 + 3/2048 goes up to 1 + 2/1024. 65519 still rounds to the largest finite
  // F16, 65504, while 65520 becomes infinity.
  const std::vector<float> pool = {1.0f + 1.0f / 2048.0f, 1.0f + 3.0f / 2048.0f, -2.0f - 1.0f / 1024.0f,
                                   6e-8f, 3e-8f, -1e-5f, 65519.0f, 65520.0f, -7e4f, 0.0f, -0.0f, inf, -inf,
                                   nan, 0.333333f, -123.456f, 1e-30f, 3e38f};
  constexpr int64_t kOffset = 5;
  constexpr ggml_fp16_t kSentinel = 0x5a5a;
  // Counts on both sides of the vector lengths 8 and 16, and a long one that gives three threads
  // something to share.
  for (int64_t n : {int64_t{1}, int64_t{7}, int64_t{8}, int64_t{9}, int64_t{16}, int64_t{17}, int64_t{31},
                    int64_t{47}, int64_t{1001}}) {
    for (const int threads : {1, 3}) {
      SCOPED_TRACE("n " + std::to_string(n) + ", " + std::to_string(threads) + " threads");
      ggml_init_params ip{size_t{1} << 20, nullptr, false};
      ggml_context* ctx = ggml_init(ip);
      ASSERT_NE(ctx, nullptr);
      ggml_tensor* src = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
      auto* x = static_cast<float*>(src->data);
      for (int64_t i = 0; i < n; ++i) x[i] = pool[static_cast<size_t>((i * 7 + n) % static_cast<int64_t>(pool.size()))];
      ggml_tensor* caches[2];
      // Two caches with the same filling: one for the store under test, one for ggml's copy as the
      // reference.
      for (ggml_tensor*& c : caches) {
        c = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, n + 2 * kOffset);
        std::fill_n(static_cast<ggml_fp16_t*>(c->data), n + 2 * kOffset, kSentinel);
      }
      const size_t at = kOffset * sizeof(ggml_fp16_t);
      ggml_tensor* ours = orlay::store_into(ctx, src, ggml_view_1d(ctx, caches[0], n, at));
      ggml_tensor* theirs = ggml_cpy(ctx, src, ggml_view_1d(ctx, caches[1], n, at));
      // If store_into fell back to ggml's copy, the comparison would set that copy against itself
      // and prove nothing.
      EXPECT_NE(ours->op, GGML_OP_CPY) << "the host form must run here";
      ggml_cgraph* g = ggml_new_graph(ctx);
      ggml_build_forward_expand(g, ours);
      ggml_build_forward_expand(g, theirs);
      ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, g, threads), GGML_STATUS_SUCCESS);
      const auto* a = static_cast<const ggml_fp16_t*>(caches[0]->data);
      const auto* b = static_cast<const ggml_fp16_t*>(caches[1]->data);
      for (int64_t i = 0; i < n + 2 * kOffset; ++i) {
        const bool inside = i >= kOffset && i < kOffset + n;
        // Five values before and five behind the view must keep the filling, which shows a vector
        // store that runs past the end.
        if (!inside) {
          EXPECT_EQ(a[i], kSentinel) << "outside the view at " << i;
        } else if (std::isnan(x[i - kOffset])) {
          // The bits of a NaN may differ between the two forms, so just its being NaN is checked.
          EXPECT_TRUE(std::isnan(ggml_fp16_to_fp32(a[i]))) << "at " << i;
        } else {
          EXPECT_EQ(a[i], b[i]) << "value " << x[i - kOffset] << " at " << i;
        }
      }
      ggml_free(ctx);
    }
  }
}

}  // namespace

// The threads of one node claim every job once, on every compute of the node
// (the counters are back at zero after each), and a thread the system holds
// back until the others are done finds nothing left to wait for.
TEST(JobShare, EveryJobOnceOnEveryComputeAndNoneLeftForALateThread) {
  using orlay::JobShare;
  // Zeroed, because the counters live in the node's op_params and have to start at zero. The same
  // node serves all rounds, so a counter left over from one would upset the next.
  ggml_tensor node{};
  for (const int nth : {1, 3, 8}) {
    // Includes no jobs at all and fewer jobs than threads, where some threads find nothing to
    // claim.
    for (const int64_t jobs : {int64_t{0}, int64_t{1}, int64_t{5}, int64_t{144}, int64_t{2250}}) {
      for (int round = 0; round < 4; ++round) {
        // The last round claims fixed runs of 7 jobs.
        const int64_t run = round == 3 ? 7 : 0;
        SCOPED_TRACE(std::to_string(nth) + " threads, " + std::to_string(jobs) + " jobs, round " +
                     std::to_string(round));
        // In the third round thread 0 waits for the others. With a single thread there are no
        // others, and it would rightly take the jobs itself, so that case is left out.
        const bool late_first = round == 2 && nth > 1;
        std::vector<std::atomic<int>> taken(static_cast<size_t>(jobs));
        std::atomic<int> others_done{0};
        std::atomic<int64_t> late_took{0};
        std::vector<std::thread> threads;
        for (int ith = 0; ith < nth; ++ith) {
          // ith is captured by value, because the loop changes it while the threads already run.
          threads.emplace_back([&, ith] {
            const bool late = late_first && ith == 0;
            while (late && others_done.load() < nth - 1) std::this_thread::yield();
            {
              // The surrounding block ends this object's life before the thread reports itself
              // done, so the late thread begins when the others have finished with the node.
              JobShare share(&node, jobs, ith, nth, run);
              for (int64_t first = 0, last = 0; share.claim(first, last);) {
                EXPECT_LT(first, last);
                EXPECT_GE(first, 0);
                EXPECT_LE(last, jobs);
                // A claim is the half-open range from first to last. The second condition keeps a
                // wrong claim from writing outside `taken`; EXPECT_LE has reported it by then.
                for (int64_t j = first; j < last && j < jobs; ++j) taken[static_cast<size_t>(j)].fetch_add(1);
                if (late) late_took += last - first;
              }
            }
            if (!late) others_done.fetch_add(1);
          });
        }
        for (std::thread& t : threads) t.join();
        int64_t wrong = 0;
        // Counts jobs that were left out as well as jobs that were taken twice.
        for (const auto& t : taken) wrong += t.load() != 1 ? 1 : 0;
        EXPECT_EQ(wrong, 0) << "jobs not taken exactly once";
        EXPECT_EQ(late_took.load(), 0) << "the late thread was left jobs";
        // Read after the joins, when no thread can still be changing the counters.
        EXPECT_EQ(node.op_params[JobShare::kNextParam], 0);
        EXPECT_EQ(node.op_params[JobShare::kDoneParam], 0);
      }
    }
  }
}
