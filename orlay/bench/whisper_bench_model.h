// Whisper on synthetic F16 weights of the whisper-tiny and whisper-base
// shapes, written by the test fixture, for the benchmarks: the model, a
// session, a 30 s window of mel values, and one decoder step as a run takes it
// (graph build, allocation, upload, compute, logits read).
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arch/whisper/whisper_graph.h"
#include "arch/whisper/whisper_session.h"
#include "orlay/orlay.h"
#include "session/session_graph.h"
#include "testing/gguf_fixture.h"
#include "testing/whisper_fixture.h"

namespace orlay_bench {

struct WhisperShape {
  const char* name;
  int32_t d;
  int32_t heads;
  int32_t layers;
};
inline constexpr WhisperShape kWhisperShapes[] = {{"tiny", 384, 6, 4}, {"base", 512, 8, 6}};

// The model of kWhisperShapes[shape], written once per process; nullptr when
// the fixture cannot be written or loaded (it needs the shared vocabulary).
inline orlay_model* whisper_model_of(int shape) {
  static std::map<int, orlay_model*> models;
  static orlay_testing::TempDir dir;
  if (auto it = models.find(shape); it != models.end()) return it->second;
  orlay_log_set(nullptr, nullptr);
  const WhisperShape& s = kWhisperShapes[shape];
  orlay_testing::WhisperFixture fx;
  fx.d_model = s.d;
  fx.n_heads = s.heads;
  fx.ffn_dim = 4 * s.d;
  fx.enc_layers = fx.dec_layers = s.layers;
  fx.n_audio_ctx = 1500;
  fx.n_text_ctx = 448;
  // Weights of a trained model's size, as torch's timing draws them (standard
  // deviation 0.02). At the fixture's [-1, 1] every attention row is one-hot
  // and the rest of the row underflows to subnormal floats, whose products
  // take the processor's slow path: that timed the encoder at 1.5 x its time.
  fx.matrix_scale = 0.02f * std::sqrt(3.0f);
  fx.type_of["enc.conv.0.weight"] = fx.type_of["enc.conv.1.weight"] = GGML_TYPE_F16;
  fx.type_of["dec.token_embd.weight"] = GGML_TYPE_F16;
  for (int i = 0; i < s.layers; ++i) {
    const std::string e = "enc.blocks." + std::to_string(i) + ".";
    const std::string d = "dec.blocks." + std::to_string(i) + ".";
    for (const char* m : {"attn.q.weight", "attn.k.weight", "attn.v.weight", "attn.out.weight", "ffn.fc1.weight",
                          "ffn.fc2.weight"}) {
      fx.type_of[e + m] = GGML_TYPE_F16;
    }
    for (const char* m : {"self_attn.q.weight", "self_attn.k.weight", "self_attn.v.weight", "self_attn.out.weight",
                          "cross_attn.q.weight", "cross_attn.k.weight", "cross_attn.v.weight",
                          "cross_attn.out.weight", "ffn.fc1.weight", "ffn.fc2.weight"}) {
      fx.type_of[d + m] = GGML_TYPE_F16;
    }
  }
  orlay_testing::GgufBuilder b;
  fx.fill(b);
  const auto path = dir.file(std::string(s.name) + ".gguf");
  orlay_model* m = nullptr;
  if (!b.write(path) || orlay_model_load_file(path.c_str(), nullptr, &m) != ORLAY_OK) m = nullptr;
  models[shape] = m;
  return m;
}

inline std::unique_ptr<orlay::whisper::WhisperSession> whisper_session_of(orlay_model* m, int32_t threads) {
  orlay_session_params p;
  orlay_session_params_init(&p);
  p.n_threads = threads;
  orlay_session* s = nullptr;
  if (orlay_session_init(m, &p, &s) != ORLAY_OK) return nullptr;
  return std::unique_ptr<orlay::whisper::WhisperSession>(static_cast<orlay::whisper::WhisperSession*>(s));
}

// 80 mels x 3000 frames (30 s).
inline std::vector<float> window_mel() {
  std::vector<float> mel(80 * 3000);
  for (size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>(std::sin(0.001 * static_cast<double>(i)));
  return mel;
}

// A session that has encoded one window and holds its cross K/V, stepping
// the decoder at position 32 as a run does.
class WhisperDecoderStep {
 public:
  WhisperDecoderStep(orlay_model* m, orlay::whisper::WhisperSession& s, int32_t d_model, int32_t layers)
      : wm_(*static_cast<const orlay::whisper::WhisperModel*>(m)), s_(s) {
    using namespace orlay::whisper;
    const std::vector<float> mel = window_mel();
    if (run_encoder(s_, mel.data(), 80, 3000, false, T_) != ORLAY_OK ||
        !kv_cache_init(s_.kv, wm_.store.backends.primary, 448, T_, d_model, layers, 1) ||
        !reuse_compute_ctx(s_, size_t{8} << 20)) {
      error_ = "setup failed";
      return;
    }
    orlay::SessionGraph cross(s_, wm_.store.backends.backends, "bench");
    cross.adopt(build_cross_kv_graph(s_.compute_ctx, wm_, s_.kv, s_.enc_out, T_).graph);
    if (cross.alloc("cross") != ORLAY_OK || cross.compute(s_.n_threads) != ORLAY_OK) error_ = "cross K/V failed";
    logits_.resize(51865);
  }

  // Set when the setup failed.
  const char* error() const { return error_; }

  // One step; an error text or nullptr.
  const char* run() {
    using namespace orlay::whisper;
    const int32_t n_past = 32;
    const int32_t token = 440;
    reuse_compute_ctx(s_, size_t{4} << 20);
    const DecoderGraph g = build_decoder_kv_graph(s_.compute_ctx, wm_, s_.kv, 1, n_past, T_, 1, true, s_.flash_dec);
    orlay::SessionGraph sg(s_, wm_.store.backends.backends, "bench");
    sg.adopt(g.graph);
    if (sg.alloc("step") != ORLAY_OK) return "allocation failed";
    ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.pos_ids, &n_past, 0, sizeof n_past);
    if (g.cross_mask != nullptr) {
      cross_mask_.assign(static_cast<size_t>(g.cross_mask->ne[0]), -1e9f);
      std::fill(cross_mask_.begin(), cross_mask_.begin() + T_, 0.0f);
      ggml_backend_tensor_set(g.cross_mask, cross_mask_.data(), 0, cross_mask_.size() * sizeof(float));
    }
    if (kind_ == 0) kind_ = orlay::graph_kind(g.graph).key;
    if (sg.compute(s_.n_threads) != ORLAY_OK) return "compute failed";
    ggml_backend_tensor_get(g.output, logits_.data(), 0, logits_.size() * sizeof(float));
    return nullptr;
  }

  const std::vector<float>& logits() const { return logits_; }
  // The step graph's kind (session/session_graph.h).
  uint64_t kind() const { return kind_; }

 private:
  const orlay::whisper::WhisperModel& wm_;
  orlay::whisper::WhisperSession& s_;
  uint64_t kind_ = 0;
  int32_t T_ = 0;
  const char* error_ = nullptr;
  std::vector<float> logits_;
  std::vector<float> cross_mask_;
};

}  // namespace orlay_bench
