// The C++ side of the reference kit.
#include "testing/reference_kit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "dump/dump.h"
#include "ggml-cpu.h"
#include "ggml-backend.h"
#include "model/weight_store.h"
#include "session/session.h"
#include "session/session_graph.h"
#include "testing/tensor_values.h"

namespace orlay_testing {

namespace fs = std::filesystem;

namespace {

// splitmix64: a fixed, seedable stream that Python never needs to repeat
// (the values travel in the GGUF file and the dumps).
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

float unit(uint64_t seed, int64_t i) {
  // A float holds any 24-bit integer exactly, so the conversion below does not round.
  const uint64_t bits = mix(seed * 0x100000001b3ULL + static_cast<uint64_t>(i)) >> 40;  // 24 bits
  // Bits of 0 give -1, 8388608 gives 0, and the largest, 16777215, stays just below 1.
  return static_cast<float>(bits) / static_cast<float>(1 << 23) - 1.0f;                 // [-1, 1)
}

// Owns the process's dump folder. The variable is set before dump_init() so that the dump code
// starts with this folder, and setting ORLAY_KEEP_TAPS leaves the files in place for inspection.
struct DumpFolder {
  DumpFolder() {
    std::string pattern = (fs::temp_directory_path() / "orlay-taps-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    setenv("ORLAY_DUMP_DIR", path.c_str(), 1);
    orlay::dump_init();
  }
  ~DumpFolder() {
    std::error_code ec;
    // The path is empty when mkdtemp failed, and then there is nothing to remove.
    if (!path.empty() && !std::getenv("ORLAY_KEEP_TAPS")) fs::remove_all(path, ec);
  }
  fs::path path;
};

}  // namespace

const fs::path& dump_dir() {
  // Built on the first call and destroyed at process exit, so the dumps of all the graphs in a
  // process share one folder.
  static DumpFolder folder;
  return folder.path;
}

TensorValues small_random(uint64_t seed, float scale) {
  // Seed and scale are captured by value because the function outlives this call. Each value
  // depends only on seed and index, not on the order of evaluation.
  return TensorValues::by_index([seed, scale](int64_t i) { return scale * unit(seed, i); });
}

// A center of 1 and a spread of 0.2 give values from 0.8 up to about 1.2.
TensorValues around(uint64_t seed, float center, float spread) {
  return TensorValues::by_index([=](int64_t i) { return center + spread * unit(seed, i); });
}

// Gives the same numbers as small_random with the same seed and scale, as a plain list.
std::vector<float> random_values(uint64_t seed, size_t count, float scale) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = scale * unit(seed, static_cast<int64_t>(i));
  return v;
}

struct ModelWeights::Impl {
  orlay::WeightStore store;
};

ModelWeights::ModelWeights() : impl(std::make_unique<Impl>()) {}
ModelWeights::~ModelWeights() = default;

bool ModelWeights::load(const fs::path& path) {
  // Backends are chosen first because the store that load_weights fills must already have them.
  if (impl->store.choose_backends(nullptr, ORLAY_BACKEND_CPU, "refkit") != ORLAY_OK) return false;
  return orlay::load_weights(path.c_str(), impl->store, {}, "refkit") == ORLAY_OK;
}

ggml_tensor* ModelWeights::get(const std::string& name) const {
  // Before a load there is no context to search, so the answer is null, as for an unknown name.
  return impl->store.ctx ? ggml_get_tensor(impl->store.ctx, name.c_str()) : nullptr;
}

std::vector<float> ModelWeights::values(const std::string& name) const {
  const ggml_tensor* t = get(name);
  return t ? tensor_values(t) : std::vector<float>{};
}

void TapRecorder::keep(const std::string& name, ggml_tensor* t) {
  if (!t) return;
  ggml_set_name(t, name.c_str());
  // Without the output flag the allocator could reuse this memory for a later node, and the tap
  // would read back that node's values. The flag must be set before allocation.
  ggml_set_output(t);
  taps.emplace_back(name, t);
}

// Plain function form of keep() for C-style hooks: user_data must be the TapRecorder, and the
// recorder's prefix goes in front of the stage name.
void TapRecorder::callback(void* user_data, const char* stage, ggml_tensor* t) {
  auto* self = static_cast<TapRecorder*>(user_data);
  self->keep(self->prefix + stage, t);
}

// The backends are a reference into the weights' store, so the ModelWeights must outlive the run.
// Session and backends are declared before the graph because its constructor takes both.
struct GraphRun::Impl {
  explicit Impl(const ModelWeights& w)
      : backends(w.impl->store.backends.backends), graph(session, backends, "refkit") {}
  orlay::SessionCore session;
  const std::vector<ggml_backend_t>& backends;
  orlay::SessionGraph graph;
  bool begun = false;
  // Values wait here because a tensor has no memory until run() allocates the graph.
  struct Upload {
    ggml_tensor* t;
    std::vector<float> values;
  };
  std::vector<Upload> uploads;
};

GraphRun::GraphRun(const ModelWeights& weights) : impl_(std::make_unique<Impl>(weights)) { dump_dir(); }
GraphRun::~GraphRun() = default;

// Starts the graph on first use, so callers may ask for the context, the graph or a buffer in
// whichever order they like.
ggml_context* GraphRun::ctx() {
  if (!impl_->begun) {
    EXPECT_EQ(impl_->graph.begin(8192, 32768), ORLAY_OK);
    impl_->begun = true;
  }
  return impl_->graph.ctx();
}

ggml_cgraph* GraphRun::graph() {
  ctx();
  return impl_->graph.graph();
}

ggml_tensor* GraphRun::buffer(std::vector<int64_t> ne, std::vector<float> values, ggml_type type) {
  // Missing extents become 1: {80, 100} turns into {80, 100, 1, 1} and needs 8000 values.
  ne.resize(4, 1);
  ggml_tensor* t = ggml_new_tensor_4d(ctx(), type, ne[0], ne[1], ne[2], ne[3]);
  EXPECT_EQ(static_cast<int64_t>(values.size()), ggml_nelements(t));
  ggml_set_input(t);
  impl_->uploads.push_back({t, std::move(values)});
  return t;
}

// For a tensor created elsewhere, such as by the graph code under test. It keeps its own name, and
// the given one is used for the dump.
void GraphRun::fill(const std::string& name, ggml_tensor* t, std::vector<float> values) {
  if (!t) {
    ADD_FAILURE() << "no tensor to fill as " << name;
    return;
  }
  EXPECT_EQ(static_cast<int64_t>(values.size()), ggml_nelements(t)) << name;
  ggml_set_output(t);
  impl_->uploads.push_back({t, std::move(values)});
  taps_.taps.emplace_back(name, t);
}

ggml_tensor* GraphRun::input(const std::string& name, std::vector<int64_t> ne, std::vector<float> values) {
  ggml_tensor* t = buffer(std::move(ne), std::move(values));
  ggml_set_name(t, name.c_str());
  ggml_set_output(t);  // kept for the dump after the graph ran
  taps_.taps.emplace_back(name, t);
  return t;
}

// The order is fixed: outputs and taps enter the graph, allocation gives them memory, uploads fill
// the inputs, and only then can the graph compute and the taps be dumped.
bool GraphRun::run(const std::vector<ggml_tensor*>& outputs, const std::string& stage, int threads) {
  ctx();
  for (ggml_tensor* out : outputs) {
    if (!out) {
      ADD_FAILURE() << stage << ": a graph output is missing";
      return false;
    }
    ggml_set_output(out);
    impl_->graph.expand(out);
  }
  // A tap need not lead to a requested output; expanding it puts it in the graph so that it is
  // computed as well.
  for (auto& [name, t] : taps_.taps) impl_->graph.expand(t);
  if (impl_->graph.alloc(stage.c_str()) != ORLAY_OK) {
    ADD_FAILURE() << stage << ": graph allocation failed";
    return false;
  }
  for (const auto& u : impl_->uploads) {
    // A tensor that no expanded node reaches gets no memory, so there is nowhere to upload it.
    if (u.t->buffer == nullptr) continue;  // not used by the graph
    if (u.t->type == GGML_TYPE_F32) {
      ggml_backend_tensor_set(u.t, u.values.data(), 0, u.values.size() * sizeof(float));
    } else {
      std::vector<uint8_t> raw(ggml_nbytes(u.t));
      // Values are given as F32 whatever the tensor's type, so other types are converted here
      // before the upload.
      ggml_get_type_traits_cpu(u.t->type)->from_float(u.values.data(), raw.data(), ggml_nelements(u.t));
      ggml_backend_tensor_set(u.t, raw.data(), 0, raw.size());
    }
  }
  if (impl_->graph.compute(threads) != ORLAY_OK) {
    ADD_FAILURE() << stage << ": graph compute failed";
    return false;
  }
  dump_dir();
  orlay::dump_push_stage((stage + ".").c_str());
  for (const auto& [name, t] : taps_.taps) {
    if (t->buffer == nullptr) continue;
    // Only a gapless F32 tensor can be dumped directly; the others are first copied into a dense
    // F32 array by read().
    if (t->type == GGML_TYPE_F32 && ggml_is_contiguous(t)) {
      orlay::dump_tensor(name.c_str(), t, nullptr);
    } else {
      const std::vector<float> v = read(t);
      const std::vector<int64_t> shape = orlay::tensor_shape_row_major(t);
      orlay::dump_host_f32(name.c_str(), v.data(), static_cast<int64_t>(v.size()), shape.data(),
                           static_cast<int32_t>(shape.size()), nullptr);
    }
  }
  orlay::dump_pop_stage();
  return true;
}

std::vector<float> GraphRun::read(const ggml_tensor* t) const {
  if (!t || t->buffer == nullptr) {
    ADD_FAILURE() << "reading a tensor the graph never computed";
    return {};
  }
  std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
  if (t->type == GGML_TYPE_F32 && ggml_is_contiguous(t)) {
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return out;
  }
  // Views and F16: element by element through the strides.
  const size_t es = ggml_type_size(t->type);
  std::vector<uint8_t> one(es);
  size_t k = 0;
  for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
    for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
      for (int64_t i1 = 0; i1 < t->ne[1]; ++i1)
        for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
          // The nb strides are in bytes, so views with gaps or swapped axes read correctly. In a
          // dense F32 tensor of {3, 2}, element (2, 1) lies at 2 * 4 + 1 * 12 = 20.
          const size_t off = i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
          ggml_backend_tensor_get(t, one.data(), off, es);
          float v = 0.0f;
          if (t->type == GGML_TYPE_F32) std::memcpy(&v, one.data(), sizeof(float));
          else if (t->type == GGML_TYPE_F16) v = ggml_fp16_to_fp32(*reinterpret_cast<ggml_fp16_t*>(one.data()));
          // i0 runs fastest, so the result is dense in ggml order whatever the layout in memory.
          out[k++] = v;
        }
  return out;
}

}  // namespace orlay_testing
