// The gigaam heads on the host: greedy CTC, and greedy RNN-T with an LSTM
// predictor and a ReLU joint, over F32 copies made at load.
#include <cmath>
#include <cstring>

#include "arch/gigaam/gigaam.h"
#include "backend/devices.h"
#include "core/host_product.h"
#include "core/log.h"
#include "dump/dump.h"
#include "ggml-backend.h"

namespace orlay::gigaam {

namespace {

// The strict comparison keeps the lowest index on a tie, so {1, 3, 3} gives 1. An empty row also
// gives 0, so callers must pass at least one value.
int32_t argmax(const float* v, int32_t n) {
  int32_t best = 0;
  for (int32_t i = 1; i < n; ++i) {
    if (v[i] > v[best]) best = i;
  }
  return best;
}

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

struct Sizes {
  int32_t d, h, j, c;
};

Sizes sizes_of(const GigaamHparams& hp) { return {hp.d_model, hp.pred_hidden, hp.joint_hidden, hp.joint_num_classes}; }

}  // namespace

// A null tensor or a type without a float converter leaves `out` empty. Nothing is returned to
// signal this; load_decoder notices it through its size check.
void tensor_to_host_f32(const ggml_tensor* t, std::vector<float>& out) {
  out.clear();
  if (t == nullptr) return;
  const int64_t n = ggml_nelements(t);
  std::vector<uint8_t> raw(ggml_nbytes(t));
  // The bytes are fetched through the backend rather than from t->data, because the tensor may
  // live in device memory.
  ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
  if (t->type == GGML_TYPE_F32) {
    out.resize(static_cast<size_t>(n));
    std::memcpy(out.data(), raw.data(), raw.size());
    return;
  }
  const ggml_type_traits* traits = ggml_get_type_traits(t->type);
  if (traits == nullptr || traits->to_float == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "gigaam decoder: tensor \"%s\" type %s has no to_float", t->name,
               ggml_type_name(t->type));
    return;
  }
  out.resize(static_cast<size_t>(n));
  traits->to_float(raw.data(), out.data(), n);
}

// Resets `d`, lists each copy with its expected element count, then converts and checks them in
// one loop. On an error `d` may be partly filled and must not be used for decoding.
orlay_status load_decoder(const GigaamWeights& w, const GigaamHparams& hp, GigaamHostDecoder& d) {
  d = GigaamHostDecoder{};
  struct Copy {
    const char* what;
    const ggml_tensor* t;
    std::vector<float>* out;
    int64_t expected;
  };
  std::vector<Copy> copies;
  if (hp.head_kind == kHeadCtc) {
    copies.push_back({"head.ctc.weight", w.ctc_weight, &d.ctc_weight, int64_t{hp.d_model} * hp.head_num_classes});
    copies.push_back({"head.ctc.bias", w.ctc_bias, &d.ctc_bias, hp.head_num_classes});
  } else {
    const int64_t h = hp.pred_hidden, j = hp.joint_hidden;
    copies.push_back({"pred.embed.weight", w.pred_embed, &d.embed, h * hp.pred_vocab});
    // The outer vectors get their final size before the table takes addresses such as &d.wx[i].
    // Resizing them later would move the inner vectors and leave those pointers dangling.
    d.wx.resize(w.pred_lstm.size());
    d.wh.resize(w.pred_lstm.size());
    d.bias.resize(w.pred_lstm.size());
    for (size_t i = 0; i < w.pred_lstm.size(); ++i) {
      // Four gates of h rows each, and the input is an embedding of width h, so Wx and Wh have the
      // same size: h = 320 gives 4 * 320 * 320 = 409600 values.
      copies.push_back({"pred.lstm.Wx", w.pred_lstm[i].wx, &d.wx[i], 4 * h * h});
      copies.push_back({"pred.lstm.Wh", w.pred_lstm[i].wh, &d.wh[i], 4 * h * h});
      copies.push_back({"pred.lstm.bias", w.pred_lstm[i].bias, &d.bias[i], 4 * h});
    }
    copies.push_back({"joint.enc.weight", w.joint_enc_weight, &d.joint_enc_weight, j * hp.d_model});
    copies.push_back({"joint.enc.bias", w.joint_enc_bias, &d.joint_enc_bias, j});
    copies.push_back({"joint.pred.weight", w.joint_pred_weight, &d.joint_pred_weight, j * h});
    copies.push_back({"joint.pred.bias", w.joint_pred_bias, &d.joint_pred_bias, j});
    copies.push_back({"joint.out.weight", w.joint_out_weight, &d.joint_out_weight, j * hp.joint_num_classes});
    copies.push_back({"joint.out.bias", w.joint_out_bias, &d.joint_out_bias, hp.joint_num_classes});
    // decode_rnnt returns ORLAY_OK with no tokens when wx is empty, so a model without a predictor
    // layer has to be refused here, or it would just yield empty transcripts.
    if (d.wx.empty()) {
      engine_log(ORLAY_LOG_ERROR, "gigaam decoder: the predictor has no LSTM layer");
      return ORLAY_ERR_GGUF_LOAD;
    }
  }
  // The decoders read these copies unchecked: every size must be the catalogue's.
  for (const Copy& c : copies) {
    tensor_to_host_f32(c.t, *c.out);
    if (static_cast<int64_t>(c.out->size()) != c.expected) {
      engine_log(ORLAY_LOG_ERROR, "gigaam decoder: host copy of %s holds %zu values, expected %lld", c.what,
                 c.out->size(), static_cast<long long>(c.expected));
      return ORLAY_ERR_GGUF_LOAD;
    }
  }
  return ORLAY_OK;
}

