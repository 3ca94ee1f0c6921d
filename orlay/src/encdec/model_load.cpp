// The loading steps shared by cohere and canary.
#include "encdec/model_load.h"

#include <memory>

#include "backend/teardown.h"
#include "encdec/encdec_model.h"
#include "gguf/tensor_loading.h"

namespace orlay::encdec {

// Loads a model's front-end tables and tensor data, prepares F32 copies of its F16 pointwise
// convolutions, and frees what the model owns. load_file_tensors works in a fixed order: metadata,
// extent check, binding, backend choice, allocation, data. The destructor frees the promoted
// copies and then the store; primary_backend is only cleared, since it is borrowed from the store.
EncDecModel::~EncDecModel() {
  if (promoted_buffer != nullptr) buffer_free_guarded(promoted_buffer);
  if (promoted_ctx != nullptr) ggml_free(promoted_ctx);
  promoted_buffer = nullptr;
  promoted_ctx = nullptr;
  store.release();
  primary_backend = nullptr;
  frontend.reset();
}

orlay_status load_mel_frontend(const GgufLoader& loader, MelFrontendConfig config, const char* who,
                               std::optional<MelFrontend>& frontend) {
  // A real FFT of n_fft points has n_fft / 2 + 1 bins: 512 gives 257, so a 128-mel filterbank must
  // hold 32896 values.
  const size_t bins = static_cast<size_t>(config.n_fft / 2 + 1);
  // Statuses up to READ_TENSOR_ABSENT pass, so a file without these tensors still loads; only a
  // higher status refuses it.
  if (read_tensor_f32_host(loader.ctx, loader.path.c_str(), "frontend.mel_filterbank",
                           bins * static_cast<size_t>(config.n_mels), who, config.mel_filterbank) > READ_TENSOR_ABSENT ||
      read_tensor_f32_host(loader.ctx, loader.path.c_str(), "frontend.window", static_cast<size_t>(config.win_length),
                           who, config.window_table) > READ_TENSOR_ABSENT) {
    return ORLAY_ERR_GGUF_LOAD;
  }
  if (std::string why; !check_mel_frontend_config(config, why)) {
    return load_refusal("%s: unusable front-end configuration: %s", who, why.c_str());
  }
  frontend.reset();
  frontend.emplace(std::move(config));
  return ORLAY_OK;
}

namespace {

struct GgufCloser {
  void operator()(gguf_context* g) const { gguf_free(g); }
};

}  // namespace

orlay_status load_file_tensors(const GgufLoader& loader, const orlay_model_params* params, orlay_model& m,
                               WeightStore& store, const char* who, const std::function<orlay_status()>& bind) {
  ggml_context* meta = nullptr;
  // With no_alloc true, this reads the tensor descriptions into meta without their data.
  const gguf_init_params init = {true, &meta};
  std::unique_ptr<gguf_context, GgufCloser> gguf(gguf_init_from_file(loader.path.c_str(), init));
  if (!gguf) return load_refusal("%s: failed to reopen \"%s\" for tensor data", who, loader.path.c_str());
  // Handed over before the first check, so an early return leaves the context with the store.
  store.ctx = meta;
  if (const orlay_status s = check_tensor_extents(gguf.get(), loader.path.c_str(), who); s != ORLAY_OK) return s;
  // Binding runs before any backend is chosen or memory allocated, so a file with the wrong
  // tensors is refused early.
  if (const orlay_status s = bind(); s != ORLAY_OK) return s;
  if (const orlay_status s = store.choose_backends(params, ORLAY_BACKEND_AUTO, who); s != ORLAY_OK) return s;
  m.primary_backend = store.backends.primary;
  m.backend_name = ggml_backend_name(store.backends.primary);
  if (const orlay_status s = store.allocate(store.ctx, false, who); s != ORLAY_OK) return s;
  return load_tensor_data(loader.path.c_str(), gguf.get(), store.ctx, who);
}

orlay_status promote_pointwise_convs(std::vector<conformer::ConformerLayerWeights>& layers,
                                     const BackendSet& backends, const char* who, ggml_context** ctx,
                                     ggml_backend_buffer_t* buffer) {
  using S = conformer::ConformerLayerWeights;
  std::vector<ConvPwEntry> entries;
  for (S& l : layers) {
    for (const S::Slot slot : {S::kPw1W, S::kPw2W}) {
      ggml_tensor* t = l.t[slot];
      // Each entry keeps the slot's address beside its tensor, so layers must not be resized
      // before the promotion returns. Empty slots and other types are passed over.
      if (t != nullptr && t->type == GGML_TYPE_F16) entries.push_back({&l.t[slot], t});
    }
  }
  return promote_conv_pw_f32(backends, entries, who, ctx, buffer);
}

}  // namespace orlay::encdec
