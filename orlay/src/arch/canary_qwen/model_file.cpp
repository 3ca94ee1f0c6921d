// The canary_qwen model file: keys and their checks, the tensor catalogue,
// the chat prompt, the load-time weight preparation and the session hook.
#include <memory>
#include <string>

#include "arch/canary_qwen/canary_qwen.h"
#include "causal_lm/family_load.h"
#include "conformer/batch_norm_fold.h"
#include "core/log.h"
#include "encdec/encoder_catalogue.h"
#include "gguf/gguf_keys.h"
#include "gguf/size_ceilings.h"
#include "gguf/tensor_loading.h"
#include "model/gguf_loader.h"
#include "session/session_graph.h"

namespace orlay::canary_qwen {

// The address of this object also serves as the model's type tag: init_context and usable()
// compare it with model->descriptor before they cast to CanaryQwenModel.
const ArchDescriptor descriptor = {
    .name = "canary_qwen",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

// The explicit order lets go of the packed weights and the front end before the store is released.
// Left to the member destructors, the order would follow the declarations in reverse.
CanaryQwenModel::~CanaryQwenModel() {
  free_weight_buffer(packed);
  frontend.reset();
  store.release();
}

// This also runs when init_context fails to allocate `kv`, and at that point `kv_batched` has not
// been set up there either, so kv_free has to accept caches in that state.
CanaryQwenSession::~CanaryQwenSession() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(kv_batched);
}

namespace {

// For biases and norms, which must be stored as F32; the weight matrices take the wider list
// kWeightMatrixTypes.
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};

// The reader carries its state through a chain, so one test after the chain covers all its keys.
// On failure `hp` may be partly written and must not be used.
orlay_status read_keys(const gguf_context* ctx, Hparams& hp) {
  const std::string e = "stt.canary_qwen.encoder.";
  const std::string d = "stt.canary_qwen.decoder.";
  causal_lm::KeyReader k(ctx, kWho);
  k.i32(e + "n_layers", hp.enc_n_layers)
      .i32(e + "d_model", hp.enc_d_model)
      .i32(e + "n_heads", hp.enc_n_heads)
      .i32(e + "d_ff", hp.enc_d_ff)
      .i32(e + "conv_kernel", hp.enc_conv_kernel)
      .i32(e + "subsampling_factor", hp.enc_subsampling_factor)
      .i32(e + "subsampling_channels", hp.enc_subsampling_channels)
      .i32(e + "pos_emb_max_len", hp.enc_pos_emb_max_len);
  if (!k.ok()) return k.status();
  // Absent, of another type or 0: the decoder's width (settled below).
  if (gguf_require_u32(ctx, "stt.canary_qwen.perception.output_dim", hp.output_dim) != KV_FOUND) hp.output_dim = 0;
  // The -1 is no default: a missing key refuses the file just below, and a negative id stored in
  // the file is refused by check_values.
  hp.audio_locator_id = -1;
  if (gguf_get_u32_or_i32(ctx, "stt.canary_qwen.perception.audio_locator_id", hp.audio_locator_id) != KV_FOUND) {
    return load_refusal("%s: missing or invalid stt.canary_qwen.perception.audio_locator_id", kWho);
  }
  k.i32(d + "n_layers", hp.dec_n_layers)
      .i32(d + "hidden_size", hp.dec_hidden)
      .i32(d + "intermediate_size", hp.dec_intermediate)
      .i32(d + "n_heads", hp.dec_n_heads)
      .i32(d + "n_kv_heads", hp.dec_n_kv_heads)
      .i32(d + "head_dim", hp.dec_head_dim)
      .i32(d + "max_position_embeddings", hp.dec_max_pos)
      .i32(d + "vocab_size", hp.dec_vocab)
      .eps(d + "rms_norm_eps", hp.rms_norm_eps)
      .f32(d + "rope_theta", hp.rope_theta, kPositive)
      .flag(d + "tie_word_embeddings", true, hp.tie_word_embeddings)
      .i32("stt.frontend.sample_rate", hp.sample_rate)
      .i32("stt.frontend.num_mels", hp.num_mels)
      .i32("stt.frontend.n_fft", hp.n_fft)
      .i32("stt.frontend.win_length", hp.win_length)
      .i32("stt.frontend.hop_length", hp.hop_length)
      .f32("stt.frontend.pre_emphasis", hp.pre_emphasis)
      .f32("stt.frontend.f_min", hp.f_min)
      .f32("stt.frontend.f_max", hp.f_max)
      .str("stt.frontend.pad_mode", hp.pad_mode)
      .str("stt.frontend.normalize", hp.normalize);
  if (!k.ok()) return k.status();
  // This can only be settled once the decoder keys are read. A file without the key therefore
  // passes the width comparison in check_values, and only an explicit, differing value is refused
  // there.
  if (hp.output_dim == 0) hp.output_dim = hp.dec_hidden;
  return ORLAY_OK;
}

// The order matters: the positive checks come first because the later tests take remainders by
// these head counts.
orlay_status check_values(const Hparams& hp) {
  // Zero head counts and a zero sample rate would be divided by later.
  if (hp.dec_n_kv_heads <= 0 || hp.dec_n_heads <= 0 || hp.enc_n_heads <= 0 || hp.sample_rate <= 0) {
    return load_refusal("%s: head counts and sample_rate must be positive (dec.n_heads=%d dec.n_kv_heads=%d "
                        "enc.n_heads=%d sample_rate=%d)",
                        kWho, hp.dec_n_heads, hp.dec_n_kv_heads, hp.enc_n_heads, hp.sample_rate);
  }
  // Key/value heads are shared by equal groups of query heads: 16 heads over 8 key/value heads
  // gives groups of 2, while 16 over 6 leaves a remainder of 4 and is refused.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
    return load_refusal("%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", kWho, hp.dec_n_heads,
                        hp.dec_n_kv_heads);
  }
  // Widened to 64 bits because the ceilings have not been applied yet and the file's values could
  // overflow a 32-bit product. For example, 16 heads of 128 need a hidden size of 2048.
  if (int64_t{hp.dec_n_heads} * hp.dec_head_dim != hp.dec_hidden) {
    return load_refusal("%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", kWho, hp.dec_n_heads,
                        hp.dec_head_dim, hp.dec_hidden);
  }
  if (hp.output_dim != hp.dec_hidden) {
    return load_refusal("%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM embedding "
                        "stream",
                        kWho, hp.output_dim, hp.dec_hidden);
  }
  if (hp.audio_locator_id < 0) return load_refusal("%s: audio_locator_id must be >= 0", kWho);
  // The message spells out 8 and 128, so it has to be changed together with kSubsampling and
  // kNumMels.
  if (hp.enc_subsampling_factor != kSubsampling || hp.num_mels != kNumMels) {
    return load_refusal("%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)", kWho,
                        hp.enc_subsampling_factor, hp.num_mels);
  }
  // What the graphs need beyond the file's own checks.
  if (hp.dec_head_dim % 2 != 0) {
    // Rotary embedding turns the head's dimensions in pairs, so an odd size would leave one
    // without a partner.
    return load_refusal("%s: decoder head_dim (%d) must be even for the rotary embedding", kWho, hp.dec_head_dim);
  }
  // enc_n_heads is already known to be positive, which makes the remainder defined. The even width
  // is needed by the relative position table, which pairs sines with cosines.
  if (hp.enc_d_model <= 0 || hp.enc_d_model % hp.enc_n_heads != 0 || hp.enc_d_model % 2 != 0) {
    return load_refusal("%s: encoder d_model (%d) must be even and divisible by n_heads (%d)", kWho, hp.enc_d_model,
                        hp.enc_n_heads);
  }
  // hop_length has to be proven positive here because the ceiling table below divides the sample
  // rate by it.
  if (hp.enc_d_ff <= 0 || hp.enc_conv_kernel <= 0 || hp.enc_subsampling_channels <= 0 || hp.dec_n_layers <= 0 ||
      hp.dec_intermediate <= 0 || hp.dec_vocab <= 0 || hp.dec_max_pos <= 0 || hp.hop_length <= 0 || hp.win_length <= 0 || hp.n_fft <= 0) {
    return load_refusal("%s: encoder, decoder and front-end sizes must be positive", kWho);
  }
  // Bounds the sizes that the file dictates before layer vectors, caches or buffers are made from
  // them. The frame rate is derived: 16000 samples per second with a hop of 160 give 100 frames,
  // while a hop of 1 would give 16000.
  return check_ceilings(
      {
          {"stt.canary_qwen.encoder.n_layers", hp.enc_n_layers, kMaxLayers},
          {"stt.canary_qwen.encoder.n_heads", hp.enc_n_heads, kMaxHeads},
          {"stt.canary_qwen.encoder.conv_kernel", hp.enc_conv_kernel, kMaxKernel},
          {"stt.canary_qwen.decoder.n_layers", hp.dec_n_layers, kMaxLayers},
          {"stt.canary_qwen.decoder.n_heads", hp.dec_n_heads, kMaxHeads},
          {"stt.canary_qwen.decoder.vocab_size", hp.dec_vocab, kMaxVocab},
          {"stt.canary_qwen.decoder.max_position_embeddings", hp.dec_max_pos, kMaxTextPositions},
          {"stt.frontend.n_fft", hp.n_fft, kMaxFft},
          {"stt.frontend.win_length", hp.win_length, kMaxFft},
          {"stt.frontend.hop_length", hp.hop_length, kMaxHop},
          {"front-end frames per second", hp.sample_rate / hp.hop_length, kMaxFrameRate},
      },
      kWho);
}

