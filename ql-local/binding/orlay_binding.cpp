/*
 * Puts orlay's C interface behind the Engine, EngineModel and session classes. Loading a file
 * gives a model holding a shared ModelHandle, and the sessions opened from it hold the same
 * handle, so the native model is freed after the last of them goes. A call turns its options into
 * native parameters backed by owned copies, checks lengths, calls the engine, then copies the
 * result out or turns the status into a BindingError. Runs, language identification and stream
 * steps take the handle's lock. A successful stream_begin also marks the model as streaming, and
 * other runs and streams are refused until that mark is cleared.
 */
#include "binding/orlay_binding.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "ggml.h"
#include "orlay/orlay.h"
#include "runtime/json_strict.h"

namespace ql::local::binding {

namespace {

// Null becomes an empty string, because constructing std::string from a null pointer is undefined.
// The copy does not depend on how long the engine keeps its own buffer.
std::string copy_text(const char* s) { return s ? std::string(s) : std::string(); }

// The engine takes C strings, which end at the first NUL. Without this check "en\0x" would reach
// it as "en" and the rest would be lost without an error.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

BindingError interior_nul(std::string_view what) {
  return BindingError{BindingErrorKind::InteriorNul, std::string(what) + " contains a NUL character", std::nullopt};
}

// The checked version outcome, kept for the life of the process.
const std::optional<std::string>& cached_version_mismatch() {
  // The static is initialised on the first call, by one thread even if several arrive together, so
  // later loads reuse the answer without asking the library again.
  static const std::optional<std::string> outcome = version_mismatch(copy_text(orlay_version()));
  return outcome;
}

// Shared by a model and its sessions through shared_ptr. stream_active belongs to the model rather
// than to a session, so a stream opened on one session is seen by the others.
struct ModelHandle {
  orlay_model* model = nullptr;
  std::mutex lock;
  bool stream_active = false;  // guarded by lock
  ~ModelHandle() {
    // The pointer is still null when a load failed before producing a model.
    if (model) orlay_model_free(model);
  }
};

// Everything a run-params record points to lives here until the call returns.
struct RunParamsHolder {
  // The params point into the members below, so the holder has to stay alive and in place until
  // the native call has returned.
  orlay_run_params params{};
  std::optional<std::string> language, target_language, prompt, prefix, initial_prompt;
  std::vector<std::string> vocabulary;
  std::vector<const char*> vocabulary_ptrs;
  orlay_whisper_run_ext whisper{};
};

// Starts from the engine's defaults and overwrites them with the caller's options. Text with a NUL
// or a vocabulary that is too long ends it with an error, before the callers take the model lock
// or reach the engine.
BindingResult<std::unique_ptr<RunParamsHolder>> build_run_params(const RunOptions& o) {
  // Held on the heap so that returning it moves only the pointer. Moving the holder itself could
  // leave c_str() pointers dangling, since short strings keep their characters inside the string
  // object.
  auto h = std::make_unique<RunParamsHolder>();
  orlay_run_params_init(&h->params);
  h->params.task = o.task;
  h->params.timestamps = o.timestamps;
  h->params.pnc = o.pnc;
  h->params.itn = o.itn;
  h->params.diarize = o.diarize;
  h->params.keep_special_tokens = o.byte_option;
  h->params.speculative_tokens = o.int_option;
  // Copies one optional text into the holder and points the native field at the copy, not at the
  // caller's string. An absent option leaves the field as the init call set it. An empty result
  // means success.
  auto text = [&](const std::optional<std::string>& in, std::optional<std::string>& keep, const char*& out,
                  const char* what) -> std::optional<BindingError> {
    if (!in) return std::nullopt;
    if (has_nul(*in)) return interior_nul(what);
    keep = *in;
    out = keep->c_str();
    return std::nullopt;
  };
  if (auto e = text(o.language, h->language, h->params.language, "language")) return *e;
  if (auto e = text(o.target_language, h->target_language, h->params.target_language, "target language")) return *e;
  // The extension is attached only when whisper options are given. Inside it, an unset option
  // keeps the value from orlay_whisper_run_ext_init.
  if (o.whisper) {
    const WhisperOptions& w = *o.whisper;
    orlay_whisper_run_ext_init(&h->whisper);
    if (auto e = text(w.initial_prompt, h->initial_prompt, h->whisper.initial_prompt, "initial prompt")) return *e;
    if (w.flag) h->whisper.condition_on_prev_tokens = static_cast<uint8_t>(*w.flag);
    if (w.int_a) h->whisper.max_prompt_tokens = *w.int_a;
    // The order of this table gives w.reals its meaning: index 0 sets temperature and index 3 sets
    // logprob_threshold. Reordering it would send values to the wrong fields without a compile
    // error.
    float* reals[5] = {&h->whisper.temperature, &h->whisper.temperature_inc, &h->whisper.compression_ratio_threshold,
                       &h->whisper.logprob_threshold, &h->whisper.no_speech_threshold};
    for (int i = 0; i < 5; ++i)
      if (w.reals[i]) *reals[i] = *w.reals[i];
    if (w.int_b) h->whisper.seed = static_cast<uint32_t>(*w.int_b);
    if (w.real_c) h->whisper.max_initial_timestamp = *w.real_c;
    h->params.ext = &h->whisper;
  }
  // The strings are all copied before a pointer to one is taken. A push_back that grows the vector
  // moves its strings, and pointers taken earlier could then dangle.
  for (const auto& v : o.vocabulary) {
    if (has_nul(v)) return interior_nul("vocabulary entry");
    h->vocabulary.push_back(v);
  }
  // With an empty vocabulary the pointer and count keep their defaults.
  if (!h->vocabulary.empty()) {
    auto n = checked_len_i32(h->vocabulary.size());
    if (!n.ok()) return n.error();
    for (const auto& v : h->vocabulary) h->vocabulary_ptrs.push_back(v.c_str());
    h->params.vocabulary = h->vocabulary_ptrs.data();
    h->params.n_vocabulary = n.value();
  }
  if (auto e = text(o.prompt, h->prompt, h->params.prompt, "prompt")) return *e;
  if (auto e = text(o.prefix, h->prefix, h->params.prefix, "prefix")) return *e;
  return h;
}

// Copies the session's latest result into owned records, so the transcript stays valid after the
// next run or after the session is freed.
Transcript read_transcript_of(const orlay_session* s) {
  Transcript t;
  t.text = copy_text(orlay_result_text(s));
  t.raw_text = copy_text(orlay_result_raw_text(s));
  // A null or empty language leaves detected_language unset, so callers can tell "not detected"
  // from a code.
  if (const char* lang = orlay_result_detected_language(s); lang && *lang) t.detected_language = lang;
  // This is 16,777,216 items. A larger count is cut to it, which also keeps the casts of the index
  // to int32_t below in range.
  const uint64_t max_items = 1u << 24;  // a guard against a nonsensical count
  for (uint64_t i = 0, n = std::min(orlay_result_n_segments(s), max_items); i < n; ++i) {
    orlay_segment seg;
    orlay_segment_init(&seg);
    orlay_result_get_segment(s, static_cast<int32_t>(i), &seg);
    TranscriptSegment out;
    out.text = copy_text(seg.text);
    out.t0 = seg.t0_ms;
    out.t1 = seg.t1_ms;
    // The four slots hold, in order, first word, word count, first token and token count. Readers
    // depend on these positions.
    out.before[0] = seg.first_word, out.before[1] = seg.n_words, out.before[2] = seg.first_token,
    out.before[3] = seg.n_tokens;
    out.after = seg.speaker;
    t.segments.push_back(std::move(out));
  }
  for (uint64_t i = 0, n = std::min(orlay_result_n_speaker_turns(s), max_items); i < n; ++i) {
    orlay_speaker_turn turn;
    orlay_speaker_turn_init(&turn);
    orlay_result_get_speaker_turn(s, static_cast<int32_t>(i), &turn);
    SpeakerTurn out;
    // Skips the record's leading 8 bytes and keeps what follows as raw bytes. Readers find t0 at
    // offset 0, t1 at 8 and the speaker at 16.
    std::memcpy(out.bytes, reinterpret_cast<const uint8_t*>(&turn) + sizeof(uint64_t), sizeof out.bytes);
    t.speaker_turns.push_back(out);
  }
  for (uint64_t i = 0, n = std::min(orlay_result_n_words(s), max_items); i < n; ++i) {
    orlay_word w;
    orlay_word_init(&w);
    orlay_result_get_word(s, static_cast<int32_t>(i), &w);
    TranscriptWord out;
    out.text = copy_text(w.text);
    out.t0 = w.t0_ms;
    out.t1 = w.t1_ms;
    out.extra[0] = w.segment, out.extra[1] = w.first_token, out.extra[2] = w.n_tokens;
    t.words.push_back(std::move(out));
  }
  for (uint64_t i = 0, n = std::min(orlay_result_n_tokens(s), max_items); i < n; ++i) {
    orlay_token tok;
    orlay_token_init(&tok);
    orlay_result_get_token(s, static_cast<int32_t>(i), &tok);
    TranscriptToken out;
    out.text = copy_text(tok.text);
    out.id = tok.id;
    // Copies the bits of p as they are, with no numeric conversion.
    std::memcpy(&out.a, &tok.p, sizeof out.a);
    out.t0 = tok.t0_ms;
    out.t1 = tok.t1_ms;
    out.b = static_cast<uint32_t>(tok.segment);
    out.c = tok.word;
    t.tokens.push_back(std::move(out));
  }
  orlay_timings tm;
  orlay_timings_init(&tm);
  orlay_result_get_timings(s, &tm);
  t.timings[0] = tm.load_ms, t.timings[1] = tm.features_ms, t.timings[2] = tm.encode_ms, t.timings[3] = tm.decode_ms;
  const int ts = orlay_result_timestamps(s);
  // A value outside 0 to 4, such as -1 or 7, is reported as 0 rather than being wrapped by the
  // narrowing cast.
  t.timestamps = ts < 0 || ts > 4 ? 0 : static_cast<uint8_t>(ts);
  return t;
}

FeedResult copy_feed(const orlay_feed_result& r) {
  return FeedResult{r.changed != 0, static_cast<uint32_t>(r.revision), r.committed_changed != 0,
                    r.tentative_changed != 0};
}

// One recognition session on a shared model. holds_active_ records that this session set the
// model's stream_active flag, so finalizing or resetting a session without a stream does not clear
// a mark that belongs to another.
class OrlaySession final : public RecognitionSession {
 public:
  OrlaySession(std::shared_ptr<ModelHandle> model, orlay_session* s) : model_(std::move(model)), session_(s) {}
  ~OrlaySession() override {
    orlay_session_free(session_);  // before the model reference goes
  }

