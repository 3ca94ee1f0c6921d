// The parakeet encoder graphs: the offline FastConformer over one utterance
// or a padded batch, and the voice-activity head on the subsampled features.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "arch/parakeet/parakeet.h"
#include "conformer/conv_ops.h"
#include "core/log.h"
#include "core/packed_product.h"
#include "dump/dump.h"
#include "session/session_core.h"
#include "session/session_graph.h"

namespace orlay::parakeet {

namespace {

// Nodes of one conformer layer with every optional piece (biases, masks,
// flash casts), with a margin.
constexpr size_t kNodesPerLayer = 320;
// The subsampling, the prompt and a head a caller appends.
constexpr size_t kNodesBesideLayers = 4096;
constexpr size_t kGraphNodes = 8192;

ggml_tensor* new_input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                       const char* name) {
  // The name is how a tensor is found later in dumps and logs; the input flag makes the allocator
  // give it memory before the graph runs, so the caller can fill it.
  ggml_tensor* t = conformer::name_tensor(ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3), name);
  if (t != nullptr) ggml_set_input(t);
  return t;
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b) {
  return packed_product(ctx, w, x, b);
}

bool has_metal(const char* backend_name) {
  return backend_name != nullptr &&
         (std::strstr(backend_name, "Metal") != nullptr || std::strstr(backend_name, "metal") != nullptr);
}

// The eight convolution switches; `causal` for a chunked_limited encoder.
conformer::ConformerConvOptions conv_flags(const ParakeetHparams& hp, const char* backend_name, bool causal) {
  conformer::ConformerConvOptions c;
  c.direct_pointwise = conformer::use_direct_pointwise_conv(backend_name) ? 1 : 0;
  c.conv0_im2col = 1;
  c.direct_depthwise = conformer::env_tristate("ORLAY_CONV_DIRECT_DW", "ORLAY_CONV_NO_DIRECT_DW", true) ? 1 : 0;
  // The same two environment variables steer both depthwise switches, but the default differs:
  // here the direct form is off on Metal and on elsewhere, while the one for the blocks above is
  // on everywhere.
  c.pre_encode_direct_depthwise =
      conformer::env_tristate("ORLAY_CONV_DIRECT_DW", "ORLAY_CONV_NO_DIRECT_DW", !has_metal(backend_name)) ? 1 : 0;
  c.causal_pad = causal ? 1 : 0;
  // Both switches follow the model's masking flag; the streaming builder sets them back to 0.
  c.mask_after_depthwise = hp.kestrel_masking ? 1 : 0;
  c.pointwise_im2col = hp.kestrel_masking ? 1 : 0;
  return c;
}

// The block options both encoders share: sizes, attention precision, flash
// and the convolution's switches, contexts and norm.
conformer::ConformerBlockOptions block_options(const ParakeetHparams& hp, int32_t precision,
                                               const conformer::ConformerConvOptions& conv) {
  conformer::ConformerBlockOptions opt;
  opt.d_model = hp.d_model;
  opt.n_heads = hp.n_heads;
  opt.conv_kernel = hp.conv_kernel;
  opt.flash_kv_type = precision;
  // Flash attention is on unless the environment turns it off. The helper fills two flags, and the
  // second has no use here.
  bool flash = true, unused = true;
  apply_flash_env(flash, unused);
  opt.flash = flash ? 1 : 0;
  opt.conv = conv;
  opt.conv_left = hp.conv_context_left;
  opt.conv_right = hp.conv_context_right;
  opt.conv_norm = hp.conv_norm_type == kConvLayerNorm ? 1 : 0;
  return opt;
}

conformer::PreEncodeWeights pre_encode_weights(const ParakeetWeights& w) { return w.pre_encode; }

