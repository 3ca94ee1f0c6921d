// The gigaam model file: keys, what this build can serve, the tensor
// catalogue and the load hook.
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "arch/gigaam/gigaam.h"
#include "core/log.h"
#include "core/model_file_steps.h"
#include "frontend/frontend_gguf.h"
#include "gguf/gguf_keys.h"
#include "gguf/size_ceilings.h"
#include "gguf/tensor_loading.h"
#include "model/gguf_loader.h"
#include "session/session_graph.h"

namespace orlay::gigaam {

namespace {

// Linear layer weights and the predictor embedding use the shared list of matrix types. kMatrix is
// a reference to that list, not a copy, so a change there applies to those tensors here.
const std::vector<ggml_type>& kMatrix = kWeightMatrixTypes;
// For norms, biases and the two front end tables, which are accepted in one type only.
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};
// For the convolution kernels, and also for the CTC head weight, which is stored as a kernel of
// width 1.
const std::vector<ggml_type> kConv = {GGML_TYPE_F32, GGML_TYPE_F16};

}  // namespace

GigaamModel::GigaamModel() = default;
GigaamModel::~GigaamModel() = default;
GigaamSession::~GigaamSession() = default;

// Reads the keys in a fixed order and returns at the first one that fails, leaving hp partly
// filled. The head kind comes first because it decides which later group is read: head.* for CTC,
// predictor.* and joint.* for RNN-T. Mostly this step checks presence and agreement between keys;
// the ranges are left to check_servable, which must run afterwards.
orlay_status load_hparams(const gguf_context* ctx, GigaamHparams& hp) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  std::string head;
  if (const orlay_status s = gguf_require_string(ctx, "stt.gigaam.head_kind", kWho, head); s != ORLAY_OK) return s;
  if (head == "rnnt") {
    hp.head_kind = kHeadRnnt;
  } else if (head == "ctc") {
    hp.head_kind = kHeadCtc;
  } else {
    return load_refusal("gigaam: unsupported stt.gigaam.head_kind=%s", head.c_str());
  }
  // Pairs each key with the field it fills. Rows are read from top to bottom, so their order also
  // decides which of several missing keys is reported.
  const struct {
    const char* key;
    int32_t* field;
  } encoder[] = {
      {"stt.gigaam.encoder.n_layers", &hp.n_layers},
      {"stt.gigaam.encoder.d_model", &hp.d_model},
      {"stt.gigaam.encoder.n_heads", &hp.n_heads},
      {"stt.gigaam.encoder.d_ff", &hp.d_ff},
      {"stt.gigaam.encoder.conv_kernel", &hp.conv_kernel},
      {"stt.gigaam.encoder.subsampling_factor", &hp.subsampling_factor},
      {"stt.gigaam.encoder.subs_kernel_size", &hp.subs_kernel_size},
      {"stt.gigaam.encoder.pos_emb_max_len", &hp.pos_emb_max_len},
      {"stt.gigaam.encoder.feat_in", &hp.feat_in},
  };
  for (const auto& k : encoder) {
    if (const orlay_status s = gguf_require_i32(ctx, k.key, kWho, *k.field); s != ORLAY_OK) return s;
  }
  if (const orlay_status s =
          gguf_require_string(ctx, "stt.gigaam.encoder.self_attention_model", kWho, hp.self_attention_model);
      s != ORLAY_OK) {
    return s;
  }
  if (const orlay_status s = gguf_require_string(ctx, "stt.gigaam.encoder.conv_norm_type", kWho, hp.conv_norm_type);
      s != ORLAY_OK) {
    return s;
  }
  // The test for n_heads < 1 must stay first, since it keeps the remainder from dividing by zero.
  // check_servable divides by n_heads again and relies on this refusal. With d_model=768, 16 heads
  // pass (48 each), while 10 heads leave a remainder of 8 and are refused.
  if (hp.n_heads < 1 || hp.d_model % hp.n_heads != 0) {
    return load_refusal("gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", hp.d_model, hp.n_heads);
  }
  // Both string settings admit exactly one value, so nothing later needs to branch on them.
  if (hp.self_attention_model != "rotary") {
    return load_refusal("gigaam: unsupported self_attention_model=%s (expected rotary)", hp.self_attention_model.c_str());
  }
  if (hp.conv_norm_type != "layer_norm") {
    return load_refusal("gigaam: unsupported conv_norm_type=%s (expected layer_norm)", hp.conv_norm_type.c_str());
  }
  // Only the keys of the chosen head are required; the fields of the other head are not touched
  // here.
  if (hp.head_kind == kHeadCtc) {
    if (const orlay_status s = gguf_require_i32(ctx, "stt.gigaam.head.feat_in", kWho, hp.head_feat_in); s != ORLAY_OK) {
      return s;
    }
    if (const orlay_status s = gguf_require_i32(ctx, "stt.gigaam.head.num_classes", kWho, hp.head_num_classes);
        s != ORLAY_OK) {
      return s;
    }
    // The CTC weight is catalogued with d_model as its input size, so a head that declares another
    // width could not match it.
    if (hp.head_feat_in != hp.d_model) {
      return load_refusal("gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", hp.head_feat_in, hp.d_model);
    }
  } else {
    const struct {
      const char* key;
      int32_t* field;
    } rnnt[] = {
        {"stt.gigaam.predictor.hidden", &hp.pred_hidden},       {"stt.gigaam.predictor.n_layers", &hp.pred_n_layers},
        {"stt.gigaam.predictor.vocab", &hp.pred_vocab},         {"stt.gigaam.joint.hidden", &hp.joint_hidden},
        {"stt.gigaam.joint.num_classes", &hp.joint_num_classes},
    };
    for (const auto& k : rnnt) {
      if (const orlay_status s = gguf_require_i32(ctx, k.key, kWho, *k.field); s != ORLAY_OK) return s;
    }
    if (const orlay_status s = gguf_require_string(ctx, "stt.gigaam.joint.activation", kWho, hp.joint_activation);
        s != ORLAY_OK) {
      return s;
    }
    // The predictor embedding has one entry per pred_vocab and the joint output one per class, and
    // both count the same symbols. Because they are equal, the ceiling that check_servable puts on
    // pred_vocab bounds the joint classes too.
    if (hp.joint_num_classes != hp.pred_vocab) {
      return load_refusal("gigaam: pred_vocab (%d) != joint_n_classes (%d)", hp.pred_vocab, hp.joint_num_classes);
    }
  }
  // These rows are used by index, not in one loop: row 0 before the integers, rows 1 and 2 after
  // them, row 3 after center. Inserting or moving a row means changing the indices below.
  const struct {
    const char* key;
    std::string* field;
  } strings[] = {{"stt.frontend.type", &hp.frontend_type},
                 {"stt.frontend.window", &hp.window},
                 {"stt.frontend.normalize", &hp.normalize},
                 {"stt.frontend.mel_norm", &hp.mel_norm}};
  const struct {
    const char* key;
    int32_t* field;
  } ints[] = {{"stt.frontend.num_mels", &hp.num_mels},
              {"stt.frontend.sample_rate", &hp.sample_rate},
              {"stt.frontend.n_fft", &hp.n_fft},
              {"stt.frontend.win_length", &hp.win_length},
              {"stt.frontend.hop_length", &hp.hop_length}};
  // Reading order of the file's keys: type, the five integers, window,
  // normalize, the four floats, center, mel_norm, the two clamps.
  if (const orlay_status s = gguf_require_string(ctx, strings[0].key, kWho, *strings[0].field); s != ORLAY_OK) return s;
  for (const auto& k : ints) {
    if (const orlay_status s = gguf_require_i32(ctx, k.key, kWho, *k.field); s != ORLAY_OK) return s;
  }
  // Window and normalize only. Row 0 has been read already and row 3 waits until center is done.
  for (int i = 1; i <= 2; ++i) {
    if (const orlay_status s = gguf_require_string(ctx, strings[i].key, kWho, *strings[i].field); s != ORLAY_OK) {
      return s;
    }
  }
  if (const orlay_status s = read_mel_numbers(ctx, kWho, hp.dither, hp.pre_emphasis, hp.f_min, hp.f_max);
      s != ORLAY_OK) {
    return s;
  }
  // The one front end key read with a fallback: false is passed as its default, while the others
  // go through the requiring readers. A failure status is still returned to the caller.
  if (const orlay_status s = gguf_get_bool_or(ctx, "stt.frontend.center", kWho, false, hp.center); s != ORLAY_OK) {
    return s;
  }
  if (const orlay_status s = gguf_require_string(ctx, strings[3].key, kWho, *strings[3].field); s != ORLAY_OK) return s;
  if (const orlay_status s = gguf_require_f32_in(ctx, "stt.frontend.log_clamp_min", kWho, kAnyFinite, hp.log_clamp_min);
      s != ORLAY_OK) {
    return s;
  }
  // As the last read, its status is the result of the whole function.
  return gguf_require_f32_in(ctx, "stt.frontend.log_clamp_max", kWho, kAnyFinite, hp.log_clamp_max);
}