// One LSTM step. `gates` is scratch for 4 * hidden values, stacked as input gate, forget gate,
// cell candidate and output gate; the rows of wx, wh and bias must follow that order.
void lstm_step(const float* x, const float* h, const float* c, const float* wx, const float* wh, const float* bias,
               int32_t hidden, float* h_out, float* c_out, float* gates) {
  const size_t H = static_cast<size_t>(hidden);
  for (size_t r = 0; r < 4 * H; ++r) {
    gates[r] = bias[r] + (host_dot(wx + r * H, x, hidden) + host_dot(wh + r * H, h, hidden));
  }
  for (size_t i = 0; i < H; ++i) {
    // The new cell keeps the old one scaled by the forget gate and adds the gated candidate. h_out
    // is then taken from the new cell, so c_out[i] must be written first.
    c_out[i] = sigmoid(gates[i]) * std::tanh(gates[2 * H + i]) + sigmoid(gates[H + i]) * c[i];
    h_out[i] = sigmoid(gates[3 * H + i]) * std::tanh(c_out[i]);
  }
}

namespace {

// Scores one frame against one predictor output. `e` is an encoder row already projected to joint
// width with its bias added, and `hp` here is the predictor's hidden vector, not the
// hyper-parameters. `z` first receives the projected predictor and is then overwritten with the
// ReLU of the sum.
int32_t joint_argmax(const GigaamHostDecoder& d, const float* e, const float* hp, const Sizes& s, float* z,
                     float* logits) {
  host_matvec(d.joint_pred_weight.data(), d.joint_pred_bias.data(), hp, s.j, s.h, z);
  for (int32_t i = 0; i < s.j; ++i) z[i] = std::max(e[i] + z[i], 0.0f);
  host_matvec(d.joint_out_weight.data(), d.joint_out_bias.data(), z, s.c, s.j, logits);
  return argmax(logits, s.c);
}

// Best class of each of n frames against one predictor output.
void joint_scan(const GigaamHostDecoder& d, const float* e, const float* hp, int32_t n, const Sizes& s, float* p,
                float* z, float* logits, int32_t* best) {
  // The predictor's projection does not depend on the frame, so it is computed once into `p` and
  // reused for all n frames. `z` is rebuilt per frame, which is why `p` needs its own buffer.
  host_matvec(d.joint_pred_weight.data(), d.joint_pred_bias.data(), hp, s.j, s.h, p);
  for (int32_t f = 0; f < n; ++f) {
    const float* ef = e + static_cast<size_t>(f) * static_cast<size_t>(s.j);
    for (int32_t i = 0; i < s.j; ++i) z[i] = std::max(ef[i] + p[i], 0.0f);
    host_matvec(d.joint_out_weight.data(), nullptr, z, s.c, s.j, logits);
    for (int32_t k = 0; k < s.c; ++k) logits[k] += d.joint_out_bias[static_cast<size_t>(k)];
    best[f] = argmax(logits, s.c);
  }
}

}  // namespace

