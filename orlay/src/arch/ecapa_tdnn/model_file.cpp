// The ecapa-tdnn model: hyper-parameters, labels and tensors from a GGUF file,
// Q8_0 weights widened to F16, the stage-0 weight in im2col form, and the
// family's descriptor.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "core/log.h"
#include "ggml-alloc.h"
#include "gguf/gguf_keys.h"
#include "gguf/size_ceilings.h"
#include "gguf/tensor_loading.h"
#include "langid/label_table.h"
#include "model/gguf_loader.h"
#include "session/session_graph.h"
#include "threads/parallel_for.h"

namespace orlay::ecapa_tdnn {

// Builds a ready-to-run Model from a GGUF file. load hands an empty model to load_body, which
// reads hyper-parameters and labels first because they fix the tensor shapes, then sets up the
// host front end, binds the file's tensors to Weights, picks back ends, allocates, copies the data
// and derives the stage-0 weight. The order matters: types are changed before memory is allocated,
// and the derived weight is computed from data already loaded. Any failing step returns its status
// and the half-built model is destroyed.
const LangidOps langid_ops = {langid_labels, langid_session_new, langid_run};

// Has static lifetime, so load_body can store its address in a model without owning it.
const ArchDescriptor descriptor = {
    .name = "ecapa_tdnn",
    .load = load,
    .langid_ops = &langid_ops,
};

// primary_backend is a copy of a pointer held by the store, so it is cleared once the store has
// released its back ends; the base destructor then finds null and not a stale pointer.
Model::~Model() {
  store.release();
  primary_backend = nullptr;
  frontend.reset();
}

// The cast is unchecked: the model must come from this family's load. The table lives inside the
// model and is valid only as long as it.
const LabelTable* langid_labels(const orlay_model* model) { return &static_cast<const Model*>(model)->labels; }

// The caller owns the result. langid_run casts the base pointer back to Session, so sessions for
// this family have to be created here.
orlay_langid_session* langid_session_new() { return new Session(); }

namespace {

// Logs and returns the load error in one expression. kWho is passed ahead of args, so a format
// must begin with its own %s for it; leaving that out would shift the arguments against their
// conversions.
orlay_status fail(const char* format, auto... args) {
  engine_log(ORLAY_LOG_ERROR, format, kWho, args...);
  return ORLAY_ERR_GGUF_LOAD;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
struct GgufCloser {
  void operator()(gguf_context* g) const { gguf_free(g); }
};

}  // namespace

// Reads into a local vector and moves it to out at the end, so out is unchanged when the key is
// missing, has another type or has the wrong length.
orlay_status require_i32_array(const gguf_context* ctx, const char* key, size_t count, std::vector<int32_t>& out) {
  std::vector<int32_t> values;
  if (gguf_get_i32_array(ctx, key, values) != KV_FOUND) {
    return fail("%s: required KV \"%s\" missing or not an int32 array", key);
  }
  if (values.size() != count) return fail("%s: KV \"%s\" has %zu entries, expected %zu", key, values.size(), count);
  out = std::move(values);
  return ORLAY_OK;
}

// Reads the keys through small tables, then checks them so that later code can divide, pad and
// size tensors without checking again. hp may be partly filled when an error is returned. n_labels
// is not set here; it comes from the label table.
orlay_status load_hparams(const gguf_context* ctx, Hparams& hp) {
  // A row has exactly one non-null target, and read picks the getter by which one it is. A row
  // with two targets would fill only the first in the order i32, text, f32.
  const struct {
    const char* key;
    int32_t* i32;
    std::string* text;
    float* f32;
  } scalars_front[] = {
      {"stt.frontend.sample_rate", &hp.sample_rate, nullptr, nullptr},
      {"stt.frontend.n_fft", &hp.n_fft, nullptr, nullptr},
      {"stt.frontend.hop_length", &hp.hop_length, nullptr, nullptr},
      {"stt.frontend.win_length", &hp.win_length, nullptr, nullptr},
      {"stt.frontend.num_mels", &hp.num_mels, nullptr, nullptr},
      {"stt.frontend.window", nullptr, &hp.window, nullptr},
      {"stt.frontend.pad_mode", nullptr, &hp.pad_mode, nullptr},
      {"stt.frontend.log_clamp_min", nullptr, nullptr, &hp.log_clamp_min},
      {"stt.frontend.top_db", nullptr, nullptr, &hp.top_db},
      {"stt.frontend.normalize", nullptr, &hp.normalize, nullptr},
  };
  const auto read = [ctx](const auto& s) -> orlay_status {
    if (s.i32 != nullptr) return gguf_require_i32(ctx, s.key, kWho, *s.i32);
    if (s.text != nullptr) return gguf_require_string(ctx, s.key, kWho, *s.text);
    return gguf_require_f32_in(ctx, s.key, kWho, kAnyFinite, *s.f32);
  };
  for (const auto& s : scalars_front) {
    if (const orlay_status st = read(s); st != ORLAY_OK) return st;
  }
  const struct {
    const char* key;
    int32_t* out;
  } arrays[] = {{"stt.ecapa_tdnn.channels", hp.channels},
                {"stt.ecapa_tdnn.kernel_sizes", hp.kernel_sizes},
                {"stt.ecapa_tdnn.dilations", hp.dilations}};
  for (const auto& a : arrays) {
    std::vector<int32_t> v;
    // The length of exactly 5 protects the copy below, whose targets are fixed arrays of five.
    if (const orlay_status st = require_i32_array(ctx, a.key, 5, v); st != ORLAY_OK) return st;
    std::copy(v.begin(), v.end(), a.out);
  }
  const struct {
    const char* key;
    int32_t* i32;
    std::string* text;
    float* f32;
  } scalars_net[] = {
      {"stt.ecapa_tdnn.res2net_scale", &hp.res2net_scale, nullptr, nullptr},
      {"stt.ecapa_tdnn.se_channels", &hp.se_channels, nullptr, nullptr},
      {"stt.ecapa_tdnn.attention_channels", &hp.attention_channels, nullptr, nullptr},
      {"stt.ecapa_tdnn.asp_eps", nullptr, nullptr, &hp.asp_eps},
      {"stt.ecapa_tdnn.embedding_dim", &hp.embedding_dim, nullptr, nullptr},
      {"stt.ecapa_tdnn.classifier_hidden", &hp.classifier_hidden, nullptr, nullptr},
      {"stt.ecapa_tdnn.classifier_leaky_slope", nullptr, nullptr, &hp.classifier_leaky_slope},
  };
  for (const auto& s : scalars_net) {
    if (const orlay_status st = read(s); st != ORLAY_OK) return st;
  }
  // asp_eps is the floor under both square roots in the pooling.
  if (const orlay_status st = check_epsilon("stt.ecapa_tdnn.asp_eps", hp.asp_eps, kWho); st != ORLAY_OK) return st;

  if (hp.sample_rate != 16000) return fail("%s: stt.frontend.sample_rate is %d; only 16000 is supported", hp.sample_rate);
  // Has to run before frames_per_second is computed, where a hop of 0 would divide by zero.
  if (hp.n_fft <= 0 || hp.hop_length <= 0 || hp.win_length <= 0 || hp.num_mels <= 0) {
    return fail("%s: frontend dimensions must be positive (n_fft=%d hop_length=%d win_length=%d num_mels=%d)",
                hp.n_fft, hp.hop_length, hp.win_length, hp.num_mels);
  }
  if (hp.win_length > hp.n_fft) return fail("%s: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
  if (hp.window != "hamming_periodic" || hp.pad_mode != "constant" || hp.normalize != "sentence_mean") {
    return fail("%s: unsupported front end (window=%s pad_mode=%s normalize=%s)", hp.window.c_str(),
                hp.pad_mode.c_str(), hp.normalize.c_str());
  }
  // An odd kernel makes (k-1)*d even, so equal padding on both sides keeps T frames. With k=4 and
  // d=1 the pad would round down to 1, giving T+2 rows, while the last tap would read up to row
  // T+3.
  for (int s = 0; s < 5; ++s) {
    if (hp.kernel_sizes[s] < 1 || hp.kernel_sizes[s] % 2 == 0 || hp.dilations[s] < 1) {
      return fail("%s: stage %d needs an odd kernel and positive dilation (k=%d d=%d)", s, hp.kernel_sizes[s],
                  hp.dilations[s]);
    }
  }
  // build_pooling replaces this stage with three plain matrix products, which is valid for a
  // kernel of one frame only.
  if (hp.kernel_sizes[4] != 1 || hp.dilations[4] != 1) {
    return fail("%s: MFA stage must be k=1 d=1, got k=%d d=%d", hp.kernel_sizes[4], hp.dilations[4]);
  }
  // The graph and the tensor catalogue take the width from channels[0] alone, and the residual
  // sums need the block input and output to match.
  for (int i = 1; i <= 3; ++i) {
    if (hp.channels[i] != hp.channels[0]) {
      return fail("%s: channels[%d] = %d differs from channels[0] = %d", i, hp.channels[i], hp.channels[0]);
    }
  }
  // The product is taken in 64 bits because three times a large width does not fit in 32:
  // 1000000000 would become 3000000000, above the int32 limit.
  if (static_cast<int64_t>(hp.channels[4]) != 3 * static_cast<int64_t>(hp.channels[0])) {
    return fail("%s: MFA channels %d must equal %d x block channels %d", hp.channels[4], 3, hp.channels[0]);
  }
  // res2net cuts the channels into equal chunks, for example 512 into 8 of 64; a remainder would
  // make its reshape fail.
  if (hp.res2net_scale != kRes2Scale || hp.channels[0] <= 0 || hp.channels[0] % kRes2Scale != 0) {
    return fail("%s: res2net_scale must be %d and divide channels[0] (got %d, %d)", kRes2Scale, hp.res2net_scale,
                hp.channels[0]);
  }
  // Zero widths would build zero-sized tensors.
  if (hp.se_channels <= 0 || hp.attention_channels <= 0 || hp.embedding_dim <= 0 || hp.classifier_hidden <= 0) {
    return fail("%s: se_channels, attention_channels, embedding_dim and classifier_hidden must be positive "
                "(%d %d %d %d)",
                hp.se_channels, hp.attention_channels, hp.embedding_dim, hp.classifier_hidden);
  }
  // Integer division, so a hop of 160 gives 100 frames per second and a hop above 16000 gives 0.
  const int64_t frames_per_second = hp.sample_rate / hp.hop_length;
  if (const orlay_status st = check_ceilings(
          {
              {"stt.frontend.num_mels", hp.num_mels, kMaxMels},
              {"stt.frontend.n_fft", hp.n_fft, kMaxFft},
              {"stt.frontend.hop_length", hp.hop_length, kMaxHop},
              {"mel frames per second", frames_per_second, kMaxFrameRate},
          },
          kWho);
      st != ORLAY_OK) {
    return st;
  }
  // Comes after the kernel checks because graph_nodes_needed casts the sizes to unsigned, where a
  // negative one would turn into a huge number.
  if (graph_nodes_needed(hp) > kGraphNodes) {
    return fail("%s: kernel sizes %d/%d/%d need more than %zu graph nodes", hp.kernel_sizes[1], hp.kernel_sizes[2],
                hp.kernel_sizes[3], kGraphNodes);
  }
  return ORLAY_OK;
}

size_t graph_nodes_needed(const Hparams& hp) {
  // The scheduler holds nodes and leaves together. Each tap of a Res2Net
  // chunk costs four nodes (two views, a product, a sum); the rest of the
  // graph stays under 400 nodes (about 340, a few more with dumps) and the
  // weights and inputs under 160 leaves.
  size_t nodes = 560;
  // Seven chunks are convolved per block, so a kernel frame costs 28 nodes. Kernels 3, 3, 3 need
  // 560 + 28*9 = 812; the limit of 2048 is reached when the three kernels sum to more than 53.
  for (int s = 1; s <= 3; ++s) nodes += 4 * (kRes2Scale - 1) * static_cast<size_t>(hp.kernel_sizes[s]);
  return nodes;
}

orlay_status load_labels(const gguf_context* ctx, LabelTable& table) {
  std::vector<std::string> codes, names, aliases;
  if (gguf_get_string_array(ctx, "stt.langid.labels.codes", codes) != KV_FOUND ||
      gguf_get_string_array(ctx, "stt.langid.labels.names", names) != KV_FOUND) {
    return fail("%s: stt.langid.labels.codes / names missing or not string arrays");
  }
  // Aliases are optional: when the key is absent the list stays empty and loading goes on, but a
  // key of the wrong type is an error.
  const KvLookup a = gguf_get_string_array(ctx, "stt.langid.labels.aliases", aliases);
  if (a == KV_WRONG_TYPE) return fail("%s: stt.langid.labels.aliases is not a string array");
  return parse_label_table(std::move(codes), std::move(names), aliases, kWho, table);
}

// Pairs each tensor name with the Weights slot to fill, the types accepted and the shape,
// innermost dimension first. The entries hold addresses inside w, so w must outlive the list.
// hp.n_labels must be set already, since it is the width of the last classifier tensors.
std::vector<TensorSpec> tensor_catalogue(const Hparams& hp, Weights& w) {
  const std::vector<ggml_type> f32 = {GGML_TYPE_F32};
  // Convolution weights are limited to one value per element: derive_im2col_weight copies stage 0
  // by element offset, which block-quantised types do not allow.
  const std::vector<ggml_type> conv = {GGML_TYPE_F32, GGML_TYPE_F16};
  const std::vector<ggml_type> matrix = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                         GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                         GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
  const int64_t F = hp.num_mels, C = hp.channels[0], M = hp.channels[4], c = C / kRes2Scale;
  const int64_t S = hp.se_channels, A = hp.attention_channels, E = hp.embedding_dim, H = hp.classifier_hidden;
  const int64_t L = hp.n_labels;
  std::vector<TensorSpec> t;
  // A real FFT of n_fft points has n_fft/2 + 1 bins, so 400 points give 201 values per mel.
  t.push_back({"frontend.mel_filterbank", &w.mel_filterbank, f32, {hp.n_fft / 2 + 1, F}});
  t.push_back({"blk.0.conv.weight", &w.conv0_weight, conv, {F, C, hp.kernel_sizes[0]}});
  t.push_back({"blk.0.conv.bias", &w.conv0_bias, f32, {C}});
  t.push_back({"blk.0.bn.scale", &w.bn0_scale, f32, {C}});
  t.push_back({"blk.0.bn.shift", &w.bn0_shift, f32, {C}});
  // Adds the four tensors of a pointwise layer. The bias, scale and shift have one value per
  // output channel.
  const auto linear_bn = [&](const std::string& p, ConvBn& r, int64_t in, int64_t out) {
    t.push_back({p + ".weight", &r.weight, matrix, {in, out}});
    t.push_back({p + ".bias", &r.bias, f32, {out}});
    t.push_back({p + ".bn.scale", &r.bn_scale, f32, {out}});
    t.push_back({p + ".bn.shift", &r.bn_shift, f32, {out}});
  };
  for (int n = 1; n <= 3; ++n) {
    SeRes2Block& b = w.blocks[n - 1];
    const std::string p = "blk." + std::to_string(n);
    linear_bn(p + ".tdnn1", b.tdnn1, C, C);
    for (int j = 0; j < kRes2Scale - 1; ++j) {
      const std::string q = p + ".res2." + std::to_string(j);
      // One c x c matrix per kernel frame; res2net takes slice j for tap j.
      t.push_back({q + ".conv.weight", &b.res2[j].weight, conv, {c, c, hp.kernel_sizes[n]}});
      t.push_back({q + ".conv.bias", &b.res2[j].bias, f32, {c}});
      t.push_back({q + ".bn.scale", &b.res2[j].bn_scale, f32, {c}});
      t.push_back({q + ".bn.shift", &b.res2[j].bn_shift, f32, {c}});
    }
    linear_bn(p + ".tdnn2", b.tdnn2, C, C);
    t.push_back({p + ".se.c1.weight", &b.se_c1_weight, matrix, {C, S}});
    t.push_back({p + ".se.c1.bias", &b.se_c1_bias, f32, {S}});
    t.push_back({p + ".se.c2.weight", &b.se_c2_weight, matrix, {S, C}});
    t.push_back({p + ".se.c2.bias", &b.se_c2_bias, f32, {C}});
  }
  for (int i = 0; i < 3; ++i) {
    t.push_back({"mfa.w" + std::to_string(i + 1) + ".weight", &w.mfa_w[i], matrix, {C, M}});
  }
  t.push_back({"mfa.bias", &w.mfa_bias, f32, {M}});
  t.push_back({"mfa.bn.scale", &w.mfa_bn_scale, f32, {M}});
  t.push_back({"mfa.bn.shift", &w.mfa_bn_shift, f32, {M}});
  t.push_back({"asp.tdnn.x.weight", &w.asp_x_weight, matrix, {M, A}});
  t.push_back({"asp.tdnn.mean.weight", &w.asp_mean_weight, matrix, {M, A}});
  t.push_back({"asp.tdnn.std.weight", &w.asp_std_weight, matrix, {M, A}});
  t.push_back({"asp.tdnn.bias", &w.asp_bias, f32, {A}});
  t.push_back({"asp.tdnn.bn.scale", &w.asp_bn_scale, f32, {A}});
  t.push_back({"asp.tdnn.bn.shift", &w.asp_bn_shift, f32, {A}});
  // Maps back to M, so attention gives a separate weight to each channel and not one per frame.
  t.push_back({"asp.attn.weight", &w.attn_weight, matrix, {A, M}});
  t.push_back({"asp.attn.bias", &w.attn_bias, f32, {M}});
  // The input is 2M wide because the pooling concatenates mean and deviation.
  t.push_back({"fc.weight", &w.fc_weight, matrix, {2 * M, E}});
  t.push_back({"fc.bias", &w.fc_bias, f32, {E}});
  t.push_back({"cls.l1.weight", &w.cls_l1_weight, matrix, {E, H}});
  t.push_back({"cls.l1.bias", &w.cls_l1_bias, f32, {H}});
  t.push_back({"cls.out.weight", &w.cls_out_weight, matrix, {H, L}});
  t.push_back({"cls.out.bias", &w.cls_out_bias, f32, {L}});
  return t;
}

// Binds into a local copy and assigns it at the end, so w keeps its old pointers if a tensor is
// missing or does not fit.
orlay_status bind_tensors(ggml_context* ctx, const Hparams& hp, Weights& w) {
  Weights out;
  if (const orlay_status s = bind_weights(ctx, tensor_catalogue(hp, out), kWho); s != ORLAY_OK) return s;
  w = out;
  return ORLAY_OK;
}

// Changes the tensor descriptions only; load_weights converts the data later. It has to run before
// allocation, or the buffers would have the smaller Q8_0 size. A 512 x 512 weight goes from 544 to
// 1024 bytes per row, so nb[1] becomes 1024 and nb[2] 524288.
int32_t widen_q8_0(ggml_context* ctx) {
  int32_t count = 0;
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
    if (t->type != GGML_TYPE_Q8_0) continue;
    t->type = GGML_TYPE_F16;
    t->nb[0] = 2;
    t->nb[1] = t->nb[0] * static_cast<size_t>(t->ne[0]);
    t->nb[2] = t->nb[1] * static_cast<size_t>(t->ne[1]);
    t->nb[3] = t->nb[2] * static_cast<size_t>(t->ne[2]);
    ++count;
  }
  return count;
}

// Copies the file's tensor data into memory that must already be allocated, one tensor at a time
// through a reused host buffer. Tensors that widen_q8_0 retyped are converted on the way; the
// others must match the file in type and byte size.
orlay_status load_weights(const char* path, const gguf_context* gguf, ggml_context* weights) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "rbe"));
  if (!file) return fail("%s: failed to reopen %s for tensor data", path);
  std::vector<uint8_t> bytes;
  std::vector<ggml_fp16_t> widened;
  // Tensor offsets in a GGUF file count from the start of the data section, so this is added to
  // each of them.
  const size_t data_offset = gguf_get_data_offset(gguf);
  for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
    const int64_t id = gguf_find_tensor(gguf, t->name);
    if (id < 0) return fail("%s: tensor \"%s\" not in gguf data", t->name);
    const ggml_type file_type = gguf_get_tensor_type(gguf, id);
    const size_t file_size = gguf_get_tensor_size(gguf, id);
    // True only for the one type change widen_q8_0 makes; any other difference between file and
    // context is an error.
    const bool widen = file_type == GGML_TYPE_Q8_0 && t->type == GGML_TYPE_F16;
    if (!widen) {
      if (file_type != t->type) {
        return fail("%s: tensor \"%s\" is %s in the file but bound as %s", t->name, ggml_type_name(file_type),
                    ggml_type_name(t->type));
      }
      if (file_size != ggml_nbytes(t)) return fail("%s: tensor \"%s\" size mismatch", t->name);
    }
    bytes.resize(file_size);
    if (std::fseek(file.get(), static_cast<long>(data_offset + gguf_get_tensor_offset(gguf, id)), SEEK_SET) != 0 ||
        std::fread(bytes.data(), 1, file_size, file.get()) != file_size) {
      return fail("%s: short read for tensor \"%s\" (%zu bytes)", t->name, file_size);
    }
    if (!widen) {
      ggml_backend_tensor_set(t, bytes.data(), 0, file_size);
      continue;
    }
    const int64_t n = ggml_nelements(t);
    // The whole tensor is treated as one long row. Q8_0 rows are whole blocks of 32 values, so
    // blocks follow one another without gaps even across rows.
    if (file_size != ggml_row_size(GGML_TYPE_Q8_0, n)) return fail("%s: Q8_0 tensor \"%s\" size mismatch", t->name);
    const int64_t blocks = n / 32;
    // Gives a worker at least 64 blocks where possible and uses at most 8 workers: 200 blocks
    // allow 3 workers, 50 blocks allow 1.
    const int32_t workers =
        static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(1, blocks / 64), std::min(resolve_n_threads(8), 8)));
    widened.resize(static_cast<size_t>(n));
    const ggml_type_traits* q8 = ggml_get_type_traits(GGML_TYPE_Q8_0);
    const size_t block_bytes = ggml_row_size(GGML_TYPE_Q8_0, 32);
    run_workers(workers, [&](int32_t w) {
      // The ranges meet without gap or overlap, so workers write to separate parts of widened and
      // need no lock. 200 blocks on 3 workers split into 0-66, 66-133 and 133-200, upper ends
      // excluded.
      const int64_t b0 = w * blocks / workers, b1 = (w + 1) * blocks / workers;
      std::vector<float> values(static_cast<size_t>((b1 - b0) * 32));
      q8->to_float(bytes.data() + b0 * block_bytes, values.data(), (b1 - b0) * 32);
      ggml_fp32_to_fp16_row(values.data(), widened.data() + b0 * 32, (b1 - b0) * 32);
    });
    ggml_backend_tensor_set(t, widened.data(), 0, widened.size() * sizeof(ggml_fp16_t));
  }
  return ORLAY_OK;
}