// Callback that the first block invokes at its named stages. It stores the tapped tensor in the
// matching EncoderGraph field, so user_data must point to the graph being built and stay valid
// while the block is built. A stage missing from the table is ignored.
void tap_block0(void* user_data, const char* stage, ggml_tensor* t) {
  auto* g = static_cast<EncoderGraph*>(user_data);
  struct Slot {
    const char* stage;
    const char* name;
    ggml_tensor* EncoderGraph::*field;
  };
  static constexpr Slot kSlots[] = {
      {"after_ff1", "enc.block.0.after_ff1", &EncoderGraph::block0_ff1},
      {"after_attn", "enc.block.0.after_attn", &EncoderGraph::block0_attn},
      {"after_conv", "enc.block.0.after_conv", &EncoderGraph::block0_conv},
      {"after_ff2", "enc.block.0.after_ff2", &EncoderGraph::block0_ff2},
      {"out", "enc.block.0.out", &EncoderGraph::block0_out},
  };
  for (const Slot& s : kSlots) {
    if (std::strcmp(stage, s.stage) == 0) {
      g->*s.field = tap(t, s.name);
      return;
    }
  }
}

}  // namespace

// The offline and streaming builders create their graph with this capacity. A ggml graph object is
// stored in the context it is created in, so the caller's context needs room for it beside the
// tensors.
size_t encoder_graph_nodes(int32_t n_layers) {
  return stack_capacity(kGraphNodes, kNodesPerLayer, n_layers, kNodesBesideLayers);
}

size_t encoder_graph_tensors(int32_t n_layers) {
  // Every node is a tensor; the inputs and views besides.
  return 2 * encoder_graph_nodes(n_layers);
}

conformer::ConformerBlockWeights to_block_layout(const conformer::ConformerLayerWeights& layer) {
  using B = conformer::ConformerBlockWeights;
  using L = conformer::ConformerLayerWeights;
  // The two convolution norm slots are overwritten after the general conversion, so the block
  // reads the layer's kBn weights there whatever the conversion put in them.
  B b = layer.to_block_weights();
  b.t[B::kConvNormW] = layer.t[L::kBnW];
  b.t[B::kConvNormB] = layer.t[L::kBnB];
  return b;
}

// Adds speaker-dependent residuals to the subsampled features, for kernels bound to layer 0. Each
// kernel is linear, relu, linear, and its result is added to x, so the shape stays the same. The
// masks are [1, T] and scale whole frames. Without a speaker mask the kernel sees x unmasked, as
// if the mask were all ones, and the background is treated as all zeros.
ggml_tensor* inject_speaker_kernels(ggml_context* ctx, ggml_tensor* x, const ParakeetWeights& w,
                                    const ParakeetHparams& hp, ggml_tensor* spk_mask, ggml_tensor* bg_mask) {
  if (!hp.has_spk_kernels) return x;
  for (const SpeakerKernelWeights& k : w.speaker_kernels) {
    if (k.layer != 0) continue;
    if (spk_mask != nullptr) {
      ggml_tensor* h = ggml_relu(ctx, linear(ctx, k.w0, ggml_mul(ctx, x, spk_mask), k.b0));
      x = ggml_add(ctx, x, linear(ctx, k.w3, h, k.b3));
      if (k.has_background && bg_mask != nullptr) {
        // The background kernel reads x after the speaker residual was added, so the order of the
        // two steps affects the result.
        ggml_tensor* g = ggml_relu(ctx, linear(ctx, k.bg_w0, ggml_mul(ctx, x, bg_mask), k.bg_b0));
        x = ggml_add(ctx, x, linear(ctx, k.bg_w3, g, k.bg_b3));
      }
    } else {
      ggml_tensor* h = ggml_relu(ctx, linear(ctx, k.w0, x, k.b0));
      x = ggml_add(ctx, x, linear(ctx, k.w3, h, k.b3));
      if (k.has_background) {
        // The background kernel of a zero input: a constant per channel.
        ggml_tensor* g = ggml_relu(ctx, k.bg_b0);
        // The zero-input result is one column of d_model values, which ggml_add broadcasts over
        // all frames.
        x = ggml_add(ctx, x, linear(ctx, k.bg_w3, g, k.bg_b3));
      }
    }
  }
  return x;
}