// Each entry pairs a name, the accepted types and a shape with the address of the slot to fill.
// Those addresses point into `w`, so `w` must outlive the list and its layer vectors must not be
// resized while it is in use.
std::vector<TensorSpec> catalogue(const Hparams& hp, Weights& w) {
  const int64_t h = hp.dec_hidden;
  const std::vector<ggml_type>& lin = kWeightMatrixTypes;
  // Both vectors get their final size before any slot address is taken, since a later reallocation
  // would leave the entries dangling. Assigning also clears whatever an earlier bind left in the
  // layers.
  w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), conformer::ConformerLayerWeights{});
  w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), DecoderLayer{});
  std::vector<TensorSpec> t;
  encdec::encoder_catalogue(t,
                            {hp.enc_d_model, hp.enc_d_ff, hp.enc_n_heads, hp.enc_conv_kernel,
                             hp.enc_subsampling_channels, hp.num_mels, hp.enc_subsampling_factor},
                            w.pre, w.enc_layers);
  // Shapes are in ggml order, with the row length first: the projector has output_dim rows of
  // enc_d_model values, and the embedding below has one row of `h` values per vocabulary id.
  t.push_back({"enc.proj.weight", &w.proj_w, lin, {hp.enc_d_model, hp.output_dim}});
  t.push_back({"enc.proj.bias", &w.proj_b, kF32, {hp.output_dim}});
  t.push_back({"dec.token_embd.weight", &w.token_embd, lin, {h, hp.dec_vocab}});
  for (size_t n = 0; n < w.dec_layers.size(); ++n) {
    DecoderLayer& b = w.dec_layers[n];
    causal_lm::add_decoder_layer(t, "dec.blocks." + std::to_string(n) + ".", causal_lm::layer_slots(b, true),
                                 {h, hp.dec_intermediate, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim});
  }
  t.push_back({"dec.output_norm.weight", &w.output_norm, kF32, {h}});
  return t;
}

