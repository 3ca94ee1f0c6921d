// The sortformer model file: keys, the tensor catalogue (checked for type and
// extents), the BatchNorm fold, the load hook, the embedded form inside a
// parakeet file and the descriptor with its diarize operations.
#include <cstdio>
#include <memory>
#include <string>

#include "arch/sortformer/sortformer.h"
#include "conformer/batch_norm_fold.h"
#include "conformer/nemo_tensors.h"
#include "core/log.h"
#include "gguf/gguf_keys.h"
#include "gguf/size_ceilings.h"
#include "gguf/tensor_loading.h"
#include "model/gguf_loader.h"
#include "session/session_graph.h"

namespace orlay::sortformer {

namespace {

// The type list for tensors that must be plain F32. In bind_tensors the lambda `one` passes it for
// biases and norm weights, while matrices take kWeightMatrixTypes.
const std::vector<ggml_type> kVector = {GGML_TYPE_F32};

// gguf_find_key gives a negative index for an absent key, and index 0 is a valid hit, hence the >=
// 0. The log line names the key, because the callers return only a status.
bool present(const gguf_context* ctx, const char* key) {
  if (gguf_find_key(ctx, key) >= 0) return true;
  engine_log(ORLAY_LOG_ERROR, "sortformer: missing KV %s", key);
  return false;
}

// A required key of its listed type; absent or another type: 4.
orlay_status need_i32(const gguf_context* ctx, const char* key, int32_t& out) {
  if (!present(ctx, key)) return ORLAY_ERR_GGUF_LOAD;
  return gguf_require_i32(ctx, key, kWho, out);
}
// The range defaults to kAnyFinite; load_hparams narrows it for the dither alone.
orlay_status need_f32(const gguf_context* ctx, const char* key, float& out, FloatRange range = kAnyFinite) {
  if (!present(ctx, key)) return ORLAY_ERR_GGUF_LOAD;
  return gguf_require_f32_in(ctx, key, kWho, range, out);
}
orlay_status need_str(const gguf_context* ctx, const char* key, std::string& out) {
  if (!present(ctx, key)) return ORLAY_ERR_GGUF_LOAD;
  return gguf_require_string(ctx, key, kWho, out);
}

// A null prefix counts as an empty one: load passes nullptr, load_embedded hands on its caller's
// prefix. No separator is added, so the prefix must bring its own: "x." gives "x.diar.fc1.bias".
std::string named(const char* prefix, const char* name) { return std::string(prefix != nullptr ? prefix : "") + name; }

// The slot is written on failure too: a tensor that does not pass the check leaves it null, and
// the false result makes the binder stop there.
bool bind_checked(ggml_context* ctx, const std::string& name, const std::vector<ggml_type>& types,
          const std::vector<int64_t>& ne, ggml_tensor*& slot) {
  slot = check_tensor(ctx, name.c_str(), types, ne, kWho);
  return slot != nullptr;
}

// The log line a plain lookup gives for an absent tensor, before the checked bind.
bool exists(ggml_context* ctx, const std::string& name, const char* what) {
  if (ggml_get_tensor(ctx, name.c_str()) != nullptr) return true;
  engine_log(ORLAY_LOG_ERROR, "sortformer: missing %s %s", what, name.c_str());
  return false;
}

// Mixes values from the file with fixed ones. The band edges, padding, window shape, global
// maximum and frame rounding are constants here, so the 8000 upper edge does not follow
// hp.sample_rate.
MelFrontendConfig frontend_config(const Hparams& hp) {
  MelFrontendConfig c;
  c.sample_rate = hp.sample_rate;
  c.n_mels = hp.num_mels;
  c.n_fft = hp.n_fft;
  c.win_length = hp.win_length;
  c.hop_length = hp.hop_length;
  c.pre_emphasis = hp.pre_emphasis;
  c.f_min = 0.0f;
  c.f_max = 8000.0f;
  c.pad_mode = "constant";
  c.window = "hann_symmetric";
  c.normalize = hp.normalize;
  c.global_log_mel_max = 1.5f;
  c.ceil_frames = true;
  return c;
}

// Lets a unique_ptr free the gguf_context on the many early returns of load. gguf_free does not
// free the ggml_context created alongside it; that one goes to the model's store.
struct GgufCloser {
  void operator()(gguf_context* g) const { gguf_free(g); }
};

}  // namespace

// Reads all keys first and checks the values afterwards. The first failure is returned at once, so
// hp may be partly filled then and must not be used. Later steps size vectors and graphs from hp
// and rely on the checks made here.
orlay_status load_hparams(const gguf_context* ctx, Hparams& hp) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  // Each row ties a key to the field it fills. The order of the rows decides which missing key
  // gets reported first.
  const struct {
    const char* key;
    int32_t* out;
  } counts1[] = {
      {"stt.sortformer.max_speakers", &hp.max_speakers},
      {"stt.sortformer.frame_hop", &hp.frame_hop},
      {"stt.sortformer.encoder.n_layers", &hp.enc_n_layers},
      {"stt.sortformer.encoder.d_model", &hp.enc_d_model},
      {"stt.sortformer.encoder.n_heads", &hp.enc_n_heads},
      {"stt.sortformer.encoder.d_ff", &hp.enc_d_ff},
      {"stt.sortformer.encoder.conv_kernel", &hp.enc_conv_kernel},
      {"stt.sortformer.encoder.subsampling_factor", &hp.subsampling_factor},
      {"stt.sortformer.encoder.subsampling_channels", &hp.subsampling_channels},
      {"stt.sortformer.encoder.feat_in", &hp.feat_in},
      {"stt.sortformer.encoder.pos_emb_max_len", &hp.pos_emb_max_len},
  };
  for (const auto& k : counts1) {
    if (const orlay_status s = need_i32(ctx, k.key, *k.out); s != ORLAY_OK) return s;
  }
  if (const orlay_status s = need_str(ctx, "stt.sortformer.encoder.conv_norm_type", hp.conv_norm_type); s != ORLAY_OK) {
    return s;
  }
  const struct {
    const char* key;
    int32_t* out;
  } counts2[] = {
      {"stt.sortformer.transformer.n_layers", &hp.tf_n_layers},
      {"stt.sortformer.transformer.d_model", &hp.tf_d_model},
      {"stt.sortformer.transformer.n_heads", &hp.tf_n_heads},
      {"stt.sortformer.transformer.d_ff", &hp.tf_d_ff},
  };
  for (const auto& k : counts2) {
    if (const orlay_status s = need_i32(ctx, k.key, *k.out); s != ORLAY_OK) return s;
  }
  if (const orlay_status s = need_str(ctx, "stt.sortformer.transformer.activation", hp.tf_activation); s != ORLAY_OK) {
    return s;
  }
  // The one key here that may be absent: it then reads as false, which passes the post-LN check
  // further down.
  if (const orlay_status s = gguf_get_bool_or(ctx, "stt.sortformer.transformer.pre_ln", kWho, false, hp.tf_pre_ln);
      s != ORLAY_OK) {
    return s;
  }
  const struct {
    const char* key;
    int32_t* out;
  } frontend[] = {
      {"stt.frontend.num_mels", &hp.num_mels},
      {"stt.frontend.sample_rate", &hp.sample_rate},
      {"stt.frontend.n_fft", &hp.n_fft},
      {"stt.frontend.win_length", &hp.win_length},
      {"stt.frontend.hop_length", &hp.hop_length},
  };
  for (const auto& k : frontend) {
    if (const orlay_status s = need_i32(ctx, k.key, *k.out); s != ORLAY_OK) return s;
  }
  if (const orlay_status s = need_str(ctx, "stt.frontend.window", hp.window); s != ORLAY_OK) return s;
  if (const orlay_status s = need_str(ctx, "stt.frontend.normalize", hp.normalize); s != ORLAY_OK) return s;
  if (const orlay_status s = need_f32(ctx, "stt.frontend.dither", hp.dither, kNotNegative); s != ORLAY_OK) return s;
  if (const orlay_status s = need_f32(ctx, "stt.frontend.pre_emphasis", hp.pre_emphasis); s != ORLAY_OK) return s;
  // These four are only read, not checked for range. stream_config later puts 188 in place of a
  // chunk length, cache length or update period that is 0 or less.
  const struct {
    const char* key;
    int32_t* out;
  } stream[] = {
      {"stt.sortformer.stream.chunk_len", &hp.stream_chunk_len},
      {"stt.sortformer.stream.spkcache_len", &hp.stream_spkcache_len},
      {"stt.sortformer.stream.fifo_len", &hp.stream_fifo_len},
      {"stt.sortformer.stream.spkcache_update_period", &hp.stream_update_period},
  };
  for (const auto& k : stream) {
    if (const orlay_status s = need_i32(ctx, k.key, *k.out); s != ORLAY_OK) return s;
  }
  // The zero test has to come first, since the remainder by zero is undefined. transformer_layer
  // reshapes d_model into heads of d_model / n_heads, so nothing may be left over: 192 with 8
  // heads gives 24 each, 192 with 7 leaves 3 and is refused.
  if (hp.tf_n_heads == 0 || hp.tf_d_model % hp.tf_n_heads != 0) {
    return load_refusal("sortformer: tf_d_model %d not divisible by tf_n_heads %d", hp.tf_d_model, hp.tf_n_heads);
  }
  // transformer_layer normalises after each residual sum and has no branch for the other order, so
  // such a file would give wrong scores rather than an error.
  if (hp.tf_pre_ln) return load_refusal("sortformer: pre_ln=true transformer not supported (post-LN only)");
  // Sizes a graph is built from: nothing a real model exceeds, so a broken
  // file cannot ask for absurd graphs or buffers.
  if (const orlay_status s = check_ceilings(
          {
              {"stt.sortformer.encoder.n_layers", hp.enc_n_layers, kMaxLayers},
              {"stt.sortformer.encoder.n_heads", hp.enc_n_heads, kMaxHeads},
              {"stt.sortformer.encoder.conv_kernel", hp.enc_conv_kernel, kMaxKernel},
              {"stt.sortformer.transformer.n_layers", hp.tf_n_layers, kMaxLayers},
              {"stt.sortformer.transformer.n_heads", hp.tf_n_heads, kMaxHeads},
              {"stt.sortformer.max_speakers", hp.max_speakers, kMaxHeads},
              {"stt.frontend.num_mels", hp.num_mels, kMaxMels},
              {"stt.frontend.n_fft", hp.n_fft, kMaxFft},
              {"stt.frontend.hop_length", hp.hop_length, kMaxHop},
          },
          kWho);
      s != ORLAY_OK) {
    return s;
  }
  // The lower bounds and fixed shapes, after the upper bounds above. enc_n_heads < 1 stands before
  // the remainder to keep it from dividing by zero, and sample_rate must be positive because load
  // divides by it. An odd kernel has a middle frame: 9 has 4 on either side, 10 has no even split.
  if (hp.max_speakers < 1 || hp.enc_n_heads < 1 || hp.enc_d_model % hp.enc_n_heads != 0 ||
      hp.subsampling_factor != 8 || hp.num_mels % 8 != 0 || hp.sample_rate < 1 || hp.frame_hop < 1 ||
      hp.enc_conv_kernel % 2 == 0) {
    return load_refusal(
        "sortformer: unusable geometry (speakers %d, encoder d_model %d / %d heads, subsampling %d over %d mels, "
        "kernel %d, frame_hop %d, sample_rate %d)",
        hp.max_speakers, hp.enc_d_model, hp.enc_n_heads, hp.subsampling_factor, hp.num_mels, hp.enc_conv_kernel,
        hp.frame_hop, hp.sample_rate);
  }
  return ORLAY_OK;
}