// Builds the offline graph: subsampling, optional frame selection and speaker kernels, the
// conformer blocks, then the optional prompt projection. It creates inputs but fills none; the
// caller writes them after allocation, and those not needed stay null. `graph` is assigned last,
// so a null graph marks a failed build.
EncoderGraph build_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp,
                                 int32_t n_mel_frames, int32_t precision, const char* backend_name,
                                 const SubsampledLengths* lengths, int32_t n_utts, bool length_masks,
                                 bool speaker_kernels, int32_t kept, const BufferedWindow* window) {
  EncoderGraph g;
  const int64_t B = n_utts < 1 ? 1 : n_utts;
  // A single utterance has no padding from a batch, so it gets length masks only if the model's
  // masking flag asks for them.
  const bool masks = length_masks && (B >= 2 || hp.kestrel_masking);
  const bool chunked_style = hp.att_context_style == kStyleChunkedLimited;
  const conformer::ConformerConvOptions conv = conv_flags(hp, backend_name, chunked_style);
  if (ctx == nullptr || n_mel_frames <= 0) {
    engine_log(ORLAY_LOG_ERROR, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
               n_mel_frames);
    return g;
  }
  if (hp.subsampling_factor != 8) {
    engine_log(ORLAY_LOG_ERROR, "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)",
               hp.subsampling_factor);
    return g;
  }
  // Three halvings turn the mel axis into n_mels / 8 bins: 128 becomes 16 and 80 becomes 10. A
  // remainder would not fit that layout.
  if (hp.fe_num_mels < 1 || hp.fe_num_mels % 8 != 0) {
    engine_log(ORLAY_LOG_ERROR, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d", hp.fe_num_mels,
               hp.subsampling_factor);
    return g;
  }
  g.mel_in = new_input(ctx, GGML_TYPE_F32, n_mel_frames, hp.fe_num_mels, 1, B, "mel.in");
  if (g.mel_in == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "parakeet encoder: failed to allocate mel_in tensor");
    return EncoderGraph{};
  }
  // Keeps the mel input available to the dump, since its memory could otherwise be reused once the
  // subsampling has read it.
  dump_keep_tensor(g.mel_in);
  ggml_tensor* x = conformer::pre_encode(ctx, pre_encode_weights(w), g.mel_in, conv, "enc.pre_encode", kWho,
                                         masks ? &g.stage_masks : nullptr);
  if (x == nullptr) return EncoderGraph{};
  g.pre_encode_out = tap(x, "enc.pre_encode.out");
  // Multiplies by the square root of the model width, for example by 32 when d_model is 1024.
  if (hp.xscaling) x = tap(ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model))), "enc.pre_encode.xscaled");
  if (speaker_kernels && B == 1 && kept > 0) {
    // ggml_get_rows picks whole frames by index, so the caller supplies `kept` row numbers below
    // the subsampled length. It works on the two-dimensional view, and the batch axis of 1 is put
    // back afterwards.
    g.mt_keep_in = new_input(ctx, GGML_TYPE_I32, kept, 1, 1, 1, "mt_keep.in");
    x = ggml_get_rows(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), g.mt_keep_in);
    x = tap(ggml_reshape_3d(ctx, x, x->ne[0], x->ne[1], 1), "enc.pre_encode.mt_gathered");
  }
  // Read after the frame selection, so masks, positions and prompt rows are sized for the kept
  // frames, not the original count.
  const int64_t T = x->ne[1];
  if (hp.has_spk_kernels) {
    if (speaker_kernels && B == 1) {
      g.spk_mask_in = new_input(ctx, GGML_TYPE_F32, 1, T, 1, 1, "spk_mask.in");
      g.bg_mask_in = new_input(ctx, GGML_TYPE_F32, 1, T, 1, 1, "bg_mask.in");
    }
    // When the masks were not created, because speaker_kernels is off or there is a batch, null is
    // passed and the kernels take their unmasked form.
    x = tap(inject_speaker_kernels(ctx, x, w, hp, g.spk_mask_in, g.bg_mask_in), "enc.pre_encode.spk_injected");
  }

  const int32_t n_layers = static_cast<int32_t>(w.layers.size());
  if (n_layers > 0) {
    const int32_t L = hp.att_context_left;
    const int32_t R = hp.att_context_right;
    // A chunk is the current frame plus its right context: R = 13 gives chunks of 14 frames.
    const int64_t C = static_cast<int64_t>(R) + 1;
    const bool windowed = lengths != nullptr || window != nullptr;
    // The style with right context uses the chunk mask only when lengths or a window are given.
    // Otherwise it falls through to the limited or full form below.
    const bool chunked = chunked_style || (hp.att_context_style == kStyleChunkedLimitedWithRc && windowed);
    const int64_t n_left = C > 0 ? L / C : 0;
    // The window is the current chunk plus the whole chunks that fit in the left context. With L =
    // 70 and R = 13: C = 14, n_left = 5 and W = 84 frames.
    const int64_t W = (n_left + 1) * C;
    // The blocked layout stores attention per chunk instead of over T x T pairs, and is chosen
    // only when the audio is long against the window. With W = 84 it starts at T = 1009. It has no
    // form for batches or length masks, so those use the full layout.
    g.blocked_layout = chunked_style && B == 1 && !masks && C > 0 && L >= 0 && T > 12 * W;
    const bool limited = !chunked && L >= 0 && R >= 0;
    // The number of relative positions must match the attention layout. Blocked with R = 13 and W
    // = 84 needs 97, limited with L = R = 128 needs 257, and full attention over T = 100 frames
    // needs 199, offsets -99 to 99. The caller fills pos_emb_in for this length.
    const int64_t P = g.blocked_layout ? R + W : limited ? static_cast<int64_t>(L) + R + 1 : 2 * T - 1;
    g.pos_emb_in = new_input(ctx, GGML_TYPE_F32, hp.d_model, P, 1, 1, "pos_emb.in");
    if (chunked) {
      // In the blocked layout the mask holds one W x C page per chunk, and the chunk count rounds
      // up so that a partial last chunk gets its own page: T = 1010 with C = 14 gives 73. The full
      // layout has a single T x T mask.
      g.chunked_mask_in = g.blocked_layout
                              ? new_input(ctx, GGML_TYPE_F32, W, C, 1, (T + C - 1) / C, "attn.chunked_mask.in")
                              : new_input(ctx, GGML_TYPE_F32, T, T, 1, 1, "attn.chunked_mask.in");
    }
    // The window's count takes precedence over the subsampled length, and -1 means neither was
    // given. A mask is needed only when some of the T frames carry no audio.
    const int64_t with_audio = window != nullptr ? window->frames_with_audio : lengths != nullptr ? lengths->after3 : -1;
    if (with_audio >= 0 && with_audio < T) {
      g.conv_pad_mask_in = new_input(ctx, GGML_TYPE_F32, T, 1, 1, 1, "conv.pad_mask.in");
    }
    ggml_tensor* pad_scores = nullptr;
    if (masks) {
      // The batch axis sits in a different place in each mask: the last dimension for the
      // attention scores, the third for the convolution features, as their tensors are laid out.
      g.attn_pad_mask_in = new_input(ctx, GGML_TYPE_F32, T, 1, 1, B, "attn.pad_mask.in");
      g.conv_pad_mask_in = new_input(ctx, GGML_TYPE_F32, T, 1, B, 1, "conv.pad_mask.batch.in");
      // Every query row of an utterance gets the same key mask.
      pad_scores = ggml_repeat(ctx, g.attn_pad_mask_in, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, T, 1, B));
    }

    conformer::ConformerBlockOptions opt = block_options(hp, precision, conv);
    opt.att_left = L;
    opt.att_right = R;
    opt.att_style = chunked ? 1 : 0;
    opt.windowed = g.blocked_layout ? 1 : 0;
    // Null masks are passed through as they are, so the options are set the same way whatever was
    // created above.
    opt.att_mask = g.chunked_mask_in;
    opt.pad_mask = pad_scores;
    opt.conv_mask = g.conv_pad_mask_in;

    // With 24 layers the tapped middle block is 12 and the last is 23.
    g.mid_index = n_layers / 2;
    g.last_index = n_layers - 1;
    const conformer::ConformerTap block0_tap{tap_block0, &g};
    for (int32_t i = 0; i < n_layers; ++i) {
      // Only the first block gets the stage callback, which keeps the intermediate taps to one
      // layer.
      x = conformer::block(ctx, x, g.pos_emb_in, to_block_layout(w.layers[static_cast<size_t>(i)]), opt,
                           i == 0 ? &block0_tap : nullptr);
      if (x == nullptr) return EncoderGraph{};
      g.layer_outputs.push_back(x);
      char name[64];
      if (i == g.mid_index) {
        std::snprintf(name, sizeof(name), "enc.block.%d.out", i);
        // Block 0 has already been tapped under this name by tap_block0, so its output is taken as
        // it is instead of being tapped twice.
        g.mid_out = i == 0 ? x : tap(x, name);
      }
      if (i == g.last_index) {
        std::snprintf(name, sizeof(name), "enc.block.%d.out", i);
        g.last_out = i == 0 ? x : tap(x, name);
      }
    }
  }
  g.final = tap(x, "enc.final");
  ggml_tensor* y = g.final;
  if (hp.has_prompt) {
    // The prompt layers consume this tensor, so without the output flag its memory could be reused
    // before a caller reads the unprompted features.
    ggml_set_output(g.final);
    g.prompt_one_hot_in = new_input(ctx, GGML_TYPE_F32, hp.num_prompts, x->ne[1], B, 1, "prompt.one_hot.in");
    if (g.prompt_one_hot_in == nullptr) {
      engine_log(ORLAY_LOG_ERROR, "parakeet encoder: failed to allocate prompt.one_hot.in tensor");
      return EncoderGraph{};
    }
    ggml_tensor* onehot = ggml_reshape_3d(ctx, g.prompt_one_hot_in, hp.num_prompts, x->ne[1], B);
    // Joins along the feature axis, so each frame becomes d_model + num_prompts values: 1024 and
    // 128 give 1152, the input width prompt_w0 must have. The one-hot row is repeated per frame by
    // the caller, as the input has one row for each.
    ggml_tensor* q = ggml_concat(ctx, x, onehot, 0);
    ggml_tensor* h = ggml_relu(ctx, linear(ctx, w.prompt_w0, q, w.prompt_b0));
    y = tap(linear(ctx, w.prompt_w2, h, w.prompt_b2), "enc.prompted");
    g.prompted = y;
  }
  g.output = y;
  // Set before the graph is expanded and allocated, so the caller can read the result after the
  // compute. A head appended by a caller can start from this tensor.
  ggml_set_output(g.output);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, encoder_graph_nodes(n_layers), false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "parakeet encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  ggml_build_forward_expand(graph, g.output);
  if (hp.has_prompt) ggml_build_forward_expand(graph, g.final);
  g.graph = graph;
  return g;
}

