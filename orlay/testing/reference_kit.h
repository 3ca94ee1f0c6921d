// The reference kit: what a family's stage-by-stage test against an
// independent Python reference needs on the C++ side.
//
//   1. Weights: write a synthetic GGUF file with GgufBuilder (small_random()
//      gives values scaled for deep stacks), load it with ModelWeights onto
//      the CPU, look tensors up by name.
//   2. Graph: GraphRun builds one graph on a session of its own (the session
//      runtime's SessionGraph), with inputs filled from host vectors and taps
//      named and kept for dumping. TapRecorder::callback fits ConformerTap and
//      any callback of the same form.
//   3. Dumps: run() computes and dumps every tap and input through the
//      engine's debug dumps under the stage "<case>."; dump_dir() is the
//      process's ORLAY_DUMP_DIR (made on first use).
//   4. Python: run_reference() (python_ref.h) runs a script under
//      /usr/bin/python3 with the kit on PYTHONPATH (refkit/orlay_refkit.py:
//      GGUF reader, tap loader, Comparator with tolerances from the dtype
//      path and wrong-variant checks, the BLAS report). Exit code 77 means
//      "modules missing": SKIP_WITHOUT_REFERENCE skips the test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml.h"
#include "testing/gguf_fixture.h"
#include "testing/python_ref.h"

namespace orlay_testing {

constexpr int kPythonSkip = kReferenceSkipCode;

// The process's dump folder: made on first use, exported as ORLAY_DUMP_DIR
// and dumping switched on; removed at exit.
const std::filesystem::path& dump_dir();

// Values in [-scale, scale) from a seed, for synthetic weights.
TensorValues small_random(uint64_t seed, float scale);
// Values in [center - spread, center + spread), e.g. layer-norm weights near 1.
TensorValues around(uint64_t seed, float center, float spread);
// Host values the same way (inputs).
std::vector<float> random_values(uint64_t seed, size_t count, float scale = 1.0f);

// A GGUF file's tensors on the CPU back end.
class ModelWeights {
 public:
  ModelWeights();
  ~ModelWeights();
  ModelWeights(const ModelWeights&) = delete;
  ModelWeights& operator=(const ModelWeights&) = delete;
  // Loads every tensor of the file; false after a logged failure.
  bool load(const std::filesystem::path& path);
  // The tensor or null.
  ggml_tensor* get(const std::string& name) const;
  // The tensor's values as F32 (F16 and Q8_0 converted).
  std::vector<float> values(const std::string& name) const;

  struct Impl;
  std::unique_ptr<Impl> impl;
};

// Records taps under names; dumped by GraphRun::run.
class TapRecorder {
 public:
  // Names and keeps `t` as "<prefix><stage>".
  void keep(const std::string& name, ggml_tensor* t);
  // A ConformerTap-style callback; `user_data` is the recorder.
  static void callback(void* user_data, const char* stage, ggml_tensor* t);
  std::string prefix;  // put before the stage names the callback gets
  std::vector<std::pair<std::string, ggml_tensor*>> taps;
};

// One graph on a private session over the weights' back ends.
class GraphRun {
 public:
  explicit GraphRun(const ModelWeights& weights);
  ~GraphRun();
  GraphRun(const GraphRun&) = delete;
  GraphRun& operator=(const GraphRun&) = delete;

  // The metadata-only context graphs are built in.
  ggml_context* ctx();
  ggml_cgraph* graph();
  // An F32 input of extents `ne` filled with `values` before computing;
  // dumped as a tap under `name` too.
  ggml_tensor* input(const std::string& name, std::vector<int64_t> ne, std::vector<float> values);
  // Fills a graph input made elsewhere (a block's mask inputs) before
  // computing and dumps it under `name`.
  void fill(const std::string& name, ggml_tensor* t, std::vector<float> values);
  // A tensor filled before computing but not dumped (caches, destinations).
  ggml_tensor* buffer(std::vector<int64_t> ne, std::vector<float> values, ggml_type type = GGML_TYPE_F32);
  TapRecorder& taps() { return taps_; }

  // Expands `outputs` (and every tap), allocates, uploads, computes on
  // `threads` threads and dumps the taps under the stage "<stage>.".
  // False after a failure reported through gtest.
  bool run(const std::vector<ggml_tensor*>& outputs, const std::string& stage, int threads = 2);
  // A computed tensor's values (F32 or F16).
  std::vector<float> read(const ggml_tensor* t) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  TapRecorder taps_;
};

}  // namespace orlay_testing
