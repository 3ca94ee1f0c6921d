// orlay-vad: speech probability of every frame of a WAV file, one per line on
// standard output; the real-time factor on standard error.
//   orlay-vad --model MODEL --wav WAV [--threads N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arch/silero_vad/silero_vad.h"
#include "model/arch_descriptor.h"
#include "model/vad_ops.h"
#include "orlay/orlay.h"
#include "tool/wav_file.h"

namespace {

// Prints the optional error line, then the synopsis, and returns 2 so that main can report a bad
// command line with one return statement. Failures after argument parsing exit with 1 instead.
int usage(const char* error) {
  if (error != nullptr) std::fprintf(stderr, "orlay-vad: %s\n", error);
  std::fprintf(stderr, "usage: orlay-vad --model MODEL --wav WAV [--threads N]\n");
  return 2;
}

// Accepts only a complete decimal number from 1 to 256. Empty text leaves end at text, "4x" leaves
// end on the 'x', and a value too large for long is clamped by strtol and then fails the upper
// bound. out is untouched on failure.
bool parse_threads(const char* text, int32_t& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1 || v > 256) return false;
  out = static_cast<int32_t>(v);
  return true;
}

struct ModelFree {
  void operator()(orlay_model* m) const { orlay_model_free(m); }
};

}  // namespace

int main(int argc, char** argv) {
  std::string model_path, wav_path;
  // Stays 0 when --threads is absent; parse_threads never yields 0, so the session can tell the
  // two cases apart.
  int32_t threads = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(nullptr);
      return 0;
    }
    // Each option other than help takes a value, so this single check keeps every argv[++i] below
    // within the arguments.
    if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
    if (arg == "--model") {
      model_path = argv[++i];
    } else if (arg == "--wav") {
      wav_path = argv[++i];
    } else if (arg == "--threads") {
      if (!parse_threads(argv[++i], threads)) return usage("--threads takes a number from 1 to 256");
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }
  if (model_path.empty() || wav_path.empty()) return usage("--model and --wav are required");

  orlay::silero_vad::WavAudio audio;
  std::string error;
  if (!orlay::silero_vad::read_wav(wav_path, audio, error)) {
    std::fprintf(stderr, "orlay-vad: %s: %s\n", wav_path.c_str(), error.c_str());
    return 1;
  }

  orlay_model* raw = nullptr;
  const orlay_status status = orlay_model_load_file(model_path.c_str(), nullptr, &raw);
  // Takes ownership before the status is checked, so the early returns below release the model
  // too. unique_ptr skips its deleter for a null pointer.
  std::unique_ptr<orlay_model, ModelFree> model(raw);
  if (status != ORLAY_OK) {
    std::fprintf(stderr, "orlay-vad: cannot load %s: %s (status %d)\n", model_path.c_str(), orlay_status_string(status),
                 static_cast<int>(status));
    return 1;
  }
  const orlay::VadOps* ops = model->descriptor != nullptr ? model->descriptor->vad_ops : nullptr;
  if ((model->roles & ORLAY_ROLE_VAD) == 0 || ops == nullptr) {
    std::fprintf(stderr, "orlay-vad: %s is not a voice-activity model\n", model_path.c_str());
    return 1;
  }
  const int32_t frame = ops->frame_samples(model.get());
  const int32_t rate = model->caps.sample_rate > 0 ? model->caps.sample_rate : 16000;
  // Nothing here resamples, so a file at another rate is refused rather than scored at the wrong
  // speed.
  if (audio.sample_rate != rate) {
    std::fprintf(stderr, "orlay-vad: %s: sample rate %d, the model needs %d\n", wav_path.c_str(), audio.sample_rate,
                 rate);
    return 1;
  }

  // Declared after model, so it is destroyed first, while the model it points to still exists.
  std::unique_ptr<orlay_vad_session> session(ops->session_new(model.get(), nullptr));
  session->model = model.get();
  session->n_threads = threads;
  ops->reset(session.get());

  // Integer division drops an incomplete last frame: with 512-sample frames, 16000 samples give 31
  // frames and the last 128 samples get no probability.
  const int32_t n_frames = static_cast<int32_t>(audio.samples.size() / static_cast<size_t>(frame));
  std::vector<float> probs(static_cast<size_t>(n_frames));
  // The clock covers only process, leaving out file reading and model loading.
  const auto start = std::chrono::steady_clock::now();
  const orlay_status run = ops->process(session.get(), audio.samples.data(), n_frames, probs.data());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (run != ORLAY_OK) {
    std::fprintf(stderr, "orlay-vad: processing failed: %s (status %d)\n", orlay_status_string(run),
                 static_cast<int>(run));
    return 1;
  }
  for (const float p : probs) std::printf("%.6f\n", static_cast<double>(p));
  const double audio_seconds = static_cast<double>(audio.samples.size()) / rate;
  // A factor below 1 means faster than real time: 0.5 s of compute for 10 s of audio prints
  // 0.050000. Empty audio prints 0 instead of dividing by zero.
  std::fprintf(stderr, "frames: %d, audio: %.3f s, compute: %.3f s (graph %.3f s, recurrent %.3f s), real-time factor: %.6f\n",
               n_frames, audio_seconds, seconds, static_cast<double>(session->encode_us) / 1e6,
               static_cast<double>(session->decode_us) / 1e6, audio_seconds > 0.0 ? seconds / audio_seconds : 0.0);
  return 0;
}