// Builds the graph for one streaming step. The caller supplies the cache inputs in `io`; this
// function creates the matching cache outputs there and wires both into the blocks. After a
// compute the caller carries the outputs over to the next step's inputs. As in the offline
// builder, a null graph means the build failed.
EncoderGraph build_stream_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp,
                                        int32_t n_mel_chunk_frames, int32_t drop_extra, StreamCacheIO& io,
                                        int32_t precision, const char* backend_name, bool speaker_kernels) {
  EncoderGraph g;
  const bool chunked_style = hp.att_context_style == kStyleChunkedLimited;
  conformer::ConformerConvOptions conv = conv_flags(hp, backend_name, chunked_style);
  // Streaming passes no stage masks to the subsampling, so the switches tied to masking are turned
  // off again.
  conv.mask_after_depthwise = 0;
  conv.pointwise_im2col = 0;
  if (ctx == nullptr || n_mel_chunk_frames <= 0) {
    engine_log(ORLAY_LOG_ERROR, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
               static_cast<void*>(ctx), n_mel_chunk_frames);
    return g;
  }
  if (hp.subsampling_factor != 8) {
    engine_log(ORLAY_LOG_ERROR, "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
               hp.subsampling_factor);
    return g;
  }
  if (!chunked_style) {
    engine_log(ORLAY_LOG_ERROR, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
    return g;
  }
  const int32_t n_layers = static_cast<int32_t>(w.layers.size());
  const size_t layers = static_cast<size_t>(n_layers);
  if (io.channel_in.size() != layers || io.time_in.size() != layers) {
    engine_log(ORLAY_LOG_ERROR,
               "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, "
               "time=%zu)",
               n_layers, io.channel_in.size(), io.time_in.size());
    return g;
  }
  // Layer 0's cache lengths are used for all layers below, so uneven or missing inputs are refused
  // before any tensor is made.
  for (size_t i = 0; i < layers; ++i) {
    if (io.channel_in[i] == nullptr || io.time_in[i] == nullptr ||
        io.channel_in[i]->ne[1] != io.channel_in[0]->ne[1] || io.time_in[i]->ne[0] != io.time_in[0]->ne[0]) {
      engine_log(ORLAY_LOG_ERROR, "parakeet streaming encoder: cache inputs of layer %zu are missing or uneven", i);
      return g;
    }
  }
  g.mel_in = new_input(ctx, GGML_TYPE_F32, n_mel_chunk_frames, hp.fe_num_mels, 1, 1, "stream.mel.in");
  if (g.mel_in == nullptr) return EncoderGraph{};
  ggml_tensor* x =
      conformer::pre_encode(ctx, pre_encode_weights(w), g.mel_in, conv, "stream.enc.pre_encode", "parakeet stream", nullptr);
  if (x == nullptr) return EncoderGraph{};
  g.pre_encode_out = x;
  if (hp.xscaling) x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model)));
  if (drop_extra > 0) {
    // At least one frame must remain. Dropping all of them would leave an empty tensor for the
    // blocks.
    if (drop_extra >= x->ne[1]) {
      engine_log(ORLAY_LOG_ERROR, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop_extra,
                 static_cast<long long>(x->ne[1]));
      return EncoderGraph{};
    }
    // Skips the first drop_extra frames by starting the view that many rows in: with 5 frames and
    // drop_extra = 2, frames 2 to 4 remain. ggml_cont then copies them into a tensor of their own.
    x = ggml_cont(ctx, ggml_view_3d(ctx, x, x->ne[0], x->ne[1] - drop_extra, 1, x->nb[1], x->nb[2],
                                    static_cast<size_t>(drop_extra) * x->nb[1]));
  }
  const int64_t T = x->ne[1];
  if (hp.has_spk_kernels) {
    if (speaker_kernels) {
      g.spk_mask_in = new_input(ctx, GGML_TYPE_F32, 1, T, 1, 1, "stream.spk_mask.in");
      g.bg_mask_in = new_input(ctx, GGML_TYPE_F32, 1, T, 1, 1, "stream.bg_mask.in");
    }
    x = inject_speaker_kernels(ctx, x, w, hp, g.spk_mask_in, g.bg_mask_in);
  }
  // L_c is the number of cached frames that attention sees before the new ones, and it fixes the
  // sizes of the positions, the mask and the cache outputs.
  const int64_t L_c = n_layers > 0 ? io.channel_in[0]->ne[1] : 0;
  // With cached keys and values the blocks need not project the old frames again. It takes inputs
  // for all layers, and it is off while dumping, where the channel cache is used.
  const bool kv_mode = !dump_enabled() && io.k_in.size() == layers && io.v_in.size() == layers && n_layers > 0;
  // T queries look at L_c + T keys, so the offsets run from -(T - 1) to L_c + T - 1. With L_c = 70
  // and T = 14 that makes 97 positions and a mask of 84 x 14.
  const int64_t n_pos = L_c + 2 * T - 1;
  // Precomputed position projections are accepted only when made for exactly this length. A step
  // with another T falls back to pos_emb_in, so the caller must check which input exists before
  // filling it.
  const bool proj_mode = io.pos_proj.size() == layers && n_layers > 0 && io.pos_proj_len == n_pos;
  if (!proj_mode) g.pos_emb_in = new_input(ctx, GGML_TYPE_F32, hp.d_model, n_pos, 1, 1, "stream.pos_emb.in");
  g.chunked_mask_in = new_input(ctx, GGML_TYPE_F32, T + L_c, T, 1, 1, "stream.attn.chunked_mask.in");
  // Created before the blocks, unlike in the offline builder, because opt.cache_graph hands it to
  // them while they are being built.
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, encoder_graph_nodes(n_layers), false);
  if (graph == nullptr) return EncoderGraph{};

  conformer::ConformerBlockOptions opt = block_options(hp, precision, conv);
  // No numeric context limits are given here; the chunk mask input decides which cached and new
  // frames a query may use.
  opt.att_left = -1;
  opt.att_right = -1;
  opt.att_style = 1;
  opt.att_mask = g.chunked_mask_in;
  opt.step_frames = static_cast<int32_t>(T);
  opt.cache_graph = graph;
  // The vectors of the unused cache form are left empty, so their sizes tell the caller whether
  // channel outputs or key and value outputs were produced.
  io.channel_out.assign(kv_mode ? 0 : layers, nullptr);
  io.time_out.assign(layers, nullptr);
  io.k_out.assign(kv_mode ? layers : 0, nullptr);
  io.v_out.assign(kv_mode ? layers : 0, nullptr);
  const int64_t L_t = n_layers > 0 ? io.time_in[0]->ne[0] : 0;
  // Makes a named output tensor that a block writes its updated cache into. The output flag
  // protects its contents until the caller has read them. Null is returned on failure and checked
  // in the loop.
  auto cache_out = [&](const char* format, int32_t i, int64_t ne0, int64_t ne1) {
    char name[64];
    std::snprintf(name, sizeof(name), format, i);
    ggml_tensor* t = conformer::name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1), name);
    if (t != nullptr) ggml_set_output(t);
    return t;
  };
  for (int32_t i = 0; i < n_layers; ++i) {
    const size_t l = static_cast<size_t>(i);
    io.time_out[l] = cache_out("stream.cache_tm_out.%d", i, L_t, hp.d_model);
    if (kv_mode) {
      io.k_out[l] = cache_out("stream.cache_k_out.%d", i, hp.d_model, L_c);
      io.v_out[l] = cache_out("stream.cache_v_out.%d", i, hp.d_model, L_c);
      if (io.k_out[l] == nullptr || io.v_out[l] == nullptr) return EncoderGraph{};
    } else {
      io.channel_out[l] = cache_out("stream.cache_ch_out.%d", i, hp.d_model, L_c);
      if (io.channel_out[l] == nullptr) return EncoderGraph{};
    }
    if (io.time_out[l] == nullptr) return EncoderGraph{};
    // `opt` is reused for all layers, so each cache field is assigned in every pass. A field left
    // out would still point at the previous layer's cache.
    opt.att_cache = io.channel_in[l];
    opt.att_cache_out = kv_mode ? nullptr : io.channel_out[l];
    opt.conv_cache = io.time_in[l];
    opt.conv_cache_out = io.time_out[l];
    opt.pos_proj = proj_mode ? io.pos_proj[l] : nullptr;
    opt.k_cache = kv_mode ? io.k_in[l] : nullptr;
    opt.v_cache = kv_mode ? io.v_in[l] : nullptr;
    opt.k_cache_out = kv_mode ? io.k_out[l] : nullptr;
    opt.v_cache_out = kv_mode ? io.v_out[l] : nullptr;
    x = conformer::block(ctx, x, g.pos_emb_in, to_block_layout(w.layers[l]), opt, nullptr);
    if (x == nullptr) return EncoderGraph{};
    g.layer_outputs.push_back(x);
  }
  g.final = x;
  ggml_set_name(g.final, "enc.final");
  ggml_tensor* y = g.final;
  if (hp.has_prompt) {
    ggml_set_output(g.final);
    g.prompt_one_hot_in = new_input(ctx, GGML_TYPE_F32, hp.num_prompts, T, 1, 1, "stream.prompt.one_hot.in");
    if (g.prompt_one_hot_in == nullptr) {
      engine_log(ORLAY_LOG_ERROR, "parakeet streaming encoder: failed to allocate prompt.one_hot.in tensor");
      return EncoderGraph{};
    }
    ggml_tensor* q = ggml_concat(ctx, x, ggml_reshape_3d(ctx, g.prompt_one_hot_in, hp.num_prompts, T, 1), 0);
    ggml_tensor* h = ggml_relu(ctx, linear(ctx, w.prompt_w0, q, w.prompt_b0));
    y = linear(ctx, w.prompt_w2, h, w.prompt_b2);
    ggml_set_name(y, "enc.prompted");
    g.prompted = y;
  }
  g.output = y;
  ggml_set_output(g.output);
  ggml_build_forward_expand(graph, g.output);
  if (hp.has_prompt) ggml_build_forward_expand(graph, g.final);
  g.graph = graph;
  return g;
}

