// The granite5_ctc model file: keys, what this build can serve, the tensor
// catalogue and the load hook (front end, weights, BatchNorm fold).
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "conformer/batch_norm_fold.h"
#include "core/log.h"
#include "core/model_file_steps.h"
#include "gguf/gguf_keys.h"
#include "gguf/size_ceilings.h"
#include "gguf/tensor_loading.h"
#include "model/gguf_loader.h"
#include "session/session_graph.h"

namespace orlay::granite5_ctc {

namespace {

// Turns a GGUF file into a granite5_ctc model that is ready to run, or refuses it with a message.
// Loading goes from cheap to costly: the keys are read and checked against each other, then
// against the limits of this build, then against the tokenizer, and only after that are tensors
// read. A single list of tensor names, types and shapes describes the weights, and both the file
// loader and the binder for an existing ggml context use it. Its entries point into the weight
// struct, so the blocks must be sized before the list is built and must stay in place until it has
// been used.
const std::vector<ggml_type>& kMatrix = kWeightMatrixTypes;
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};
// Used for the depthwise kernel alone, which has its own list instead of following kMatrix.
const std::vector<ggml_type> kDepthwise = {GGML_TYPE_F32, GGML_TYPE_F16};

}  // namespace

Granite5CtcModel::Granite5CtcModel() = default;
Granite5CtcModel::~Granite5CtcModel() = default;
Granite5CtcSession::~Granite5CtcSession() = default;

