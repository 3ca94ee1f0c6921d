// orlay-run: one run of any recognition model on a 16 kHz mono WAV file. The
// text goes to standard output as one line (or one JSON object with --json);
// timings go to standard error. Exit status: 0, the orlay status of a failed
// call, 1 for an unusable WAV file, 2 for a bad argument.
//   orlay-run --model FILE --wav FILE [--language CODE|auto]
//             [--timestamps none|auto|segment|word|token] [--threads N] [--json]
//             [--seed N]   (whisper's sampling seed; 0, the default, is random)
//             [--stream [--chunk-ms N]]
// With --stream the samples go through the streaming interface in chunks of
// N ms (1000, as the service feeds them, by default); each changed partial
// goes to standard error as "partial: COMMITTED[TENTATIVE]" (with --json, to
// standard output as {"partial": ...}), and the final result as without it.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orlay/orlay.h"
#include "runtime/wav_reader.h"

namespace {

// Turns a command line into one recognition run through the C interface. The arguments are parsed
// into an Options, the WAV file is read, then model, session and run parameters are made in that
// order, and the samples go through either orlay_run or stream_samples. Both routes leave their
// result in the session, so main reads timings, text and segments the same way after either. The
// session is declared after the model, so its deleter runs first on every way out.
constexpr const char* kUsage =
    "usage: orlay-run --model FILE --wav FILE [--language CODE|auto] "
    "[--timestamps none|auto|segment|word|token] [--threads N] [--json] [--seed N] [--stream [--chunk-ms N]]";

int usage(const std::string& error) {
  std::fprintf(stderr, "orlay-run: %s\n%s\n", error.c_str(), kUsage);
  return 2;
}

// Warnings and errors of the engine (and ggml) on standard error.
void log_to_stderr(int level, const char* text, void*) {
  if (level == ORLAY_LOG_WARN || level == ORLAY_LOG_ERROR) std::fprintf(stderr, "%s\n", text);
}

// Returns the status as the exit status, so a caller of the tool can tell a refused load from a
// failed run by number.
int fail(const char* what, orlay_status status) {
  std::fprintf(stderr, "orlay-run: %s: %s (status %d)\n", what, orlay_status_string(status), static_cast<int>(status));
  return static_cast<int>(status);
}

struct ModelFree {
  void operator()(orlay_model* m) const { orlay_model_free(m); }
};
struct SessionFree {
  void operator()(orlay_session* s) const { orlay_session_free(s); }
};

struct Options {
  std::string model;
  std::string wav;
  std::string language;  // empty: the model decides
  int timestamps = ORLAY_TIMESTAMPS_AUTO;
  int32_t threads = 0;
  bool json = false;
  uint32_t seed = 0;  // 0: random
  bool stream = false;
  int32_t chunk_ms = 0;  // 0: not given
};

// Empty on success, else the complaint.
std::string parse(int argc, char** argv, Options& o) {
  // The option name is checked before its value is fetched, so an unknown word at the end is
  // reported as unknown, not as lacking a value. When an option is repeated, the last one wins.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json") {
      o.json = true;
      continue;
    }
    if (arg == "--stream") {
      o.stream = true;
      continue;
    }
    if (arg != "--model" && arg != "--wav" && arg != "--language" && arg != "--timestamps" && arg != "--threads" &&
        arg != "--seed" && arg != "--chunk-ms") {
      return "unknown option " + arg;
    }
    if (i + 1 >= argc) return "missing value after " + arg;
    const std::string value = argv[++i];
    if (arg == "--model") {
      o.model = value;
    } else if (arg == "--wav") {
      o.wav = value;
    } else if (arg == "--language") {
      // An empty string is how Options stores auto, so an empty argument is refused here;
      // otherwise it would pass as auto unnoticed.
      if (value.empty()) return "--language takes a language code or auto";
      o.language = value == "auto" ? "" : value;
    } else if (arg == "--timestamps") {
      static const char* const kNames[] = {"none", "auto", "segment", "word", "token"};
      // The index of the matching name is stored as the timestamp code, so the order of kNames
      // must follow the numeric order of the ORLAY_TIMESTAMPS values. The -1 remains when no name
      // matches.
      o.timestamps = -1;
      for (int k = 0; k < 5; ++k) {
        if (value == kNames[k]) o.timestamps = k;
      }
      if (o.timestamps < 0) return "--timestamps takes none, auto, segment, word or token";
    } else if (arg == "--seed") {
      char* end = nullptr;
      errno = 0;
      const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
      // strtoull accepts a minus sign and wraps the number, so the sign is refused by hand. errno
      // catches values past 64 bits, and the last test those in between, such as 4294967296.
      if (value.empty() || value[0] == '-' || *end != '\0' || errno != 0 || n > UINT32_MAX) {
        return "--seed takes a number from 0 to 4294967295";
      }
      o.seed = static_cast<uint32_t>(n);
    } else if (arg == "--chunk-ms") {
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      // No errno check is needed: strtol clamps an overflowing number to the limits of long, which
      // lie outside this range. The test of *end refuses trailing text such as 100ms.
      if (value.empty() || *end != '\0' || n < 10 || n > 60000) return "--chunk-ms takes a number from 10 to 60000";
      o.chunk_ms = static_cast<int32_t>(n);
    } else {
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 1 || n > 256) return "--threads takes a number from 1 to 256";
      o.threads = static_cast<int32_t>(n);
    }
  }
  if (o.model.empty() || o.wav.empty()) return "--model and --wav are required";
  // Zero can stand for "not given" because accepted values start at 10.
  if (o.chunk_ms != 0 && !o.stream) return "--chunk-ms needs --stream";
  return {};
}