  void set_abort_flag(const AbortFlag* flag) override {
    // The callback takes a void*, hence the const_cast; abort_requested only reads through it. The
    // engine keeps the address of the flag, so the flag must outlive the runs that may poll it. A
    // null flag reads as "do not abort".
    orlay_set_abort_callback(session_, abort_requested, const_cast<AbortFlag*>(flag));
  }

  // Options and length are checked before the lock is taken, so a bad request fails at once even
  // while another session's run is holding the model.
  BindingResult<Transcript> run(std::span<const float> samples, const RunOptions& options) override {
    auto params = build_run_params(options);
    if (!params.ok()) return params.error();
    auto n = checked_len_i32(samples.size());
    if (!n.ok()) return n.error();
    orlay_status status;
    {
      std::lock_guard g(model_->lock);
      // The check and the run share one lock scope. Otherwise a stream could begin on another
      // session between them.
      if (model_->stream_active)
        return BindingError{BindingErrorKind::StreamActive,
                            "a stream is active on this model; finish or drop it before run()", std::nullopt};
      status = orlay_run(session_, samples.data(), n.value(), &params.value()->params);
    }
    if (status == 0) return read_transcript_of(session_);
    BindingError e = status_error(status, "run");
    // These are the aborted, truncated and repetition statuses of status_kind. The session then
    // still has text decoded so far, and it travels with the error.
    if (status == 13 || status == 18 || status == 19) e.partial = read_transcript_of(session_);
    return e;
  }

