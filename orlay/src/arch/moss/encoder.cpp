// The audio encoder over fixed-length chunks and the merge-and-adaptor step.
#include <algorithm>
#include <string>

#include "arch/moss/moss.h"
#include "causal_lm/graph_inputs.h"
#include "causal_lm/graph_lines.h"
#include "core/graph_blocks.h"
#include "core/log.h"
#include "core/packed_product.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::moss {
namespace {

// Each node limit is used twice, in SessionGraph::begin and in the matching builder's new_graph
// call, so the two stay equal.
constexpr size_t kEncoderNodes = 8192;
constexpr size_t kAdaptorNodes = 2048;
constexpr size_t kGraphTensors = 40000;

void dump_if(const char* name, ggml_tensor* t, const char* stage) {
  if (t != nullptr) dump_tensor(name, t, stage);
}

orlay_status compute_graph(MossSession& s, SessionGraph& sg, const char* failure) {
  return causal_lm::compute_graph_or_log(sg, s.n_threads, failure, false);
}

}  // namespace

// Rounds up to whole tokens, so a partial token at the end still counts. With 1280 samples per
// token, 1280 samples give 1 and 1281 give 2. Writing it as (n - 1) / per + 1 avoids the sum n +
// per - 1. Zero means that the length or the geometry is unusable.
int32_t audio_token_count(const Hparams& hp, int64_t n) {
  const int64_t per = samples_per_token(hp);
  if (n < 1 || per < 1) return 0;
  return static_cast<int32_t>((n - 1) / per + 1);
}

// Shared by the encoder, the adaptor and the chunked prefill. Whatever the allocation failure was,
// the caller sees out of memory. A null line selects the session's standard log lines.
orlay_status alloc_graph(MossSession& s, SessionGraph& sg, ggml_cgraph* graph, const char* what, const char* line) {
  if (causal_lm::alloc_graph_or_log(sg, graph, what, line != nullptr ? line : causal_lm::kSessionGraphLines) !=
      ORLAY_OK) {
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  // The profiling callback has to be on the scheduler before the compute, which the callers start
  // only after this returns.
  if (s.profile != nullptr) ggml_backend_sched_set_eval_callback(s.sched, profile_eval_callback, s.profile);
  return ORLAY_OK;
}

// The width argument is accepted but unused; the shared attention needs only the head count.
ggml_tensor* encoder_attention(ggml_context* ctx, ggml_tensor* x, const EncoderBlock& block, int32_t n_heads,
                               int32_t /*d_model*/, bool use_flash) {
  return audio_encoder_attention(ctx, x, block, n_heads, use_flash);
}

// Builds the graph for one mel window: stem, blocks, final norm. The output has d_model values per
// column and one column per encoder frame. As in the decoder, g.graph is assigned last and is what
// tells success from failure.
EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                           bool use_flash) {
  EncoderGraph g;
  const int32_t t = audio_encoder_frames(n_mel_frames);
  if (ctx == nullptr || t < 1) {
    engine_log(ORLAY_LOG_ERROR, "moss encoder: invalid n_mel_frames=%d", n_mel_frames);
    return g;
  }
  // The stem's weights are catalogued for enc_max_source_positions, so longer outputs are refused
  // before the graph is built.
  if (t > hp.enc_max_source_positions) {
    engine_log(ORLAY_LOG_ERROR, "moss encoder: T_enc=%d exceeds max_source_positions=%d", t,
               hp.enc_max_source_positions);
    return g;
  }
  // Frames are the fastest dimension, so the uploaded mel data must hold all frames of one bin,
  // then all frames of the next.
  g.mel_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, hp.enc_num_mel_bins);
  ggml_set_name(g.mel_in, "enc.mel.in");
  ggml_set_input(g.mel_in);
  ggml_tensor* x = g.pos_add_out = tap(audio_encoder_stem(ctx, w.stem, g.mel_in), "enc.pos_add.out");
  const int32_t last = hp.enc_n_layers - 1;
  for (int32_t l = 0; l <= last; ++l) {
    x = audio_encoder_block(ctx, x, w.enc_blocks[static_cast<size_t>(l)], hp.enc_n_heads, use_flash);
    if (l == 0) g.block0_out = tap(x, "enc.block.0.out");
    if (l == last && l != 0) {
      const std::string name = "enc.block." + std::to_string(l) + ".out";
      g.block_last_out = tap(x, name.c_str());
    }
  }
  // With one block the last tap is the first. The expand loop below has no null check, so both
  // names must point at a tensor.
  if (last == 0) g.block_last_out = g.block0_out;
  g.output = g.ln_post_out = tap(layer_norm(ctx, x, w.final_norm_w, w.final_norm_b), "enc.ln_post.out");
  ggml_set_output(g.output);
  ggml_cgraph* graph = causal_lm::new_graph(ctx, kEncoderNodes, "moss encoder");
  if (graph == nullptr) return g;
  ggml_build_forward_expand(graph, g.output);
  for (ggml_tensor* t2 : {g.pos_add_out, g.block0_out, g.block_last_out}) ggml_build_forward_expand(graph, t2);
  g.graph = graph;
  return g;
}

