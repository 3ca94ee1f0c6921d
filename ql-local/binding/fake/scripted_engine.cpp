/*
 * Plays the engine's part from a prepared script, without any model or audio processing. Loading
 * copies the script into a model, and opening a session copies it again, so later changes to the
 * engine's script reach only models loaded afterwards. All objects share one Calls record, guarded
 * by its mutex, where a test can read what was asked of them. Calls are recorded before their
 * outcome is decided, so failed ones count too.
 */
#include "binding/fake/scripted_engine.h"

namespace ql::local::fakes {

namespace {

class ScriptedSession final : public RecognitionSession {
 public:
  ScriptedSession(Script s, std::shared_ptr<Calls> c) : script_(std::move(s)), calls_(std::move(c)) {}
  void set_abort_flag(const AbortFlag* flag) override { abort_ = flag; }
  BindingResult<Transcript> run(std::span<const float>, const RunOptions& options) override {
    {
      std::lock_guard g(calls_->mutex);
      calls_->runs.push_back(options);
    }
    // The flag is read once per run and wins over a scripted run error.
    if (abort_ && abort_->load()) return BindingError{BindingErrorKind::Aborted, "run: aborted", transcript()};
    if (script_.run_error) {
      // Works on a copy, so the script stays unchanged. Only these three kinds carry a partial
      // transcript, as BindingError lays down.
      BindingError e = *script_.run_error;
      if (e.kind == BindingErrorKind::Truncated || e.kind == BindingErrorKind::Repetition ||
          e.kind == BindingErrorKind::Aborted)
        e.partial = transcript();
      return e;
    }
    return transcript();
  }
  Transcript read_transcript() override { return transcript(); }
  BindingResult<Unit> stream_begin(const RunOptions& options) override {
    std::lock_guard g(calls_->mutex);
    // Streams land in the same list as plain runs; stream_begins tells how many of the entries
    // were streams.
    calls_->runs.push_back(options);
    ++calls_->stream_begins;
    // The feed count restarts here, while finalized_ is cleared in stream_reset(). Reusing a
    // session for a second stream therefore takes both calls.
    feeds_ = 0;
    return Unit{};
  }
  BindingResult<FeedResult> stream_feed(std::span<const float> samples) override {
    {
      std::lock_guard g(calls_->mutex);
      calls_->feeds.push_back(samples.size());
    }
    // A failing feed is recorded but not counted in feeds_, so neither the revision nor the
    // partial text moves on.
    if (script_.feed_error) return *script_.feed_error;
    ++feeds_;
    return FeedResult{true, static_cast<uint32_t>(feeds_), true, true};
  }
  StreamText stream_partial() override {
    StreamText t;
    // After three feeds the committed text is "w0 w1 w2 " if the partial grows, otherwise it stays
    // at "w0 ". Before finalize the tentative "..." follows it.
    const int words = script_.partial_grows ? feeds_ : std::min(feeds_, 1);
    for (int i = 0; i < words; ++i) {
      t.committed += 'w';
      t.committed += std::to_string(i);
      t.committed += ' ';
    }
    t.tentative = finalized_ ? "" : "...";
    t.text = t.committed + t.tentative;
    return t;
  }
  BindingResult<FeedResult> stream_finalize() override {
    std::lock_guard g(calls_->mutex);
    ++calls_->finalizes;
    finalized_ = true;
    return FeedResult{};
  }
  void stream_reset() override {
    std::lock_guard g(calls_->mutex);
    ++calls_->resets;
    finalized_ = false;
  }

 private:
  Transcript transcript() const {
    Transcript t;
    t.text = script_.text;
    t.detected_language = script_.detected_language;
    return t;
  }
  Script script_;
  std::shared_ptr<Calls> calls_;
  const AbortFlag* abort_ = nullptr;
  int feeds_ = 0;
  bool finalized_ = false;
};

class ScriptedLangid final : public LangidSession {
 public:
  ScriptedLangid(Script s, std::shared_ptr<Calls> c) : script_(std::move(s)), calls_(std::move(c)) {}
  // The flag is ignored, so a scripted language run cannot be aborted; run() likewise ignores the
  // list of allowed languages.
  void set_abort_flag(const AbortFlag*) override {}
  BindingResult<LangidResult> run(std::span<const float>, const std::optional<std::vector<std::string>>&) override {
    std::lock_guard g(calls_->mutex);
    ++calls_->lid_runs;
    if (script_.lid_fails) return BindingError{BindingErrorKind::Backend, "langid run: failed", std::nullopt};
    return LangidResult{script_.lid_labels, 1.0f};
  }

 private:
  Script script_;
  std::shared_ptr<Calls> calls_;
};

class ScriptedModel final : public EngineModel {
 public:
  ScriptedModel(Script s, std::shared_ptr<Calls> c) : script_(std::move(s)), calls_(std::move(c)) {}
  std::string backend_name() override { return script_.backend; }
  bool supports_itn() override { return script_.itn; }
  BindingResult<ModelCapabilities> capabilities() override {
    ModelCapabilities caps;
    caps.streaming = script_.streaming;
    return caps;
  }
  BindingResult<std::unique_ptr<RecognitionSession>> open_session(int32_t) override {
    // The base-class unique_ptr is spelled out because going from a derived pointer to
    // BindingResult would take two user-defined conversions, and C++ applies only one implicitly.
    return std::unique_ptr<RecognitionSession>(new ScriptedSession(script_, calls_));
  }
  BindingResult<std::unique_ptr<LangidSession>> open_langid_session(int32_t) override {
    return std::unique_ptr<LangidSession>(new ScriptedLangid(script_, calls_));
  }

 private:
  Script script_;
  std::shared_ptr<Calls> calls_;
};

}  // namespace

BindingResult<Unit> ScriptedEngine::init_backends() {
  std::lock_guard g(calls->mutex);
  ++calls->init_backends;
  if (!init_ok) return BindingError{BindingErrorKind::Backend, "init_backends_default: failed", std::nullopt};
  return Unit{};
}

BindingResult<std::shared_ptr<EngineModel>> ScriptedEngine::load_model(const std::string& path) {
  {
    std::lock_guard g(calls->mutex);
    calls->loads.push_back(path);
  }
  // A path listed in failing_paths fails with its own kind. Any other path loads, and each load
  // makes a new model, even for a path seen before.
  if (auto it = failing_paths.find(path); it != failing_paths.end())
    return BindingError{it->second, "load " + path + ": failed", std::nullopt};
  return std::shared_ptr<EngineModel>(new ScriptedModel(script, calls));
}

}  // namespace ql::local::fakes