// Restates the encoder part of Hparams in parakeet's terms, so that the parakeet graph builder and
// the conformer binding can be used unchanged. It must run before bind_conformer_tensors, which
// takes its sizes from the result.
void fill_encoder_hparams(const Hparams& hp, parakeet::ParakeetHparams& out) {
  out.n_layers = hp.enc_n_layers;
  out.d_model = hp.enc_d_model;
  out.n_heads = hp.enc_n_heads;
  out.d_ff = hp.enc_d_ff;
  out.conv_kernel = hp.enc_conv_kernel;
  out.subsampling_factor = hp.subsampling_factor;
  out.subsampling_channels = hp.subsampling_channels;
  out.pos_emb_max_len = hp.pos_emb_max_len;
  // From here to conv_norm_type the values are constants of this encoder, not keys of the file.
  // build_infer_graph does not read xscaling; it applies the factor sqrt(d_model) by itself.
  out.use_bias = true;
  out.xscaling = true;
  out.att_context_left = -1;
  out.att_context_style = parakeet::kStyleRegular;
  out.conv_context_left = -1;
  out.conv_context_right = -1;
  out.conv_norm_type = parakeet::kConvBatchNorm;
  out.fe_num_mels = hp.num_mels;
  out.fe_sample_rate = hp.sample_rate;
  out.fe_n_fft = hp.n_fft;
  out.fe_win_length = hp.win_length;
  out.fe_hop_length = hp.hop_length;
  out.fe_normalize = hp.normalize;
  out.fe_dither = hp.dither;
  out.fe_pre_emphasis = hp.pre_emphasis;
}