// Greedy CTC: scores every frame, turns the scores into log-probabilities in place, then collapses
// repeats and drops blanks. `frames` receives the first frame of each emitted run, index for index
// with `tokens`.
int32_t decode_ctc(const GigaamHostDecoder& d, const GigaamHparams& hp, const float* enc, int32_t n_frames,
                   std::vector<int32_t>& tokens, std::vector<int32_t>& frames) {
  tokens.clear();
  frames.clear();
  const int32_t classes = hp.head_num_classes;
  if (enc == nullptr || n_frames <= 0 || hp.d_model <= 0 || classes <= 0) return ORLAY_ERR_INVALID_ARGUMENT;
  const size_t expected_w = static_cast<size_t>(hp.d_model) * static_cast<size_t>(classes);
  // The products below read the head through raw pointers, so a size mismatch has to stop here.
  if (d.ctc_weight.size() != expected_w || d.ctc_bias.size() != static_cast<size_t>(classes)) {
    engine_log(ORLAY_LOG_ERROR,
               "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
               d.ctc_weight.size(), static_cast<int>(expected_w), d.ctc_bias.size(), classes);
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  const size_t c = static_cast<size_t>(classes);
  std::vector<float> logits(static_cast<size_t>(n_frames) * c);
  for (int32_t t = 0; t < n_frames; ++t) {
    host_matvec(d.ctc_weight.data(), d.ctc_bias.data(), enc + static_cast<size_t>(t) * static_cast<size_t>(hp.d_model),
           classes, hp.d_model, logits.data() + static_cast<size_t>(t) * c);
  }
  const int64_t shape[2] = {n_frames, classes};
  // This dump must come before the loop below, which overwrites the raw logits with
  // log-probabilities.
  if (dump_enabled()) dump_host_f32("ctc.logits.raw", logits.data(), n_frames * int64_t{classes}, shape, 2, "decoder.ctc.logits_raw");
  for (int32_t t = 0; t < n_frames; ++t) {
    float* row = logits.data() + static_cast<size_t>(t) * c;
    // Subtracting the row maximum makes the largest exponential exp(0) = 1, so large logits cannot
    // overflow. For {1000, 999} the sum is 1 + 0.368 = 1.368 and the norm is 1000 + 0.313.
    const float m = row[argmax(row, classes)];
    double sum = 0.0;
    for (size_t k = 0; k < c; ++k) sum += std::exp(static_cast<double>(row[k] - m));
    const float norm = std::log(static_cast<float>(sum)) + m;
    for (size_t k = 0; k < c; ++k) row[k] -= norm;
  }
  if (dump_enabled()) dump_host_f32("ctc.log_probs", logits.data(), n_frames * int64_t{classes}, shape, 2, "decoder.ctc.log_probs");
  // Blank is the last class. `prev` starts at -1, which equals no class, so a token on frame 0 is
  // emitted.
  const int32_t blank = classes - 1;
  int32_t prev = -1;
  for (int32_t t = 0; t < n_frames; ++t) {
    const int32_t k = argmax(logits.data() + static_cast<size_t>(t) * c, classes);
    if (k != prev && k != blank) {
      tokens.push_back(k);
      frames.push_back(t);
    }
    // `prev` is updated on blanks too, which lets a token repeat after one. With blank 3, the best
    // classes 1, 1, 3, 1, 2 emit 1, 1, 2 at frames 0, 3, 4.
    prev = k;
  }
  return ORLAY_OK;
}

// Greedy RNN-T. `h` and `c` hold the state before the last predictor step, `h2` and `c2` the state
// after it. The joint reads `h2`, and the new state is committed only when a token is emitted,
// since a blank must not advance the predictor.
int32_t decode_rnnt(const GigaamHostDecoder& d, const GigaamHparams& hp, const float* enc, int32_t n_frames,
                    int32_t max_symbols, std::vector<int32_t>& tokens, std::vector<int32_t>& frames,
                    int32_t* predictor_steps) {
  tokens.clear();
  frames.clear();
  if (predictor_steps) *predictor_steps = 0;
  // Empty input counts as success with no tokens here, whereas decode_ctc reports it as an invalid
  // argument.
  if (enc == nullptr || n_frames <= 0 || d.wx.empty()) return ORLAY_OK;
  const Sizes s = sizes_of(hp);
  const size_t J = static_cast<size_t>(s.j), H = static_cast<size_t>(s.h);
  const int32_t blank = s.c - 1;
  // The encoder side is projected once for every frame up front, because the joint may visit the
  // same frame several times.
  std::vector<float> e(static_cast<size_t>(n_frames) * J);
  for (int32_t t = 0; t < n_frames; ++t) {
    float* row = e.data() + static_cast<size_t>(t) * J;
    host_matvec(d.joint_enc_weight.data(), nullptr, enc + static_cast<size_t>(t) * static_cast<size_t>(s.d), s.j, s.d, row);
    for (size_t i = 0; i < J; ++i) row[i] += d.joint_enc_bias[i];
  }
  std::vector<float> h(H, 0.0f), c(H, 0.0f), h2(H), c2(H), gates(4 * H), zeros(H, 0.0f);
  std::vector<float> p(J), z(J), logits(static_cast<size_t>(s.c));
  // Holds one scan window; its size must match the limit of 32 frames used for `n` below.
  std::vector<int32_t> best(32);
  const float* wx = d.wx[0].data();
  const float* wh = d.wh[0].data();
  const float* bias = d.bias[0].data();
  auto step = [&](const float* x) {
    lstm_step(x, h.data(), c.data(), wx, wh, bias, s.h, h2.data(), c2.data(), gates.data());
    if (predictor_steps) ++*predictor_steps;
  };
  auto embed = [&](int32_t token) { return d.embed.data() + static_cast<size_t>(token) * H; };
  // True means `h2` does not yet reflect the last emitted token, so a step is due before the next
  // scan.
  bool recompute = true;
  int32_t t = 0;
  while (t < n_frames) {
    // Before the first token there is nothing to embed, so the predictor is fed a zero vector.
    if (recompute) step(tokens.empty() ? zeros.data() : embed(tokens.back()));
    const int32_t n = std::min(n_frames - t, 32);
    joint_scan(d, e.data() + static_cast<size_t>(t) * J, h2.data(), n, s, p.data(), z.data(), logits.data(),
               best.data());
    int32_t u = 0;
    while (u < n && best[static_cast<size_t>(u)] == blank) ++u;
    // All frames in the window are blank, so the predictor output stays valid and the next window
    // is scanned without another LSTM step.
    if (u == n) {
      t += n;
      recompute = false;
      continue;
    }
    // Results after the first non-blank were scored with the old predictor output and are dropped.
    // With t = 0 and the first hit at u = 5, the token is placed on frame 5 and the next scan
    // starts at frame 6.
    t += u;
    tokens.push_back(best[static_cast<size_t>(u)]);
    frames.push_back(t);
    h = h2;
    c = c2;
    int32_t symbols = 1;
    while (true) {
      // The cap counts tokens on this frame, including the one from the scan; zero or a negative
      // value disables it. The last token has not been through the LSTM yet, hence recompute.
      if (max_symbols > 0 && symbols >= max_symbols) {
        recompute = true;
        break;
      }
      step(embed(tokens.back()));
      const int32_t k = joint_argmax(d, e.data() + static_cast<size_t>(t) * J, h2.data(), s, z.data(), logits.data());
      if (k == blank) {
        // The step that led to this blank already consumed the last token, so `h2` serves the next
        // frame as it is.
        recompute = false;
        break;
      }
      tokens.push_back(k);
      frames.push_back(t);
      h = h2;
      c = c2;
      ++symbols;
    }
    ++t;
  }
  return ORLAY_OK;
}

}  // namespace orlay::gigaam