// The samples through the streaming interface in chunks, as the service
// feeds them; every partial that changed is reported. The session then holds
// the final result as after a run.
orlay_status stream_samples(orlay_session* session, const orlay_run_params& rp, const std::vector<float>& samples,
                            int32_t chunk_ms, bool json) {
  orlay_stream_params sp;
  orlay_stream_params_init(&sp);
  if (const orlay_status s = orlay_stream_begin(session, &rp, &sp); s != ORLAY_OK) return s;
  // 16 kHz is 16 samples a millisecond, so 1000 ms is 16000 samples. The smallest accepted chunk,
  // 10 ms, gives 160, so the feed loop moves forward.
  const size_t chunk = static_cast<size_t>(chunk_ms) * 16;
  std::string last;
  const auto report = [&] {
    orlay_stream_partial p;
    orlay_stream_partial_init(&p);
    if (orlay_stream_get_partial(session, &p) != ORLAY_OK) return;
    const std::string committed(p.committed, p.committed_len);
    const std::string tentative(p.tentative, p.tentative_len);
    // The zero byte keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise
    // look like the same partial. Text that only moves from tentative to committed is therefore
    // reported too.
    if (committed + '\0' + tentative == last) return;
    last = committed + '\0' + tentative;
    if (json) {
      const nlohmann::json j = {{"partial", {{"committed", committed}, {"tentative", tentative}}}};
      // A partial may stop inside a multi-byte character. The replace handler writes U+FFFD for
      // such bytes, where the default handler would throw.
      std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else {
      std::fprintf(stderr, "partial: %s[%s]\n", committed.c_str(), tentative.c_str());
    }
  };
  for (size_t at = 0; at < samples.size(); at += chunk) {
    // The last chunk is whatever remains: 40000 samples in chunks of 16000 go as 16000, 16000 and
    // 8000.
    const size_t n = std::min(chunk, samples.size() - at);
    orlay_feed_result r;
    orlay_feed_result_init(&r);
    if (const orlay_status s = orlay_stream_feed(session, samples.data() + at, static_cast<int>(n), &r);
        s != ORLAY_OK) {
      return s;
    }
    if (r.changed != 0) report();
  }
  orlay_feed_result r;
  orlay_feed_result_init(&r);
  return orlay_stream_finalize(session, &r);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Help is recognized only as the sole argument; next to others, parse reports it as an unknown
  // option.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("%s\n", kUsage);
    return 0;
  }
  if (const std::string error = parse(argc, argv, o); !error.empty()) return usage(error);
  orlay_log_set(log_to_stderr, nullptr);

  std::error_code ec;
  if (!std::filesystem::is_regular_file(o.wav, ec)) {
    std::fprintf(stderr, "orlay-run: %s: no such file\n", o.wav.c_str());
    return 1;
  }
  const ql::rt::WavRead wav = ql::rt::read_take_wav(o.wav);
  if (!wav.ok()) {
    std::fprintf(stderr, "orlay-run: %s: %s\n", o.wav.c_str(), wav.error.c_str());
    return 1;
  }

  orlay_model* raw_model = nullptr;
  const orlay_status load = orlay_model_load_file(o.model.c_str(), nullptr, &raw_model);
  // Ownership is taken before the status is looked at, so a handle set by a failed load is still
  // freed; a null one is skipped by unique_ptr.
  std::unique_ptr<orlay_model, ModelFree> model(raw_model);
  if (load != ORLAY_OK) return fail(("cannot load " + o.model).c_str(), load);
  orlay_session_params sp;
  orlay_session_params_init(&sp);
  sp.n_threads = o.threads;
  orlay_session* raw_session = nullptr;
  const orlay_status init = orlay_session_init(model.get(), &sp, &raw_session);
  std::unique_ptr<orlay_session, SessionFree> session(raw_session);
  if (init != ORLAY_OK) return fail("cannot make a session", init);

  orlay_run_params rp;
  orlay_run_params_init(&rp);
  rp.timestamps = o.timestamps;
  // The pointer goes into o.language, so o must stay alive and unchanged until the run is over.
  rp.language = o.language.empty() ? nullptr : o.language.c_str();
  orlay_whisper_run_ext whisper;
  orlay_whisper_run_ext_init(&whisper);
  if (o.seed != 0) {
    whisper.seed = o.seed;
    // The extension is attached only when a seed was given, so models of other families run
    // without a whisper record by default.
    rp.ext = &whisper;
  }
  const auto start = std::chrono::steady_clock::now();
  const orlay_status status =
      o.stream ? stream_samples(session.get(), rp, wav.samples, o.chunk_ms != 0 ? o.chunk_ms : 1000, o.json)
               : orlay_run(session.get(), wav.samples.data(), static_cast<int>(wav.samples.size()), &rp);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  orlay_timings t;
  // This record has no init call here, so its size field is filled in by hand before the library
  // sees it.
  t.struct_size = sizeof t;
  if (orlay_result_get_timings(session.get(), &t) == ORLAY_OK) {
    const double audio = static_cast<double>(wav.samples.size()) / 16000.0;
    std::fprintf(stderr,
                 "load: %.1f ms, mel: %.1f ms, encoder: %.1f ms, decoder: %.1f ms, audio: %.2f s, "
                 "real-time factor: %.4f\n",
                 static_cast<double>(t.load_ms), static_cast<double>(t.features_ms), static_cast<double>(t.encode_ms),
                 static_cast<double>(t.decode_ms), audio, audio > 0.0 ? seconds / audio : 0.0);
  }
  // The JSON object is printed even after a failed run and carries its status, while plain text is
  // printed only on success. In both modes the exit status is settled afterwards.
  if (o.json) {
    nlohmann::json j;
    j["status"] = static_cast<int>(status);
    j["text"] = orlay_result_text(session.get());
    j["raw_text"] = orlay_result_raw_text(session.get());
    j["language"] = orlay_result_detected_language(session.get());
    j["segments"] = nlohmann::json::array();
    for (uint64_t i = 0; i < orlay_result_n_segments(session.get()); ++i) {
      orlay_segment seg;
      seg.struct_size = sizeof seg;
      if (orlay_result_get_segment(session.get(), static_cast<int32_t>(i), &seg) != ORLAY_OK) continue;
      j["segments"].push_back({{"start_ms", seg.t0_ms}, {"end_ms", seg.t1_ms}, {"text", seg.text}});
    }
    std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  } else if (status == ORLAY_OK) {
    std::printf("%s\n", orlay_result_text(session.get()));
  }
  if (status != ORLAY_OK) return fail(o.stream ? "stream failed" : "run failed", status);
  return 0;
}