// Judges the values alone, without touching the file, and reports the first rule that is broken.
// It must run after load_hparams, which guarantees n_heads >= 1, and before the catalogue is
// built, because the tensor shapes are computed from these numbers.
orlay_status check_servable(const GigaamHparams& hp) {
  if (hp.num_mels <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0) {
    return load_refusal("gigaam: front end needs positive num_mels, n_fft, win_length and hop_length (%d, %d, %d, %d)",
                hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length);
  }
  // The window is applied within one transform of n_fft samples, so it cannot be longer than that.
  if (hp.win_length > hp.n_fft) return load_refusal("gigaam: win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
  if (hp.sample_rate != 16000) return load_refusal("gigaam: unsupported sample_rate=%d (expected 16000)", hp.sample_rate);
  // The factor 4 is also written out as a literal in the hop rule below and in the frame count of
  // encode_batch, so another value would need changes in all three places.
  if (hp.subsampling_factor != 4) {
    return load_refusal("gigaam: unsupported subsampling_factor=%d (expected 4)", hp.subsampling_factor);
  }
  // Token times are fixed at 40 ms per encoder frame: 4 hops of 10 ms.
  if (int64_t{hp.hop_length} * 4 * 1000 != int64_t{kFrameMs} * hp.sample_rate) {
    // With a 16000 Hz rate and 40 ms frames only a hop of 160 passes: 160 * 4 * 1000 = 640000 = 40
    // * 16000. The products are taken in 64 bits, so a huge hop from the file cannot overflow
    // before it is refused.
    return load_refusal("gigaam: hop_length=%d does not give %d ms encoder frames", hp.hop_length, kFrameMs);
  }
  // The filterbank yields num_mels bands and the first convolution takes feat_in channels; the mel
  // output goes straight from one to the other.
  if (hp.feat_in != hp.num_mels) return load_refusal("gigaam: encoder.feat_in (%d) != num_mels (%d)", hp.feat_in, hp.num_mels);
  // An odd kernel k can be padded by (k - 1) / 2 on both sides, which at stride 2 turns c frames
  // into (c - 1) / 2 + 1, the length rule encode_batch uses for its masks. The test for < 1 is
  // needed as well: in C++ -3 % 2 is -1, so a negative odd size would pass the parity test alone.
  if (hp.subs_kernel_size < 1 || hp.subs_kernel_size % 2 == 0) {
    return load_refusal("gigaam: subs_kernel_size=%d must be odd", hp.subs_kernel_size);
  }
  // Same rule for the depthwise kernel: only an odd size has a centre frame and so can keep the
  // frame count with equal padding on both sides.
  if (hp.conv_kernel < 1 || hp.conv_kernel % 2 == 0) return load_refusal("gigaam: conv_kernel=%d must be odd", hp.conv_kernel);
  // Rotary embedding turns the components of a head in pairs, so an odd head size would leave one
  // without a partner. For 16 heads, d_model=768 gives 48 and passes, while 720 gives 45 and is
  // refused.
  if ((hp.d_model / hp.n_heads) % 2 != 0) {
    return load_refusal("gigaam: head size %d (d_model / n_heads) must be even for the rotation", hp.d_model / hp.n_heads);
  }
  if (hp.n_layers < 1) return load_refusal("gigaam: encoder.n_layers=%d (at least 1)", hp.n_layers);
  if (hp.d_ff < 1) return load_refusal("gigaam: encoder.d_ff=%d (at least 1)", hp.d_ff);
  if (hp.head_kind == kHeadRnnt) {
    // The catalogue can list any number of LSTM layers, but the decoder handles one, so a deeper
    // predictor is refused here instead of being partly used.
    if (hp.pred_n_layers != 1) return load_refusal("gigaam: predictor.n_layers=%d (only 1 is decoded)", hp.pred_n_layers);
    if (hp.joint_activation != "relu") {
      return load_refusal("gigaam: unsupported joint.activation=%s (expected relu)", hp.joint_activation.c_str());
    }
    if (hp.pred_hidden < 1 || hp.joint_hidden < 1 || hp.joint_num_classes < 1) {
      return load_refusal("gigaam: predictor.hidden, joint.hidden and joint.num_classes must be positive");
    }
  } else if (hp.head_num_classes < 1) {
    return load_refusal("gigaam: head.num_classes=%d (at least 1)", hp.head_num_classes);
  }
  // Upper limits come last, once the lower ones hold. Both class counts are listed whatever the
  // head kind; the one belonging to the other head was not read from the file and keeps the value
  // the struct already had.
  return check_ceilings(
      {
          {"stt.gigaam.encoder.n_layers", hp.n_layers, kMaxLayers},
          {"stt.gigaam.encoder.n_heads", hp.n_heads, kMaxHeads},
          {"stt.gigaam.encoder.pos_emb_max_len", hp.pos_emb_max_len, kMaxAudioPositions},
          {"stt.gigaam.encoder.conv_kernel", hp.conv_kernel, kMaxKernel},
          {"stt.gigaam.encoder.subs_kernel_size", hp.subs_kernel_size, kMaxKernel},
          {"stt.gigaam.predictor.vocab", hp.pred_vocab, kMaxVocab},
          {"stt.gigaam.head.num_classes", hp.head_num_classes, kMaxVocab},
          {"stt.frontend.num_mels", hp.num_mels, kMaxMels},
          {"stt.frontend.n_fft", hp.n_fft, kMaxFft},
          {"stt.frontend.hop_length", hp.hop_length, kMaxHop},
      },
      kWho);
}

namespace {

// The 34 tensors of layer i, in record order.
std::vector<TensorSpec> layer_catalogue(const GigaamHparams& hp, int32_t i, GigaamLayerWeights& l) {
  // Widened to 64 bits so that derived sizes such as 2 * d are computed in the type of the shape
  // entries.
  const int64_t d = hp.d_model;
  std::vector<TensorSpec> t;
    // Builds one record for this layer; for layer 3, the suffix attn.linear_q.weight becomes
    // enc.blocks.3.attn.linear_q.weight. The slot is the address of a field in l, so l must stay
    // where it is until the records have been bound.
    auto add = [&](const char* suffix, ggml_tensor** slot, const std::vector<ggml_type>& types,
                   std::vector<int64_t> ne) {
      char name[128];
      std::snprintf(name, sizeof(name), "enc.blocks.%d.%s", i, suffix);
      t.push_back({name, slot, types, std::move(ne)});
    };
    const std::vector<int64_t> vd = {d};
    add("norm_ff1.weight", &l.norm_ff1_w, kF32, vd);
    add("norm_ff1.bias", &l.norm_ff1_b, kF32, vd);
    // ggml lists the fastest dimension first, so a matrix {in, out} maps in features to out
    // features. This one widens d to d_ff, and linear2 has the two swapped to come back to d.
    add("ff1.linear1.weight", &l.ff1_w1, kMatrix, {d, hp.d_ff});
    add("ff1.linear1.bias", &l.ff1_b1, kF32, {hp.d_ff});
    add("ff1.linear2.weight", &l.ff1_w2, kMatrix, {hp.d_ff, d});
    add("ff1.linear2.bias", &l.ff1_b2, kF32, vd);
    add("norm_conv.weight", &l.norm_conv_w, kF32, vd);
    add("norm_conv.bias", &l.norm_conv_b, kF32, vd);
    // Kernel shapes are {width, input channels, output channels}. This kernel doubles the channels
    // to 2 * d while the next two are sized for d, so the doubled output has to be folded back to
    // d in between, as a gated linear unit does.
    add("conv.pointwise1.weight", &l.pw1_w, kConv, {1, d, 2 * d});
    add("conv.pointwise1.bias", &l.pw1_b, kF32, {2 * d});
    // The 1 in the middle makes the kernel depthwise: each of the d channels has a filter of its
    // own and sees no other channel.
    add("conv.depthwise.weight", &l.dw_w, kConv, {hp.conv_kernel, 1, d});
    add("conv.depthwise.bias", &l.dw_b, kF32, vd);
    add("conv.ln.weight", &l.conv_ln_w, kF32, vd);
    add("conv.ln.bias", &l.conv_ln_b, kF32, vd);
    add("conv.pointwise2.weight", &l.pw2_w, kConv, {1, d, d});
    add("conv.pointwise2.bias", &l.pw2_b, kF32, vd);
    add("norm_attn.weight", &l.norm_attn_w, kF32, vd);
    add("norm_attn.bias", &l.norm_attn_b, kF32, vd);
    add("attn.linear_q.weight", &l.q_w, kMatrix, {d, d});
    add("attn.linear_q.bias", &l.q_b, kF32, vd);
    add("attn.linear_k.weight", &l.k_w, kMatrix, {d, d});
    add("attn.linear_k.bias", &l.k_b, kF32, vd);
    add("attn.linear_v.weight", &l.v_w, kMatrix, {d, d});
    add("attn.linear_v.bias", &l.v_b, kF32, vd);
    add("attn.linear_out.weight", &l.out_w, kMatrix, {d, d});
    add("attn.linear_out.bias", &l.out_b, kF32, vd);
    add("norm_ff2.weight", &l.norm_ff2_w, kF32, vd);
    add("norm_ff2.bias", &l.norm_ff2_b, kF32, vd);
    add("ff2.linear1.weight", &l.ff2_w1, kMatrix, {d, hp.d_ff});
    add("ff2.linear1.bias", &l.ff2_b1, kF32, {hp.d_ff});
    add("ff2.linear2.weight", &l.ff2_w2, kMatrix, {hp.d_ff, d});
    add("ff2.linear2.bias", &l.ff2_b2, kF32, vd);
    add("norm_out.weight", &l.norm_out_w, kF32, vd);
    add("norm_out.bias", &l.norm_out_b, kF32, vd);
    return t;
}

// The catalogue; `w`'s vectors must already be sized.
std::vector<TensorSpec> catalogue(const GigaamHparams& hp, GigaamWeights& w) {
  const int64_t d = hp.d_model;
  std::vector<TensorSpec> t;
  // A real transform of n_fft points has n_fft / 2 + 1 distinct bins, for example 201 for 400.
  // Each mel band holds one weight per bin.
  t.push_back({"frontend.mel_filterbank", &w.mel_filterbank, kF32, {hp.n_fft / 2 + 1, hp.num_mels}});
  t.push_back({"frontend.window", &w.window, kF32, {hp.win_length}});
  // The first convolution takes the mel bands to d channels and the second keeps d. The indices 0
  // and 2 are part of the stored names; no tensor with index 1 is expected.
  t.push_back({"enc.pre_encode.conv.0.weight", &w.subsample_conv0_weight, kConv, {hp.subs_kernel_size, hp.feat_in, d}});
  t.push_back({"enc.pre_encode.conv.0.bias", &w.subsample_conv0_bias, kF32, {d}});
  t.push_back({"enc.pre_encode.conv.2.weight", &w.subsample_conv2_weight, kConv, {hp.subs_kernel_size, d, d}});
  t.push_back({"enc.pre_encode.conv.2.bias", &w.subsample_conv2_bias, kF32, {d}});
  // The records keep pointers into the elements of w.layers, so the vector must not be resized
  // between this loop and the binding.
  for (size_t i = 0; i < w.layers.size(); ++i) {
    const std::vector<TensorSpec> layer = layer_catalogue(hp, static_cast<int32_t>(i), w.layers[i]);
    t.insert(t.end(), layer.begin(), layer.end());
  }
  // Only the tensors of the head in use are listed, so the pointers of the other head are never
  // filled from this catalogue.
  if (hp.head_kind == kHeadRnnt) {
    const int64_t h = hp.pred_hidden;
    t.push_back({"pred.embed.weight", &w.pred_embed, kMatrix, {h, hp.pred_vocab}});
    for (size_t i = 0; i < w.pred_lstm.size(); ++i) {
      char name[128];
      std::snprintf(name, sizeof(name), "pred.lstm.%zu.Wx", i);
      // The four parts of an LSTM step, three gates and the candidate state, are stacked in one
      // matrix: h=320 gives 1280 outputs. The input is h wide because it comes from the embedding,
      // or from an LSTM layer of the same size.
      t.push_back({name, &w.pred_lstm[i].wx, kMatrix, {h, 4 * h}});
      std::snprintf(name, sizeof(name), "pred.lstm.%zu.Wh", i);
      t.push_back({name, &w.pred_lstm[i].wh, kMatrix, {h, 4 * h}});
      std::snprintf(name, sizeof(name), "pred.lstm.%zu.bias", i);
      t.push_back({name, &w.pred_lstm[i].bias, kF32, {4 * h}});
    }
    // Encoder frames (d wide) and predictor states (h wide) are each projected to joint_hidden,
    // where they can be combined before the output layer maps them to classes.
    t.push_back({"joint.enc.weight", &w.joint_enc_weight, kMatrix, {d, hp.joint_hidden}});
    t.push_back({"joint.enc.bias", &w.joint_enc_bias, kF32, {hp.joint_hidden}});
    t.push_back({"joint.pred.weight", &w.joint_pred_weight, kMatrix, {h, hp.joint_hidden}});
    t.push_back({"joint.pred.bias", &w.joint_pred_bias, kF32, {hp.joint_hidden}});
    t.push_back({"joint.out.weight", &w.joint_out_weight, kMatrix, {hp.joint_hidden, hp.joint_num_classes}});
    t.push_back({"joint.out.bias", &w.joint_out_bias, kF32, {hp.joint_num_classes}});
  } else {
    // A convolution of width 1 over the frames, hence three dimensions and the kConv types where
    // the RNN-T output layer has a plain matrix.
    t.push_back({"head.ctc.weight", &w.ctc_weight, kConv, {1, d, hp.head_num_classes}});
    t.push_back({"head.ctc.bias", &w.ctc_bias, kF32, {hp.head_num_classes}});
  }
  return t;
}

// Must run before catalogue, which takes the addresses of the vector elements. assign replaces all
// elements, so pointers from an earlier binding are dropped. The clamp to 0 matters because
// build_weights does not call check_servable: a count of -1 cast to size_t would otherwise ask for
// an enormous vector. Without an RNN-T head there are no LSTM layers.
void size_weights(const GigaamHparams& hp, GigaamWeights& w) {
  w.layers.assign(static_cast<size_t>(std::max(hp.n_layers, 0)), GigaamLayerWeights{});
  w.pred_lstm.assign(hp.head_kind == kHeadRnnt ? static_cast<size_t>(std::max(hp.pred_n_layers, 0)) : 0,
                     GigaamLstmWeights{});
}

}  // namespace

// Binds the 34 tensors of one layer into a struct the caller owns. The layer index only goes into
// the tensor names and is not compared with n_layers.
orlay_status bind_layer(ggml_context* ctx, const GigaamHparams& hp, int32_t layer, GigaamLayerWeights& w) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  return bind_weights(ctx, layer_catalogue(hp, layer, w), kWho);
}