// Fills hp key by key and returns at the first failure, so hp may be half filled after an error.
// The checks at the end cover fixed front end choices and relations between fields. Most sign and
// size limits are left to check_servable, which has to run before any field is used as a size.
orlay_status load_hparams(const gguf_context* ctx, Granite5CtcHparams& hp) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (const orlay_status s = gguf_get_string_or(ctx, "stt.variant", kWho, "", hp.variant); s != ORLAY_OK) return s;
  const struct {
    const char* key;
    int32_t* field;
  } encoder[] = {
      {"stt.granite5_ctc.encoder.n_layers", &hp.n_layers},
      {"stt.granite5_ctc.encoder.hidden", &hp.hidden},
      {"stt.granite5_ctc.encoder.n_heads", &hp.n_heads},
      {"stt.granite5_ctc.encoder.head_dim", &hp.head_dim},
      {"stt.granite5_ctc.encoder.intermediate", &hp.intermediate},
      {"stt.granite5_ctc.encoder.input_dim", &hp.input_dim},
      {"stt.granite5_ctc.encoder.output_dim", &hp.output_dim},
      {"stt.granite5_ctc.encoder.conv_kernel_size", &hp.conv_kernel_size},
      {"stt.granite5_ctc.encoder.conv_expansion", &hp.conv_expansion},
      {"stt.granite5_ctc.encoder.context_size", &hp.context_size},
      {"stt.granite5_ctc.encoder.max_pos_emb", &hp.max_pos_emb},
      {"stt.granite5_ctc.encoder.self_cond_layer", &hp.self_cond_layer},
  };
  for (const auto& k : encoder) {
    if (const orlay_status s = gguf_require_i32(ctx, k.key, kWho, *k.field); s != ORLAY_OK) return s;
  }
  std::vector<int32_t> layers;
  // Of the possible outcomes only a wrong type is refused. Any result other than KV_FOUND gives an
  // empty list, which means no layer halves the frame rate.
  const KvLookup sub = gguf_get_i32_array(ctx, "stt.granite5_ctc.encoder.subsample_layers", layers);
  if (sub == KV_WRONG_TYPE) return load_refusal("granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type");
  hp.subsample_layers = sub == KV_FOUND ? std::move(layers) : std::vector<int32_t>{};
  // Sorting makes the order in the file irrelevant: {2, 0} is stored as {0, 2}.
  std::sort(hp.subsample_layers.begin(), hp.subsample_layers.end());
  // Needs n_layers, which the encoder loop above has already read. With 4 layers, entries 0 to 3
  // pass and 4 is refused.
  for (const int32_t entry : hp.subsample_layers) {
    if (entry < 0 || entry >= hp.n_layers) {
      return load_refusal("granite5_ctc: subsample_layers entry %d out of range [0, %d)", entry, hp.n_layers);
    }
  }
  if (const orlay_status s = gguf_require_i32(ctx, "stt.granite5_ctc.blank_id", kWho, hp.blank_id); s != ORLAY_OK) {
    return s;
  }
  if (const orlay_status s = gguf_require_string(ctx, "stt.frontend.type", kWho, hp.frontend_type); s != ORLAY_OK) {
    return s;
  }
  const struct {
    const char* key;
    int32_t* field;
  } ints[] = {{"stt.frontend.sample_rate", &hp.sample_rate},     {"stt.frontend.num_mels", &hp.num_mels},
              {"stt.frontend.n_fft", &hp.n_fft},                 {"stt.frontend.win_length", &hp.win_length},
              {"stt.frontend.hop_length", &hp.hop_length},       {"stt.frontend.delta_win_length", &hp.delta_win_length},
              {"stt.frontend.stack_factor", &hp.stack_factor}};
  for (const auto& k : ints) {
    if (const orlay_status s = gguf_require_i32(ctx, k.key, kWho, *k.field); s != ORLAY_OK) return s;
  }
  if (const orlay_status s = gguf_require_string(ctx, "stt.frontend.window", kWho, hp.window); s != ORLAY_OK) return s;
  if (const orlay_status s = gguf_require_string(ctx, "stt.frontend.normalize", kWho, hp.normalize); s != ORLAY_OK) {
    return s;
  }
  if (const orlay_status s = gguf_get_string_or(ctx, "stt.frontend.pad_mode", kWho, "reflect", hp.pad_mode);
      s != ORLAY_OK) {
    return s;
  }
  if (const orlay_status s = gguf_get_string_or(ctx, "stt.frontend.mel_norm", kWho, "htk", hp.mel_norm);
      s != ORLAY_OK) {
    return s;
  }
  if (const orlay_status s = gguf_require_f32_in(ctx, "stt.frontend.dither", kWho, kNotNegative, hp.dither); s != ORLAY_OK) return s;
  if (const orlay_status s = gguf_require_f32_in(ctx, "stt.frontend.logmel_floor_db", kWho, kAnyFinite, hp.logmel_floor_db);
      s != ORLAY_OK) {
    return s;
  }
  // The default matters beyond the front end: deltas double the feature count that is compared
  // with input_dim below.
  if (const orlay_status s = gguf_get_bool_or(ctx, "stt.frontend.deltas", kWho, true, hp.deltas); s != ORLAY_OK) {
    return s;
  }

  if (hp.normalize != "per_utterance") {
    return load_refusal("granite5_ctc: unsupported frontend normalize \"%s\" (only \"per_utterance\")", hp.normalize.c_str());
  }
  if (hp.window != "hann_periodic") {
    return load_refusal("granite5_ctc: unsupported frontend window \"%s\" (only \"hann_periodic\")", hp.window.c_str());
  }
  if (hp.mel_norm != "htk") {
    return load_refusal("granite5_ctc: unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.mel_norm.c_str());
  }
  // Fixing the factor here is what lets the feature count below use a literal 2.
  if (hp.stack_factor != 2) return load_refusal("granite5_ctc: unsupported frontend stack_factor %d (only 2)", hp.stack_factor);
  if (hp.delta_win_length != 3) {
    return load_refusal(
        "granite5_ctc: unsupported frontend delta_win_length %d (only 3; the host delta kernel is the win_length=3 "
        "special case)",
        hp.delta_win_length);
  }
  // Each encoder input frame joins two front end frames, each holding the mel bands and, if
  // enabled, their deltas. 80 bands with deltas give 80 x 2 x 2 = 320, without deltas 160. The
  // product is 64 bits wide because num_mels has no upper limit yet at this point.
  const int64_t features = int64_t{hp.num_mels} * (hp.deltas ? 2 : 1) * 2;
  if (features != hp.input_dim) {
    return load_refusal("granite5_ctc: frontend produces %lld features (%d mel x %d delta x %d stack) but encoder.input_dim is %d",
                static_cast<long long>(features), hp.num_mels, hp.deltas ? 2 : 1, 2, hp.input_dim);
  }
  // An odd kernel pads evenly on both sides, for example 15 with 7 and 7. Zero counts as even and
  // stops here, while a negative odd value such as -3 passes and is caught by check_servable.
  if (hp.conv_kernel_size % 2 == 0) {
    return load_refusal("granite5_ctc: conv_kernel_size %d is even; SAME padding requires an odd kernel", hp.conv_kernel_size);
  }
  if (hp.context_size <= 0) return load_refusal("granite5_ctc: context_size must be positive, got %d", hp.context_size);
  // Unlike the subsample entries, the upper bound is included, because 0 means that
  // self-conditioning is off. The test also shuts out a negative n_layers, since no value could
  // then lie in the range.
  if (hp.self_cond_layer < 0 || hp.self_cond_layer > hp.n_layers) {
    return load_refusal("granite5_ctc: self_cond_layer %d out of range [0, %d]", hp.self_cond_layer, hp.n_layers);
  }
  return ORLAY_OK;
}

