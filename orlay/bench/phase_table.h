// What the families' run-phase benchmarks share (the programs that print
// their own table, one row per matrix type and thread count): the run count
// argument, the input tone, the model written and loaded, and the timed runs
// of a session whose least figures make a row.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ggml.h"
#include "orlay/orlay.h"

namespace orlay_bench {

// The run count argv[1] names (at least 1), `fallback` without one.
inline int runs_arg(int argc, char** argv, int fallback = 3) {
  return argc > 1 ? std::max(1, std::atoi(argv[1])) : fallback;
}

// 0.2 sin(0.07 i) sin(0.0003 i): a 178 Hz tone at 16 kHz that swells and
// fades every 0.65 s.
inline std::vector<float> beating_tone(size_t samples) {
  std::vector<float> pcm(samples);
  for (size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = 0.2f * std::sin(0.07f * static_cast<float>(i)) * std::sin(0.0003f * static_cast<float>(i));
  }
  return pcm;
}

inline void quiet_log() {
  orlay_log_set([](int, const char*, void*) {}, nullptr);
}

// The fixture's model written to `path` and loaded; null, with the step
// that failed on stderr, when it was not.
template <class Fixture>
orlay_model* write_and_load(const Fixture& fx, const std::string& path) {
  if (!fx.write(path)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return nullptr;
  }
  orlay_model* model = nullptr;
  if (orlay_model_load_file(path.c_str(), nullptr, &model) != ORLAY_OK) {
    std::fprintf(stderr, "cannot load %s\n", path.c_str());
    return nullptr;
  }
  return model;
}

// A session of `threads` threads on `model`; null when it does not open.
inline orlay_session* open_session(orlay_model* model, int threads) {
  orlay_session_params sp;
  orlay_session_params_init(&sp);
  sp.n_threads = threads;
  orlay_session* session = nullptr;
  return orlay_session_init(model, &sp, &session) == ORLAY_OK ? session : nullptr;
}

// A table's columns: the matrix type (when `type_column`), the threads, the
// figures in milliseconds and the counts after them (6 wide).
struct PhaseTable {
  struct Figure {
    const char* name;
    int width;
    int precision;
  };
  bool type_column = true;
  std::vector<Figure> figures;
  std::vector<const char*> counts;

  std::string header() const {
    std::string line = type_column ? format("%-6s ", "type") : std::string();
    line += format("%-7s", "threads");
    for (const Figure& f : figures) line += format(" %*s", f.width, f.name);
    for (const char* c : counts) line += format(" %6s", c);
    return line + "\n";
  }

  std::string row(const char* type, int threads, const std::vector<double>& best, const std::vector<int>& n) const {
    std::string line = type_column ? format("%-6s ", type) : std::string();
    line += format("%-7d", threads);
    for (size_t k = 0; k < figures.size(); ++k) {
      line += format(" %*.*f", figures[k].width, figures[k].precision, best[k]);
    }
    for (const int c : n) line += format(" %6d", c);
    return line + "\n";
  }

  void print_header() const { std::fputs(header().c_str(), stdout); }

