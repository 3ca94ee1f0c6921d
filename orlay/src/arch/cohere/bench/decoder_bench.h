// The benchmark pieces of the families on cohere's decoder (cohere, canary):
// a session of some threads, the encoder output of the audio, and the
// decoder's phases (cross keys and values, the prompt pass, one step as the
// CPU road takes it) on a model's DecoderView.
#pragma once

#include <functional>
#include <vector>

#include "arch/cohere/cohere_graph.h"
#include "orlay/orlay.h"
#include "session/session_graph.h"

namespace cohere_bench {

struct Session {
  Session(orlay_model* model, int32_t threads) {
    orlay_session_params sp;
    orlay_session_params_init(&sp);
    sp.n_threads = threads;
    orlay_session_init(model, &sp, &s);
  }
  ~Session() { orlay_session_free(s); }
  template <class FamilySession>
  FamilySession& as() {
    return *static_cast<FamilySession*>(s);
  }
  orlay_session* s = nullptr;
};

// The state after the encoder: its host output and T_enc.
struct Encoded {
  std::vector<float> mel, enc;
  int32_t frames = 0, t_enc = 0;
};

// The front end on the session's threads, then the family's encoder.
inline bool encode(const orlay::MelFrontend& frontend, const std::vector<float>& audio, int32_t threads, Encoded& e,
                   const std::function<orlay_status(Encoded&, uint64_t&)>& encoder) {
  int32_t n_mels = 0;
  if (frontend.compute(audio.data(), audio.size(), e.mel, n_mels, e.frames, threads, 0) != ORLAY_OK) return false;
  uint64_t us = 0;
  return encoder(e, us) == ORLAY_OK;
}

// What the decoder phases run on.
struct Decoder {
  orlay_session& s;
  const std::vector<ggml_backend_t>& backends;
  orlay::encdec::DecoderView view;
  orlay::encdec::KvCache& kv;
  const char* who;
};

inline bool compute(const Decoder& d, ggml_cgraph* graph, const std::function<void()>& fill) {
  orlay::SessionGraph sg(d.s, d.backends, d.who);
  sg.adopt(graph);
  if (sg.alloc("bench") != ORLAY_OK) return false;
  fill();
  return sg.compute(d.s.n_threads) == ORLAY_OK;
}

inline bool cross_kv(const Decoder& d, const Encoded& e) {
  if (!orlay::encdec::ensure_compute_ctx(d.s, size_t{4} << 20)) return false;
  const orlay::encdec::DecoderGraph g = orlay::encdec::build_cross_kv_graph(d.s.compute_ctx, d.view, d.kv, e.t_enc);
  return g.graph != nullptr && compute(d, g.graph, [&] {
           ggml_backend_tensor_set(g.encoder_out, e.enc.data(), 0, e.enc.size() * sizeof(float));
         });
}

inline bool prompt_pass(const Decoder& d, const std::vector<int32_t>& prompt, const Encoded& e) {
  if (!orlay::encdec::ensure_compute_ctx(d.s, size_t{4} << 20)) return false;
  const int32_t n = static_cast<int32_t>(prompt.size());
  const orlay::encdec::DecoderGraph g =
      orlay::encdec::build_decoder_kv_graph(d.s.compute_ctx, d.view, d.kv, n, 0, e.t_enc, true, true);
  std::vector<int32_t> pos(static_cast<size_t>(n));
  std::vector<float> mask(static_cast<size_t>(n * n), 0.0f);
  for (int32_t i = 0; i < n; ++i) {
    pos[static_cast<size_t>(i)] = i;
    for (int32_t c = i + 1; c < n; ++c) mask[static_cast<size_t>(i * n + c)] = -1e9f;
  }
  return g.graph != nullptr && compute(d, g.graph, [&] {
           ggml_backend_tensor_set(g.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
           ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
           ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
         });
}

// `token` at `n_past` as the CPU road takes it: context, graph, allocation,
// compute and the argmax read into `next`; the step's error text or null.
inline const char* decode_step(const Decoder& d, const Encoded& e, int32_t token, int32_t n_past, int32_t& next) {
  if (!orlay::encdec::ensure_compute_ctx(d.s, size_t{4} << 20)) return "context failed";
  const orlay::encdec::DecoderGraph g =
      orlay::encdec::build_decoder_kv_graph(d.s.compute_ctx, d.view, d.kv, 1, n_past, e.t_enc, true, true);
  if (g.graph == nullptr || !compute(d, g.graph, [&] {
        ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
        ggml_backend_tensor_set(g.pos_ids, &n_past, 0, sizeof n_past);
      })) {
    return "step failed";
  }
  ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
  return nullptr;
}

}  // namespace cohere_bench