// Looks only at hp and touches neither the file nor the weights. It relies on load_hparams having
// run, which is where context_size is shown to be positive and input_dim is tied to num_mels.
orlay_status check_servable(const Granite5CtcHparams& hp) {
  // input_dim is not listed because it equals a multiple of num_mels, which the next test requires
  // to be positive.
  if (hp.hidden < 1 || hp.n_heads < 1 || hp.head_dim < 1 || hp.intermediate < 1 || hp.output_dim < 1 ||
      hp.conv_expansion < 1 || hp.conv_kernel_size < 1) {
    return load_refusal("granite5_ctc: hidden, n_heads, head_dim, intermediate, output_dim, conv_expansion and "
                "conv_kernel_size must be positive (%d, %d, %d, %d, %d, %d, %d)",
                hp.hidden, hp.n_heads, hp.head_dim, hp.intermediate, hp.output_dim, hp.conv_expansion,
                hp.conv_kernel_size);
  }
  if (hp.num_mels < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1 || hp.sample_rate < 1) {
    return load_refusal("granite5_ctc: front end needs positive num_mels, n_fft, win_length, hop_length and sample_rate");
  }
  // The window is applied inside one FFT frame, so it cannot be longer than that frame.
  if (hp.win_length > hp.n_fft) return load_refusal("granite5_ctc: win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
  // Each entry is a key or label, its value and its ceiling. The last one limits a product,
  // because the scores grow with the square of the block: a context of 200 with 8 heads takes 200
  // x 200 x 8 = 320000 values.
  if (const orlay_status s = check_ceilings(
          {
              {"stt.granite5_ctc.encoder.n_layers", hp.n_layers, kMaxLayers},
              {"stt.granite5_ctc.encoder.n_heads", hp.n_heads, kMaxHeads},
              {"stt.granite5_ctc.encoder.context_size", hp.context_size, kMaxAudioPositions},
              {"stt.granite5_ctc.encoder.max_pos_emb", hp.max_pos_emb, kMaxAudioPositions},
              {"stt.granite5_ctc.encoder.conv_kernel_size", hp.conv_kernel_size, kMaxKernel},
              {"stt.granite5_ctc.encoder.output_dim", hp.output_dim, kMaxVocab},
              {"stt.frontend.num_mels", hp.num_mels, kMaxMels},
              {"stt.frontend.n_fft", hp.n_fft, kMaxFft},
              {"stt.frontend.hop_length", hp.hop_length, kMaxHop},
              // One block's score matrix per head.
              {"attention block scores (context_size^2 x n_heads)",
               size_product({hp.context_size, hp.context_size, hp.n_heads}), kMaxActivationValues},
          },
          kWho);
      s != ORLAY_OK) {
    return s;
  }
  // The block attention reads rows max_pos_emb ± (context_size - 1) of each
  // relative-position table of 2 · max_pos_emb + 1 rows.
  if (hp.context_size - 1 > hp.max_pos_emb) {
    return load_refusal("granite5_ctc: context_size %d needs max_pos_emb >= %d, got %d", hp.context_size,
                hp.context_size - 1, hp.max_pos_emb);
  }
  // The blank is one of the output classes, so it has to be a valid column of the logits.
  // check_classes depends on this range as well.
  if (hp.blank_id < 0 || hp.blank_id >= hp.output_dim) {
    return load_refusal("granite5_ctc: blank_id %d out of range [0, %d)", hp.blank_id, hp.output_dim);
  }
  return ORLAY_OK;
}

namespace {

// The 32 tensors of block i, in record order.
std::vector<TensorSpec> block_catalogue(const Granite5CtcHparams& hp, int32_t i, Granite5CtcBlockWeights& b) {
  using S = conformer::ConformerLayerWeights;
  const int64_t d = hp.hidden;
  // The total attention width comes from the heads and need not equal hidden: 4 heads of 32 give
  // 128 whatever hidden is. The output matrix maps it back to d.
  const int64_t a = int64_t{hp.n_heads} * hp.head_dim;
  const int64_t e = int64_t{hp.conv_expansion} * hp.hidden;
  std::vector<TensorSpec> t;
  // Shapes are in ggml order, innermost dimension first, so {d, a} is a matrix that takes d values
  // and yields a. The entry stores the address of a slot in b, so b must not move while the list
  // is in use.
  auto add = [&](const char* suffix, int slot, const std::vector<ggml_type>& types, std::vector<int64_t> ne) {
    char name[128];
    // For block 3 and the suffix attn.q.weight the name is enc.blocks.3.attn.q.weight.
    std::snprintf(name, sizeof(name), "enc.blocks.%d.%s", i, suffix);
    t.push_back({name, &b.t[static_cast<size_t>(slot)], types, std::move(ne)});
  };
  add("norm_ff1.weight", S::kNormFf1W, kF32, {d});
  add("norm_ff1.bias", S::kNormFf1B, kF32, {d});
  add("ff1.linear1.weight", S::kFf1W1, kMatrix, {d, hp.intermediate});
  add("ff1.linear1.bias", S::kFf1B1, kF32, {hp.intermediate});
  add("ff1.linear2.weight", S::kFf1W2, kMatrix, {hp.intermediate, d});
  add("ff1.linear2.bias", S::kFf1B2, kF32, {d});
  add("norm_attn.weight", S::kNormAttnW, kF32, {d});
  add("norm_attn.bias", S::kNormAttnB, kF32, {d});
  add("attn.q.weight", S::kQW, kMatrix, {d, a});
  // Keys and values share one matrix, hence the double width: 4 heads of 32 give 256 outputs.
  add("attn.kv.weight", kKvSlot, kMatrix, {d, 2 * a});
  add("attn.out.weight", S::kOutW, kMatrix, {a, d});
  add("attn.out.bias", S::kOutB, kF32, {d});
  // One row for each distance from -max_pos_emb to +max_pos_emb, including zero, so 512 gives 1025
  // rows. A row is head_dim wide, not the full attention width.
  add("attn.rel_pos_emb.weight", S::kPosW, kMatrix, {hp.head_dim, 2 * int64_t{hp.max_pos_emb} + 1});
  add("norm_conv.weight", S::kNormConvW, kF32, {d});
  add("norm_conv.bias", S::kNormConvB, kF32, {d});
  // The output is twice as wide as the depthwise input, the usual shape ahead of a gated linear
  // unit that halves it. With hidden 256 and expansion 2, e is 512 and this matrix yields 1024.
  add("conv.pointwise1.weight", S::kPw1W, kMatrix, {d, 2 * e});
  add("conv.pointwise1.bias", S::kPw1B, kF32, {2 * e});
  // One filter per channel: the middle 1 is the number of input channels each filter sees.
  add("conv.depthwise.weight", S::kDwW, kDepthwise, {hp.conv_kernel_size, 1, e});
  // These four have one value per expanded channel. load hands the same channel count to
  // fold_batch_norm.
  add("conv.bn.weight", S::kBnW, kF32, {e});
  add("conv.bn.bias", S::kBnB, kF32, {e});
  add("conv.bn.running_mean", S::kBnMean, kF32, {e});
  add("conv.bn.running_var", S::kBnVar, kF32, {e});
  add("conv.pointwise2.weight", S::kPw2W, kMatrix, {e, d});
  add("conv.pointwise2.bias", S::kPw2B, kF32, {d});
  add("norm_ff2.weight", S::kNormFf2W, kF32, {d});
  add("norm_ff2.bias", S::kNormFf2B, kF32, {d});
  add("ff2.linear1.weight", S::kFf2W1, kMatrix, {d, hp.intermediate});
  add("ff2.linear1.bias", S::kFf2B1, kF32, {hp.intermediate});
  add("ff2.linear2.weight", S::kFf2W2, kMatrix, {hp.intermediate, d});
  add("ff2.linear2.bias", S::kFf2B2, kF32, {d});
  add("norm_out.weight", S::kNormOutW, kF32, {d});
  add("norm_out.bias", S::kNormOutB, kF32, {d});
  return t;
}

// The catalogue; the block vector must already be sized.
std::vector<TensorSpec> catalogue(const Granite5CtcHparams& hp, Granite5CtcWeights& w) {
  const int64_t d = hp.hidden;
  std::vector<TensorSpec> t;
  t.push_back({"enc.input_linear.weight", &w.input_linear_weight, kMatrix, {hp.input_dim, d}});
  t.push_back({"enc.input_linear.bias", &w.input_linear_bias, kF32, {d}});
  t.push_back({"enc.ctc_proj.weight", &w.ctc_proj_weight, kMatrix, {d, hp.output_dim}});
  t.push_back({"enc.ctc_proj.bias", &w.ctc_proj_bias, kF32, {hp.output_dim}});
  // Mirrors the shape of ctc_proj and takes class scores back to the model width. Both bypass
  // tensors are listed whatever self_cond_layer is.
  t.push_back({"enc.ctc_bypass.weight", &w.ctc_bypass_weight, kMatrix, {hp.output_dim, d}});
  t.push_back({"enc.ctc_bypass.bias", &w.ctc_bypass_bias, kF32, {d}});
  // The loop follows the vector and not hp.n_layers, so an unsized vector would leave the blocks
  // out without an error.
  for (size_t i = 0; i < w.blocks.size(); ++i) {
    const std::vector<TensorSpec> block = block_catalogue(hp, static_cast<int32_t>(i), w.blocks[i]);
    t.insert(t.end(), block.begin(), block.end());
  }
  // A real FFT has n_fft / 2 + 1 distinct bins, so 512 gives 257. build_frontend reads this table
  // and the window a second time into host memory.
  t.push_back({"frontend.mel_filterbank", &w.mel_filterbank, kF32, {hp.n_fft / 2 + 1, hp.num_mels}});
  t.push_back({"frontend.window", &w.window, kF32, {hp.win_length}});
  return t;
}

void size_weights(const Granite5CtcHparams& hp, Granite5CtcWeights& w) {
  // Replaces all blocks, which invalidates any pointer a catalogue took earlier. The clamp keeps a
  // negative count from becoming a huge unsigned size.
  w.blocks.assign(static_cast<size_t>(std::max(hp.n_layers, 0)), Granite5CtcBlockWeights{});
}

// Every class but the blank must be a token the tokenizer can decode.
orlay_status check_classes(const Granite5CtcModel& model) {
  const Granite5CtcHparams& hp = model.hparams;
  const int64_t vocab = static_cast<int64_t>(model.tok.pieces.size());
  // The highest class that is not the blank. With 100 classes and blank 99 it is 98, so 99 tokens
  // are enough; with blank 0 it is 99 and 100 are needed. If the blank is the only class it is -1,
  // which passes with any vocabulary.
  const int32_t last = hp.blank_id == hp.output_dim - 1 ? hp.output_dim - 2 : hp.output_dim - 1;
  if (last >= vocab) {
    return load_refusal("granite5_ctc: class %d is not a token of the tokenizer (%lld tokens)", last,
                static_cast<long long>(vocab));
  }
  return ORLAY_OK;
}

// Copies the checked settings into the front end's config and takes the filterbank and window from
// the file instead of computing them. model.frontend is set only on success, and the session
// refuses a model without it.
orlay_status build_frontend(GgufLoader& loader, Granite5CtcModel& model) {
  const Granite5CtcHparams& hp = model.hparams;
  MelFrontendConfig cfg;
  cfg.sample_rate = hp.sample_rate;
  cfg.n_mels = hp.num_mels;
  cfg.n_fft = hp.n_fft;
  cfg.win_length = hp.win_length;
  cfg.hop_length = hp.hop_length;
  cfg.pre_emphasis = 0.0f;
  cfg.f_min = 0.0f;
  // Half the sample rate, the highest frequency the samples can carry: 16000 gives 8000.
  cfg.f_max = static_cast<float>(hp.sample_rate) * 0.5f;
  cfg.pad_mode = hp.pad_mode;
  cfg.window = hp.window;
  cfg.normalize = hp.normalize;
  cfg.global_log_mel_max = 1.5f;
  // This is also the row length of the filterbank: 257 bins and 80 bands make 20560 values to
  // read.
  const size_t bins = static_cast<size_t>(hp.n_fft / 2 + 1);
  if (read_tensor_f32_host(loader.ctx, loader.path.c_str(), "frontend.mel_filterbank",
                           bins * static_cast<size_t>(hp.num_mels), kWho, cfg.mel_filterbank) != READ_TENSOR_OK ||
      read_tensor_f32_host(loader.ctx, loader.path.c_str(), "frontend.window", static_cast<size_t>(hp.win_length),
                           kWho, cfg.window_table) != READ_TENSOR_OK) {
    return load_refusal("granite5_ctc: frontend.mel_filterbank [%zu, %d] and frontend.window [%d] must be F32 tensors", bins,
                hp.num_mels, hp.win_length);
  }
  std::string why;
  // The config is checked before it is moved into the front end; after the move cfg must not be
  // read again.
  if (!check_mel_frontend_config(cfg, why)) return load_refusal("granite5_ctc: front end refused: %s", why.c_str());
  model.frontend = std::make_unique<MelFrontend>(std::move(cfg));
  return ORLAY_OK;
}

}  // namespace

// Binds the weights to tensors that already exist in ctx, using the same catalogue as load. It
// neither checks hp nor folds the batch norm, so both are up to the caller.
orlay_status build_weights(ggml_context* ctx, const Granite5CtcHparams& hp, Granite5CtcWeights& w) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  size_weights(hp, w);
  return bind_weights(ctx, catalogue(hp, w), kWho);
}