// Stores pointers to tensors of ctx and reads no weight values, so it can run before the tensors
// have memory. ctx must outlive w. After a failure w is partly bound and must not be used.
orlay_status bind_conformer_tensors(ggml_context* ctx, const parakeet::ParakeetHparams& hp, EncoderWeights& w,
                                    const char* prefix) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  // Each entry carries the address of its slot in w.pre_encode. `exists` runs first so that an
  // absent tensor is logged as missing and not as a failed check.
  for (const TensorSpec& e : conformer::nemo_pre_encode_tensors(w.pre_encode, hp.subsampling_channels,
                                                                parakeet::subsampled_mel_width(hp), hp.d_model)) {
    const std::string name = named(prefix, e.name.c_str());
    if (!exists(ctx, name, "conformer tensor") || !bind_checked(ctx, name, e.types, e.ne, *e.slot)) {
      return ORLAY_ERR_GGUF_LOAD;
    }
  }
  using L = conformer::ConformerLayerWeights;
  // The table is the same for each layer, so it is built once; e.slot is the index into the
  // layer's array t.
  const std::vector<conformer::LayerTensor> layer_table =
      conformer::nemo_layer_tensors(hp.d_model, hp.d_ff, hp.n_heads, hp.conv_kernel, true, true);
  // Drops pointers from an earlier bind and fixes the vector's size before references to its
  // elements are handed out.
  w.layers.assign(static_cast<size_t>(hp.n_layers), L{});
  char name[192];
  for (int32_t l = 0; l < hp.n_layers; ++l) {
    for (const auto& e : layer_table) {
      std::snprintf(name, sizeof(name), "%senc.blocks.%d.%s", prefix != nullptr ? prefix : "", l, e.suffix);
      if (!exists(ctx, name, "conformer tensor") ||
          !bind_checked(ctx, name, *e.types, e.ne, w.layers[static_cast<size_t>(l)].t[static_cast<size_t>(e.slot)])) {
        return ORLAY_ERR_GGUF_LOAD;
      }
    }
  }
  return ORLAY_OK;
}