// Binds from a ggml context that already holds the tensors, whereas load goes through the file
// path; both use the same catalogue.
orlay_status build_weights(ggml_context* ctx, const GigaamHparams& hp, GigaamWeights& w) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  size_weights(hp, w);
  // The first refused tensor stops the binding; those bound before it stay.
  return bind_weights(ctx, catalogue(hp, w), kWho);
}

void init_caps_timestamped(orlay_model& model) {
  model.caps.sample_rate = 16000;
  model.caps.timestamps = ORLAY_TIMESTAMPS_TOKEN;
  model.caps.translate = 0;
  // Combined with OR so that feature bits set earlier survive; 1ull makes the shift a 64-bit one.
  model.features |= 1ull << 3;
}

namespace {

// Every non-blank class must be a token of the vocabulary.
orlay_status check_classes(const GigaamModel& model) {
  const GigaamHparams& hp = model.hparams;
  // The two heads keep their class count in different fields, and only the field of the active
  // head was read from the file.
  const int32_t classes = hp.head_kind == kHeadCtc ? hp.head_num_classes : hp.joint_num_classes;
  const int64_t vocab = static_cast<int64_t>(model.tok.pieces.size());
  // The blank takes one class and needs no piece: 1025 classes are accepted from 1024 pieces
  // upwards. A tokenizer with more pieces than the head uses is fine. The tokenizer must have been
  // read before this comparison.
  if (classes - 1 > vocab) {
    return load_refusal("gigaam: head has %d classes but the tokenizer only %lld tokens (the last class is the blank)",
                classes, static_cast<long long>(vocab));
  }
  return ORLAY_OK;
}

}  // namespace

