// The parakeet tensor catalogue: every tensor the hyper-parameters call for,
// bound by name and checked for type and shape, in a fixed order.
#include <cstdio>
#include <string>

#include "arch/parakeet/parakeet.h"
#include "conformer/nemo_tensors.h"
#include "core/log.h"
#include "gguf/size_ceilings.h"
#include "gguf/tensor_loading.h"

namespace orlay::parakeet {

namespace {

// These lists say which storage types a tensor may have: weight matrices take the shared list,
// convolution kernels F32 or F16, and biases F32 alone.
const std::vector<ggml_type>& kMatrix = kWeightMatrixTypes;
const std::vector<ggml_type> kConv = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> kVector = {GGML_TYPE_F32};

// Binds one tensor; false (message logged) when it does not check.
bool bind_one(ggml_context* ctx, const std::string& name, const std::vector<ggml_type>& types,
          const std::vector<int64_t>& ne, ggml_tensor*& slot) {
  // The slot is overwritten even when the check fails, so a failed bind leaves null there and the
  // caller has to stop.
  slot = check_tensor(ctx, name.c_str(), types, ne, kWho);
  return slot != nullptr;
}

// The expected tensors come from a table built from the hyper-parameters, so the normalisation
// kind and use_bias decide what is looked up. Each entry's slot value is the index into l.t that
// receives the tensor.
bool bind_layer(ggml_context* ctx, const ParakeetHparams& hp, int32_t layer, conformer::ConformerLayerWeights& l) {
  char name[160];
  for (const conformer::LayerTensor& e : conformer::nemo_layer_tensors(
           hp.d_model, hp.d_ff, hp.n_heads, hp.conv_kernel, hp.conv_norm_type == kConvBatchNorm, hp.use_bias)) {
    std::snprintf(name, sizeof(name), "enc.blocks.%d.%s", layer, e.suffix);
    if (!bind_one(ctx, name, *e.types, e.ne, l.t[static_cast<size_t>(e.slot)])) return false;
  }
  return true;
}

// The table builder receives p and returns specs holding slot pointers, which the loop writes
// through. The mel width after subsampling feeds the expected shapes, so it must match the padding
// of the attention style.
bool bind_pre_encode(ggml_context* ctx, const ParakeetHparams& hp, conformer::PreEncodeWeights& p) {
  for (const TensorSpec& e :
       conformer::nemo_pre_encode_tensors(p, hp.subsampling_channels, subsampled_mel_width(hp), hp.d_model)) {
    if (!bind_one(ctx, e.name, e.types, e.ne, *e.slot)) return false;
  }
  return true;
}

// The class count is read from the head tensor itself rather than from the hyper-parameters, which
// is why hp is mutable here. It is stored only once weight and bias have both checked out against
// it.
bool bind_ctc(ggml_context* ctx, ParakeetHparams& hp, ParakeetWeights& w) {
  const ggml_tensor* head = ggml_get_tensor(ctx, "head.ctc.weight");
  if (head == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "parakeet: missing tensor \"head.ctc.weight\"");
    return false;
  }
  // ggml fills unused dimensions with 1, so a head with only two dimensions gives k = 1 and is
  // rejected just below.
  const int64_t k = head->ne[2];
  if (k <= 1) {
    engine_log(ORLAY_LOG_ERROR, "parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1", static_cast<long long>(k));
    return false;
  }
  if (k > kMaxVocab) {
    engine_log(ORLAY_LOG_ERROR, "parakeet: head.ctc.weight vocab+1 (=%lld) exceeds the engine's limit of %lld",
               static_cast<long long>(k), static_cast<long long>(kMaxVocab));
    return false;
  }
  if (!bind_one(ctx, "head.ctc.weight", kMatrix, {1, hp.d_model, k}, w.ctc_w) ||
      !bind_one(ctx, "head.ctc.bias", kVector, {k}, w.ctc_b)) {
    return false;
  }
  // Within the class-count ceiling, a checked tensor's extent fits an int.
  hp.n_classes = static_cast<int32_t>(k);
  return true;
}

// Shapes are in ggml order, innermost dimension first, so {h, v} means v rows of h values. The
// joint output has v + e classes: the predictor vocabulary plus the extra outputs.
bool bind_transducer(ggml_context* ctx, const ParakeetHparams& hp, ParakeetWeights& w) {
  const int64_t h = hp.pred_hidden, v = hp.pred_vocab, j = hp.joint_hidden, e = hp.joint_num_extra_outputs;
  if (!bind_one(ctx, "pred.embed.weight", kMatrix, {h, v}, w.pred_embed)) return false;
  w.lstm.assign(static_cast<size_t>(hp.pred_n_layers), PredictorLayerWeights{});
  char name[96];
  for (int32_t i = 0; i < hp.pred_n_layers; ++i) {
    PredictorLayerWeights& l = w.lstm[static_cast<size_t>(i)];
    std::snprintf(name, sizeof(name), "pred.lstm.%d.Wx", i);
    // The four LSTM gates are stacked in one matrix, hence 4 * h outputs; with h = 640 that is
    // 2560. The bias below has the same length.
    if (!bind_one(ctx, name, kMatrix, {h, 4 * h}, l.wx)) return false;
    std::snprintf(name, sizeof(name), "pred.lstm.%d.Wh", i);
    if (!bind_one(ctx, name, kMatrix, {h, 4 * h}, l.wh)) return false;
    std::snprintf(name, sizeof(name), "pred.lstm.%d.bias", i);
    if (!bind_one(ctx, name, kVector, {4 * h}, l.bias)) return false;
  }
  return bind_one(ctx, "joint.enc.weight", kMatrix, {hp.d_model, j}, w.joint_enc_w) &&
         bind_one(ctx, "joint.enc.bias", kVector, {j}, w.joint_enc_b) &&
         bind_one(ctx, "joint.pred.weight", kMatrix, {h, j}, w.joint_pred_w) &&
         bind_one(ctx, "joint.pred.bias", kVector, {j}, w.joint_pred_b) &&
         bind_one(ctx, "joint.out.weight", kMatrix, {j, v + e}, w.joint_out_w) &&
         bind_one(ctx, "joint.out.bias", kVector, {v + e}, w.joint_out_b);
}

// A group whose flag is off is skipped without touching its slots, so readers of w must test the
// same flags.
bool bind_optional_groups(ggml_context* ctx, const ParakeetHparams& hp, ParakeetWeights& w) {
  const int64_t d = hp.d_model;
  if (hp.has_prompt) {
    const int64_t p = hp.num_prompts, q = hp.prompt_hidden;
    // The first layer takes d + p inputs and the second returns to d, so the output again has the
    // encoder's width.
    if (!bind_one(ctx, "prompt.mlp.0.weight", kMatrix, {d + p, q}, w.prompt_w0) ||
        !bind_one(ctx, "prompt.mlp.0.bias", kVector, {q}, w.prompt_b0) ||
        !bind_one(ctx, "prompt.mlp.2.weight", kMatrix, {q, d}, w.prompt_w2) ||
        !bind_one(ctx, "prompt.mlp.2.bias", kVector, {d}, w.prompt_b2)) {
      return false;
    }
  }
  if (hp.has_spk_kernels) {
    // Clearing first keeps a repeated build from appending to older entries.
    w.speaker_kernels.clear();
    w.speaker_kernels.reserve(hp.spk_kernel_layers.size());
    for (const int32_t n : hp.spk_kernel_layers) {
      SpeakerKernelWeights k;
      k.layer = n;
      k.has_background = hp.add_bg_spk_kernel;
      // Names carry the encoder layer number, not the position in the list: layers {2, 5} look up
      // "enc.spk_kernel.2." and "enc.spk_kernel.5.".
      const std::string s = "enc.spk_kernel." + std::to_string(n) + ".";
      if (!bind_one(ctx, s + "0.weight", kMatrix, {d, d}, k.w0) || !bind_one(ctx, s + "0.bias", kVector, {d}, k.b0) ||
          !bind_one(ctx, s + "3.weight", kMatrix, {d, d}, k.w3) || !bind_one(ctx, s + "3.bias", kVector, {d}, k.b3)) {
        return false;
      }
      if (k.has_background) {
        const std::string b = "enc.bg_spk_kernel." + std::to_string(n) + ".";
        if (!bind_one(ctx, b + "0.weight", kMatrix, {d, d}, k.bg_w0) || !bind_one(ctx, b + "0.bias", kVector, {d}, k.bg_b0) ||
            !bind_one(ctx, b + "3.weight", kMatrix, {d, d}, k.bg_w3) || !bind_one(ctx, b + "3.bias", kVector, {d}, k.bg_b3)) {
          return false;
        }
      }
      // An entry is added only when all its tensors are bound, in the order of spk_kernel_layers.
      w.speaker_kernels.push_back(k);
    }
  }
  if (hp.has_vad) {
    const int64_t g = hp.vad_hidden, k = hp.vad_context_kernel;
    // Kernel shapes read {width, input channels, output channels}: d narrows to g, the context
    // convolution keeps g, and the last layer gives one value per frame.
    if (!bind_one(ctx, "vad.proj.weight", kConv, {1, d, g}, w.vad_proj_w) ||
        !bind_one(ctx, "vad.proj.bias", kVector, {g}, w.vad_proj_b) ||
        !bind_one(ctx, "vad.ctx.weight", kConv, {k, g, g}, w.vad_ctx_w) ||
        !bind_one(ctx, "vad.ctx.bias", kVector, {g}, w.vad_ctx_b) ||
        !bind_one(ctx, "vad.out.weight", kConv, {1, g, 1}, w.vad_out_w) ||
        !bind_one(ctx, "vad.out.bias", kVector, {1}, w.vad_out_b)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Applies the output-size formula of a convolution with kernel 3 and stride 2 three times, where
// pad is the total over both sides. For 80 mels, pad 2 gives 40, 20, 10, while pad 3 gives 41, 21,
// 11.
int32_t subsampled_mel_width(const ParakeetHparams& hp) {
  const int32_t pad = hp.att_context_style == kStyleChunkedLimited ? 3 : 2;
  int32_t x = hp.fe_num_mels;
  for (int i = 0; i < 3; ++i) x = (x + pad - 3) / 2 + 1;
  return x;
}

// Stops at the first tensor that fails, leaving w partly filled, so use w only after ORLAY_OK.
// With a CTC head, success also sets hp.n_classes.
orlay_status build_weights(ggml_context* ctx, ParakeetHparams& hp, ParakeetWeights& w) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (!bind_pre_encode(ctx, hp, w.pre_encode)) return ORLAY_ERR_GGUF_LOAD;
  w.layers.assign(static_cast<size_t>(hp.n_layers), conformer::ConformerLayerWeights{});
  for (int32_t l = 0; l < hp.n_layers; ++l) {
    if (!bind_layer(ctx, hp, l, w.layers[static_cast<size_t>(l)])) return ORLAY_ERR_GGUF_LOAD;
  }
  // Any head kind other than CTC is bound as a transducer.
  const bool head_ok = hp.head_kind == kHeadCtc ? bind_ctc(ctx, hp, w) : bind_transducer(ctx, hp, w);
  if (!head_ok || !bind_optional_groups(ctx, hp, w)) return ORLAY_ERR_GGUF_LOAD;
  return ORLAY_OK;
}

}  // namespace orlay::parakeet