// Builds the speech-probability graph: its own subsampling pass, a projection, a convolution over
// time and a sigmoid, giving one value per subsampled frame. It does not use the conformer blocks,
// so it can run without the encoder graph. The convolutions are not causal here.
VadGraph build_vad_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp,
                         int32_t n_mel_frames, const char* backend_name) {
  VadGraph g;
  if (ctx == nullptr || n_mel_frames <= 0 || !hp.has_vad || w.vad_proj_w == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "parakeet vad: invalid arg (no vad head or empty mel)");
    return g;
  }
  const conformer::ConformerConvOptions conv = conv_flags(hp, backend_name, false);
  g.mel_in = new_input(ctx, GGML_TYPE_F32, n_mel_frames, hp.fe_num_mels, 1, 1, "vad.mel.in");
  if (g.mel_in == nullptr) return VadGraph{};
  ggml_tensor* x = conformer::pre_encode(ctx, pre_encode_weights(w), g.mel_in, conv, "vad.pre_encode", "parakeet vad",
                                         hp.kestrel_masking ? &g.stage_masks : nullptr);
  if (x == nullptr) return g;
  g.pre_encode_out = tap(x, "vad.pre_encode.out");
  const int64_t G = hp.vad_hidden;
  const int64_t K = hp.vad_context_kernel;
  const int64_t T = x->ne[1];
  ggml_tensor* x2 = ggml_reshape_2d(ctx, x, x->ne[0], T);
  // The projection weight is viewed as a plain [d_model, G] matrix, so a linear product can apply
  // it frame by frame; the result is [G, T].
  ggml_tensor* proj = ggml_silu(ctx, linear(ctx, ggml_reshape_2d(ctx, w.vad_proj_w, hp.d_model, G), x2, w.vad_proj_b));
  g.proj = tap(proj, "vad.proj");
  // The convolution runs along the first dimension, so time has to be moved there. ggml_cont is
  // needed because a transpose only changes the strides.
  ggml_tensor* tm = ggml_cont(ctx, ggml_transpose(ctx, proj));  // [T, G]
  // Padding by K / 2 keeps the frame count for an odd kernel, which the reshape to [T, G] below
  // relies on: K = 5 and T = 100 give 100 + 4 - 5 + 1 = 100.
  ggml_tensor* c = conformer::conv1d_im2col(ctx, w.vad_ctx_w, ggml_reshape_3d(ctx, tm, T, G, 1), 1,
                                            static_cast<int>(K / 2), 1);  // [T, G, 1]
  if (c == nullptr) return VadGraph{};
  // Shaped [1, G, 1] so that each channel's bias is broadcast over time.
  c = ggml_add(ctx, c, ggml_reshape_3d(ctx, w.vad_ctx_b, 1, G, 1));
  c = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, ggml_silu(ctx, c), T, G)));  // [G, T]
  g.ctx = tap(c, "vad.ctx");
  // The output weight is viewed as a single row of G values, so the result is [1, T], with
  // probabilities between 0 and 1.
  ggml_tensor* p = ggml_sigmoid(ctx, linear(ctx, ggml_reshape_2d(ctx, w.vad_out_w, G, 1), c, w.vad_out_b));
  g.prob = p;
  ggml_set_name(p, "vad.prob");
  ggml_set_output(p);
  // The size does not depend on a layer count, since this graph has no stacked blocks.
  g.graph = ggml_new_graph_custom(ctx, 1024, false);
  if (g.graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "parakeet vad: ggml_new_graph_custom failed");
    return VadGraph{};
  }
  ggml_build_forward_expand(g.graph, p);
  return g;
}

}  // namespace orlay::parakeet