// Reorders the stage-0 kernel from [F, C, k] to one row per output channel, with the k frames side
// by side, to match the rows of im2col_reflect. It reads the kernel back from the back end, so
// load_weights must have run. The new tensor keeps the kernel's type.
orlay_status derive_im2col_weight(Model& model) {
  const Hparams& hp = model.hparams;
  ggml_tensor* conv = model.weights.conv0_weight;
  const int64_t F = hp.num_mels, C = hp.channels[0], k = hp.kernel_sizes[0], K0 = hp.k0();
  ggml_context* ctx = model.store.add_context(1);
  if (ctx == nullptr) return ORLAY_ERR_OUT_OF_MEMORY;
  ggml_tensor* out = ggml_new_tensor_2d(ctx, conv->type, K0, C);
  ggml_set_name(out, "blk.0.conv.weight.im2col");
  if (const orlay_status s = model.store.allocate(ctx, false, kWho); s != ORLAY_OK) return s;
  const size_t elem = ggml_type_size(conv->type);  // F32 or F16: one value per element
  std::vector<uint8_t> src(ggml_nbytes(conv));
  ggml_backend_tensor_get(conv, src.data(), 0, src.size());
  // The zeros remain in the tail of each row, from k*F up to K0, where the input rows are zero as
  // well. Both tails add nothing to the product.
  std::vector<uint8_t> dst(ggml_nbytes(out), 0);
  for (int64_t t = 0; t < k; ++t) {
    for (int64_t o = 0; o < C; ++o) {
      // With F=80, C=512, k=5 and K0=416, frame 1 of output channel 2 is read from value
      // (512+2)*80 = 41120 and written to 2*416+80 = 912.
      std::memcpy(&dst[static_cast<size_t>(o * K0 + t * F) * elem], &src[static_cast<size_t>((t * C + o) * F) * elem],
                  static_cast<size_t>(F) * elem);
    }
  }
  ggml_backend_tensor_set(out, dst.data(), 0, dst.size());
  model.weights.conv0_weight_im2col = out;
  return ORLAY_OK;
}