// Turns encoder frames into decoder-width tokens. The frame count must be a multiple of the merge
// size, because the reshape below cannot hold a partial group.
AdaptorGraph build_adaptor(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_frames) {
  AdaptorGraph g;
  const int32_t m = hp.audio_merge_size;
  if (ctx == nullptr || n_frames < 1 || m < 1 || n_frames % m != 0) {
    engine_log(ORLAY_LOG_ERROR, "moss adaptor: invalid T_trim=%d (merge=%d)", n_frames, m);
    return g;
  }
  const int64_t d = hp.enc_d_model;
  g.n_tokens = n_frames / m;
  g.merge_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, n_frames);
  ggml_set_name(g.merge_in, "enc.merge.in");
  ggml_set_input(g.merge_in);
  // Neighbouring columns lie side by side in memory, so the reshape alone joins m frames into one
  // column: 1500 frames of d values with m = 4 become 375 columns of 4 * d. The copy gives the
  // merged tensor its own memory, apart from the input.
  ggml_tensor* merged = g.merge_out =
      tap(ggml_cont(ctx, ggml_reshape_2d(ctx, g.merge_in, d * m, g.n_tokens)), "enc.merge.out");
  ggml_tensor* y = ggml_silu(ctx, packed_product(ctx, w.adaptor_fc1_w, merged, w.adaptor_fc1_b));
  y = packed_product(ctx, w.adaptor_fc2_w, y, w.adaptor_fc2_b);
  // A full layer norm that subtracts the mean and applies scale and shift, unlike the decoder's
  // RMS norm, though it shares the decoder's epsilon.
  y = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, y, hp.dec_rms_norm_eps), w.adaptor_norm_w), w.adaptor_norm_b);
  g.output = g.adaptor_out = tap(y, "enc.adaptor.out");
  ggml_set_output(g.output);
  ggml_cgraph* graph = causal_lm::new_graph(ctx, kAdaptorNodes, "moss adaptor");
  if (graph == nullptr) return g;
  ggml_build_forward_expand(graph, g.output);
  ggml_build_forward_expand(graph, g.merge_out);
  g.graph = graph;
  return g;
}