  Transcript read_transcript() override { return read_transcript_of(session_); }

  // Claims the model for this session. Checking the flag, beginning the stream and setting the
  // flag happen under one lock, so two sessions cannot both pass the check.
  BindingResult<Unit> stream_begin(const RunOptions& options) override {
    auto params = build_run_params(options);
    if (!params.ok()) return params.error();
    orlay_stream_params sp;
    orlay_stream_params_init(&sp);
    std::lock_guard g(model_->lock);
    if (model_->stream_active)
      return BindingError{BindingErrorKind::StreamActive, "a stream is already active on this model", std::nullopt};
    const orlay_status status = orlay_stream_begin(session_, &params.value()->params, &sp);
    if (status != 0) return status_error(status, "stream begin");
    // Set only after the engine accepted the stream, so a failed begin leaves the model free for
    // others.
    model_->stream_active = true;
    holds_active_ = true;
    return Unit{};
  }

  BindingResult<FeedResult> stream_feed(std::span<const float> samples) override {
    auto n = checked_len_i32(samples.size());
    if (!n.ok()) return n.error();
    orlay_feed_result r;
    orlay_feed_result_init(&r);
    orlay_status status;
    {
      std::lock_guard g(model_->lock);
      status = orlay_stream_feed(session_, samples.data(), n.value(), &r);
      // A stream that has failed cannot go on, so its claim is given up here and the model is free
      // without waiting for a reset. An error that leaves the stream in another state keeps the
      // claim.
      if (orlay_stream_state(session_) == ORLAY_STREAM_FAILED && holds_active_) {
        model_->stream_active = false;
        holds_active_ = false;
      }
    }
    if (status != 0) return status_error(status, "stream feed");
    return copy_feed(r);
  }