  template <class... Args>
  static std::string format(const char* f, Args... args) {
    char cell[64];
    std::snprintf(cell, sizeof(cell), f, args...);
    return cell;
  }
};

// The least of each figure over the counted runs and the counts of the last
// counted one.
struct BestRuns {
  std::vector<double> best;
  std::vector<int> counts;
};

// Calls `run_once(figures, counts)` runs + 1 times, the first to warm up;
// a call that returns false does not count. Figures no run counted for stay
// infinite, counts 0.
inline BestRuns best_of_runs(const PhaseTable& table, int runs,
                             const std::function<bool(double* figures, int* counts)>& run_once) {
  BestRuns out{std::vector<double>(table.figures.size(), INFINITY), std::vector<int>(table.counts.size(), 0)};
  std::vector<double> figures(out.best.size());
  std::vector<int> counts(out.counts.size(), 0);
  for (int r = 0; r < runs + 1; ++r) {
    if (!run_once(figures.data(), counts.data()) || r == 0) continue;
    for (size_t k = 0; k < figures.size(); ++k) out.best[k] = std::min(out.best[k], figures[k]);
    out.counts = counts;
  }
  return out;
}

// Reads a run's figures and counts off its session after a run that
// returned `status`; false: the run does not count. Called after the warm-up
// run too (its figures are dropped).
using ReadRun = std::function<bool(orlay_session* s, orlay_status status, double* figures, int* counts)>;

// Runs `pcm` on a session of each thread count (1 and 4) once to warm up and
// `runs` times more, and prints the row of its best_of_runs. Returns 1 where
// a session did not open or, with `stop_on_failure`, a run failed ("run
// failed" on stderr); 0 otherwise.
inline int time_sessions(orlay_model* model, const char* type, const PhaseTable& table, int runs,
                         const std::vector<float>& pcm, const ReadRun& read, bool stop_on_failure = false) {
  for (const int threads : {1, 4}) {
    orlay_session* session = open_session(model, threads);
    if (session == nullptr) return 1;
    orlay_run_params rp;
    orlay_run_params_init(&rp);
    bool failed = false;
    const BestRuns row = best_of_runs(table, runs, [&](double* figures, int* counts) {
      if (failed) return false;
      const orlay_status status = orlay_run(session, pcm.data(), static_cast<int>(pcm.size()), &rp);
      failed = status != ORLAY_OK && stop_on_failure;
      return !failed && read(session, status, figures, counts);
    });
    orlay_session_free(session);
    if (failed) {
      std::fprintf(stderr, "run failed\n");
      return 1;
    }
    std::fputs(table.row(type, threads, row.best, row.counts).c_str(), stdout);
    std::fflush(stdout);
  }
  return 0;
}

// The fixture's model written to `path`, loaded, timed by time_sessions
// and freed; 1 where it was not written or loaded.
template <class Fixture>
int time_fixture(const Fixture& fx, const std::string& path, const char* type, const PhaseTable& table, int runs,
                 const std::vector<float>& pcm, const ReadRun& read, bool stop_on_failure = false) {
  orlay_model* model = write_and_load(fx, path);
  if (model == nullptr) return 1;
  const int status = time_sessions(model, type, table, runs, pcm, read, stop_on_failure);
  orlay_model_free(model);
  return status;
}

// time_fixture of the fixture `configure(type)` gives for F16 and for Q8_0
// matrices, each written to bench_<type>.gguf in `dir`; the first status
// that is not 0.
template <class Configure>
int time_matrix_types(const std::filesystem::path& dir, const PhaseTable& table, int runs,
                      const std::vector<float>& pcm, const ReadRun& read, Configure configure) {
  for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    const std::string name = ggml_type_name(type);
    const int status = time_fixture(configure(type), (dir / ("bench_" + name + ".gguf")).string(), name.c_str(),
                                    table, runs, pcm, read);
    if (status != 0) return status;
  }
  return 0;
}

// The table of an audio-language run: the front end and encoder columns
// named, the prefill and the milliseconds per decode step, and the steps.
inline PhaseTable decoder_table(const char* features, const char* encoder, int encoder_width = 9) {
  PhaseTable t;
  t.figures = {{features, 9, 1}, {encoder, encoder_width, 1}, {"prefill", 9, 1}, {"ms/step", 11, 2}};
  t.counts = {"steps"};
  return t;
}

// The mid-sized decoder the audio-language benchmarks run: 8 layers, hidden
// 1024, 16 query and 8 key/value heads of 128, intermediate 3072, a 32k
// vocabulary.
template <class Fixture>
void mid_sized_decoder(Fixture& fx) {
  fx.dec_layers = 8;
  fx.hidden = 1024;
  fx.intermediate = 3072;
  fx.heads = 16;
  fx.kv_heads = 8;
  fx.head_dim = 128;
  fx.vocab = 32000;
}

// Microseconds as milliseconds.
template <class Micros>
double ms(Micros us) {
  return static_cast<double>(us) / 1000.0;
}

// A decoder_table row's figures off a session that keeps features_us,
// encode_us, last_prefill_us, last_step_compute_us and last_steps; a run
// that decoded no step does not count.
template <class Session>
bool read_decoder_phases(orlay_session* session, orlay_status, double* v, int* steps) {
  const auto& s = *static_cast<const Session*>(session);
  if (s.last_steps < 1) return false;
  v[0] = ms(s.features_us);
  v[1] = ms(s.encode_us);
  v[2] = ms(s.last_prefill_us);
  v[3] = ms(s.last_step_compute_us) / s.last_steps;
  steps[0] = s.last_steps;
  return true;
}

}  // namespace orlay_bench