// Binds the projection, the transformer blocks and the output layers. Extents are in ggml order,
// input width first: {e, d} takes vectors of the encoder width e to the transformer width d. As
// with the encoder, only pointers are stored.
orlay_status bind_tensors(ggml_context* ctx, const Hparams& hp, HeadWeights& w, const char* prefix) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  const int64_t e = hp.enc_d_model, d = hp.tf_d_model, ff = hp.tf_d_ff, s = hp.max_speakers;
  const auto& kMatrix = kWeightMatrixTypes;
  // Compares the extents itself before bind_checked does, so a mismatch is logged with the found
  // and the wanted sizes. `matrix` chooses between the matrix types and plain F32.
  auto one = [&](const std::string& name, bool matrix, std::vector<int64_t> ne, ggml_tensor*& slot) {
    const ggml_tensor* t = ggml_get_tensor(ctx, name.c_str());
    if (t == nullptr) {
      engine_log(ORLAY_LOG_ERROR, "sortformer: missing tensor %s", name.c_str());
      return false;
    }
    // Used for the log line only: a bias of the wrong length shows its second wanted extent as -1.
    const int64_t want1 = ne.size() > 1 ? ne[1] : -1;
    // The extents beyond those listed must be 1. Without that a [d, 4] tensor would pass for a
    // bias of length d.
    if (t->ne[0] != ne[0] || (ne.size() > 1 && t->ne[1] != ne[1]) || t->ne[2] != 1 || t->ne[3] != 1 ||
        (ne.size() == 1 && t->ne[1] != 1)) {
      engine_log(ORLAY_LOG_ERROR, "sortformer: tensor %s shape mismatch: have [%lld,%lld] want [%lld,%lld]",
                 name.c_str(), static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                 static_cast<long long>(ne[0]), static_cast<long long>(want1));
      return false;
    }
    return bind_checked(ctx, name, matrix ? kMatrix : kVector, ne, slot);
  };
  if (!one(named(prefix, "diar.encoder_proj.weight"), true, {e, d}, w.proj_w) ||
      !one(named(prefix, "diar.encoder_proj.bias"), false, {d}, w.proj_b)) {
    return ORLAY_ERR_GGUF_LOAD;
  }
  // Sized before the loop because the table below takes addresses of fields inside the elements;
  // growing the vector later would leave them dangling.
  w.blocks.assign(static_cast<size_t>(hp.tf_n_layers), TransformerBlockWeights{});
  char name[192];
  for (int32_t l = 0; l < hp.tf_n_layers; ++l) {
    TransformerBlockWeights& b = w.blocks[static_cast<size_t>(l)];
    // Rebuilt for each block since it holds the addresses of that block's slots. ff.in widens d to
    // ff and ff.out brings it back, so their extents mirror each other.
    const struct {
      const char* suffix;
      ggml_tensor** slot;
      bool matrix;
      std::vector<int64_t> ne;
    } table[] = {
        {"norm_1.weight", &b.norm1_w, false, {d}},    {"norm_1.bias", &b.norm1_b, false, {d}},
        {"attn.q.weight", &b.q_w, true, {d, d}},      {"attn.q.bias", &b.q_b, false, {d}},
        {"attn.k.weight", &b.k_w, true, {d, d}},      {"attn.k.bias", &b.k_b, false, {d}},
        {"attn.v.weight", &b.v_w, true, {d, d}},      {"attn.v.bias", &b.v_b, false, {d}},
        {"attn.out.weight", &b.out_w, true, {d, d}},  {"attn.out.bias", &b.out_b, false, {d}},
        {"norm_2.weight", &b.norm2_w, false, {d}},    {"norm_2.bias", &b.norm2_b, false, {d}},
        {"ff.in.weight", &b.ff_in_w, true, {d, ff}},  {"ff.in.bias", &b.ff_in_b, false, {ff}},
        {"ff.out.weight", &b.ff_out_w, true, {ff, d}}, {"ff.out.bias", &b.ff_out_b, false, {d}},
    };
    for (const auto& t : table) {
      std::snprintf(name, sizeof(name), "%stf.blocks.%d.%s", prefix != nullptr ? prefix : "", l, t.suffix);
      if (!one(name, t.matrix, t.ne, *t.slot)) return ORLAY_ERR_GGUF_LOAD;
    }
  }
  // The chain stops at the first tensor that fails, so one problem gives one log line. The
  // single_spk_head matrix maps d to s, one output for each speaker.
  if (!one(named(prefix, "diar.fc1.weight"), true, {d, d}, w.fc1_w) ||
      !one(named(prefix, "diar.fc1.bias"), false, {d}, w.fc1_b) ||
      !one(named(prefix, "diar.single_spk_head.weight"), true, {d, s}, w.single_w) ||
      !one(named(prefix, "diar.single_spk_head.bias"), false, {s}, w.single_b) ||
      !one(named(prefix, "diar.spk_head.weight"), true, {2 * d, s}, w.spk_w) ||
      !one(named(prefix, "diar.spk_head.bias"), false, {s}, w.spk_b)) {
    return ORLAY_ERR_GGUF_LOAD;
  }
  return ORLAY_OK;
}