// Every id of a prompt reaches a row lookup of the embedding: the batched
// prefill gathers the locators too.
orlay_status check_prompt_ids(const CanaryQwenModel& m) {
  const int32_t v = m.hparams.dec_vocab;
  // Only the upper bound is tested, because check_values has already refused a negative locator.
  if (m.hparams.audio_locator_id >= v) {
    return load_refusal("canary_qwen: audio_locator_id (%d) outside the decoder vocabulary [0, %d)",
                        m.hparams.audio_locator_id, v);
  }
  for (const auto* list : {&m.prefix_ids, &m.suffix_ids}) {
    for (const int32_t id : *list) {
      // These ids come from the tokenizer while dec_vocab comes from a separate key, so a file can
      // hold a pair that disagree.
      if (id < 0 || id >= v) {
        return load_refusal("canary_qwen: chat prompt id %d outside the decoder vocabulary [0, %d)", id, v);
      }
    }
  }
  return ORLAY_OK;
}

// Needs the hyperparameters already checked by load_hparams. If a size were not positive, the
// context budget would keep its earlier value, and frame_ms, which is read from it, would do the
// same.
void write_budget(CanaryQwenModel& m) {
  const Hparams& hp = m.hparams;
  m.caps.max_audio_ms = max_audio_ms(hp);
  if (hp.dec_max_pos > 0 && hp.enc_subsampling_factor > 0 && hp.hop_length > 0 && hp.sample_rate > 0) {
    m.context_budget =
        causal_lm::decoder_budget(hp.dec_max_pos, kPromptAllowance, kOutputReserve, ms_per_audio_token(hp),
                                  hp.dec_n_layers, hp.dec_n_kv_heads, hp.dec_head_dim);
  }
  m.frame_ms = m.context_budget.audio_ms_per_position;
}

