// The silero model: hyper-parameters and tensors from a GGUF file, the weights
// derived at load, and the family's descriptor.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "arch/silero_vad/silero_vad.h"
#include "backend/teardown.h"
#include "core/log.h"
#include "ggml-alloc.h"
#include "gguf/gguf_keys.h"
#include "gguf/size_ceilings.h"
#include "gguf/tensor_loading.h"
#include "model/gguf_loader.h"
#include "session/session_graph.h"

namespace orlay::silero_vad {

// Filled by position, so the four entries must keep the order in which VadOps declares its
// members.
const VadOps vad_ops = {vad_frame_samples, vad_session_new, vad_reset, vad_process};

// The address doubles as the family's identity: load stores it in the model and process_body
// compares against it. The header's extern declaration makes this one object for both.
const ArchDescriptor descriptor = {
    .name = "silero_vad",
    .load = load,
    .vad_ops = &vad_ops,
};

// primary_backend is a copy of a pointer held by the store, so it is cleared once the store has
// let go, before the base destructor runs.
Model::~Model() {
  store.release();
  primary_backend = nullptr;
  recurrent_weight_t.clear();
  head_weight_host.clear();
}

namespace {

// Demands exactly `count` values, which is what makes the copy into the fixed-size array at `out`
// fit. On failure `out` keeps its old contents.
orlay_status read_i32_array(const gguf_context* ctx, const char* key, size_t count, int32_t* out) {
  std::vector<int32_t> values;
  if (gguf_get_i32_array(ctx, key, values) != KV_FOUND || values.size() != count) {
    engine_log(ORLAY_LOG_ERROR, "%s: KV \"%s\" missing or not an int32 array of %zu", kWho, key, count);
    return ORLAY_ERR_GGUF_LOAD;
  }
  std::memcpy(out, values.data(), count * sizeof(int32_t));
  return ORLAY_OK;
}

// Gives the checks in load_hparams one way out: log the reason, return the load error.
orlay_status invalid(const char* reason) {
  engine_log(ORLAY_LOG_ERROR, "%s: invalid hparams: %s", kWho, reason);
  return ORLAY_ERR_GGUF_LOAD;
}

}  // namespace

// Reads the keys, then alternates checks with derived values, so the order matters: a check guards
// the arithmetic after it. On failure hp may be partly filled and must not be used.
orlay_status load_hparams(const gguf_context* ctx, Hparams& hp) {
  const struct {
    const char* key;
    int32_t* field;
  } scalars[] = {
      {"stt.frontend.sample_rate", &hp.sample_rate},
      {"stt.frontend.n_fft", &hp.n_fft},
      {"stt.frontend.hop_length", &hp.hop_length},
      {"stt.vad.frame_samples", &hp.frame_samples},
      {"stt.silero_vad.context_samples", &hp.context_samples},
      {"stt.silero_vad.reflect_pad", &hp.reflect_pad},
      {"stt.silero_vad.lstm_hidden", &hp.lstm_hidden},
  };
  for (const auto& s : scalars) {
    if (const orlay_status st = gguf_require_i32(ctx, s.key, kWho, *s.field); st != ORLAY_OK) return st;
  }
  if (const orlay_status st = read_i32_array(ctx, "stt.silero_vad.encoder_channels", 5, hp.encoder_channels);
      st != ORLAY_OK) {
    return st;
  }
  if (const orlay_status st = read_i32_array(ctx, "stt.silero_vad.encoder_strides", 4, hp.encoder_strides);
      st != ORLAY_OK) {
    return st;
  }

  if (hp.sample_rate != 16000) return invalid("stt.frontend.sample_rate must be 16000");
  if (hp.n_fft < 1 || hp.n_fft > kMaxFft || hp.n_fft % 2 != 0 || hp.hop_length < 1 || hp.hop_length > hp.n_fft) {
    return invalid("n_fft must be even and positive, 0 < hop_length <= n_fft");
  }
  // With both values capped, window_samples is at most 32000, so the int32 sums below cannot
  // overflow.
  if (hp.frame_samples < 1 || hp.frame_samples > 16000 || hp.context_samples < 0 ||
      hp.context_samples > hp.frame_samples) {
    return invalid("0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples");
  }
  hp.n_freq = hp.n_fft / 2 + 1;
  // n_fft / 2 + 8 equals n_freq + 7, so this rounds n_freq up: n_fft 256 gives n_freq 129 and 136
  // here.
  hp.n_freq_padded = (hp.n_fft / 2 + 8) / 8 * 8;
  hp.window_samples = hp.context_samples + hp.frame_samples;
  if (hp.reflect_pad < 0 || hp.reflect_pad >= hp.window_samples) {
    return invalid("reflect_pad must be in [0, context + frame)");
  }
  hp.padded_samples = hp.window_samples + hp.reflect_pad;
  // Keeps the numerator of n_stft from going negative, so there is at least one window.
  if (hp.padded_samples < hp.n_fft) return invalid("padded frame shorter than n_fft");
  if (hp.lstm_hidden < 1 || hp.lstm_hidden > 4096 || hp.lstm_hidden % 8 != 0) {
    return invalid("lstm_hidden must be a positive multiple of 8");
  }
  // This is the true bin count, not the padded one: derive_weights_body uses encoder_channels[0]
  // as the first convolution's input width.
  if (hp.encoder_channels[0] != hp.n_freq) return invalid("encoder_channels[0] must equal n_fft / 2 + 1");
  // The defaults give a window of 64 + 512 = 576 samples, 640 with the padding, and so (640 - 256)
  // / 128 + 1 = 4 STFT steps.
  hp.n_stft = (hp.padded_samples - hp.n_fft) / hp.hop_length + 1;
  for (int i = 0; i < 4; ++i) {
    if (hp.encoder_channels[i + 1] < 1 || hp.encoder_channels[i + 1] > 4096 || hp.encoder_strides[i] < 1) {
      return invalid("encoder channels and strides must be positive");
    }
    // Output length of a width-3 convolution padded by one step at both ends. steps(i) reads the
    // entry written in the previous round, so the layers must go in order. Four steps with strides
    // 1, 2, 2, 1 would become 4, 2, 1, 1.
    hp.enc_steps[i] = (hp.steps(i) - 1) / hp.encoder_strides[i] + 1;
    if (hp.enc_steps[i] < 1) return invalid("encoder strides leave no time steps");
  }
  // lstm.weight_ih is encoder_channels[4] wide, with no room for a time axis, so a frame has to
  // leave the encoder as a single vector.
  if (hp.enc_steps[3] != 1) return invalid("the encoder must end on a single time step");
  // What the file's numbers make the engine allocate, before it does: the
  // derived encoder matrices at load, the frame windows per run.
  int64_t derived = 0;
  for (int i = 0; i < 4; ++i) {
    const int64_t in_width = i == 0 ? hp.n_freq_padded : hp.encoder_channels[i];
    // Counts the first layer at its padded width, as it is allocated. The cast comes first so that
    // the whole product is computed in 64 bits.
    derived += static_cast<int64_t>(hp.steps(i)) * in_width * hp.steps(i + 1) * hp.encoder_channels[i + 1];
  }
  if (derived > kMaxDerivedValues) return invalid("the encoder's derived matrices exceed the engine's limit");
  if (static_cast<int64_t>(hp.n_fft) * hp.n_stft > kMaxFrameWindowValues) {
    return invalid("a frame's STFT windows exceed the engine's limit");
  }
  return ORLAY_OK;
}

// The entries hold the addresses of w's pointer fields, so w must outlive the table. Shapes follow
// ggml's order, fastest-varying dimension first, and come from hp, which load_hparams must have
// filled.
std::vector<TensorSpec> tensor_catalogue(const Hparams& hp, Weights& w) {
  const std::vector<ggml_type> f32 = {GGML_TYPE_F32};
  const int64_t g = 4 * static_cast<int64_t>(hp.lstm_hidden);
  const auto* ch = hp.encoder_channels;
  std::vector<TensorSpec> table;
  table.push_back({"frontend.stft_basis", &w.stft_basis, f32, {hp.n_fft, 2 * static_cast<int64_t>(hp.n_freq)}});
  for (int i = 0; i < 4; ++i) {
    table.push_back({"enc." + std::to_string(i) + ".conv.weight", &w.conv_weight[i], f32, {3, ch[i], ch[i + 1]}});
    table.push_back({"enc." + std::to_string(i) + ".conv.bias", &w.conv_bias[i], f32, {ch[i + 1]}});
  }
  table.push_back({"lstm.weight_ih", &w.lstm_weight_ih, f32, {ch[4], g}});
  table.push_back({"lstm.weight_hh", &w.lstm_weight_hh, f32, {hp.lstm_hidden, g}});
  table.push_back({"lstm.bias_ih", &w.lstm_bias_ih, f32, {g}});
  table.push_back({"lstm.bias_hh", &w.lstm_bias_hh, f32, {g}});
  table.push_back({"head.weight", &w.head_weight, f32, {hp.lstm_hidden}});
  table.push_back({"head.bias", &w.head_bias, f32, {1}});
  return table;
}

// Binds into a local struct first, so w stays as it was if a tensor is missing or has the wrong
// shape.
orlay_status bind_tensors(ggml_context* ctx, const Hparams& hp, Weights& w) {
  Weights out;
  if (const orlay_status s = bind_weights(ctx, tensor_catalogue(hp, out), kWho); s != ORLAY_OK) return s;
  w = out;
  return ORLAY_OK;
}

// Expects the tensors to exist in store.ctx already. The back ends are chosen first because
// allocation places the tensors on them; the values are still to be written afterwards.
orlay_status alloc_weights(Model& model, const orlay_model_params* params) {
  if (const orlay_status s = model.store.choose_backends(params, ORLAY_BACKEND_CPU, kWho); s != ORLAY_OK) return s;
  model.primary_backend = model.store.backends.primary;
  model.backend_name = ggml_backend_name(model.store.backends.primary);
  return model.store.allocate(model.store.ctx, false, kWho);
}

namespace {

// Reads through the back end, so the tensor need not lie in host memory. The size assumes F32, the
// one type the catalogue accepts.
std::vector<float> tensor_values(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

// The byte count comes from v, so v must hold as many values as t, and t must already be
// allocated.
void upload(ggml_tensor* t, const std::vector<float>& v) {
  ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

// Declares the derived tensors, allocates them together, then computes their values on the host
// and uploads them. The file's tensors must already hold their data.
orlay_status derive_weights_body(Model& model) {
  const Hparams& hp = model.hparams;
  const int64_t fp = hp.n_freq_padded;
  const int64_t g = 4 * static_cast<int64_t>(hp.lstm_hidden);
  ggml_context* derived = model.store.add_context(11);
  if (derived == nullptr) return ORLAY_ERR_OUT_OF_MEMORY;
  model.stft_basis_padded = ggml_new_tensor_2d(derived, GGML_TYPE_F32, hp.n_fft, 2 * fp);
  for (int i = 0; i < 4; ++i) {
    const int64_t in_width = i == 0 ? fp : hp.encoder_channels[i];
    model.dense[i] = ggml_new_tensor_2d(derived, GGML_TYPE_F32, hp.steps(i) * in_width,
                                        static_cast<int64_t>(hp.steps(i + 1)) * hp.encoder_channels[i + 1]);
    model.dense_bias[i] = ggml_new_tensor_1d(derived, GGML_TYPE_F32,
                                             static_cast<int64_t>(hp.steps(i + 1)) * hp.encoder_channels[i + 1]);
  }
  model.lstm_bias = ggml_new_tensor_1d(derived, GGML_TYPE_F32, g);
  if (model.store.allocate(derived, false, kWho) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;

  const Weights& w = model.weights;
  {
    const std::vector<float> basis = tensor_values(w.stft_basis);
    std::vector<float> padded(static_cast<size_t>(hp.n_fft * 2 * fp), 0.0f);
    const size_t row = static_cast<size_t>(hp.n_fft);
    for (int64_t r = 0; r < hp.n_freq; ++r) {
      std::memcpy(&padded[r * row], &basis[r * row], row * sizeof(float));
      // The second half moves from row n_freq to row fp. With 129 bins padded to 136, source row
      // 129 lands in row 136, and rows 129 to 135 and 265 to 271 stay zero.
      std::memcpy(&padded[(fp + r) * row], &basis[(hp.n_freq + r) * row], row * sizeof(float));
    }
    upload(model.stft_basis_padded, padded);
    model.stft_spans = dense_row_spans(padded.data(), hp.n_fft, 2 * fp);
  }
  for (int i = 0; i < 4; ++i) {
    const int64_t t_in_n = hp.steps(i);
    const int64_t t_out_n = hp.steps(i + 1);
    const int64_t c_in_n = hp.encoder_channels[i];
    const int64_t c_out_n = hp.encoder_channels[i + 1];
    // The first layer reads magnitudes laid out at the padded width, so its columns are fp apart
    // per step and those beyond c_in_n stay zero.
    const int64_t b = i == 0 ? fp : c_in_n;
    const int64_t stride = hp.encoder_strides[i];
    const int64_t cols = t_in_n * b;
    const std::vector<float> conv = tensor_values(w.conv_weight[i]);
    const std::vector<float> conv_bias = tensor_values(w.conv_bias[i]);
    std::vector<float> dense(static_cast<size_t>(cols * t_out_n * c_out_n), 0.0f);
    std::vector<float> bias(static_cast<size_t>(t_out_n * c_out_n));
    for (int64_t t_out = 0; t_out < t_out_n; ++t_out) {
      for (int64_t c_out = 0; c_out < c_out_n; ++c_out) {
        // A row is one output value (step, channel) and a column one input value (step, channel),
        // so a single matrix product does the convolution over a whole frame.
        float* row = &dense[(t_out * c_out_n + c_out) * cols];
        bias[t_out * c_out_n + c_out] = conv_bias[c_out];
        for (int64_t k = 0; k < 3; ++k) {
          const int64_t t_in = t_out * stride + k - 1;
          // Skipping a tap outside the input equals padding with zeros. With stride 2, output step
          // 0 would read steps -1, 0 and 1 and drops the first; output step 1 reads 1, 2 and 3.
          if (t_in < 0 || t_in >= t_in_n) continue;
          for (int64_t c_in = 0; c_in < c_in_n; ++c_in) {
            // conv has the shape {3, c_in, c_out} with k running fastest: k = 2, c_in = 1, c_out =
            // 0 is element 5.
            row[t_in * b + c_in] = conv[k + 3 * (c_in + c_in_n * c_out)];
          }
        }
      }
    }
    upload(model.dense[i], dense);
    model.dense_spans[i] = dense_row_spans(dense.data(), cols, t_out_n * c_out_n);
    upload(model.dense_bias[i], bias);
  }
  {
    std::vector<float> sum = tensor_values(w.lstm_bias_ih);
    const std::vector<float> hh = tensor_values(w.lstm_bias_hh);
    // Both biases are added to the same gate inputs, so their sum can be applied as one term.
    for (size_t j = 0; j < sum.size(); ++j) sum[j] += hh[j];
    upload(model.lstm_bias, sum);
  }
  // The temporary vector lives until the end of this full statement, so the pointer stays valid
  // during the call.
  model.input_spans = dense_row_spans(tensor_values(w.lstm_weight_ih).data(), hp.encoder_channels[4], g);
  const int64_t h_n = hp.lstm_hidden;
  const std::vector<float> whh = tensor_values(w.lstm_weight_hh);  // g rows of H
  model.recurrent_weight_t.assign(static_cast<size_t>(h_n * g), 0.0f);
  for (int64_t gi = 0; gi < g; ++gi) {
    // Transposes, so that row h holds the weights from hidden value h to the gate inputs. With H =
    // 128 and g = 512, gi = 2 and h = 1 moves element 257 to element 514.
    for (int64_t h = 0; h < h_n; ++h) model.recurrent_weight_t[h * g + gi] = whh[gi * h_n + h];
  }
  model.head_weight_host = tensor_values(w.head_weight);
  model.head_bias_host = tensor_values(w.head_bias)[0];
  return ORLAY_OK;
}

}  // namespace

// Turns a failed host allocation into a status. The model may then be half derived, and load
// discards it.
orlay_status derive_weights(Model& model) {
  try {
    return derive_weights_body(model);
  } catch (const std::bad_alloc&) {
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
}

// The unique_ptr owns the model until the last step, so an early return frees it and leaves *out
// null.
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out) {
  *out = nullptr;
  const int64_t start = engine_now_us();
  auto model = std::make_unique<Model>();
  model->descriptor = &descriptor;
  model->variant = loader.variant.empty() ? "silero-vad-v6.2" : loader.variant;
  if (const orlay_status s = load_hparams(loader.ctx, model->hparams); s != ORLAY_OK) return s;

  if (const orlay_status s = model->store.choose_backends(&params, ORLAY_BACKEND_CPU, kWho); s != ORLAY_OK) return s;
  model->primary_backend = model->store.backends.primary;
  model->backend_name = ggml_backend_name(model->store.backends.primary);
  // The catalogue points into model->weights, so this call fills those fields as well as the
  // store. It needs the checked hparams for the shapes.
  if (const orlay_status s =
          load_weights(loader.path.c_str(), model->store, tensor_catalogue(model->hparams, model->weights), kWho);
      s != ORLAY_OK) {
    return s;
  }
  if (const orlay_status s = derive_weights(*model); s != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "%s: derived weight allocation failed", kWho);
    return s;
  }
  model->init_caps_plain();
  model->roles = ORLAY_ROLE_VAD;
  model->features |= 8u;
  model->load_time_us = engine_now_us() - start;
  *out = model.release();
  return ORLAY_OK;
}

// The cast is unchecked: `model` must be one of this family.
int32_t vad_frame_samples(const orlay_model* model) {
  return static_cast<const Model*>(model)->hparams.frame_samples;
}

}  // namespace orlay::silero_vad
