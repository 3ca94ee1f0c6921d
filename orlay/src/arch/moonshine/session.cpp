// The moonshine session and its single-utterance run: the encoder over the
// raw samples, the cross-attention keys and values, the start token, then
// greedy decoding (a one-token graph per step on CPU-like back ends, one
// reused step graph on GPU device kinds).
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "arch/moonshine/moonshine_session.h"
#include "core/log.h"
#include "decode/repetition_guard.h"
#include "dump/dump.h"
#include "gguf/size_ceilings.h"
#include "session/session_graph.h"

namespace orlay::moonshine {

namespace {

// Floors for compute_ctx_bytes, not fixed sizes: `size_t{8} << 20` is 8388608 bytes (8 MiB), and a
// deep model whose graph needs more nodes gets a larger context.
constexpr size_t kEncoderBytes = size_t{8} << 20;
constexpr size_t kCrossBytes = size_t{4} << 20;
constexpr size_t kDecoderBytes = size_t{4} << 20;
constexpr size_t kStepBytes = size_t{8} << 20;
constexpr int32_t kDefaultContext = 512;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr const char* kRun = "moonshine run";

// The difference is clamped at 0 before the cast, since a negative one would wrap to a huge
// unsigned duration.
uint64_t since(int64_t t0) { return static_cast<uint64_t>(std::max<int64_t>(0, engine_now_us() - t0)); }

// The step-graph road is for GPU device kinds; CPU-like ones rebuild a small
// graph per token.
bool step_graph_road(const MoonshineModel& m) {
  // The test lists the kinds that stay off the step graph, so a kind not named here takes the
  // step-graph road.
  const DeviceKind kind = m.store.backends.primary_kind;
  return kind != DEVICE_NONE && kind != DEVICE_CPU && kind != DEVICE_ACCEL;
}

}  // namespace

MoonshineSession::~MoonshineSession() { kv_cache_free(kv); }

bool kv_cache_init(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d_model,
                   int32_t n_layers, int32_t type) {
  // `type` is the cache's own code as cache_type returns it (0 F32, 1 F16), not the session's
  // kv_type, where 2 stands for F16.
  if (type != 0 && type != 1) {
    engine_log(ORLAY_LOG_ERROR, "moonshine kv_cache: unsupported kv_type=%d (only F16/F32)", type);
    return false;
  }
  return whisper::kv_cache_init(kv, backend, n_ctx, T_enc, d_model, n_layers, type);
}

bool kv_cache_init_batched(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t T, int32_t d_model,
                           int32_t n_layers, int32_t n_batch, int32_t type) {
  // A batch of one or fewer gets the single-utterance layout, so its cross capacity may be rounded
  // up rather than being exactly T.
  if (n_batch <= 1) return moonshine::kv_cache_init(kv, backend, n_ctx, T, d_model, n_layers, type);
  if (type != 0 && type != 1) {
    engine_log(ORLAY_LOG_ERROR, "moonshine kv_cache(batched): unsupported kv_type");
    return false;
  }
  // whisper's function takes `type` before `n_batch`, the reverse of this one. Both are int32_t,
  // so the compiler would accept them swapped.
  return whisper::kv_cache_init_batched(kv, backend, n_ctx, T, d_model, n_layers, type, n_batch);
}

// Values other than 2 fall back to F32, so a type made here passes the check in kv_cache_init.
int32_t cache_type(int32_t kv_type) { return kv_type == 2 ? 1 : 0; }

orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out) {
  // The descriptor's address identifies the family; this test is what makes the static_casts to
  // MoonshineModel here and in moonshine_model() valid. On refusal `*out` is left untouched.
  if (model == nullptr || out == nullptr || model->descriptor != &descriptor) return ORLAY_ERR_INVALID_ARGUMENT;
  auto* s = new MoonshineSession();
  s->model = model;
  s->n_threads = params.n_threads;
  s->kv_type = params.kv_type;
  s->flash_enc = true;
  // Flash attention starts enabled for the encoder on every back end and for the decoder on all
  // but Metal. apply_flash_env has to come after both defaults, which would otherwise overwrite
  // what it sets.
  s->flash_dec = static_cast<MoonshineModel*>(model)->store.backends.primary_kind != DEVICE_METAL;
  apply_flash_env(s->flash_enc, s->flash_dec);
  *out = s;
  return ORLAY_OK;
}