MelFrontendConfig frontend_config(const Hparams& hp) {
  MelFrontendConfig c;
  c.sample_rate = hp.sample_rate;
  c.n_mels = hp.num_mels;
  c.n_fft = hp.n_fft;
  c.win_length = hp.win_length;
  c.hop_length = hp.hop_length;
  c.pre_emphasis = hp.pre_emphasis;
  c.f_min = hp.f_min;
  c.f_max = hp.f_max;
  c.pad_mode = hp.pad_mode;
  c.normalize = hp.normalize;
  // The window and the log-mel maximum are fixed for this family; the fields above come from the
  // file's keys.
  c.window = "hann_symmetric";
  c.global_log_mel_max = 1.5f;
  return c;
}

// One tensor to convert: the layer slot and its source.
struct Promotion {
  // Address of the pointer that the graph builders read. It may lie inside a layer vector, so that
  // vector must keep its storage until promote has finished.
  ggml_tensor** slot;
  ggml_tensor* source;
};

// F32 copies of `list` (all of type `from`) in one new buffer of the primary
// back end; the slots then point at the copies, the sources stay loaded.
orlay_status promote(CanaryQwenModel& m, const std::vector<Promotion>& list, ggml_type from, const char* alloc_msg,
                     const char* no_trait_msg, size_t& count) {
  // Set before the early returns, so a skipped promotion reports zero and the callers write no
  // success line.
  count = 0;
  if (list.empty()) return ORLAY_OK;
  const ggml_type_traits* traits = ggml_get_type_traits(from);
  // A missing converter is not an error: the slots keep their original tensors and the load goes
  // on after a warning.
  if (traits == nullptr || traits->to_float == nullptr) {
    engine_log(ORLAY_LOG_WARN, "%s", no_trait_msg);
    return ORLAY_OK;
  }
  // Sized for exactly one tensor per list entry. The store owns the context, so the copies live as
  // long as the other weights.
  ggml_context* ctx = m.store.add_context(list.size());
  if (ctx == nullptr) return ORLAY_ERR_OUT_OF_MEMORY;
  std::vector<ggml_tensor*> copies;
  for (const Promotion& p : list) {
    // Passing all GGML_MAX_DIMS extents keeps the source's shape as it is, trailing ones included.
    ggml_tensor* c = ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, p.source->ne);
    if (c == nullptr) return ORLAY_ERR_OUT_OF_MEMORY;
    ggml_set_name(c, ggml_get_name(p.source));
    copies.push_back(c);
  }
  // No slot has been changed yet, so a failure here or above leaves the layers pointing at their
  // originals.
  if (m.store.allocate(ctx, false, kWho) != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "%s", alloc_msg);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  std::vector<uint8_t> raw;
  std::vector<float> values;
  for (size_t i = 0; i < list.size(); ++i) {
    const Promotion& p = list[i];
    // The data goes through host memory because the source may lie in a device buffer. `raw` and
    // `values` are reused, so their storage grows to the largest tensor and not to the sum of
    // them.
    raw.resize(ggml_nbytes(p.source));
    ggml_backend_tensor_get(p.source, raw.data(), 0, raw.size());
    values.resize(static_cast<size_t>(ggml_nelements(p.source)));
    // Converts the whole tensor as one long row. That holds for F16 and BF16, the two types the
    // callers pass, as they store each element by itself; a block-quantized type would need care
    // with its row lengths.
    traits->to_float(raw.data(), values.data(), ggml_nelements(p.source));
    ggml_backend_tensor_set(copies[i], values.data(), 0, values.size() * sizeof(float));
    *p.slot = copies[i];
    // Adds up over the conv and the linear pass. A weight of 1000 half-precision elements counts
    // 4000 bytes here, on top of the 2000 of its source, which stays loaded.
    m.promoted_bytes += ggml_nbytes(copies[i]);
  }
  count = list.size();
  return ORLAY_OK;
}