  // Copies the full, committed and tentative text by the lengths the engine reports, without
  // searching for a terminator. A null pointer gives an empty string.
  StreamText stream_partial() override {
    orlay_stream_partial p;
    orlay_stream_partial_init(&p);
    orlay_stream_get_partial(session_, &p);
    auto text = [](const char* s, uint64_t len) { return s ? std::string(s, len) : std::string(); };
    return StreamText{text(p.text, p.text_len), text(p.committed, p.committed_len), text(p.tentative, p.tentative_len)};
  }

  // Ends the stream and gives up the claim whether or not the engine reports success. The text can
  // still be read through stream_partial afterwards, until the reset.
  BindingResult<FeedResult> stream_finalize() override {
    orlay_feed_result r;
    orlay_feed_result_init(&r);
    orlay_status status;
    {
      std::lock_guard g(model_->lock);
      status = orlay_stream_finalize(session_, &r);
      // Only the session that made the claim clears it; without this test, finalizing an idle
      // session would open the model while another session is streaming.
      if (holds_active_) model_->stream_active = false;
    }
    holds_active_ = false;
    if (status != 0) return status_error(status, "stream finalize");
    return copy_feed(r);
  }

  // Works from any state: after a finalize, holds_active_ is already false and the model's flag is
  // left alone.
  void stream_reset() override {
    {
      std::lock_guard g(model_->lock);
      orlay_stream_reset(session_);
      if (holds_active_) model_->stream_active = false;
    }
    holds_active_ = false;
  }

 private:
  std::shared_ptr<ModelHandle> model_;
  orlay_session* session_;
  bool holds_active_ = false;
};

// Language identification on a shared model. It takes the same lock as recognition and is refused
// while a stream is active, but never sets the flag itself.
class OrlayLangidSession final : public LangidSession {
 public:
  OrlayLangidSession(std::shared_ptr<ModelHandle> model, orlay_langid_session* s)
      : model_(std::move(model)), session_(s) {}
  ~OrlayLangidSession() override { orlay_langid_session_free(session_); }

  void set_abort_flag(const AbortFlag* flag) override {
    orlay_set_abort_callback(session_, abort_requested, const_cast<AbortFlag*>(flag));
  }