// Encodes the audio window by window, gathers the kept frames on the host, then runs the adaptor
// once over all of them. mel_us and encode_us are added to, so the caller must set their starting
// values. out is written only at the end, after the last step that can fail.
orlay_status encode(MossSession& s, const float* samples, int32_t n, bool dump, std::vector<float>& out,
                    int32_t& n_tokens, uint64_t& mel_us, uint64_t& encode_us) {
  const MossModel& m = s.moss_model();
  const Hparams& hp = m.hparams;
  n_tokens = 0;
  if (samples == nullptr || n < 1) {
    engine_log(ORLAY_LOG_ERROR, "moss encode: no samples (n=%d)", n);
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  if (!m.frontend.has_value()) return ORLAY_ERR_INVALID_ARGUMENT;
  const int32_t chunk = chunk_samples(hp);
  SessionGraph sg(s, m.store.backends.backends, "moss encode");
  const bool dumping = dump && dump_enabled();
  const auto d = static_cast<size_t>(hp.enc_d_model);
  std::vector<float> frames;
  std::vector<float> padded(static_cast<size_t>(chunk));
  // The 64-bit offset cannot overflow on the last step past n. The loop relies on chunk being at
  // least 1, which check_chunk makes sure of at load time.
  for (int64_t b = 0; b < n; b += chunk) {
    const bool first = b == 0;
    const auto real = static_cast<int32_t>(std::min<int64_t>(n - b, chunk));
    // Counted from the real samples, not the padded window. At 16 kHz with 1280 samples per token
    // and a 30 s window, 40 s of audio gives 375 tokens and then 160000 / 1280 = 125.
    const int32_t tokens = audio_token_count(hp, real);
    if (tokens < 1) {
      engine_log(ORLAY_LOG_ERROR, "moss encode: degenerate token_len for chunk (real_len=%d)", real);
      return ORLAY_ERR_GGUF_LOAD;
    }
    // Clears what the previous window left behind, so that a short last window ends in silence and
    // not in old audio.
    std::fill(padded.begin(), padded.end(), 0.0f);
    std::copy_n(samples + b, real, padded.begin());
    int64_t t0 = engine_now_us();
    int32_t n_mels = 0;
    int32_t n_frames = 0;
    const orlay_status fs = m.frontend->compute(padded.data(), padded.size(), s.mel, n_mels, n_frames, s.n_threads, 0);
    if (fs != ORLAY_OK) {
      engine_log(ORLAY_LOG_ERROR, "moss encode: mel compute failed (%s)", orlay_status_string(fs));
      return fs;
    }
    mel_us += static_cast<uint64_t>(engine_now_us() - t0);
    if (first && dumping) {
      const int64_t shape[] = {n_mels, n_frames};
      dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "frontend.mel.norm");
    }
    // begin is called anew for each window, so the output and the taps have to be read before the
    // next pass.
    if (sg.begin(kGraphTensors, kEncoderNodes) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
    const EncoderGraph g = build_encoder(sg.ctx(), m.weights, hp, n_frames, s.use_flash_encoder);
    if (g.graph == nullptr || g.output == nullptr) return ORLAY_ERR_GGUF_LOAD;
    if (alloc_graph(s, sg, g.graph, "encoder") != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
    t0 = engine_now_us();
    if (const orlay_status st = compute_graph(s, sg, "moss encode: encoder graph compute failed"); st != ORLAY_OK) {
      return st;
    }
    encode_us += static_cast<uint64_t>(engine_now_us() - t0);
    if (first && dumping) {
      dump_if("enc.pos_add.out", g.pos_add_out, "enc.pos_add");
      dump_if("enc.block.0.out", g.block0_out, "enc.block.0");
      if (hp.enc_n_layers > 1) {
        const std::string name = "enc.block." + std::to_string(hp.enc_n_layers - 1) + ".out";
        dump_if(name.c_str(), g.block_last_out, "enc.block.last");
      }
      dump_if("enc.ln_post.out", g.ln_post_out, "enc.ln_post");
    }
    const auto t_enc = static_cast<int32_t>(g.output->ne[1]);
    // Keeps only the frames that belong to real audio and drops those from the padding: 125 tokens
    // with a merge size of 4 keep 500 columns.
    const int32_t keep_cols = tokens * hp.audio_merge_size;
    if (keep_cols > t_enc) {
      engine_log(ORLAY_LOG_ERROR, "moss encode: keep_cols=%d > T_whisper=%d", keep_cols, t_enc);
      return ORLAY_ERR_GGUF_LOAD;
    }
    const size_t at = frames.size();
    frames.resize(at + static_cast<size_t>(keep_cols) * d);
    // Columns are contiguous, so the kept frames are simply the front part of the output.
    ggml_backend_tensor_get(g.output, frames.data() + at, 0, static_cast<size_t>(keep_cols) * d * sizeof(float));
  }
  const auto kept = static_cast<int32_t>(frames.size() / d);
  if (kept < 1 || kept % hp.audio_merge_size != 0) {
    engine_log(ORLAY_LOG_ERROR, "moss encode: bad T_trim_total=%d", kept);
    return ORLAY_ERR_GGUF_LOAD;
  }
  // The session graph can be reused here because the encoder frames were already copied to the
  // host.
  if (sg.begin(kGraphTensors / 4, kAdaptorNodes) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
  // Each window added a whole number of merge groups, so no token mixes frames from two windows.
  const AdaptorGraph a = build_adaptor(sg.ctx(), m.weights, hp, kept);
  if (a.graph == nullptr || a.output == nullptr) return ORLAY_ERR_GGUF_LOAD;
  if (alloc_graph(s, sg, a.graph, "adaptor") != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(a.merge_in, frames.data(), 0, frames.size() * sizeof(float));
  const int64_t t0 = engine_now_us();
  if (const orlay_status st = compute_graph(s, sg, "moss encode: adaptor graph compute failed"); st != ORLAY_OK) {
    return st;
  }
  encode_us += static_cast<uint64_t>(engine_now_us() - t0);
  if (dumping) {
    dump_if("enc.merge.out", a.merge_out, "enc.merge");
    dump_if("enc.adaptor.out", a.adaptor_out, "enc.adaptor");
  }
  n_tokens = a.n_tokens;
  // One column of decoder width per token, the same row size that audio_dense has in the prefill.
  out.resize(static_cast<size_t>(hp.dec_hidden_size) * static_cast<size_t>(n_tokens));
  ggml_backend_tensor_get(a.output, out.data(), 0, out.size() * sizeof(float));
  return ORLAY_OK;
}

}  // namespace orlay::moss