void init_caps(orlay_model& model) {
  model.caps.sample_rate = 16000;
  model.caps.translate = 0;
  model.caps.timestamps = ORLAY_TIMESTAMPS_NONE;
  // The bit is added with OR, so flags already set on the model stay.
  model.features |= 1ull << 3;
}

// Runs the steps in the order they depend on each other. The unique_ptr frees the half-built model
// on every early return, and *out is written only on success.
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out) {
  const int64_t start = engine_now_us();
  auto model = std::make_unique<Granite5CtcModel>();
  model->descriptor = &descriptor;
  model->load_time_us = 0;
  model->variant = loader.variant.empty() ? kDefaultVariant : loader.variant;
  model->backend_name.clear();
  init_caps(*model);
  // Has to come before check_classes, which counts the tokenizer's pieces.
  if (const orlay_status s = read_caps_and_tokenizer(loader.ctx, *model, model->tok); s != ORLAY_OK) return s;
  Granite5CtcHparams& hp = model->hparams;
  if (const orlay_status s = load_hparams(loader.ctx, hp); s != ORLAY_OK) return s;
  if (const orlay_status s = check_servable(hp); s != ORLAY_OK) return s;
  if (const orlay_status s = check_classes(*model); s != ORLAY_OK) return s;
  // Done before size_weights, so that a layer count the file cannot support is refused before
  // blocks are allocated for it.
  if (const orlay_status s = check_count_fits(loader.ctx, hp.n_layers, kBlockTensors, "encoder n_layers", kWho);
      s != ORLAY_OK) {
    return s;
  }
  if (const orlay_status s = build_frontend(loader, *model); s != ORLAY_OK) return s;

  // The catalogue built in the next statement points into these blocks, so they must have their
  // final size now.
  size_weights(hp, model->weights);
  if (const orlay_status s =
          load_catalogue(loader.path.c_str(), params, model->store, catalogue(hp, model->weights), kWho, *model);
      s != ORLAY_OK) {
    return s;
  }
  const int64_t channels = int64_t{hp.conv_expansion} * hp.hidden;
  // Needs the loaded tensor data, so it follows load_catalogue. At inference batch norm is a fixed
  // scale and shift per channel, which is why it can be folded once here. With weight 2, bias 1,
  // mean 3 and variance plus epsilon 4, the scale is 2 / 2 = 1 and the shift is 1 - 3 = -2.
  if (const orlay_status s = conformer::fold_batch_norm(model->store, model->weights.blocks, channels, kWho, kNormEps);
      s != ORLAY_OK) {
    return s;
  }
  // The time covers everything from the tokenizer to the batch norm fold.
  model->load_time_us = engine_now_us() - start;
  *out = model.release();
  return ORLAY_OK;
}

}  // namespace orlay::granite5_ctc
