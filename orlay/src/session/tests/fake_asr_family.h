// Fake recognition families for the core's tests: an ASR family whose run
// stores a scripted result, and a streaming family whose feeds produce
// scripted hypotheses. Registered only by the tests.
#pragma once

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/arch_descriptor.h"
#include "model/model.h"
#include "session/session.h"
#include "tokenizer/tokenizer.h"

namespace fake {

// Picks what maybe_throw raises: std::bad_alloc, std::runtime_error, or nothing for kNone.
enum class Throw { kNone, kBadAlloc, kRuntime };

// What the fake run does; the tests set it before a run.
struct AsrScript {
  orlay_status status = ORLAY_OK;
  bool store = true;
  std::string text = "hello world";
  Throw throws = Throw::kNone;
  bool poll_abort = false;  // stores "hello", then returns 13 when the callback says stop
  // What the run saw.
  int calls = 0;
  orlay_run_params seen{};
  std::string seen_prompt, seen_prefix, seen_language;
  int seen_n_vocabulary = 0;
  int prompt_checks = 0;
  orlay_status prompt_status = ORLAY_OK;
};

// The throw is acted on first, then `status`, then `store`: a step that throws or fails never
// reaches store_step, so the session keeps its previous hypothesis.
struct FeedStep {
  std::string text;
  std::vector<std::string> tokens;  // token texts of the hypothesis
  int32_t stable_tokens = 0;
  int32_t stable_words = 0;
  int32_t stable_segments = 0;
  // Only the counts matter: store_step makes that many default entries, with no texts or times.
  int32_t n_words = 0;
  int32_t n_segments = 0;
  orlay_status status = ORLAY_OK;
  Throw throws = Throw::kNone;
  bool bump_revision = false;
  bool set_changed = false;
  bool store = true;
};

// stream_begin and stream_reset leave `next` alone, so a second stream goes on where the first
// stopped unless the test assigns a fresh script.
struct StreamScript {
  std::vector<FeedStep> feeds;  // one per feed, in order
  FeedStep final_step;
  size_t next = 0;
  orlay_status begin_status = ORLAY_OK;
  orlay_status validate_status = ORLAY_OK;
  Throw begin_throws = Throw::kNone;
  bool reset_throws = false;
  int resets = 0;
  orlay_run_params seen{};
  std::vector<std::string> seen_vocabulary;
  std::string seen_language;
  bool seen_ext_null = false;
};

// One instance for the whole program, so settings and counters carry over from one test to the
// next until they are overwritten.
inline AsrScript& asr() {
  static AsrScript s;
  return s;
}
inline StreamScript& stream() {
  static StreamScript s;
  return s;
}

inline void maybe_throw(Throw t) {
  if (t == Throw::kBadAlloc) throw std::bad_alloc();
  if (t == Throw::kRuntime) throw std::runtime_error("scripted failure");
}

// Has no tokenizer until a test fills `tok.pieces`; a model fresh from make_model returns null.
struct Model : orlay_model {
  const orlay::Tokenizer* tokenizer() const override { return tok.pieces.empty() ? nullptr : &tok; }
  orlay::Tokenizer tok;
};

struct Session : orlay_session {
  void on_release() override { ++releases; }
  int releases = 0;
  bool flash_enc = true;
  bool flash_dec = false;
};

// Declared ahead because the descriptors below take its address before its definition.
inline orlay_status init_context(orlay_model* model, const orlay_session_params& p, orlay_session** out);

inline orlay_status run(orlay_session* s, const float*, int32_t, const orlay_run_params& p) {
  AsrScript& a = asr();
  ++a.calls;
  // Copies the struct with its pointers, not the texts behind them; the strings below keep their
  // own copies, with "(null)" telling a null pointer from an empty text.
  a.seen = p;
  a.seen_prompt = p.prompt != nullptr ? p.prompt : "(null)";
  a.seen_prefix = p.prefix != nullptr ? p.prefix : "(null)";
  a.seen_language = p.language != nullptr ? p.language : "(null)";
  a.seen_n_vocabulary = p.n_vocabulary;
  if (orlay::session_recreate_compute(s, 1) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
  // The partial result is stored before the callback is asked, so an abort leaves "hello" in the
  // session with has_result set. Without a stop the run goes on and normally overwrites it.
  if (a.poll_abort) {
    s->text = "hello";
    s->has_result = 1;
    if (orlay::session_should_abort(s)) return ORLAY_ERR_ABORTED;
  }
  maybe_throw(a.throws);
  if (!a.store) return a.status;
  s->text = a.text;
  s->raw_text = " " + a.text;
  s->detected_language = "en";
  s->timestamps = ORLAY_TIMESTAMPS_TOKEN;
  // The words and tokens are fixed and fit only the default text. "world" is made of tokens 1 and
  // 2 (" wor" and "ld"), so its entry starts at token 1 and counts 2, and both tokens point back
  // to word 1.
  s->segments = {{a.text, 0, 900, 0, 2, 0, 3, 1}};
  s->words = {{"hello", 0, 400, 0, 0, 1}, {"world", 500, 900, 0, 1, 2}};
  s->tokens = {{11, "hello", 0.9f, 0, 400, 0, 0}, {12, " wor", 0.8f, 500, 700, 0, 1}, {13, "ld", 0.7f, 700, 900, 0, 1}};
  s->speaker_turns = {{0, 900, 1}};
  s->features_us = 1500;
  s->encode_us = 2500;
  s->decode_us = 3500;
  s->has_result = 1;
  // Both statuses come with a complete stored result; a repetition sets the truncated flag as well
  // as its own.
  if (a.status == ORLAY_ERR_OUTPUT_TRUNCATED) s->truncated = 1;
  if (a.status == ORLAY_ERR_OUTPUT_REPETITION) s->truncated = s->repeated = 1;
  return a.status;
}

inline orlay_status check_prompt(orlay_session*, const orlay_run_params&) {
  ++asr().prompt_checks;
  return asr().prompt_status;
}

// Reads the tag's four bytes in memory order as text. Each tag is accepted only for its own kind:
// "FKRN" with the stream kind is refused.
inline bool ext_supported(const orlay_model*, int32_t kind, uint32_t tag) {
  std::string t(reinterpret_cast<const char*>(&tag), 4);
  return (kind == orlay::kExtKindRun && t == "FKRN") || (kind == orlay::kExtKindStream && t == "FKST");
}

// Replaces the hypothesis instead of appending to it, so each step must script the whole text and
// token list so far. The stable counts are copied as given, not limited to the list sizes.
inline void store_step(orlay_session* s, const FeedStep& f) {
  if (!f.store) return;
  s->text = f.text;
  s->has_result = 1;
  s->tokens.clear();
  for (const std::string& t : f.tokens) s->tokens.push_back({1, t, 0.0f, 0, 0, 0, -1});
  s->words.assign(static_cast<size_t>(f.n_words), {});
  s->segments.assign(static_cast<size_t>(f.n_segments), {});
  s->stable_tokens = f.stable_tokens;
  s->stable_words = f.stable_words;
  s->stable_segments = f.stable_segments;
  if (f.bump_revision) s->revision += 5;
}

inline orlay_status stream_validate(orlay_session*, const orlay_run_params&, const orlay_stream_params&) {
  return stream().validate_status;
}

// What was seen is recorded before the scripted throw or status, so a test can inspect it after a
// failed begin too.
inline orlay_status stream_begin(orlay_session*, const orlay_run_params& p, const orlay_stream_params&) {
  StreamScript& st = stream();
  st.seen = p;
  st.seen_language = p.language != nullptr ? p.language : "(null)";
  st.seen_vocabulary.clear();
  for (int32_t i = 0; i < p.n_vocabulary; ++i) st.seen_vocabulary.emplace_back(p.vocabulary[i]);
  st.seen_ext_null = p.ext == nullptr;
  maybe_throw(st.begin_throws);
  return st.begin_status;
}

inline void fill_feed(orlay_session* s, orlay_feed_result* r, const FeedStep& f) {
  if (r == nullptr) return;
  r->audio_ms = s->audio_us / 1000;
  r->decoded_ms = s->decoded_us / 1000;
  r->lag_ms = r->audio_ms - r->decoded_ms;
  // Only ever sets the flag; otherwise the value the caller passed in stays.
  if (f.set_changed) r->changed = 1;
}

inline orlay_status stream_feed(orlay_session* s, const float*, int32_t n, orlay_feed_result* r) {
  StreamScript& st = stream();
  // A feed past the end of the script gets a default step, which succeeds and stores an empty
  // text, wiping the previous hypothesis.
  const FeedStep f = st.next < st.feeds.size() ? st.feeds[st.next] : FeedStep{};
  // Advances before the throw, so a throwing step is used up and the next feed takes the one after
  // it.
  ++st.next;
  maybe_throw(f.throws);
  // Widened to 64 bits first, since the product passes the int32 range from 2,148 samples on. At
  // 16 kHz, 1,600 samples add 100,000 us; half counts as decoded, so fill_feed reports 100 ms of
  // audio, 50 decoded and a lag of 50. A failing status below still leaves these clocks advanced.
  s->audio_us += static_cast<int64_t>(n) * 1000000 / 16000;
  s->decoded_us = s->audio_us / 2;
  if (f.status != ORLAY_OK) return f.status;
  store_step(s, f);
  fill_feed(s, r, f);
  return ORLAY_OK;
}

inline orlay_status stream_finalize(orlay_session* s, orlay_feed_result* r) {
  const FeedStep& f = stream().final_step;
  maybe_throw(f.throws);
  if (f.status != ORLAY_OK) return f.status;
  // All audio counts as decoded, so the final lag is 0.
  s->decoded_us = s->audio_us;
  store_step(s, f);
  fill_feed(s, r, f);
  return ORLAY_OK;
}

inline void stream_reset(orlay_session*) {
  // Counted before the throw, so failed resets are included.
  ++stream().resets;
  if (stream().reset_throws) throw std::runtime_error("reset failed");
}

// The initialisers are positional and must follow the member order of ArchDescriptor. The stream
// hooks are null here, which makes make_model report no streaming.
inline const orlay::ArchDescriptor kAsr = {"test_asr", nullptr, init_context, run, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, ext_supported, check_prompt, nullptr, nullptr,
                                           nullptr};

// Streaming descriptors under the names that pick each commit mode.
#define FAKE_STREAM_DESCRIPTOR(var, name)                                                                    \
  inline const orlay::ArchDescriptor var = {name,           nullptr,         init_context,   run,            \
                                            nullptr,        stream_validate, stream_begin,   stream_feed,    \
                                            stream_finalize, stream_reset,   ext_supported,  nullptr,        \
                                            nullptr,        nullptr,         nullptr}
FAKE_STREAM_DESCRIPTOR(kAgreementStream, "test_stream");
FAKE_STREAM_DESCRIPTOR(kTokenStream, "parakeet");
FAKE_STREAM_DESCRIPTOR(kCountStream, "moonshine_streaming");
#undef FAKE_STREAM_DESCRIPTOR

inline orlay_status init_context(orlay_model* model, const orlay_session_params& p, orlay_session** out) {
  // Compares the hook, not the descriptor, so all the fake families pass; a refusal leaves `*out`
  // untouched.
  if (model->descriptor->init_context != init_context) return ORLAY_ERR_INVALID_ARGUMENT;
  auto* s = new Session();
  s->model = model;
  s->n_threads = p.n_threads;
  s->kv_type = p.kv_type;
  // A caller whose struct is too short to hold n_ctx gets 0 instead of a read past its end.
  s->n_ctx = p.struct_size >= 20 ? p.n_ctx : 0;
  orlay::apply_flash_env(s->flash_enc, s->flash_dec);
  *out = s;
  return ORLAY_OK;
}

// A model of the given family: ASR role, 16 kHz, token timestamps, English and
// German, translation to French, every feature bit except those in `without`.
inline Model* make_model(const orlay::ArchDescriptor* family, uint64_t without = 0) {
  auto* m = new Model();
  m->descriptor = family;
  m->roles = ORLAY_ROLE_ASR;
  m->variant = "tiny";
  m->caps.timestamps = ORLAY_TIMESTAMPS_TOKEN;
  m->caps.translate = 1;
  m->caps.streaming = family->stream_begin != nullptr ? 1 : 0;
  m->set_languages({"en", "de"});
  m->set_translation_targets({"fr", "en"});
  m->set_translation_pairs({"en>fr", "de>en"});
  // Clears just the given bits: `without` = 5 turns off bits 0 and 2.
  m->features = ~0ull & ~without;
  m->load_time_us = 42000;
  return m;
}

}  // namespace fake
