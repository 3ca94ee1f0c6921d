// The parakeet model and session objects and the two hooks that make them:
// the load (keys, front end, tensors, BatchNorm fold, pointwise promotion,
// decoder runtime) and the session's creation.
#include <cstdarg>
#include <memory>

#include "arch/parakeet/parakeet.h"
#include "arch/sortformer/sortformer.h"
#include "backend/teardown.h"
#include "conformer/batch_norm_fold.h"
#include "core/log.h"
#include "core/model_file_steps.h"
#include "gguf/gguf_keys.h"
#include "gguf/size_ceilings.h"
#include "gguf/tensor_loading.h"
#include "model/gguf_loader.h"
#include "session/session_graph.h"

namespace orlay::parakeet {

namespace {

// Sizes beyond what any real model uses would let a file demand graphs and
// buffers its own size does not account for.
orlay_status check_sizes(const gguf_context* ctx, const ParakeetHparams& hp) {
  if (const orlay_status s = check_ceilings(
          {
              {"stt.parakeet.encoder.n_layers", hp.n_layers, kMaxLayers},
              {"stt.parakeet.encoder.n_heads", hp.n_heads, kMaxHeads},
              {"stt.parakeet.encoder.conv_kernel", hp.conv_kernel, kMaxKernel},
              {"stt.parakeet.predictor.n_layers", hp.pred_n_layers, kMaxLayers},
              {"stt.parakeet.predictor.vocab", hp.pred_vocab, kMaxVocab},
              {"stt.parakeet.joint.num_extra_outputs", hp.joint_num_extra_outputs, kMaxVocab},
              {"stt.parakeet.vad.context_kernel", hp.vad_context_kernel, kMaxKernel},
              {"stt.frontend.num_mels", hp.fe_num_mels, kMaxMels},
              {"stt.frontend.n_fft", hp.fe_n_fft, kMaxFft},
              {"stt.frontend.hop_length", hp.fe_hop_length, kMaxHop},
              {"stt.parakeet.encoder.streaming.pre_encode_cache_size", hp.pre_encode_cache_size,
               kMaxStreamCacheFrames},
          },
          kWho);
      s != ORLAY_OK) {
    return s;
  }
  if (const orlay_status s = check_count_fits(ctx, hp.n_layers, 20, "encoder n_layers", kWho); s != ORLAY_OK) return s;
  // The encoder graphs subsample by three stride-2 stages over whole mel
  // octets; a file that asks for another geometry could load but never run.
  if (hp.subsampling_factor != 8 || hp.fe_num_mels % 8 != 0) {
    return refuse(ORLAY_ERR_GGUF_LOAD,
                  "parakeet: the encoder runs subsampling_factor 8 over a multiple of 8 mels (the file has %d and %d)",
                  hp.subsampling_factor, hp.fe_num_mels);
  }
  return check_count_fits(ctx, hp.pred_n_layers, 3, "predictor n_layers", kWho);
}

MelFrontendConfig frontend_config(const ParakeetHparams& hp) {
  MelFrontendConfig c;
  c.sample_rate = hp.fe_sample_rate;
  c.n_mels = hp.fe_num_mels;
  c.n_fft = hp.fe_n_fft;
  c.win_length = hp.fe_win_length;
  c.hop_length = hp.fe_hop_length;
  c.pre_emphasis = hp.fe_pre_emphasis;
  c.f_min = hp.fe_f_min;
  c.f_max = hp.fe_f_max;
  c.pad_mode = "constant";
  c.window = "hann_symmetric";
  c.normalize = hp.fe_normalize;
  return c;
}

// Every class the head emits, the blank (last) aside, must be a token.
orlay_status check_head_against_tokenizer(const ParakeetModel& m) {
  const ParakeetHparams& hp = m.hparams;
  const int64_t classes = hp.head_kind == kHeadCtc ? hp.n_classes : hp.pred_vocab;
  const int64_t vocab = static_cast<int64_t>(m.tok.pieces.size());
  if (classes - 1 > vocab) {
    return refuse(ORLAY_ERR_GGUF_LOAD,
                  "parakeet: the head emits %lld token classes but the tokenizer holds %lld tokens",
                  static_cast<long long>(classes - 1), static_cast<long long>(vocab));
  }
  return ORLAY_OK;
}

// The one place the load meets an embedded speaker diarizer: its tensors
// live in the file's context and buffer under a name prefix; its BatchNorm
// is folded beside the encoder's.
orlay_status load_embedded_diarizer(const gguf_context* ctx, ParakeetModel& model) {
  bool embedded = false;
  if (const orlay_status s = gguf_get_bool_or(ctx, "stt.parakeet.diarizer.embedded", kWho, false, embedded);
      s != ORLAY_OK) {
    return s;
  }
  std::string prefix;
  if (const orlay_status s = gguf_get_string_or(ctx, "stt.parakeet.diarizer.tensor_prefix", kWho, "sortformer.", prefix);
      s != ORLAY_OK) {
    return s;
  }
  if (!embedded) return ORLAY_OK;
  auto diarizer = std::make_unique<sortformer::Diarizer>();
  if (const orlay_status s = sortformer::load_embedded(ctx, model.store.ctx, prefix.c_str(), *diarizer);
      s != ORLAY_OK) {
    return s;
  }
  if (const orlay_status s = sortformer::derive_embedded_tensors(*diarizer, model.store); s != ORLAY_OK) return s;
  if (const orlay_status s = sortformer::build_frontend(*diarizer); s != ORLAY_OK) return s;
  model.diarizer = std::move(diarizer);
  model.features |= sortformer::kFeatureEmbeddedDiarizer;
  return ORLAY_OK;
}

struct GgufCloser {
  void operator()(gguf_context* g) const { gguf_free(g); }
};

}  // namespace

orlay_status refuse(orlay_status status, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  engine_log_v(ORLAY_LOG_ERROR, format, args);
  va_end(args);
  return status;
}

PromotedWeights::~PromotedWeights() {
  buffer_free_guarded(buffer);
  if (ctx != nullptr) ggml_free(ctx);
}

ParakeetModel::ParakeetModel() = default;
// Members go in reverse order: the decoder's buffers and the promoted and
// folded weights before the store's back ends.
ParakeetModel::~ParakeetModel() = default;

ParakeetSession::ParakeetSession() = default;
// The stream's caches go with the CacheAwareStream base.
ParakeetSession::~ParakeetSession() { reset_graph_memo(graph_memo); }

void ParakeetSession::on_release() {
  enc_out = nullptr;
  reset_graph_memo(graph_memo);
}

bool streams(const ParakeetHparams& hp) {
  if (hp.head_kind != kHeadRnnt) return false;
  // A cache-aware stream carries at least one frame of attention and of
  // convolution context; a buffered one needs a chunk of at least one frame.
  if (hp.att_context_style == kStyleChunkedLimited) {
    const int32_t conv_cache = hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
    return hp.att_context_left >= 1 && hp.att_context_right >= 0 && conv_cache >= 1;
  }
  if (hp.att_context_style == kStyleChunkedLimitedWithRc) {
    return !hp.att_chunk_left_choices.empty() && menu_max(hp.att_chunk_chunk_choices) > 0 &&
           !hp.att_chunk_right_choices.empty();
  }
  return false;
}

orlay_status fuse_batch_norm(ParakeetModel& model) {
  return conformer::fold_batch_norm(model.store, model.weights.layers, model.hparams.d_model, kWho);
}

orlay_status promote_conv_pw(ParakeetModel& model) {
  using L = conformer::ConformerLayerWeights;
  std::vector<ConvPwEntry> entries;
  for (L& layer : model.weights.layers) {
    for (const L::Slot slot : {L::kPw1W, L::kPw2W}) {
      ggml_tensor*& t = layer.t[static_cast<size_t>(slot)];
      if (t != nullptr && t->type == GGML_TYPE_F16) entries.push_back({&t, t});
    }
  }
  return promote_conv_pw_f32(model.store.backends, entries, kWho, &model.promoted.ctx, &model.promoted.buffer);
}

orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out) {
  if (out == nullptr || loader.ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  const int64_t start = engine_now_us();
  auto model = std::make_unique<ParakeetModel>();
  model->descriptor = &descriptor;
  model->load_time_us = 0;
  model->variant = loader.variant.empty() ? "tdt-0.6b-v2" : loader.variant;
  model->backend_name.clear();
  model->init_caps_plain();
  model->caps.timestamps = ORLAY_TIMESTAMPS_TOKEN;
  if (const orlay_status s = read_caps_and_tokenizer(loader.ctx, *model, model->tok); s != ORLAY_OK) return s;
  ParakeetHparams& hp = model->hparams;
  if (const orlay_status s = load_hparams(loader.ctx, hp); s != ORLAY_OK) return s;
  if (const orlay_status s = check_sizes(loader.ctx, hp); s != ORLAY_OK) return s;
  if (hp.has_vad) model->features |= 1ull << 2;
  // Only an RNN-T head streams: a file that claims streaming otherwise
  // would fail every stream after taking its audio.
  model->caps.streaming = streams(hp) ? 1 : 0;

  model->frontend.emplace(frontend_config(hp));
  if (!model->frontend->valid()) {
    return refuse(ORLAY_ERR_GGUF_LOAD, "parakeet: the front end cannot be built from the stt.frontend.* keys");
  }

  ggml_context* meta = nullptr;
  const gguf_init_params init = {true, &meta};
  std::unique_ptr<gguf_context, GgufCloser> tensors(gguf_init_from_file(loader.path.c_str(), init));
  if (!tensors) return ORLAY_ERR_GGUF_LOAD;
  model->store.ctx = meta;
  if (const orlay_status s = check_tensor_extents(tensors.get(), loader.path.c_str(), kWho); s != ORLAY_OK) return s;
  if (const orlay_status s = build_weights(model->store.ctx, hp, model->weights); s != ORLAY_OK) return s;
  if (const orlay_status s = check_head_against_tokenizer(*model); s != ORLAY_OK) return s;
  if (const orlay_status s = model->store.choose_backends(&params, ORLAY_BACKEND_AUTO, kWho); s != ORLAY_OK) return s;
  model->primary_backend = model->store.backends.primary;
  model->backend_name = ggml_backend_name(model->store.backends.primary);
  if (const orlay_status s = model->store.allocate(model->store.ctx, false, kWho); s != ORLAY_OK) return s;
  if (const orlay_status s = load_tensor_data(loader.path.c_str(), tensors.get(), model->store.ctx, kWho);
      s != ORLAY_OK) {
    return s;
  }
  if (const orlay_status s = load_embedded_diarizer(loader.ctx, *model); s != ORLAY_OK) return s;
  tensors.reset();

  if (hp.conv_norm_type == kConvBatchNorm) {
    if (const orlay_status s = fuse_batch_norm(*model); s != ORLAY_OK) return s;
  }
  if (const orlay_status s = promote_conv_pw(*model); s != ORLAY_OK) return s;
  if (const orlay_status s = load_decoder(model->weights, hp, model->decoder); s != ORLAY_OK) return s;
  model->frame_ms = ms_per_frame(hp);
  model->load_time_us = engine_now_us() - start;
  *out = model.release();
  return ORLAY_OK;
}

orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out) {
  if (model == nullptr || model->descriptor != &descriptor || out == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<ParakeetSession>();
  session->model = model;
  session->n_threads = params.n_threads;
  session->kv_type = params.kv_type;
  *out = session.release();
  return ORLAY_OK;
}

}  // namespace orlay::parakeet