// Checks everything that can be judged from the keys before loading tensor data. Until the last
// step the model belongs to a unique_ptr, so each early return frees it, and out is written only
// on success; after that the caller holds the model.
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out) {
  const int64_t start = engine_now_us();
  auto model = std::make_unique<GigaamModel>();
  // The address of the descriptor marks the model as one of this architecture; the session code
  // compares it before casting.
  model->descriptor = &descriptor;
  model->load_time_us = 0;
  model->variant = loader.variant.empty() ? "gigaam-v3-e2e-rnnt" : loader.variant;
  model->backend_name.clear();
  init_caps_timestamped(*model);
  // Comes before the hyperparameters because check_classes needs the number of tokenizer pieces.
  if (const orlay_status s = read_caps_and_tokenizer(loader.ctx, *model, model->tok); s != ORLAY_OK) return s;
  GigaamHparams& hp = model->hparams;
  if (const orlay_status s = load_hparams(loader.ctx, hp); s != ORLAY_OK) return s;
  if (const orlay_status s = check_servable(hp); s != ORLAY_OK) return s;
  if (const orlay_status s = check_classes(*model); s != ORLAY_OK) return s;
  // Holds the claimed layer count against the file at 34 tensors per layer, so 16 layers stand for
  // 544. It comes before size_weights, which allocates per layer. The 34 must follow any change to
  // layer_catalogue.
  if (const orlay_status s = check_count_fits(loader.ctx, hp.n_layers, 34, "encoder n_layers", kWho); s != ORLAY_OK) {
    return s;
  }
  // Set after read_caps_and_tokenizer, so this limit stands whatever that call stored in the
  // capabilities.
  model->caps.max_audio_ms = kMaxAudioMs;
  model->frame_ms = kFrameMs;

  // Gives the layer vectors their final size first, because the catalogue built in the next
  // statement points into them. The model lives on the heap, so these addresses stay valid when
  // the pointer is released.
  size_weights(hp, model->weights);
  if (const orlay_status s =
          load_catalogue(loader.path.c_str(), params, model->store, catalogue(hp, model->weights), kWho, *model);
      s != ORLAY_OK) {
    return s;
  }
  // Takes its data from the weights, so it has to follow load_catalogue.
  if (const orlay_status s = load_decoder(model->weights, hp, model->decoder); s != ORLAY_OK) return s;
  // The window and filterbank come from the model file and are copied to host memory as plain
  // floats, which is the form the mel configuration is built from.
  std::vector<float> window, filterbank;
  tensor_to_host_f32(model->weights.window, window);
  tensor_to_host_f32(model->weights.mel_filterbank, filterbank);
  init_mel_config(model->mel, hp, window, filterbank);
  model->load_time_us = engine_now_us() - start;
  *out = model.release();
  return ORLAY_OK;
}

}  // namespace orlay::gigaam