  BindingResult<LangidResult> run(std::span<const float> samples,
                                  const std::optional<std::vector<std::string>>& allowed) override {
    auto n = checked_len_i32(samples.size());
    if (!n.ok()) return n.error();
    std::vector<std::string> labels;
    std::vector<const char*> ptrs;
    orlay_langid_run_params params;
    orlay_langid_run_params_init(&params);
    if (allowed) {
      // No list means no restriction. An empty list is an error rather than a second way of saying
      // the same.
      if (allowed->empty())
        return BindingError{BindingErrorKind::InvalidArgument, "allowed is empty; pass None for every label",
                            std::nullopt};
      // Keeps the cast to int32_t for n_allowed below in range.
      if (allowed->size() >= (1ull << 31))
        return BindingError{BindingErrorKind::InvalidArgument, "allowed list too long", std::nullopt};
      for (const auto& a : *allowed) {
        if (has_nul(a)) return interior_nul("allowed label");
        labels.push_back(a);
      }
      // Taken once labels is complete, so that no later growth moves the strings. Both vectors
      // live until the function returns, well past the native call.
      for (const auto& l : labels) ptrs.push_back(l.c_str());
      params.allowed = ptrs.data();
      params.n_allowed = static_cast<int32_t>(ptrs.size());
    }
    // Held to the end of the function, because name_by_allowed_text may run the engine again
    // through label_of. label_of takes no lock itself: std::mutex is not recursive, and locking it
    // twice on one thread is undefined.
    std::lock_guard g(model_->lock);
    if (model_->stream_active)
      return BindingError{BindingErrorKind::StreamActive,
                          "a stream is active on this model; finish or drop it before langid run()", std::nullopt};
    orlay_status status = orlay_langid_run(session_, samples.data(), n.value(), &params);
    if (status != 0) return status_error(status, "langid run");
    orlay_langid_summary summary;
    orlay_langid_summary_init(&summary);
    status = orlay_langid_result(session_, &summary);
    if (status != 0) return status_error(status, "langid result");
    LangidResult result;
    result.allowed_mass = summary.allowed_mass;
    for (int32_t i = 0; i < summary.n_results; ++i) {
      orlay_langid_label label;
      orlay_langid_label_init(&label);
      orlay_langid_result_get(session_, i, &label);
      result.labels.push_back(LangidLabel{copy_text(label.code), copy_text(label.name), label.label, label.prob, label.logit});
    }
    // Comes after the labels have been copied out, since the extra runs in label_of replace the
    // result stored in the session.
    if (allowed) name_by_allowed_text(result.labels, labels);
    return result;
  }

 private:
  // A label the allowed list named only through an alias ("uk" for the
  // model's "ukr") is reported under that alias: the caller's own text.
  void name_by_allowed_text(std::vector<LangidLabel>& out, const std::vector<std::string>& allowed) {
    // The codes the model itself gave for this result. Texts found here need no alias lookup,
    // which saves an engine run for each.
    std::set<std::string> codes;
    for (const LangidLabel& l : out) codes.insert(l.code);
    const std::set<std::string> asked(allowed.begin(), allowed.end());
    std::map<int32_t, std::string> alias_of;
    for (const std::string& text : allowed) {
      if (codes.contains(text)) continue;  // a label's own code
      const int32_t index = label_of(text);
      // try_emplace keeps the first text when two aliases name the same label, so the order of the
      // caller's list decides.
      if (index >= 0) alias_of.try_emplace(index, text);
    }
    for (LangidLabel& l : out) {
      const auto it = alias_of.find(l.index);
      // A label whose own code was also asked for keeps it. With "uk" alone, "ukr" is reported as
      // "uk"; with both "ukr" and "uk" in the list it stays "ukr".
      if (it != alias_of.end() && !asked.contains(l.code)) l.code = it->second;
    }
  }

  // The label an alias names. The engine alone resolves aliases: a run that
  // allows only the text, over half a second of silence (the shortest audio
  // it takes), answers with that label. Kept for the session's life.
  int32_t label_of(const std::string& text) {
    // Each text costs one engine run at most once it has been resolved. Failures return -1 without
    // being stored, so a later call tries again.
    if (const auto it = label_by_text_.find(text); it != label_by_text_.end()) return it->second;
    static const std::vector<float> silence(kShortestLangidSamples, 0.0f);
    const char* entry = text.c_str();
    orlay_langid_run_params params;
    orlay_langid_run_params_init(&params);
    params.allowed = &entry;
    params.n_allowed = 1;
    if (orlay_langid_run(session_, silence.data(), static_cast<int>(silence.size()), &params) != 0) return -1;
    orlay_langid_label label;
    orlay_langid_label_init(&label);
    if (orlay_langid_result_get(session_, 0, &label) != 0) return -1;
    label_by_text_.emplace(text, label.label);
    return label.label;
  }