// Fills a Diarizer from keys and tensors that sit inside another model's file. It neither loads
// tensor data nor builds the front end: the caller has to load the data before
// derive_embedded_tensors, and build_frontend is a call of its own.
orlay_status load_embedded(const gguf_context* gguf, ggml_context* ctx, const char* prefix, Diarizer& out) {
  if (gguf == nullptr || ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (const orlay_status s = load_hparams(gguf, out.hparams); s != ORLAY_OK) return s;
  // The layer counts are tested against the file before the bind sizes its layer vectors from
  // them.
  if (const orlay_status s = check_count_fits(gguf, out.hparams.enc_n_layers, 39, "encoder n_layers", kWho);
      s != ORLAY_OK) {
    return s;
  }
  // 16 is the number of tensors that bind_tensors looks up for one transformer block, 8 weights
  // and 8 biases. A tensor added to that table has to be counted here and in load as well.
  if (const orlay_status s = check_count_fits(gguf, out.hparams.tf_n_layers, 16, "transformer n_layers", kWho);
      s != ORLAY_OK) {
    return s;
  }
  fill_encoder_hparams(out.hparams, out.encoder_hparams);
  if (const orlay_status s = bind_conformer_tensors(ctx, out.encoder_hparams, out.encoder, prefix); s != ORLAY_OK) {
    return s;
  }
  return bind_tensors(ctx, out.hparams, out.head, prefix);
}

// Folds the batch norm values into the bound layers, so it has to come after the bind and after
// the tensor data is loaded, as in load.
orlay_status derive_embedded_tensors(Diarizer& d, WeightStore& store) {
  return conformer::fold_batch_norm(store, d.encoder.layers, d.encoder_hparams.d_model, kWho);
}

// A front end that turns out invalid is reset again. has_value() therefore means a usable one,
// which is what diarize_run tests before it computes the mel.
orlay_status build_frontend(Diarizer& d) {
  d.frontend.emplace(frontend_config(d.hparams));
  if (!d.frontend->valid()) {
    d.frontend.reset();
    return load_refusal("sortformer: the front end cannot be built from the stt.frontend.* keys");
  }
  return ORLAY_OK;
}

SortformerModel::SortformerModel() = default;
SortformerModel::~SortformerModel() = default;

// Goes from cheap to costly: keys, front end, tensor descriptions, backend choice, memory, data,
// fold. *out is written at the very end, and on an earlier return the unique_ptr destroys the
// half-built model.
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out) {
  if (out == nullptr || loader.ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  const int64_t start = engine_now_us();
  auto model = std::make_unique<SortformerModel>();
  model->descriptor = &descriptor;
  model->backend_name.clear();
  model->variant = loader.variant.empty() ? "diar_streaming_sortformer_4spk-v2.1" : loader.variant;
  Diarizer& dz = model->diarizer;
  if (const orlay_status s = load_hparams(loader.ctx, dz.hparams); s != ORLAY_OK) return s;
  if (const orlay_status s = check_count_fits(loader.ctx, dz.hparams.enc_n_layers, 39, "encoder n_layers", kWho);
      s != ORLAY_OK) {
    return s;
  }
  if (const orlay_status s = check_count_fits(loader.ctx, dz.hparams.tf_n_layers, 16, "transformer n_layers", kWho);
      s != ORLAY_OK) {
    return s;
  }
  fill_encoder_hparams(dz.hparams, dz.encoder_hparams);
  // Built before the file is opened again, so that unusable front end keys are refused before
  // memory for the weights is asked for.
  if (const orlay_status s = build_frontend(dz); s != ORLAY_OK) return s;
  ggml_context* meta = nullptr;
  // The true is no_alloc: meta gets tensor descriptions without data. The bind can then check
  // names, types and extents before store.allocate provides the memory.
  const gguf_init_params init = {true, &meta};
  std::unique_ptr<gguf_context, GgufCloser> tensors(gguf_init_from_file(loader.path.c_str(), init));
  if (!tensors) return ORLAY_ERR_GGUF_LOAD;
  // Handed over before the checks below can return, because the GgufCloser frees the gguf_context
  // but not this one.
  model->store.ctx = meta;
  if (const orlay_status s = check_tensor_extents(tensors.get(), loader.path.c_str(), kWho); s != ORLAY_OK) return s;
  if (const orlay_status s = bind_conformer_tensors(meta, dz.encoder_hparams, dz.encoder, nullptr); s != ORLAY_OK) {
    return s;
  }
  if (const orlay_status s = bind_tensors(meta, dz.hparams, dz.head, nullptr); s != ORLAY_OK) return s;
  // Has to precede allocate, which places the tensors on the chosen backends. The backend's name
  // is kept because conv_flags picks the convolution kernels by it.
  if (const orlay_status s = model->store.choose_backends(&params, ORLAY_BACKEND_AUTO, kWho); s != ORLAY_OK) return s;
  model->primary_backend = model->store.backends.primary;
  model->backend_name = ggml_backend_name(model->store.backends.primary);
  if (const orlay_status s = model->store.allocate(meta, false, kWho); s != ORLAY_OK) return s;
  // Needs both sides: the tensors must have memory by now, and the gguf_context still has to be
  // open because it says where each tensor lies in the file.
  if (const orlay_status s = load_tensor_data(loader.path.c_str(), tensors.get(), meta, kWho); s != ORLAY_OK) {
    return s;
  }
  tensors.reset();
  if (const orlay_status s = derive_embedded_tensors(dz, model->store); s != ORLAY_OK) return s;
  model->roles = ORLAY_ROLE_DIARIZE;
  model->features |= 1ull << 3;
  // The length of one output frame, with frame_hop in samples: a hop of 1280 at 16000 Hz gives
  // 1280 * 1000 / 16000 = 80 ms. The cast to double avoids an integer division.
  model->frame_ms = static_cast<double>(dz.hparams.frame_hop) * 1000.0 / dz.hparams.sample_rate;
  model->load_time_us = engine_now_us() - start;
  *out = model.release();
  return ORLAY_OK;
}

// Compares kind and tag only. The size and content of the extension struct are checked later by
// diarize_validate_params.
bool ext_supported(const orlay_model* model, int32_t kind, uint32_t tag) {
  return model != nullptr && kind == kExtKindDiarize && tag == kSfdrTag;
}

// The address of the descriptor identifies the model's type, so it must match before the
// static_cast. Another architecture's model gets 0.
int32_t diarize_max_speakers(const orlay_model* model) {
  if (model == nullptr || model->descriptor != &descriptor) return 0;
  return static_cast<const SortformerModel*>(model)->diarizer.hparams.max_speakers;
}

// Returns a bare session that the caller owns. Neither argument is used, so the caller has to set
// session->model afterwards; diarize_run refuses a session without one.
orlay_diarize_session* diarize_session_new(const orlay_model* /*model*/, const orlay_session_params* /*params*/) {
  return new SortformerSession();
}

SortformerSession::~SortformerSession() = default;

// The entries are positional and must keep the field order of DiarizeOps.
const DiarizeOps diarize_ops = {diarize_max_speakers, diarize_session_new, diarize_validate_params, diarize_run};

const ArchDescriptor descriptor = {
    .name = "sortformer",
    .load = load,
    .ext_supported = ext_supported,
    .diarize_ops = &diarize_ops,
};

}  // namespace orlay::sortformer