namespace {

// Runs the load steps in their required order and returns at the first failure. What was built so
// far belongs to the model, which load then destroys.
orlay_status load_body(GgufLoader& loader, const orlay_model_params& params, std::unique_ptr<Model>& model) {
  const int64_t start = engine_now_us();
  model->descriptor = &descriptor;
  model->variant = loader.variant.empty() ? "lang-id-voxlingua107-ecapa" : loader.variant;
  Hparams& hp = model->hparams;
  if (const orlay_status s = load_hparams(loader.ctx, hp); s != ORLAY_OK) return s;
  if (const orlay_status s = load_labels(loader.ctx, model->labels); s != ORLAY_OK) return s;
  const auto n_labels = static_cast<int64_t>(model->labels.codes.size());
  if (const orlay_status s = check_ceilings({{"stt.langid.labels.codes", n_labels, kMaxVocab}}, kWho); s != ORLAY_OK) {
    return s;
  }
  // Set before bind_tensors, whose catalogue uses it for shapes. The ceiling check above comes
  // first, so a huge count is refused before this narrowing cast.
  hp.n_labels = static_cast<int32_t>(model->labels.codes.size());

  MelFrontendConfig fc;
  fc.sample_rate = hp.sample_rate;
  fc.n_mels = hp.num_mels;
  fc.n_fft = hp.n_fft;
  fc.win_length = hp.win_length;
  fc.hop_length = hp.hop_length;
  fc.pre_emphasis = 0.0f;
  fc.f_min = 0.0f;
  // Half of the 16000 Hz sample rate that load_hparams insists on; the two would have to change
  // together.
  fc.f_max = 8000.0f;
  fc.pad_mode = hp.pad_mode;
  fc.window = hp.window;
  fc.normalize = hp.normalize;
  fc.global_log_mel_max = 1.5f;
  fc.log_clamp_min = hp.log_clamp_min;
  fc.top_db = hp.top_db;
  fc.ceil_frames = false;
  const size_t fb_count = (static_cast<size_t>(hp.n_fft) / 2 + 1) * static_cast<size_t>(hp.num_mels);
  // The front end runs on the host, so it gets its own float copy of the filterbank, separate from
  // the tensor bound below. For n_fft 400 and 80 mels that is 201*80 = 16080 values.
  if (read_tensor_f32_host(loader.ctx, loader.path.c_str(), "frontend.mel_filterbank", fb_count, kWho,
                           fc.mel_filterbank) != READ_TENSOR_OK) {
    return fail("%s: frontend.mel_filterbank missing or unreadable (expected %zu f32 values)", fb_count);
  }
  model->frontend = std::make_unique<MelFrontend>(std::move(fc));
  if (!model->frontend->valid()) return fail("%s: front end configuration refused");

  ggml_context* meta = nullptr;
  // The first field is no_alloc: the context receives names, types and shapes but no data, which
  // lets types still be changed and a back end chosen.
  const gguf_init_params init = {true, &meta};
  std::unique_ptr<gguf_context, GgufCloser> gguf(gguf_init_from_file(loader.path.c_str(), init));
  if (!gguf) return fail("%s: failed to reopen \"%s\" for tensor data", loader.path.c_str());
  // The store takes the context over at once, so an early return below releases it along with the
  // model.
  model->store.ctx = meta;
  if (const orlay_status s = check_tensor_extents(gguf.get(), loader.path.c_str(), kWho); s != ORLAY_OK) return s;
  if (const orlay_status s = bind_tensors(meta, hp, model->weights); s != ORLAY_OK) return s;
  // Runs after binding, so the catalogue judges the type found in the file, and before allocate,
  // so the buffers have room for F16.
  if (const int32_t widened = widen_q8_0(meta); widened > 0) {
    engine_log(ORLAY_LOG_INFO, "%s: %d Q8_0 weights widened to F16 at load", kWho, widened);
  }
  if (const orlay_status s = model->store.choose_backends(&params, ORLAY_BACKEND_AUTO, kWho); s != ORLAY_OK) return s;
  model->primary_backend = model->store.backends.primary;
  model->backend_name = ggml_backend_name(model->store.backends.primary);
  if (const orlay_status s = model->store.allocate(meta, false, kWho); s != ORLAY_OK) return s;
  if (const orlay_status s = load_weights(loader.path.c_str(), gguf.get(), meta); s != ORLAY_OK) return s;
  // Comes last among the weight steps because it reads the stage-0 kernel from the back end, where
  // load_weights has just put it.
  if (const orlay_status s = derive_im2col_weight(*model); s != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "%s: derived weight allocation failed", kWho);
    return s;
  }
  model->roles = ORLAY_ROLE_LANGID;
  model->features |= 8u;
  model->load_time_us = engine_now_us() - start;
  return ORLAY_OK;
}

}  // namespace

orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out) {
  *out = nullptr;
  // Held by a unique_ptr until the load has succeeded, so a failure frees the model and leaves the
  // caller with null. On success release hands ownership to the caller.
  auto model = std::make_unique<Model>();
  if (const orlay_status s = load_body(loader, params, model); s != ORLAY_OK) return s;
  *out = model.release();
  return ORLAY_OK;
}

}  // namespace orlay::ecapa_tdnn
