/*
 * Defines the abstract interfaces and plain data through which speech recognition and language
 * identification are driven, with no engine types showing through. Control runs downwards: an
 * Engine starts its back ends and loads an EngineModel, and the model opens sessions that do the
 * work on spans of samples. Calls that can fail return a BindingResult, so errors travel as values
 * that must be checked before use. Ownership shows in the return types: models are shared,
 * sessions belong to the caller alone.
 */
#pragma once
// What the decode worker needs of the recognition engine. The real
// implementation sits on orlay's C interface (orlay_binding.h); tests use a
// scripted fake.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "protocol/wire_types.h"

namespace ql::local {

// A new kind also needs a case in wire_error_code(), or it goes out as Protocol.
enum class BindingErrorKind : uint8_t {
  InvalidArgument,
  NotImplemented,
  FileNotFound,
  ModelLoad,
  OutOfMemory,
  Backend,
  Unsupported,
  BadStruct,
  AudioTooLong,
  Aborted,
  Truncated,
  Repetition,
  WrongRole,
  AudioTooShort,
  VersionMismatch,
  InteriorNul,
  StreamActive,
  OtherStatus,
};

// The wire error code the worker reports for a binding error.
LocalError wire_error_code(BindingErrorKind kind);

struct TranscriptSegment {
  std::string text;
  int64_t t0 = 0, t1 = 0;
  int32_t before[4] = {0, 0, 0, 0};
  int32_t after = 0;
};
struct TranscriptWord {
  std::string text;
  int64_t t0 = 0, t1 = 0;
  int32_t extra[3] = {0, 0, 0};
};
struct TranscriptToken {
  std::string text;
  uint32_t id = 0;
  int32_t a = 0;
  int64_t t0 = 0, t1 = 0;
  uint32_t b = 0;
  int32_t c = 0;
};
struct SpeakerTurn {
  uint8_t bytes[24] = {};
};

// Gathers everything a run yields. An absent detected_language differs from an empty string, so
// test the optional before reading it.
struct Transcript {
  std::string text;
  std::string raw_text;
  std::optional<std::string> detected_language;
  std::vector<TranscriptSegment> segments;
  std::vector<SpeakerTurn> speaker_turns;
  std::vector<TranscriptWord> words;
  std::vector<TranscriptToken> tokens;
  float timings[4] = {0, 0, 0, 0};
  uint8_t timestamps = 0;
};

struct BindingError {
  BindingErrorKind kind = BindingErrorKind::OtherStatus;
  std::string message;
  std::optional<Transcript> partial;  // Aborted, Truncated and Repetition only
};

// A value or a binding error.
template <class T>
class BindingResult {
 public:
  // Both constructors are implicit on purpose of use: a function can return a plain value or a
  // BindingError directly. T itself must not be BindingError, or the two would clash.
  BindingResult(T value) : v_(std::move(value)) {}
  BindingResult(BindingError error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  // Call only when ok() is true; on an error std::get throws std::bad_variant_access. error() is
  // the mirror case.
  T& value() { return std::get<0>(v_); }
  BindingError& error() { return std::get<1>(v_); }

 private:
  // The value must stay the first alternative, because ok() tests for index 0.
  std::variant<T, BindingError> v_;
};
// The payload of calls that only succeed or fail, since a variant cannot hold void.
struct Unit {};

// Each field is optional, so a value left unset stays distinct from an explicit 0.
struct WhisperOptions {
  std::optional<std::string> initial_prompt;
  std::optional<int32_t> flag;
  std::optional<int32_t> int_a;
  std::optional<float> reals[5];
  std::optional<int32_t> int_b;
  std::optional<float> real_c;
};

// Options for both run() and stream_begin(). Defaults are not all zero: timestamps starts at 1 and
// int_option at -1, so a zero-filled struct would mean something else.
struct RunOptions {
  uint8_t task = 0;
  uint8_t timestamps = 1;
  uint8_t pnc = 0;
  uint8_t itn = 0;
  uint8_t diarize = 0;
  std::optional<std::string> language;
  std::optional<std::string> target_language;
  uint8_t byte_option = 0;
  int32_t int_option = -1;
  std::vector<std::string> vocabulary;
  std::optional<std::string> prompt;
  std::optional<std::string> prefix;
  std::optional<WhisperOptions> whisper;
};

struct ModelCapabilities {
  std::vector<std::string> languages;
  std::vector<std::string> target_languages;
  uint32_t max_audio_ms = 0;
  uint32_t sample_rate = 0;
  bool lang_detect = false;
  bool translate = false;
  bool streaming = false;
  uint8_t further_flag = 0;
  uint8_t timestamps = 0;
};

struct FeedResult {
  bool changed = false;
  uint32_t revision = 0;
  bool committed_changed = false;
  bool tentative_changed = false;
};

struct StreamText {
  std::string text;
  std::string committed;
  std::string tentative;
};

struct LangidLabel {
  std::string code;
  std::string name;
  int32_t index = 0;
  float probability = 0;
  float raw_score = 0;
};
struct LangidResult {
  std::vector<LangidLabel> labels;  // most probable first
  float allowed_mass = 0;
};

// The cancel flag the engine polls during a run.
using AbortFlag = std::atomic<bool>;

class RecognitionSession {
 public:
  virtual ~RecognitionSession() = default;
  // Passes a bare pointer with no ownership, so the flag must outlive the session's use of it.
  virtual void set_abort_flag(const AbortFlag* flag) = 0;
  virtual BindingResult<Transcript> run(std::span<const float> samples, const RunOptions& options) = 0;
  virtual Transcript read_transcript() = 0;
  // Streaming spreads one recognition over many calls: begin with the options, feed samples, read
  // stream_partial() between feeds, then finalize. Unlike the other steps, reading the text and
  // resetting cannot report an error.
  virtual BindingResult<Unit> stream_begin(const RunOptions& options) = 0;
  virtual BindingResult<FeedResult> stream_feed(std::span<const float> samples) = 0;
  virtual StreamText stream_partial() = 0;
  virtual BindingResult<FeedResult> stream_finalize() = 0;
  virtual void stream_reset() = 0;
};

class LangidSession {
 public:
  virtual ~LangidSession() = default;
  virtual void set_abort_flag(const AbortFlag* flag) = 0;
  // allowed has two distinct empty states: no list at all, and a list with no entries.
  virtual BindingResult<LangidResult> run(std::span<const float> samples,
                                          const std::optional<std::vector<std::string>>& allowed) = 0;
};

class EngineModel {
 public:
  virtual ~EngineModel() = default;
  virtual std::string backend_name() = 0;
  virtual bool supports_itn() = 0;
  virtual BindingResult<ModelCapabilities> capabilities() = 0;
  // Sessions keep their model alive.
  virtual BindingResult<std::unique_ptr<RecognitionSession>> open_session(int32_t n_threads) = 0;
  // The session comes back in a unique_ptr to the base class, which is why the bases need virtual
  // destructors.
  virtual BindingResult<std::unique_ptr<LangidSession>> open_langid_session(int32_t n_threads) = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Back-end start; the worker calls it once per process.
  virtual BindingResult<Unit> init_backends() = 0;
  // The shared_ptr lets the caller and open sessions hold the same model, so it is freed when the
  // last holder lets go.
  virtual BindingResult<std::shared_ptr<EngineModel>> load_model(const std::string& path) = 0;
};

}  // namespace ql::local