namespace {

// The encoder graph over the samples, computed; `dump` writes its taps.
orlay_status encode_graph(MoonshineSession& s, const float* samples, int32_t n_samples, bool dump,
                          std::vector<float>& out, int32_t& T_enc) {
  const MoonshineModel& m = s.moonshine_model();
  const MoonshineHparams& hp = m.hparams;
  // The later stages ask for the same session context, so no tensor of this graph may be used
  // after the function returns; the output is copied into `out` for that reason.
  if (!ensure_compute_ctx(s, compute_ctx_bytes(encoder_graph_nodes(hp), kEncoderBytes))) {
    engine_log(ORLAY_LOG_ERROR,
               "moonshine run: compute context allocation failed (encoder) \xE2\x80\x94 out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const MoonshineEncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, hp, n_samples, s.flash_enc);
  // A builder reports failure through an empty record. The T_enc test also keeps the position
  // vector and the output size below from being built on zero or a negative count.
  if (g.graph == nullptr || g.audio_in == nullptr || g.output == nullptr || g.T_enc < 1) return ORLAY_ERR_GGUF_LOAD;
  SessionGraph sg(s, m.store.backends.backends, kRun);
  sg.adopt(g.graph);
  // The graph's tensors are only metadata until this call gives them memory, so the inputs can be
  // written only after it.
  if (const orlay_status st = sg.alloc("encoder"); st != ORLAY_OK) return st;
  ggml_backend_tensor_set(g.audio_in, samples, 0, static_cast<size_t>(n_samples) * sizeof(float));
  // One position per encoder frame, counted from 0: T_enc = 3 gives 0, 1, 2.
  std::vector<int32_t> pos(static_cast<size_t>(g.T_enc));
  for (int32_t i = 0; i < g.T_enc; ++i) pos[static_cast<size_t>(i)] = i;
  set_graph_input(g.pos_ids, pos.data(), pos.size() * sizeof(int32_t));
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  if (dump) {
    dump_tensor("enc.audio.in", g.audio_in, "encoder.audio.in");
    dump_tensor("enc.conv1.out", g.conv1_out, "encoder.conv1");
    dump_tensor("enc.groupnorm.out", g.groupnorm_out, "encoder.groupnorm");
    dump_tensor("enc.conv2.out", g.conv2_out, "encoder.conv2");
    dump_tensor("enc.conv3.out", g.conv3_out, "encoder.conv3");
    for (size_t i = 0; i < g.block_out.size(); ++i) {
      const std::string name = "enc.block." + std::to_string(i) + ".out";
      const std::string stage = "encoder.block" + std::to_string(i) + ".out";
      dump_tensor(name.c_str(), g.block_out[i], stage.c_str());
    }
    dump_tensor("enc.final", g.output, "encoder.final");
  }
  T_enc = g.T_enc;
  // Sized with the decoder's width, so this relies on the encoder output being equally wide.
  // Frames lie one after another: with a width of 4 and T_enc = 3 there are 12 floats, and frame 2
  // starts at index 8.
  out.resize(static_cast<size_t>(hp.dec_d_model) * static_cast<size_t>(T_enc));
  ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
  return ORLAY_OK;
}

// Refuses, before any graph, audio the stem cannot make a frame of and audio
// whose encoder frames pass the engine's ceiling.
orlay_status check_length(const MoonshineHparams& hp, int32_t n_samples, const char* who) {
  // The frame count comes from kernels, strides and sample count alone, so an unusable length is
  // refused before memory is spent on a graph.
  const int32_t T_enc = encoder_length(hp.conv_kernel_sizes, hp.conv_strides, n_samples);
  // The status is the one a failed graph build returns; only the log line tells a too short input
  // apart.
  if (T_enc <= 0) {
    engine_log(ORLAY_LOG_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", n_samples);
    return ORLAY_ERR_GGUF_LOAD;
  }
  // The limit itself is still accepted; only a count above it is refused.
  if (T_enc > kMaxAudioPositions) {
    engine_log(ORLAY_LOG_ERROR, "%s: input too long \xE2\x80\x94 %d encoder frames exceed the engine's limit of %lld",
               who, T_enc, static_cast<long long>(kMaxAudioPositions));
    return ORLAY_ERR_AUDIO_TOO_LONG;
  }
  return ORLAY_OK;
}

// The cache of this utterance: kept only when it is a single-utterance cache
// of this context and cross capacity (a batched one has another layout).
orlay_status prepare_cache(MoonshineSession& s, int32_t T_enc) {
  const MoonshineModel& m = s.moonshine_model();
  const MoonshineHparams& hp = m.hparams;
  const int32_t n_ctx = hp.max_position_embeddings > 0 ? hp.max_position_embeddings : kDefaultContext;
  const int32_t type = cache_type(s.kv_type);
  // Both the real frame count and the rounded cross capacity go into the shape, but kSameCapacity
  // compares the capacity. Two utterances of different T_enc that round to the same capacity can
  // therefore share one cache without a new allocation.
  const encdec::KvCacheShape shape{
      n_ctx, T_enc, whisper::single_cross_capacity(T_enc), hp.dec_d_model, hp.dec_n_layers, 1, type};
  // The lambda runs only when the present cache does not fit, and its false result is what ends up
  // as the out-of-memory status.
  if (!encdec::keep_or_remake(s.kv, {shape, encdec::CrossFit::kSameCapacity}, [&] {
        return moonshine::kv_cache_init(s.kv, m.store.backends.primary, n_ctx, T_enc, hp.dec_d_model,
                                        hp.dec_n_layers, type);
      })) {
    engine_log(ORLAY_LOG_ERROR, "moonshine run: KV cache allocation failed \xE2\x80\x94 out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  return ORLAY_OK;
}

// Runs once per utterance and stores each decoder layer's keys and values of the encoder output,
// which the decoder steps then read. It needs enc_out filled and the cache prepared for the same
// T_enc.
orlay_status cross_kv(MoonshineSession& s, int32_t T_enc) {
  const MoonshineModel& m = s.moonshine_model();
  if (!ensure_compute_ctx(s, compute_ctx_bytes(decoder_graph_nodes(m.hparams, false), kCrossBytes))) {
    engine_log(ORLAY_LOG_ERROR,
               "moonshine run: compute context allocation failed (cross_kv) \xE2\x80\x94 out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const MoonshineDecoderGraph g = build_cross_kv_graph(s.compute_ctx, m.weights, m.hparams, s.kv, T_enc);
  if (g.graph == nullptr) return ORLAY_ERR_GGUF_LOAD;
  SessionGraph sg(s, m.store.backends.backends, kRun);
  sg.adopt(g.graph);
  if (const orlay_status st = sg.alloc("cross_kv"); st != ORLAY_OK) return st;
  // The byte count comes from the host vector, so enc_out must hold exactly T_enc rows, as
  // encode_graph left it.
  ggml_backend_tensor_set(g.encoder_out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  // Set only after a successful compute, so a failed one does not mark the cross rows as usable.
  s.kv.cross_ready = 1;
  return ORLAY_OK;
}

// Appends a generated token; true when the repetition guard stopped the run.
bool append(MoonshineSession& s, std::vector<int32_t>& tokens, int32_t token) {
  // The token is added before the guard looks, so the guard judges the history including it. A
  // stop sets both flags; run_body tests `repeated` first and so reports repetition rather than
  // plain truncation.
  tokens.push_back(token);
  if (!guard_in_loop(kRun, tokens)) return false;
  s.truncated = 1;
  s.repeated = 1;
  return true;
}

// The generation on the reused step graph; `stopped` tells the loop ended
// without the end token (cap or window).
orlay_status generate_on_step_graph(MoonshineSession& s, int32_t T_enc, int32_t& n_past, int32_t& token,
                                    std::vector<int32_t>& tokens) {
  const MoonshineModel& m = s.moonshine_model();
  const MoonshineHparams& hp = m.hparams;
  // The window doubles from 64 until it holds every position, then is cut to the cache: for 200
  // positions 64, 128, 256, and a cache of 200 rows gives 200.
  const int32_t max_n_kv = std::min(doubled_window(hp.max_position_embeddings, kSelfWindowStart, INT32_MAX), s.kv.n_ctx);
  if (!ensure_compute_ctx(s, compute_ctx_bytes(decoder_graph_nodes(hp, false), kStepBytes))) {
    engine_log(ORLAY_LOG_ERROR, "moonshine run: compute context allocation failed (step) \xE2\x80\x94 out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const MoonshineStepGraph g = build_step_graph(s.compute_ctx, m.weights, hp, s.kv, max_n_kv, T_enc, s.flash_dec);
  if (g.graph == nullptr || g.argmax == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "moonshine run: build_step_graph failed");
    return ORLAY_ERR_GGUF_LOAD;
  }
  // Allocated once for all steps. The graph's shape stays fixed at max_n_kv, so a step changes
  // only the input values, and the mask hides the rows not yet filled.
  SessionGraph sg(s, m.store.backends.backends, kRun);
  sg.adopt(g.graph);
  if (const orlay_status st = sg.alloc("step"); st != ORLAY_OK) return st;
  // Minus infinity removes a row from attention and 0 lets it through. After the start token
  // n_past is 1, so a window of 4 begins as 0, -inf, -inf, -inf.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(kNegInf));
  for (int32_t i = 0; i < n_past && i < max_n_kv; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
  // On entry `token` has been chosen but not yet decoded: the cache holds n_past positions, and
  // this token will take position n_past.
  while (token != hp.eos_token_id) {
    if (n_past >= hp.max_position_embeddings) break;
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    // Keeps the mask write below in range, as n_past must be a valid index into max_n_kv entries.
    if (max_n_kv < n_past + 1) {
      engine_log(ORLAY_LOG_INFO, "moonshine run: hit max_n_kv=%d at n_past=%d", max_n_kv, n_past);
      break;
    }
    const int64_t idx = n_past;
    // The token's own row is opened before the compute because a token attends to itself as well.
    // With n_past = 1 and a window of 4 the mask becomes 0, 0, -inf, -inf.
    mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(g.token_id, &token, 0, sizeof token);
    set_graph_input(g.pos_id, &n_past, sizeof n_past);
    ggml_backend_tensor_set(g.kv_idx, &idx, 0, sizeof idx);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) {
      if (st != ORLAY_ERR_ABORTED) engine_log(ORLAY_LOG_ERROR, "moonshine run: step compute failed (n_past=%d)", n_past);
      return st;
    }
    // Advanced only after a successful compute, so n_past counts just the positions really in the
    // cache.
    n_past += 1;
    s.kv.n_past = s.kv.n_used = n_past;
    ggml_backend_tensor_get(g.argmax, &token, 0, sizeof token);
    // The end token ends the loop without being appended, so it does not reach the decoded text.
    if (token != hp.eos_token_id && append(s, tokens, token)) break;
  }
  return ORLAY_OK;
}

// Has the same stops as the step-graph loop except the window check: each graph here is built for
// the current n_past, so there is no fixed window to outgrow.
orlay_status generate_per_step(MoonshineSession& s, int32_t T_enc, int32_t& n_past, int32_t& token,
                               std::vector<int32_t>& tokens) {
  const MoonshineHparams& hp = s.moonshine_model().hparams;
  while (token != hp.eos_token_id) {
    if (n_past >= hp.max_position_embeddings) break;
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    int32_t next = 0;
    // Names the raw logits of a single step. The start token took position 0, so at n_past = 20
    // the input is the 20th generated token and the logits choose the 21st.
    const char* name = n_past == 20 ? "dec.logits_raw.gen20" : nullptr;
    if (const orlay_status st = run_decoder(s, T_enc, n_past, token, false, name, next); st != ORLAY_OK) return st;
    token = next;
    if (token != hp.eos_token_id && append(s, tokens, token)) break;
  }
  return ORLAY_OK;
}

orlay_status run_body(MoonshineSession& s, const float* samples, int32_t n_samples) {
  const MoonshineModel& m = s.moonshine_model();
  const MoonshineHparams& hp = m.hparams;
  // An abort seen here returns before reset_result, so this function leaves the session's earlier
  // result in place.
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  const bool dump = dump_init();
  s.reset_result();
  s.truncated = s.repeated = 0;  // as the C interface does before every run
  s.features_us = s.encode_us = s.decode_us = 0;
  const int64_t start = engine_now_us();
  if (const orlay_status st = check_length(hp, n_samples, kRun); st != ORLAY_OK) return st;

  int32_t T_enc = 0;
  if (const orlay_status st = encode_graph(s, samples, n_samples, dump, s.enc_out, T_enc); st != ORLAY_OK) return st;
  s.T_enc = T_enc;
  // The order is fixed: the cache is shaped by the T_enc the encoder just gave, and cross_kv then
  // writes into that cache from enc_out.
  if (const orlay_status st = prepare_cache(s, T_enc); st != ORLAY_OK) return st;
  if (const orlay_status st = cross_kv(s, T_enc); st != ORLAY_OK) return st;
  // Covers the length check, the encoder, the cache and the cross keys and values. features_us
  // stays 0 because the encoder reads raw samples.
  s.encode_us = since(start);
  const int64_t decode_start = engine_now_us();

  int32_t n_past = 0;
  int32_t token = 0;
  // The start token goes through with dump_internals true whether or not dumping is on, so this
  // first graph has no argmax node and the choice is made on the host from the log-probabilities.
  if (const orlay_status st = run_decoder(s, T_enc, n_past, hp.decoder_start_token_id, true, nullptr, token);
      st != ORLAY_OK) {
    return st;
  }
  std::vector<int32_t> tokens;
  // If the first choice is already the end token, `tokens` stays empty, the generation loop does
  // not turn, and the run returns ORLAY_OK without a result.
  const bool looped = token != hp.eos_token_id && append(s, tokens, token);
  if (!looped) {
    // Dumping forces the per-step road even on a GPU, since only that road passes a tap name to
    // run_decoder.
    const orlay_status st = step_graph_road(m) && !dump ? generate_on_step_graph(s, T_enc, n_past, token, tokens)
                                                        : generate_per_step(s, T_enc, n_past, token, tokens);
    if (st != ORLAY_OK) return st;
  }
  // Without the end token and without a repetition stop, the loop can only have ended at the
  // position cap or the window, so the transcript is marked as cut.
  if (!s.repeated && token != hp.eos_token_id) {
    s.truncated = 1;
    engine_log(ORLAY_LOG_WARN,
               "moonshine run: output truncated at %d tokens \xE2\x80\x94 decode reached the position cap (%d) before "
               "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. See "
               "orlay_capabilities.max_audio_ms.",
               static_cast<int>(tokens.size()), hp.max_position_embeddings);
    guard_budget_stop(kRun, tokens);
  }
  s.decode_us = since(decode_start);
  // The text is stored before the status is chosen, so a truncated or repeating run still leaves
  // its transcript along with the error.
  set_result_text(s, m.tok, tokens);
  if (s.repeated) return ORLAY_ERR_OUTPUT_REPETITION;
  return s.truncated ? ORLAY_ERR_OUTPUT_TRUNCATED : ORLAY_OK;
}

}  // namespace

// Needs the cross rows of this utterance in the cache. `next`, `n_past` and the cache counters
// change only after a successful compute, so on an error the caller's values stand.
orlay_status run_decoder(MoonshineSession& s, int32_t T_enc, int32_t& n_past, int32_t token, bool dump_internals,
                         const char* dump_name, int32_t& next) {
  const MoonshineModel& m = s.moonshine_model();
  const MoonshineHparams& hp = m.hparams;
  if (!ensure_compute_ctx(s, compute_ctx_bytes(decoder_graph_nodes(hp, false), kDecoderBytes))) {
    engine_log(ORLAY_LOG_ERROR, "moonshine run: compute context allocation failed (step) \xE2\x80\x94 out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  // A single token needs no causal mask, which exists only for n > 1. Asking for internals turns
  // the on-graph argmax off, and the graph gives log-probabilities instead.
  const MoonshineDecoderGraph g =
      build_decoder_kv_graph(s.compute_ctx, m.weights, hp, s.kv, 1, n_past, T_enc, !dump_internals, s.flash_dec);
  if (g.graph == nullptr || (g.argmax == nullptr && g.logits == nullptr)) return ORLAY_ERR_GGUF_LOAD;
  SessionGraph sg(s, m.store.backends.backends, kRun);
  sg.adopt(g.graph);
  if (const orlay_status st = sg.alloc("step"); st != ORLAY_OK) return st;
  ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
  set_graph_input(g.pos_ids, &n_past, sizeof n_past);
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  next = finish_decoder_step(g, dump_internals, dump_name);
  n_past += 1;
  s.kv.n_past = s.kv.n_used = n_past;
  return ORLAY_OK;
}

int32_t finish_decoder_step(const MoonshineDecoderGraph& g, bool dump_internals, const char* dump_name,
                            const std::function<bool(size_t)>& layer_dumped) {
  if (dump_internals) {
    dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
    for (size_t i = 0; i < g.block_out.size(); ++i) {
      // An empty std::function tests false, so without a selector every layer's output is dumped.
      if (layer_dumped && !layer_dumped(i)) continue;
      const std::string name = "dec.block." + std::to_string(i) + ".out";
      const std::string stage = "decoder.block" + std::to_string(i) + ".out";
      dump_tensor(name.c_str(), g.block_out[i], stage.c_str());
    }
    dump_tensor("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
    dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    dump_tensor("dec.logits", g.logits, "decoder.logits");
  } else if (dump_name != nullptr) {
    dump_tensor(dump_name, g.logits_raw, "decoder.logits_raw.gen");
  }
  int32_t next = 0;
  // With an on-graph argmax a single integer is read back; otherwise the whole vocabulary row is
  // copied to the host.
  if (g.argmax != nullptr) {
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
  } else {
    std::vector<float> logits(static_cast<size_t>(g.logits->ne[0]));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    // max_element returns the first of equal maxima, so a tie goes to the lowest token id: -2.0,
    // -0.5, -0.5 gives 1. Log-probabilities keep the order of the raw logits, so both branches
    // look for the same maximum.
    next = static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
  }
  return next;
}

// Writes to the caller's buffer and leaves the session's enc_out and T_enc alone unless those are
// what is passed in.
orlay_status encode(MoonshineSession& s, const float* samples, int32_t n_samples, std::vector<float>& out,
                    int32_t& T_enc, uint64_t& encode_us) {
  if (samples == nullptr || n_samples < 1) return ORLAY_ERR_INVALID_ARGUMENT;
  if (const orlay_status st = check_length(s.moonshine_model().hparams, n_samples, "moonshine encode"); st != ORLAY_OK) {
    return st;
  }
  const int64_t t0 = engine_now_us();
  const orlay_status st = encode_graph(s, samples, n_samples, false, out, T_enc);
  // Added rather than assigned, so calls for several utterances sum up; a failed encode counts its
  // time too.
  encode_us += since(t0);
  return st;
}

orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params) {
  (void)params;  // greedy, no prompt options
  // `model` is tested before its descriptor is read, and the descriptor before the session is cast
  // to MoonshineSession.
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr ||
      session->model->descriptor != &descriptor) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<MoonshineSession*>(session);
  if (s.moonshine_model().store.backends.backends.empty()) return ORLAY_ERR_INVALID_ARGUMENT;
  const orlay_status st = run_body(s, samples, n_samples);
  // The abort flag is set here for whichever stage stopped, so the stages only have to pass the
  // status up.
  if (st == ORLAY_ERR_ABORTED) s.aborted = 1;
  return st;
}

}  // namespace orlay::moonshine