  static constexpr size_t kShortestLangidSamples = 8000;
  std::shared_ptr<ModelHandle> model_;
  orlay_langid_session* session_;
  std::map<std::string, int32_t> label_by_text_;
};

// A loaded model. It passes its handle on to the sessions it opens, so they may outlive this
// object.
class OrlayModel final : public EngineModel {
 public:
  explicit OrlayModel(std::shared_ptr<ModelHandle> h) : handle_(std::move(h)) {}
  std::string backend_name() override { return copy_text(orlay_model_backend(handle_->model)); }
  bool supports_itn() override { return orlay_model_supports(handle_->model, ORLAY_FEATURE_ITN); }
  BindingResult<ModelCapabilities> capabilities() override {
    orlay_capabilities c;
    orlay_capabilities_init(&c);
    const orlay_status status = orlay_model_get_capabilities(handle_->model, &c);
    if (status != 0) return status_error(status, "capabilities");
    ModelCapabilities out;
    // Both the count and the pointer are checked, so a model that names no languages gives an
    // empty list.
    if (c.n_languages > 0 && c.languages)
      for (int32_t i = 0; i < c.n_languages; ++i) out.languages.push_back(copy_text(c.languages[i]));
    if (c.n_target_languages > 0 && c.target_languages)
      for (int32_t i = 0; i < c.n_target_languages; ++i) out.target_languages.push_back(copy_text(c.target_languages[i]));
    // Negative limits become 0 and limits above 4,294,967,295 ms are held at that value, so
    // neither wraps in the cast.
    out.max_audio_ms = c.max_audio_ms < 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(c.max_audio_ms, UINT32_MAX));
    out.sample_rate = c.sample_rate < 0 ? 0 : static_cast<uint32_t>(c.sample_rate);
    out.lang_detect = c.lang_detect != 0;
    out.translate = c.translate != 0;
    out.streaming = c.streaming != 0;
    out.further_flag = c.extra_flag;
    out.timestamps = c.timestamps < 0 || c.timestamps > 4 ? 0 : static_cast<uint8_t>(c.timestamps);
    return out;
  }
  BindingResult<std::unique_ptr<RecognitionSession>> open_session(int32_t n_threads) override {
    orlay_session_params p;
    orlay_session_params_init(&p);
    // A negative thread count becomes 1, while 0 is passed on for the engine to interpret.
    p.n_threads = n_threads < 0 ? 1 : n_threads;
    orlay_session* s = nullptr;
    const orlay_status status = orlay_session_init(handle_->model, &p, &s);
    // Success without a session is treated as a failure too. status_kind has no case for 0, so it
    // then comes out as OtherStatus.
    if (status != 0 || !s) return status_error(status, "session init");
    return std::unique_ptr<RecognitionSession>(new OrlaySession(handle_, s));
  }
  // Also the place where a model of the wrong role is turned away: the engine's status 20 becomes
  // WrongRole here, before there is a session to run.
  BindingResult<std::unique_ptr<LangidSession>> open_langid_session(int32_t n_threads) override {
    orlay_langid_session_params p;
    orlay_langid_params_init(&p);
    p.n_threads = n_threads < 0 ? 1 : n_threads;
    orlay_langid_session* s = nullptr;
    const orlay_status status = orlay_langid_session_init(handle_->model, &p, &s);
    if (status != 0 || !s) return status_error(status, "langid session init");
    return std::unique_ptr<LangidSession>(new OrlayLangidSession(handle_, s));
  }

 private:
  std::shared_ptr<ModelHandle> handle_;
};

class OrlayEngine final : public Engine {
 public:
  BindingResult<Unit> init_backends() override {
    const orlay_status status = orlay_init_backends_default();
    if (status != 0) return status_error(status, "init_backends_default");
    return Unit{};
  }

  // Refuses a library of another base version first, then a path that is not UTF-8 or contains a
  // NUL, and only then calls the engine.
  BindingResult<std::shared_ptr<EngineModel>> load_model(const std::string& path) override {
    if (const auto& mismatch = cached_version_mismatch())
      return BindingError{BindingErrorKind::VersionMismatch, *mismatch, std::nullopt};
    if (!ql::rt::is_valid_utf8(path))
      return BindingError{BindingErrorKind::InvalidArgument, "non-UTF-8 path: " + path, std::nullopt};
    if (has_nul(path)) return interior_nul("model path");
#if QL_TEST_SEAMS
    // A fatal error inside the tensor library, on demand.
    if (const char* v = std::getenv("QL_LOCAL_TEST_ENGINE_ABORT"); v != nullptr && *v != '\0')
      ggml_abort(__FILE__, __LINE__, "test seam: engine abort");
#endif
    orlay_model_params params;
    orlay_model_params_init(&params);
    params.backend_request = ORLAY_BACKEND_CPU;
    params.device = nullptr;
    // Made before the load so that the engine writes the model straight into its owner. The error
    // return below then frees whatever was written.
    auto handle = std::make_shared<ModelHandle>();
    const orlay_status status = orlay_model_load_file(path.c_str(), &params, &handle->model);
    if (status != 0 || !handle->model) return status_error(status, "load " + path);
    return std::shared_ptr<EngineModel>(new OrlayModel(std::move(handle)));
  }
};

}  // namespace