// The order carries dependencies: checked hyperparameters feed the budget and the token range, the
// chat pieces feed the prompt, and the weights come last, so a file with a bad key or tokenizer is
// refused before the bulk of its data is read.
orlay_status load_into(CanaryQwenModel& m, GgufLoader& loader, const orlay_model_params& params) {
  Hparams& hp = m.hparams;
  init_caps(m);
  if (const orlay_status s = causal_lm::read_model_header(loader, kDefaultVariant, m, m.tok); s != ORLAY_OK) return s;
  if (const orlay_status s = load_hparams(loader.ctx, hp); s != ORLAY_OK) return s;
  write_budget(m);
  if (const orlay_status s = causal_lm::take_tokenizer_ids(m.tok, hp.dec_vocab, kWho, hp); s != ORLAY_OK) return s;
  // The run compares each decoded id with eos_id to end the text. A negative value would match no
  // argmax, and decoding would go on until the budget ran out.
  if (hp.eos_id < 0) return load_refusal("canary_qwen: GGUF tokenizer has no eos_token_id");
  const std::initializer_list<causal_lm::PieceId> pieces = {{"<|im_start|>", &m.chat.im_start},
                                                            {"<|im_end|>", &m.chat.im_end},
                                                            {"user", &m.chat.user},
                                                            {"assistant", &m.chat.assistant}};
  // build_chat_prompt copies these four ids' markers into the prompt lists, so they have to be
  // resolved before it is called.
  if (const orlay_status s = causal_lm::look_up_chat_pieces(m.tok, pieces, kWho); s != ORLAY_OK) return s;
  if (const orlay_status s = build_chat_prompt(m); s != ORLAY_OK) return s;
  if (const orlay_status s = check_prompt_ids(m); s != ORLAY_OK) return s;
  if (const orlay_status s = causal_lm::build_mel_frontend(loader, kWho, frontend_config(hp),
                                                           "unusable front-end configuration", m.frontend);
      s != ORLAY_OK) {
    return s;
  }

  // Runs before the tensors are bound, because catalogue sizes its layer vectors straight from
  // these two counts.
  if (const orlay_status s = causal_lm::check_counts_fit(
          loader.ctx, {{hp.enc_n_layers, 39, "encoder layers"}, {hp.dec_n_layers, 11, "decoder layers"}}, kWho);
      s != ORLAY_OK) {
    return s;
  }
  causal_lm::WeightsLoad plan = causal_lm::decoder_weights_load(loader.path.c_str(), params, kWho, m.weights.dec_layers,
                                                                hp.dec_hidden, hp.dec_intermediate, m.packed);
  // Captures `hp` and `m` by reference, which is sound because the plan is used up by
  // load_model_weights before this function returns.
  plan.bind = [&](ggml_context* ctx) { return bind_tensors(ctx, hp, m.weights); };
  // Folding comes before promotion because promotion copies the values found at that moment. A
  // change written into the originals afterwards would not reach the F32 copies that the graphs
  // then use.
  plan.after_read = [&m] {
    if (const orlay_status s = fuse_batch_norm(m); s != ORLAY_OK) return s;
    if (const orlay_status s = promote_conv_weights(m); s != ORLAY_OK) return s;
    return promote_linear_weights(m);
  };
  if (const orlay_status s = causal_lm::load_model_weights(m, m.store, plan); s != ORLAY_OK) return s;
  if (m.promoted_bytes > 0) {
    engine_log(ORLAY_LOG_INFO,
               "canary_qwen: F32 copies of %zu conv and %zu linear weights stay beside their originals (%zu bytes)",
               m.conv_promoted, m.linear_promoted, m.promoted_bytes);
  }
  return ORLAY_OK;
}

}  // namespace

// One audio position covers hop_length * subsampling samples: a hop of 160, a factor of 8 and
// 16000 Hz give 160 * 8 * 1000 / 16000 = 80 ms. The leading cast keeps the whole product in
// floating point.
double ms_per_audio_token(const Hparams& hp) {
  if (hp.sample_rate <= 0) return 0.0;
  return static_cast<double>(hp.hop_length) * hp.enc_subsampling_factor * 1000.0 / hp.sample_rate;
}

// Converts the positions left above kAudioFloor into time, or gives 0 when none are left. With
// 1000 positions left, a hop of 160 and 16000 Hz that is 1000 * 8 * 160 * 1000 / 16000 = 80000 ms.
// The product is 64-bit and the division comes last, so rounding happens once.
int64_t max_audio_ms(const Hparams& hp) {
  if (hp.dec_max_pos <= kAudioFloor || hp.enc_subsampling_factor <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0) {
    return 0;
  }
  return int64_t{hp.dec_max_pos - kAudioFloor} * hp.enc_subsampling_factor * hp.hop_length * 1000 / hp.sample_rate;
}

void init_caps(CanaryQwenModel& model) { model.init_caps_plain(); }

// The values are checked only after all of them are read, since several rules compare encoder,
// decoder and front-end keys with each other. On any error `hp` may be half filled.
orlay_status load_hparams(const gguf_context* ctx, Hparams& hp) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (const orlay_status s = read_keys(ctx, hp); s != ORLAY_OK) return s;
  return check_values(hp);
}

// Whatever bind_weights reports, the caller sees the one load error; only a null context gets a
// status of its own.
orlay_status bind_tensors(ggml_context* ctx, const Hparams& hp, Weights& w) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  return bind_weights(ctx, catalogue(hp, w), kWho) == ORLAY_OK ? ORLAY_OK : ORLAY_ERR_GGUF_LOAD;
}

// The turn markers go in as ids, and only the plain text between them is encoded. The prefix opens
// the user turn with the instruction; the suffix closes it and opens the assistant's turn.
// prompt_ids later puts the audio placeholders between the two.
orlay_status build_chat_prompt(CanaryQwenModel& m) {
  if (!m.tok.can_encode()) {
    return load_refusal("canary_qwen: tokenizer has no BPE encoder — cannot tokenize chat template at load time");
  }
  // The encoder replaces its output: each text goes through a scratch list.
  std::vector<int32_t> ids;
  const auto append = [&](const char* text, std::vector<int32_t>& to) {
    const orlay_status s = m.tok.encode(text, ids);
    if (s == ORLAY_OK) to.insert(to.end(), ids.begin(), ids.end());
    return s;
  };
  // assign starts the list afresh, so a second call replaces the prompt and does not lengthen it.
  m.prefix_ids.assign(1, m.chat.im_start);
  if (const orlay_status s = append("user\nTranscribe the following: ", m.prefix_ids); s != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "canary_qwen: prefix BPE encode failed");
    return s;
  }
  m.suffix_ids.assign(1, m.chat.im_end);
  if (const orlay_status s = append("\n", m.suffix_ids); s != ORLAY_OK) return s;
  m.suffix_ids.push_back(m.chat.im_start);
  return append("assistant\n", m.suffix_ids);
}

orlay_status fuse_batch_norm(CanaryQwenModel& m) {
  return conformer::fold_batch_norm(m.store, m.weights.enc_layers, m.hparams.enc_d_model, kWho);
}