// Stops at the first character that is neither a digit nor a dot, so "1.2.-dev" gives "1.2." and
// then "1.2", while "v1.2" gives an empty string.
std::string base_version(std::string_view version) {
  size_t n = 0;
  while (n < version.size() && ((version[n] >= '0' && version[n] <= '9') || version[n] == '.')) ++n;
  std::string base(version.substr(0, n));
  while (!base.empty() && base.back() == '.') base.pop_back();
  return base;
}

// The bases are compared as text: "0.4.0-rc1" matches "0.4.0", but "0.4" and "0.4.1" do not. A
// library that reports no version has an empty base and counts as a mismatch.
std::optional<std::string> version_mismatch(std::string_view engine_version) {
  if (base_version(engine_version) == base_version(kBindingVersion)) return std::nullopt;
  return "loaded orlay library is " + std::string(engine_version) + ", but these bindings were generated for " +
         base_version(kBindingVersion) + " (base versions must match pre-1.0)";
}

// Several statuses share a kind, so the number itself survives only in the message from
// status_error. Unlisted numbers, 0 included, become OtherStatus.
BindingErrorKind status_kind(int status) {
  switch (status) {
    case 1: case 9: return BindingErrorKind::InvalidArgument;
    case 2: return BindingErrorKind::NotImplemented;
    case 3: return BindingErrorKind::FileNotFound;
    case 4: case 5: case 6: return BindingErrorKind::ModelLoad;
    case 7: return BindingErrorKind::OutOfMemory;
    case 8: return BindingErrorKind::Backend;
    case 10: case 11: case 12: case 15: case 16: return BindingErrorKind::Unsupported;
    case 14: return BindingErrorKind::BadStruct;
    case 17: return BindingErrorKind::AudioTooLong;
    case 13: return BindingErrorKind::Aborted;
    case 18: return BindingErrorKind::Truncated;
    case 19: return BindingErrorKind::Repetition;
    case 20: return BindingErrorKind::WrongRole;
    case 21: return BindingErrorKind::AudioTooShort;
    default: return BindingErrorKind::OtherStatus;
  }
}

// A null or empty name falls back to the number, so an unnamed status 99 in run() reads "run:
// status 99 (status 99)". An empty context drops the "context: " part.
BindingError status_error(int status, std::string_view context) {
  const char* name = orlay_status_string(static_cast<orlay_status>(status));
  const std::string text = name && *name ? name : "status " + std::to_string(status);
  std::string message = context.empty() ? std::string() : std::string(context) + ": ";
  message += text + " (status " + std::to_string(status) + ")";
  return BindingError{status_kind(status), std::move(message), std::nullopt};
}

BindingResult<int32_t> checked_len_i32(uint64_t count) {
  // 2,147,483,647 passes and 2,147,483,648 is refused; the cast below can therefore not overflow.
  if (count >= (1ull << 31))
    return BindingError{BindingErrorKind::InvalidArgument, "length " + std::to_string(count) + " exceeds i32::MAX",
                        std::nullopt};
  return static_cast<int32_t>(count);
}

bool abort_requested(void* user_data) {
  // Relaxed order is enough because the flag is a lone signal: no other data is published through
  // it.
  return user_data && static_cast<const AbortFlag*>(user_data)->load(std::memory_order_relaxed);
}

void silence_engine_log() { orlay_log_set(nullptr, nullptr); }

namespace {

// ggml's fatal error: one line on standard error, no backtrace (its own
// helper would run a debugger whose output lands on standard output, the
// protocol channel). ggml aborts the process when this returns.
void report_engine_abort(const char* message) {
  static constexpr char kPrefix[] = "ql-local: fatal engine error: ";
  std::string line(kPrefix);
  line += message != nullptr ? message : "(no message)";
  // Line breaks inside the message become spaces, which keeps the report to one line.
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  line += '\n';
  // write() may take only part of the line, so the loop goes on from what was written. It gives up
  // on an error or on zero bytes, because the process is about to abort and must not hang here.
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void quiet_engine_aborts() { ggml_set_abort_callback(report_engine_abort); }

std::unique_ptr<Engine> make_orlay_engine() { return std::make_unique<OrlayEngine>(); }

}  // namespace ql::local::binding