// Applies to whatever primary back end is in use, unlike the linear pass. It touches only the two
// pointwise and the depthwise weights of each block, and only where they are F16; the
// pre-encoder's convolutions keep their type.
orlay_status promote_conv_weights(CanaryQwenModel& m) {
  using S = conformer::ConformerLayerWeights;
  if (m.store.backends.primary == nullptr) return ORLAY_OK;
  std::vector<Promotion> list;
  for (S& l : m.weights.enc_layers) {
    for (const S::Slot slot : {S::kPw1W, S::kDwW, S::kPw2W}) {
      ggml_tensor* t = l.t[slot];
      if (t != nullptr && t->type == GGML_TYPE_F16) list.push_back({&l.t[slot], t});
    }
  }
  const orlay_status s = promote(m, list, GGML_TYPE_F16, "canary_qwen: conv F16->F32 promotion buffer alloc failed",
                                 "canary_qwen: no f16 to_float trait — skipping conv promotion", m.conv_promoted);
  // The count is still zero when the converter was missing, so the line appears only if copies
  // were made.
  if (s == ORLAY_OK && m.conv_promoted > 0) {
    engine_log(ORLAY_LOG_INFO, "canary_qwen: promoted %zu F16 conv weights to F32", m.conv_promoted);
  }
  return s;
}

// Only for a CPU primary back end, and only for BF16; on other devices, or with other types, the
// matrices stay as loaded. Slots are gathered first and filtered by type afterwards, so a new
// matrix needs just one more entry in the lists.
orlay_status promote_linear_weights(CanaryQwenModel& m) {
  using S = conformer::ConformerLayerWeights;
  if (m.store.backends.primary_kind != DEVICE_CPU) return ORLAY_OK;
  Weights& w = m.weights;
  std::vector<ggml_tensor**> slots = {&w.pre.out_w};
  for (S& l : w.enc_layers) {
    for (const S::Slot slot : {S::kFf1W1, S::kFf1W2, S::kQW, S::kKW, S::kVW, S::kOutW, S::kPosW, S::kFf2W1,
                               S::kFf2W2}) {
      slots.push_back(&l.t[slot]);
    }
  }
  slots.push_back(&w.proj_w);
  // One slot serves both the row lookup and the output head, so a single promotion covers both
  // uses.
  slots.push_back(&w.token_embd);
  for (DecoderLayer& b : w.dec_layers) {
    for (ggml_tensor** p : {&b.q, &b.k, &b.v, &b.o, &b.gate, &b.up, &b.down}) {
      slots.push_back(p);
    }
  }
  std::vector<Promotion> list;
  for (ggml_tensor** p : slots) {
    // The null test comes first because a slot may have no tensor bound to it.
    if (*p != nullptr && (*p)->type == GGML_TYPE_BF16) list.push_back({p, *p});
  }
  const orlay_status s = promote(m, list, GGML_TYPE_BF16, "canary_qwen: BF16→F32 linear promotion buffer alloc failed",
                                 "canary_qwen: no bf16 to_float trait — skipping linear promotion", m.linear_promoted);
  if (s == ORLAY_OK && m.linear_promoted > 0) {
    engine_log(ORLAY_LOG_INFO, "canary_qwen: promoted %zu BF16 linear weights to F32 for CPU backend",
               m.linear_promoted);
  }
  return s;
}

// The shared loader gets the descriptor and calls load_into for the steps special to this family.
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out) {
  return causal_lm::load_family_model(descriptor, loader, params, out, load_into);
}

orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out) {
  // The descriptor test is what makes the static_cast below valid, so it has to stay ahead of it.
  if (model == nullptr || out == nullptr || model->descriptor != &descriptor) return ORLAY_ERR_INVALID_ARGUMENT;
  const auto& m = *static_cast<const CanaryQwenModel*>(model);
  const Hparams& hp = m.hparams;
  auto s = causal_lm::new_session<CanaryQwenSession>(model, params);
  apply_flash_env(s->use_flash_encoder, s->use_flash_decoder);
  // The first cache holds kFirstCache positions; each run then asks prepare_run_cache for the size
  // it needs. On failure `s` still owns the session, so returning frees it and leaves *out
  // untouched.
  if (!causal_lm::kv_init(s->kv, m.store.backends.primary, kFirstCache, hp.dec_n_kv_heads, hp.dec_head_dim,
                          hp.dec_n_layers, causal_lm::kv_element_type(s->kv_type))) {
    engine_log(ORLAY_LOG_ERROR,
               "canary_qwen init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads x %d head-dim x %d "
               "layers) — out of memory.",
               hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  *out = s.release();
  return ORLAY_OK;
}

}  // namespace orlay::canary_qwen
