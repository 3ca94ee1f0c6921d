// The moonshine_streaming session: the encoding pipeline (encoder window,
// adapter, cross-attention projection), the stream hooks, the decoding pass
// and the offline and batched runs.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "arch/moonshine/moonshine_blocks.h"
#include "arch/moonshine/moonshine_session.h"
#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "backend/devices.h"
#include "core/log.h"
#include "core/records.h"
#include "decode/batch_drivers.h"
#include "decode/repetition_guard.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::moonshine_streaming {

namespace {

// Size allowances for the graph-building contexts, in bytes (16 << 20 is 16 MiB). context() hands
// one of them to compute_ctx_bytes together with the node count of the graph about to be built.
constexpr size_t kEncoderBytes = size_t{16} << 20;
constexpr size_t kAdapterBytes = size_t{4} << 20;
constexpr size_t kProjBytes = size_t{8} << 20;
constexpr size_t kStepBytes = size_t{4} << 20;
constexpr int32_t kDefaultStepMs = 240;
constexpr int32_t kSampleRate = 16000;
constexpr const char* kRun = "moonshine_streaming run";

// Clamped at zero before the cast, so a clock that reads earlier than t0 adds nothing to an
// unsigned timer instead of wrapping to a huge value.
uint64_t since(int64_t t0) { return static_cast<uint64_t>(std::max<int64_t>(0, engine_now_us() - t0)); }
// Multiplies before dividing, in 64 bits, so whole microseconds survive: 320 samples give
// 320000000 / 16000 = 20000 us.
int64_t samples_to_us(int64_t n) { return n * 1000000 / kSampleRate; }

// The stream and run hooks get their typed session here. The descriptor comparison is what makes
// the static_cast valid, and a model without backends also yields null, so callers treat null as
// an invalid argument.
MoonshineStreamingSession* session_of(orlay_session* s) {
  if (s == nullptr || s->model == nullptr || s->model->descriptor != &descriptor) return nullptr;
  auto* ms = static_cast<MoonshineStreamingSession*>(s);
  return ms->ms_model().store.backends.backends.empty() ? nullptr : ms;
}

// Must succeed before a graph is built in s.compute_ctx. The node count has to cover the graph
// that follows, which is why callers derive it from the layer count where the graph grows with it.
bool context(MoonshineStreamingSession& s, size_t bytes, size_t nodes, const char* what) {
  if (encdec::ensure_compute_ctx(s, moonshine::compute_ctx_bytes(nodes, bytes))) return true;
  engine_log(ORLAY_LOG_ERROR, "moonshine_streaming %s: compute context allocation failed \xE2\x80\x94 out of memory.",
             what);
  return false;
}

// Adapter positions reach max_position_embeddings frames.
orlay_status check_positions(const MoonshineStreamingHparams& hp, int64_t frames, const char* who) {
  // The limit is inclusive: with 4096 positions, 4096 frames pass and 4097 fail. The count is
  // 64-bit so that a caller can add a start position to a frame count without overflow.
  if (frames <= hp.max_position_embeddings) return ORLAY_OK;
  engine_log(ORLAY_LOG_ERROR,
             "%s: audio too long \xE2\x80\x94 %lld encoder frames exceed the adapter's %d positions (%lld ms)", who,
             static_cast<long long>(frames), hp.max_position_embeddings, static_cast<long long>(max_audio_ms(hp)));
  return ORLAY_ERR_AUDIO_TOO_LONG;
}

// Copies the samples and appends zeros up to the next multiple of m. With n = 1000 and m = 80 the
// remainder is 40, so 40 zeros make 1040; an exact multiple, or m <= 0, is copied unchanged.
std::vector<float> pad_samples(const float* samples, int32_t n, int32_t m) {
  std::vector<float> out(samples, samples + n);
  if (m > 0 && n % m != 0) out.resize(static_cast<size_t>(n + (m - n % m)), 0.0f);
  return out;
}

// Projects adapted frames into every decoder layer's cross keys and values,
// appended to the host lists.
orlay_status cross_kv_proj(MoonshineStreamingSession& s, const std::vector<float>& adapted, int32_t count) {
  const MoonshineStreamingModel& m = s.ms_model();
  const MoonshineStreamingHparams& hp = m.hparams;
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  if (count <= 0) return ORLAY_ERR_INVALID_ARGUMENT;
  const auto L = static_cast<size_t>(hp.dec_n_layers);
  // stream_reset gives both lists one entry per decoder layer. The loop below indexes them by
  // layer, so another size is refused before any work is done.
  if (s.cross_k_host.size() != L || s.cross_v_host.size() != L) {
    engine_log(ORLAY_LOG_ERROR,
               "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected %d)",
               s.cross_k_host.size(), s.cross_v_host.size(), hp.dec_n_layers);
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  const int64_t t0 = engine_now_us();
  if (!context(s, kProjBytes, stack_capacity(4096, 8, hp.dec_n_layers, 64), "cross_kv_proj")) {
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const ProjGraph g = build_cross_kv_proj_graph(s.compute_ctx, m.weights, hp, count);
  if (g.graph == nullptr) return ORLAY_ERR_GGUF_LOAD;
  SessionGraph sg(s, m.store.backends.backends, "moonshine_streaming cross_kv_proj");
  sg.adopt(g.graph);
  if (const orlay_status st = sg.alloc("projection"); st != ORLAY_OK) return st;
  ggml_backend_tensor_set(g.input, adapted.data(), 0, adapted.size() * sizeof(float));
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  // Floats added per layer and per list. After k committed frames each list holds k x dec_d_model
  // values, which cross_kv_commit later checks exactly.
  const size_t n = static_cast<size_t>(count) * static_cast<size_t>(hp.dec_d_model);
  for (size_t i = 0; i < L; ++i) {
    // The lists grow only after the compute succeeded, so an error status from this function
    // leaves them as they were and in step with frames_encoded.
    for (auto [t, list] : {std::pair{g.k[i], &s.cross_k_host[i]}, std::pair{g.v[i], &s.cross_v_host[i]}}) {
      const size_t at = list->size();
      list->resize(at + n);
      ggml_backend_tensor_get(t, list->data() + at, 0, n * sizeof(float));
    }
  }
  s.decode_us += since(t0);
  return ORLAY_OK;
}

// Encodes the slice for encoder frames [done, target), with `start` frames of
// left context, and appends their keys and values.
orlay_status flush(MoonshineStreamingSession& s, int32_t start, int32_t available, int32_t done, int32_t target) {
  const MoonshineStreamingHparams& hp = s.ms_model().hparams;
  // The four counts are absolute encoder frame numbers in the order start <= done < target <=
  // available. [start, done) is left context, [done, target) is what gets committed, and [target,
  // available) is lookahead that a later call encodes again.
  if (!(0 <= start && start <= done && done < target && target <= available)) return ORLAY_ERR_INVALID_ARGUMENT;
  // Extra frames are encoded ahead of the left context and their output is dropped. Near the
  // beginning of the stream start may be below margin_frames; the margin then shrinks to start, so
  // the slice never begins before sample 0.
  const int32_t margin = std::min(start, s.margin_frames);
  const int64_t slice_start = int64_t{start - margin} * s.samples_per_frame;
  // s.pcm[0] is absolute sample pcm_start, and anything earlier has been erased. Without this
  // check the pointer passed to encode_window below would lie before the buffer.
  if (slice_start < s.pcm_start) {
    engine_log(ORLAY_LOG_ERROR,
               "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
               static_cast<long long>(slice_start), static_cast<long long>(s.pcm_start));
    return ORLAY_ERR_GGUF_LOAD;
  }
  const int64_t slice_end = int64_t{available} * s.samples_per_frame;
  if (slice_end > s.pcm_start + static_cast<int64_t>(s.pcm.size())) return ORLAY_ERR_INVALID_ARGUMENT;
  const int64_t len = slice_end - slice_start;
  // encode_window takes whole input frames and a 32-bit length, so both are established before the
  // cast.
  if (len <= 0 || len % hp.frame_len != 0 || len > std::numeric_limits<int32_t>::max()) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  std::vector<float> frames;
  int32_t T = 0;
  if (const orlay_status st = encode_window(s, s.pcm.data() + (slice_start - s.pcm_start), static_cast<int32_t>(len),
                                            false, frames, T);
      st != ORLAY_OK) {
    return st;
  }
  // The offsets below assume one output frame per samples_per_frame of input. A different count
  // would shift the frames that are picked and give them the wrong positions.
  if (T != available - start + margin) {
    engine_log(ORLAY_LOG_ERROR, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)", T,
               available - start + margin);
    return ORLAY_ERR_GGUF_LOAD;
  }
  const size_t D = static_cast<size_t>(hp.enc_d_model);
  // Index of frame `done` inside the slice. With start 10, done 20, target 26, available 30 and
  // margin 4, the slice covers frames 6 to 29, so T = 24, first = 14 and count = 6.
  const size_t first = static_cast<size_t>(done - start + margin);
  const int32_t count = target - done;
  std::vector<float> adapted;
  // Positions count from the start of the stream, not of the slice: `done` is passed as the first
  // position, so a frame gets the same embedding wherever the slice begins.
  if (const orlay_status st = run_adapter(s, frames.data() + first * D, count, done, false, adapted); st != ORLAY_OK) {
    return st;
  }
  if (adapted.size() != static_cast<size_t>(count) * static_cast<size_t>(hp.dec_d_model)) return ORLAY_ERR_GGUF_LOAD;
  if (const orlay_status st = cross_kv_proj(s, adapted, count); st != ORLAY_OK) return st;
  // Moved last, once the host lists hold the new frames. A failed flush leaves it unchanged, and
  // the same range can be encoded again.
  s.frames_encoded = target;
  return ORLAY_OK;
}

// A single-utterance cache able to hold n frames; a batched one (another
// slot count) or another type is made anew.
orlay_status kv_cache_ensure(MoonshineStreamingSession& s, int32_t n) {
  const MoonshineStreamingModel& m = s.ms_model();
  const MoonshineStreamingHparams& hp = m.hparams;
  if (n < 1) return ORLAY_ERR_INVALID_ARGUMENT;
  // The self-attention length is fixed by the model, with 512 standing in when it gives no limit,
  // so between passes of one stream just the cross-attention size follows n.
  const int32_t n_ctx = hp.max_position_embeddings > 0 ? hp.max_position_embeddings : 512;
  const int32_t type = moonshine::cache_type(s.kv_type);
  const encdec::KvCacheShape shape{
      n_ctx, n, whisper::single_cross_capacity(n), hp.dec_d_model, hp.dec_n_layers, 1, type};
  // The lambda allocates a new cache when the present one does not fit the shape. A new cache
  // holds no cross keys or values, so callers fill them after this call.
  if (!encdec::keep_or_remake(s.kv, {shape, encdec::CrossFit::kRoom}, [&] {
        return moonshine::kv_cache_init(s.kv, m.store.backends.primary, n_ctx, n, hp.dec_d_model, hp.dec_n_layers,
                                        type);
      })) {
    engine_log(ORLAY_LOG_ERROR, "moonshine_streaming: KV cache allocation failed \xE2\x80\x94 out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  return ORLAY_OK;
}

// Uploads the host copies of all n frames into the cache's cross-attention tensors. Each streaming
// pass sends the full history again, so nothing depends on what an earlier pass left in the cache.
orlay_status cross_kv_commit(MoonshineStreamingSession& s, int32_t n) {
  const MoonshineStreamingModel& m = s.ms_model();
  const MoonshineStreamingHparams& hp = m.hparams;
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  const auto L = static_cast<size_t>(hp.dec_n_layers);
  if (n <= 0 || s.cross_k_host.size() != L || s.cross_v_host.size() != L) return ORLAY_ERR_INVALID_ARGUMENT;
  const size_t want = static_cast<size_t>(n) * static_cast<size_t>(hp.dec_d_model);
  for (size_t i = 0; i < L; ++i) {
    // The sizes must match exactly, not merely suffice: n has to be the number of frames the
    // flushes appended. The graph is built for n frames, and a shorter list would be read past its
    // end.
    if (s.cross_k_host[i].size() != want || s.cross_v_host[i].size() != want) {
      engine_log(ORLAY_LOG_ERROR, "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)",
                 static_cast<int>(i), s.cross_k_host[i].size(), s.cross_v_host[i].size(), want);
      return ORLAY_ERR_INVALID_ARGUMENT;
    }
  }
  const int64_t t0 = engine_now_us();
  if (!context(s, kProjBytes, stack_capacity(4096, 8, hp.dec_n_layers, 64), "cross_kv_commit")) {
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const CommitGraph g = build_cross_kv_commit_graph(s.compute_ctx, hp, s.kv, n);
  if (g.graph == nullptr) return ORLAY_ERR_GGUF_LOAD;
  SessionGraph sg(s, m.store.backends.backends, "moonshine_streaming cross_kv_commit");
  sg.adopt(g.graph);
  if (const orlay_status st = sg.alloc("commit"); st != ORLAY_OK) return st;
  // Inputs can be written only after alloc has given the graph's tensors memory, and must be in
  // place before compute.
  for (size_t i = 0; i < L; ++i) {
    ggml_backend_tensor_set(g.k[i], s.cross_k_host[i].data(), 0, want * sizeof(float));
    ggml_backend_tensor_set(g.v[i], s.cross_v_host[i].data(), 0, want * sizeof(float));
  }
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  // decode_window refuses to start until this is set, so it is raised only after the copy has
  // succeeded.
  s.kv.cross_ready = 1;
  s.decode_us += since(t0);
  return ORLAY_OK;
}

// One decoder step of `token` at n_past over n_cross frames.
orlay_status decode(MoonshineStreamingSession& s, int32_t n_cross, int32_t& n_past, int32_t token, bool dump,
                    const char* dump_name, bool final, int32_t& next) {
  const MoonshineStreamingModel& m = s.ms_model();
  const moonshine::MoonshineHparams& dh = m.decoder_hparams;
  // The step graph is rebuilt for each token, because n_past is fixed into it when it is built.
  if (!context(s, kStepBytes, moonshine::decoder_graph_nodes(dh, false), "decode")) return ORLAY_ERR_OUT_OF_MEMORY;
  const moonshine::MoonshineDecoderGraph g = moonshine::build_decoder_kv_graph(
      s.compute_ctx, m.weights.decoder, dh, s.kv, 1, n_past, n_cross, !dump, s.flash_dec);
  // The graph may offer the chosen token directly or the raw logits; one of the two is enough for
  // finish_decoder_step to produce `next`.
  if (g.graph == nullptr || (g.argmax == nullptr && g.logits == nullptr)) return ORLAY_ERR_GGUF_LOAD;
  SessionGraph sg(s, m.store.backends.backends, "moonshine_streaming decode");
  sg.adopt(g.graph);
  if (const orlay_status st = sg.alloc("step"); st != ORLAY_OK) return st;
  ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
  set_graph_input(g.pos_ids, &n_past, sizeof n_past);
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) {
    // An abort is a requested stop and is passed on without an error line.
    if (st != ORLAY_ERR_ABORTED) {
      engine_log(ORLAY_LOG_ERROR, "moonshine_streaming decode: decoder compute failed (n_past=%d)", n_past);
    }
    return st;
  }
  const auto layers = static_cast<int32_t>(g.block_out.size());
  // `final` gates the named dump here, so the interim passes of a stream pass no name even where
  // the caller supplies one.
  next = moonshine::finish_decoder_step(g, dump, final ? dump_name : nullptr, [layers](size_t i) {
    return dump_layer_selected(static_cast<int32_t>(i), layers);
  });
  // Advanced only on success. The cache's own counters are then set from the same value, so both
  // agree on how many positions are filled.
  n_past += 1;
  s.kv.n_past = s.kv.n_used = n_past;
  return ORLAY_OK;
}

// Greedy decoding over n committed frames into the session result.
orlay_status decode_window(MoonshineStreamingSession& s, int32_t n, bool final, bool quiet) {
  const MoonshineStreamingModel& m = s.ms_model();
  const MoonshineStreamingHparams& hp = m.hparams;
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  // The cross keys and values must already be in the cache: offline() computes them there
  // directly, stream_step() commits them from the host lists.
  if (n < 1 || s.kv.cross_ready == 0) return ORLAY_ERR_INVALID_ARGUMENT;
  s.truncated = s.repeated = 0;
  const int64_t t0 = engine_now_us();
  // Longer audio earns more tokens: frames covering 32000 samples allow 13 + 24 = 37, unless
  // max_position_embeddings is lower.
  const int32_t budget = token_budget(hp, n);
  // Interim passes are quiet, as their output is replaced by the next pass; hitting the budget
  // there is logged at debug level instead of as a warning.
  const int level = quiet ? ORLAY_LOG_DEBUG : ORLAY_LOG_WARN;
  // Decoding restarts at position 0 on every pass, overwriting the self-attention entries of the
  // previous one. Nothing is carried over from an earlier hypothesis.
  int32_t n_past = 0;
  int32_t token = 0;
  if (const orlay_status st = decode(s, n, n_past, hp.decoder_start_token_id, final, nullptr, final, token);
      st != ORLAY_OK) {
    return st;
  }
  std::vector<int32_t> tokens;
  // The end token is never stored. If it comes first, the list stays empty and the result fields
  // are left as the caller cleared them.
  while (token != hp.eos_token_id) {
    tokens.push_back(token);
    // Repetition sets both flags, so a caller that distinguishes the two must test `repeated`
    // first, as run() does.
    if (guard_in_loop(kRun, tokens)) {
      s.truncated = s.repeated = 1;
      break;
    }
    // After the start token n_past is 1 and one token is stored, and the two then rise together. A
    // budget of 37 therefore stops with 37 tokens kept, the last of them never fed back.
    if (n_past >= budget) {
      s.truncated = 1;
      engine_log(level,
                 "moonshine run: output truncated at %d tokens \xE2\x80\x94 decode reached the %s (%d) before "
                 "end-of-stream; the transcript may be incomplete. See orlay_capabilities.max_audio_ms.",
                 static_cast<int>(tokens.size()),
                 budget < hp.max_position_embeddings ? "generation budget" : "position cap", budget);
      guard_budget_stop(kRun, tokens);
      break;
    }
    // Checked once per token, so a long decode reacts to an abort within one step. Tokens gathered
    // so far are discarded, as the result is written after the loop.
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    const char* name = n_past == 20 ? "dec.logits_raw.gen20" : nullptr;
    // `token` goes in by value and comes back through the reference, so the same variable serves
    // as input and output.
    if (const orlay_status st = decode(s, n, n_past, token, false, name, final, token); st != ORLAY_OK) return st;
  }
  s.decode_us += since(t0);
  if (!tokens.empty()) {
    // Each entry gets the text of its own id alone, while the full transcript is built from the
    // whole id list below.
    for (const int32_t id : tokens) {
      TokenEntry e;
      e.id = static_cast<uint32_t>(id);
      e.text = m.tok.decode(&id, 1);
      s.tokens.push_back(std::move(e));
    }
    moonshine::set_result_text(s, m.tok, tokens);
    if (!s.segments.empty()) s.segments.back().n_tokens = static_cast<int32_t>(tokens.size());
  }
  return ORLAY_OK;
}

// Drops the transcript but leaves revision, the stable counts and the audio times, which must
// persist across the passes of one stream.
void clear_result(MoonshineStreamingSession& s) {
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  s.text.clear();
  s.raw_text.clear();
  s.timestamps = 0;
  s.has_result = 0;
}

// Accepts a null result, so the hooks can call it unconditionally. lag_ms is rounded after
// subtracting and may differ by one from audio_ms - decoded_ms: 1000500 and 780900 us give 1000,
// 780 and 219.
void fill_feed_result(const MoonshineStreamingSession& s, orlay_feed_result* r, bool changed) {
  if (r == nullptr) return;
  r->changed = changed ? 1 : 0;
  r->revision = s.revision;
  r->audio_ms = s.audio_us / 1000;
  r->decoded_ms = s.decoded_us / 1000;
  r->lag_ms = (s.audio_us - s.decoded_us) / 1000;
}

// Yields the decoding interval in ms. No extension or a step of -1 keeps the 240 ms default, 0 is
// accepted and later becomes a step of one frame, and anything below -1 is refused.
orlay_status read_ext(const orlay_stream_params& sp, int32_t& step_ms) {
  step_ms = kDefaultStepMs;
  if (sp.ext == nullptr) return ORLAY_OK;
  if (const orlay_status st = check_ext_struct(sp.ext, kStreamTag, sizeof(orlay_moonshine_streaming_stream_ext));
      st != ORLAY_OK) {
    return st;
  }
  // Copied out only after check_ext_struct has accepted the record. The memcpy reads it without
  // assuming that the caller's pointer is aligned for this type.
  orlay_moonshine_streaming_stream_ext ext;
  std::memcpy(&ext, sp.ext, sizeof ext);
  if (ext.step_ms < -1) return ORLAY_ERR_INVALID_ARGUMENT;
  if (ext.step_ms >= 0) step_ms = ext.step_ms;
  return ORLAY_OK;
}

// Runs the whole recording in one encoder window, one adapter call at position 0 and one
// cross-attention graph that writes straight into the cache. The host lists used by streaming are
// not involved.
orlay_status offline(MoonshineStreamingSession& s, const float* samples, int32_t n) {
  const MoonshineStreamingModel& m = s.ms_model();
  const MoonshineStreamingHparams& hp = m.hparams;
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  const bool dump = dump_init();
  s.features_us = s.encode_us = s.decode_us = 0;
  // Padding reaches a whole input frame, not a whole encoder frame, since both halvings round up.
  // With frame_len 80, 1000 samples become 1040, which is 13 input frames, then 7, then 4 encoder
  // frames.
  const std::vector<float> padded = pad_samples(samples, n, hp.frame_len);
  // Tested before encoding, so audio that is too long fails before the encoder's work is spent on
  // it.
  if (const orlay_status st = check_positions(hp, encoder_frames(static_cast<int32_t>(padded.size()), hp.frame_len), kRun);
      st != ORLAY_OK) {
    return st;
  }
  std::vector<float> frames;
  int32_t T = 0;
  if (const orlay_status st = encode_window(s, padded.data(), static_cast<int32_t>(padded.size()), dump, frames, T);
      st != ORLAY_OK) {
    return st;
  }
  if (T <= 0) return ORLAY_ERR_INVALID_ARGUMENT;
  std::vector<float> adapted;
  if (const orlay_status st = run_adapter(s, frames.data(), T, 0, dump, adapted); st != ORLAY_OK) return st;
  // Must come before the graph below, which takes s.kv as its destination and is built for T
  // frames.
  if (const orlay_status st = kv_cache_ensure(s, T); st != ORLAY_OK) return st;
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  const int64_t t0 = engine_now_us();
  if (!context(s, kStepBytes, moonshine::decoder_graph_nodes(m.decoder_hparams, false), "decode")) {
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const moonshine::MoonshineDecoderGraph g =
      moonshine::build_cross_kv_graph(s.compute_ctx, m.weights.decoder, m.decoder_hparams, s.kv, T);
  if (g.graph == nullptr) return ORLAY_ERR_GGUF_LOAD;
  SessionGraph sg(s, m.store.backends.backends, "moonshine_streaming decode");
  sg.adopt(g.graph);
  if (const orlay_status st = sg.alloc("cross_kv"); st != ORLAY_OK) return st;
  ggml_backend_tensor_set(g.encoder_out, adapted.data(), 0, adapted.size() * sizeof(float));
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  // Set after the compute, as decode_window tests it on entry.
  s.kv.cross_ready = 1;
  s.decode_us += since(t0);
  return decode_window(s, T, true, false);
}

}  // namespace

// The session owns its cache, which kv_cache_ensure allocates on demand.
MoonshineStreamingSession::~MoonshineStreamingSession() { encdec::kv_cache_free(kv); }

// Creates the session without allocating a cache; that waits until the first decode knows its
// frame count. The caller receives ownership through `out`, which is left untouched when the
// arguments are refused.
orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out) {
  if (model == nullptr || out == nullptr || model->descriptor != &descriptor) return ORLAY_ERR_INVALID_ARGUMENT;
  auto* s = new MoonshineStreamingSession();
  s->model = model;
  s->n_threads = params.n_threads;
  s->kv_type = params.kv_type;
  // Both flags start on, and apply_flash_env may then change them, so the order matters.
  s->flash_enc = s->flash_dec = true;
  apply_flash_env(s->flash_enc, s->flash_dec);
  *out = s;
  return ORLAY_OK;
}

// The answer depends on the kind and tag alone and is the same for any model.
bool ext_supported(const orlay_model* model, int32_t kind, uint32_t tag) {
  (void)model;
  return kind == kExtKindStream && tag == kStreamTag;
}

// Builds a graph for exactly n samples, fills audio and masks, computes, and copies the output to
// the host. `frames` and `T` are written only on success. Offline runs pass the whole recording,
// flush() a slice.
orlay_status encode_window(MoonshineStreamingSession& s, const float* samples, int32_t n, bool dump,
                           std::vector<float>& frames, int32_t& T) {
  const MoonshineStreamingModel& m = s.ms_model();
  const MoonshineStreamingHparams& hp = m.hparams;
  if (n <= 0 || n % hp.frame_len != 0) {
    engine_log(ORLAY_LOG_ERROR, "moonshine_streaming encode_window: invalid n_samples=%d (frame_len=%d)", n,
               hp.frame_len);
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  const int64_t t0 = engine_now_us();
  if (!context(s, kEncoderBytes, stack_capacity(8192, 64, hp.enc_n_layers, 512), "encode_window")) {
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const EncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, hp, n, s.flash_enc);
  if (g.graph == nullptr || g.audio_in == nullptr || g.output == nullptr) return ORLAY_ERR_GGUF_LOAD;
  SessionGraph sg(s, m.store.backends.backends, "moonshine_streaming encode_window");
  sg.adopt(g.graph);
  if (const orlay_status st = sg.alloc("encoder"); st != ORLAY_OK) return st;
  ggml_backend_tensor_set(g.audio_in, samples, 0, static_cast<size_t>(n) * sizeof(float));
  // One T x T buffer is refilled for each distinct window, which works because
  // ggml_backend_tensor_set copies it out. It grows with the square of the length: 1000 frames
  // take 1000000 floats, about 4 MB.
  std::vector<float> mask(static_cast<size_t>(g.T) * static_cast<size_t>(g.T));
  for (size_t i = 0; i < g.masks.size(); ++i) {
    // With left 3 and right 2, query 5 may see keys 3, 4, 5 and 6: the left count includes the
    // frame itself, and right 2 means one frame ahead.
    fill_window_mask(g.T, g.mask_windows[i].first, g.mask_windows[i].second, mask.data());
    ggml_backend_tensor_set(g.masks[i], mask.data(), 0, mask.size() * sizeof(float));
  }
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) {
    if (st != ORLAY_ERR_ABORTED) engine_log(ORLAY_LOG_ERROR, "moonshine_streaming encode_window: encoder compute failed");
    return st;
  }
  if (dump) {
    dump_tensor("enc.audio.in", g.audio_in, "encoder.audio.in");
    dump_tensor("enc.embedder.cmvn.out", g.cmvn, "encoder.embedder.cmvn");
    dump_tensor("enc.embedder.comp.out", g.comp, "encoder.embedder.comp");
    dump_tensor("enc.embedder.linear.out", g.linear, "encoder.embedder.linear");
    dump_tensor("enc.embedder.conv1.out", g.conv1, "encoder.embedder.conv1");
    dump_tensor("enc.embedder.conv2.out", g.conv2, "encoder.embedder.conv2");
    for (size_t i = 0; i < g.block_out.size(); ++i) {
      // Entries may be null, as a layer's output need not be kept for dumping.
      if (g.block_out[i] == nullptr) continue;
      const std::string name = "enc.block." + std::to_string(i) + ".out";
      const std::string stage = "encoder.block" + std::to_string(i) + ".out";
      dump_tensor(name.c_str(), g.block_out[i], stage.c_str());
    }
    dump_tensor("enc.final", g.output, "encoder.final");
  }
  T = g.T;
  frames.resize(static_cast<size_t>(T) * static_cast<size_t>(hp.enc_d_model));
  ggml_backend_tensor_get(g.output, frames.data(), 0, frames.size() * sizeof(float));
  s.encode_us += since(t0);
  return ORLAY_OK;
}

// Input rows are enc_d_model wide and output rows dec_d_model wide, so callers must size by the
// right one. Its time is added to decode_us, not encode_us.
orlay_status run_adapter(MoonshineStreamingSession& s, const float* frames, int32_t count, int32_t first, bool dump,
                         std::vector<float>& out) {
  const MoonshineStreamingModel& m = s.ms_model();
  const MoonshineStreamingHparams& hp = m.hparams;
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  if (count < 1 || first < 0) return ORLAY_ERR_INVALID_ARGUMENT;
  // The position table ends at max_position_embeddings.
  if (const orlay_status st = check_positions(hp, int64_t{first} + count, "moonshine_streaming adapter"); st != ORLAY_OK) {
    return st;
  }
  const int64_t t0 = engine_now_us();
  if (!context(s, kAdapterBytes, 4096, "adapter")) return ORLAY_ERR_OUT_OF_MEMORY;
  const AdapterGraph g = build_adapter_graph(s.compute_ctx, m.weights, hp, count);
  if (g.graph == nullptr) return ORLAY_ERR_GGUF_LOAD;
  SessionGraph sg(s, m.store.backends.backends, "moonshine_streaming adapter");
  sg.adopt(g.graph);
  if (const orlay_status st = sg.alloc("adapter"); st != ORLAY_OK) return st;
  ggml_backend_tensor_set(g.frames, frames, 0, static_cast<size_t>(count) * hp.enc_d_model * sizeof(float));
  std::vector<int32_t> pos(static_cast<size_t>(count));
  // Consecutive absolute positions: first 20 and count 3 give 20, 21, 22. The check above keeps
  // the last one inside the table.
  for (int32_t i = 0; i < count; ++i) pos[static_cast<size_t>(i)] = first + i;
  ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  if (dump) {
    dump_tensor("adapter.pos_emb", g.pos_emb, "adapter.pos_emb");
    dump_tensor("adapter.out", g.output, "adapter.out");
  }
  out.resize(static_cast<size_t>(count) * static_cast<size_t>(hp.dec_d_model));
  ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
  s.decode_us += since(t0);
  return ORLAY_OK;
}

// Decodes the whole stream so far from the start, not just the new frames. The order is fixed: the
// cache must have room before the commit, and the commit must precede decoding.
orlay_status stream_step(MoonshineStreamingSession& s, bool final, bool quiet) {
  const int32_t frames = s.frames_encoded;
  if (frames < 1) return ORLAY_ERR_INVALID_ARGUMENT;
  // decode_window appends to s.tokens, so the earlier hypothesis has to go first or its tokens
  // would be doubled.
  clear_result(s);
  if (const orlay_status st = kv_cache_ensure(s, frames); st != ORLAY_OK) return st;
  if (const orlay_status st = cross_kv_commit(s, frames); st != ORLAY_OK) return st;
  if (const orlay_status st = decode_window(s, frames, final, quiet); st != ORLAY_OK) return st;
  // Updated only after a complete pass, so after a failure the frames still count as undecoded.
  s.frames_decoded = frames;
  return ORLAY_OK;
}

// Keeps a sliding list of the last N hypotheses and returns their common prefix. A history of 1
// trusts the newest at once and records nothing; otherwise the answer is 0 until N have been
// gathered.
int32_t agreed_token_count(MoonshineStreamingSession& s, const std::vector<int32_t>& ids) {
  if (s.history == 1) return static_cast<int32_t>(ids.size());
  const size_t N = s.history == 0 ? 3 : static_cast<size_t>(s.history);
  s.hyp_history.push_back(ids);
  while (s.hyp_history.size() > N) s.hyp_history.pop_front();
  if (s.hyp_history.size() < N) return 0;
  const std::vector<int32_t>& oldest = s.hyp_history.front();
  // Starts from the oldest and can only shrink. For [5, 8, 9], [5, 8, 7] and [5, 8, 7, 2] it goes
  // 3, 2, 2, so two tokens are agreed.
  size_t agreed = oldest.size();
  for (const std::vector<int32_t>& h : s.hyp_history) {
    size_t k = 0;
    while (k < agreed && k < h.size() && h[k] == oldest[k]) ++k;
    agreed = k;
  }
  return static_cast<int32_t>(agreed);
}

// Parses the extension as stream_begin does and discards the step, so bad options are reported
// without changing the session.
orlay_status stream_validate(orlay_session* session, const orlay_run_params& run, const orlay_stream_params& sp) {
  (void)run;
  if (session_of(session) == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  int32_t step_ms = 0;
  return read_ext(sp, step_ms);
}

// Derives the stream's frame geometry from the model and clears what an earlier stream left. It
// must run before feeding, which divides by samples_per_frame.
orlay_status stream_begin(orlay_session* session, const orlay_run_params& run, const orlay_stream_params& sp) {
  (void)run;
  MoonshineStreamingSession* ms = session_of(session);
  if (ms == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  MoonshineStreamingSession& s = *ms;
  int32_t step_ms = 0;
  // Parsed before the reset, so refused options leave the session's current stream state alone.
  if (const orlay_status st = read_ext(sp, step_ms); st != ORLAY_OK) return st;
  dump_init();
  const MoonshineStreamingHparams& hp = s.ms_model().hparams;
  stream_reset(&s);
  s.left_ctx_frames = s.right_ctx_frames = 0;
  // Context adds up through the layers, as each one looks further through the outputs of the one
  // below. A window includes the frame itself, hence the -1: two layers of (16, 4) need 30 frames
  // before and 6 after.
  for (size_t i = 0; i < static_cast<size_t>(hp.enc_n_layers); ++i) {
    s.left_ctx_frames += std::max(0, hp.left(i) - 1);
    s.right_ctx_frames += std::max(0, hp.right(i) - 1);
  }
  s.margin_frames = 4;
  // Four input frames make one encoder frame, because of the two stride-2 convolutions.
  s.samples_per_frame = 4 * hp.frame_len;
  const int64_t spf = std::max(1, s.samples_per_frame);
  // Rounds the step up to whole encoder frames, at 16 samples per ms, with a minimum of one. With
  // 1280 samples per frame, 240 ms is 3840 samples and gives 3, 100 ms is 1600 and gives 2, and 0
  // ms gives 1.
  s.step_frames = static_cast<int32_t>(std::max<int64_t>(1, ((int64_t{step_ms} * 16 + spf) * 1000 - 1) / (spf * 1000)));
  s.received_samples = 0;
  s.audio_us = s.decoded_us = 0;
  s.kv.n_past = s.kv.n_used = 0;
  // Cross keys and values from an earlier run belong to other audio; clearing the flag blocks
  // decoding until a new commit.
  s.kv.cross_ready = 0;
  s.features_us = s.encode_us = s.decode_us = 0;
  return ORLAY_OK;
}

// Buffers the chunk, encodes the frames whose lookahead has arrived, trims old audio and, when
// enough new frames have gathered, decodes again. One call runs at most one decoding pass, however
// large the chunk.
orlay_status stream_feed(orlay_session* session, const float* samples, int32_t n, orlay_feed_result* result) {
  MoonshineStreamingSession* ms = session_of(session);
  if (ms == nullptr || samples == nullptr || n <= 0) return ORLAY_ERR_INVALID_ARGUMENT;
  MoonshineStreamingSession& s = *ms;
  const MoonshineStreamingHparams& hp = s.ms_model().hparams;
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  // Audio the adapter has no position for is refused before it is buffered.
  const int64_t total = s.pcm_start + static_cast<int64_t>(s.pcm.size()) + n;
  if (total > int64_t{hp.max_position_embeddings} * s.samples_per_frame) {
    engine_log(ORLAY_LOG_ERROR, "moonshine_streaming stream: audio too long \xE2\x80\x94 the stream exceeds %lld ms",
               static_cast<long long>(max_audio_ms(hp)));
    fill_feed_result(s, result, false);
    return ORLAY_ERR_AUDIO_TOO_LONG;
  }
  s.pcm.insert(s.pcm.end(), samples, samples + n);
  s.received_samples += n;
  s.audio_us = samples_to_us(s.received_samples);
  // Counts complete encoder frames since the start of the stream. Samples of an unfinished frame
  // stay in the buffer for the next call.
  const auto available = static_cast<int32_t>(total / s.samples_per_frame);
  // The last right_ctx_frames wait, since their lookahead has not arrived yet. Early in a stream
  // this is zero or negative and nothing is encoded.
  const int32_t target = available - s.right_ctx_frames;
  bool changed = false;
  if (s.frames_encoded < target) {
    if (const orlay_status st =
            flush(s, std::max(0, s.frames_encoded - s.left_ctx_frames), available, s.frames_encoded, target);
        st != ORLAY_OK) {
      fill_feed_result(s, result, false);
      return st;
    }
    // Follows the encoded frames and moves even when no decoding pass comes after this flush.
    s.decoded_us = samples_to_us(int64_t{s.frames_encoded} * s.samples_per_frame);
    // Keeps what the next flush will reach back for. With 26 frames encoded, 10 of left context
    // and a margin of 4, frames from 12 on stay, and the next slice starts at 16 - 4 = 12.
    // Trimming more would make flush() fail.
    const int64_t keep = int64_t{std::max(0, s.frames_encoded - s.margin_frames - s.left_ctx_frames)} * s.samples_per_frame;
    if (keep > s.pcm_start && keep - s.pcm_start < static_cast<int64_t>(s.pcm.size())) {
      // The erase and the new pcm_start belong together: pcm_start plus the buffer size must
      // remain the stream's total sample count.
      s.pcm.erase(s.pcm.begin(), s.pcm.begin() + (keep - s.pcm_start));
      s.pcm_start = keep;
    }
    if (s.frames_encoded > s.frames_decoded && s.frames_encoded - s.frames_decoded >= s.step_frames) {
      // Saved first, because stream_step clears the text.
      const std::string before = s.text;
      if (const orlay_status st = stream_step(s, false, true); st != ORLAY_OK) {
        fill_feed_result(s, result, false);
        return st;
      }
      std::vector<int32_t> ids;
      for (const TokenEntry& t : s.tokens) ids.push_back(static_cast<int32_t>(t.id));
      // The stable count never goes down, even if a later hypothesis disagrees with tokens already
      // reported as stable.
      s.stable_tokens = std::max(s.stable_tokens, agreed_token_count(s, ids));
      if (s.text != before) {
        s.revision += 1;
        changed = true;
      }
    }
  }
  fill_feed_result(s, result, changed);
  return ORLAY_OK;
}

// Pads and encodes the remaining audio, runs a last decoding pass if one is needed, and marks the
// whole result stable.
orlay_status stream_finalize(orlay_session* session, orlay_feed_result* result) {
  MoonshineStreamingSession* ms = session_of(session);
  if (ms == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  MoonshineStreamingSession& s = *ms;
  // Ends a stream that has nothing to decode: the lag becomes zero and the revision still
  // advances, but no change is reported.
  const auto done_empty = [&] {
    s.decoded_us = s.audio_us;
    s.revision += 1;
    fill_feed_result(s, result, false);
    return ORLAY_OK;
  };
  if (s.pcm.empty() && s.pcm_start == 0) return done_empty();
  // Whole encoder frames, as the offline run's last partial frame is kept.
  const int64_t spf = s.samples_per_frame;
  const int64_t total = s.pcm_start + static_cast<int64_t>(s.pcm.size());
  // Zeros complete the last encoder frame: with 1280 samples per frame, a total of 3000 leaves
  // 440, so 840 zeros bring it to 3840, or 3 frames.
  if (total % spf != 0) s.pcm.resize(s.pcm.size() + static_cast<size_t>(spf - total % spf), 0.0f);
  const auto available = static_cast<int32_t>((s.pcm_start + static_cast<int64_t>(s.pcm.size())) / spf);
  // On failure `changed` tells whether a result is present at that point.
  const auto failed = [&](orlay_status st) {
    fill_feed_result(s, result, s.has_result != 0);
    return st;
  };
  // Target and available are equal here: no more audio will come, so the frames held back for
  // lookahead are encoded with what there is.
  if (available > s.frames_encoded) {
    if (const orlay_status st =
            flush(s, std::max(0, s.frames_encoded - s.left_ctx_frames), available, s.frames_encoded, available);
        st != ORLAY_OK) {
      return failed(st);
    }
  }
  if (s.frames_encoded <= 0) return done_empty();
  // A pass is needed if frames arrived after the last one or no result exists. Otherwise the last
  // interim transcript already covers all frames and becomes the final one.
  if (s.frames_encoded > s.frames_decoded || s.has_result == 0) {
    if (const orlay_status st = stream_step(s, true, false); st != ORLAY_OK) return failed(st);
  } else if (s.truncated != 0) {
    // This transcript came from a quiet pass, which did not warn about the cut, so the warning is
    // given now that the text is final.
    engine_log(ORLAY_LOG_WARN,
               "moonshine_streaming stream: the final transcript %s before end-of-stream; it may be incomplete.",
               s.repeated != 0 ? "stopped when the output began repeating" : "reached the generation budget");
  }
  s.decoded_us = s.audio_us;
  // No later pass can revise the text, so all of it counts as stable, whatever the hypotheses
  // agreed on.
  s.stable_segments = static_cast<int32_t>(s.segments.size());
  s.stable_words = static_cast<int32_t>(s.words.size());
  s.stable_tokens = static_cast<int32_t>(s.tokens.size());
  s.hyp_history.clear();
  s.revision += 1;
  fill_feed_result(s, result, s.has_result != 0);
  return ORLAY_OK;
}

// Empties the buffer, the host lists and the frame counters. Timers, audio times and the cache
// flags are left to stream_begin. Unlike session_of, it does not ask for backends.
void stream_reset(orlay_session* session) {
  if (session == nullptr || session->model == nullptr || session->model->descriptor != &descriptor) return;
  auto& s = *static_cast<MoonshineStreamingSession*>(session);
  const auto L = static_cast<size_t>(std::max(0, s.ms_model().hparams.dec_n_layers));
  s.pcm.clear();
  s.pcm_start = 0;
  // Sized to the decoder's layer count, as cross_kv_proj and cross_kv_commit require. resize keeps
  // existing entries, so the loops below still have to clear them.
  s.cross_k_host.resize(L);
  s.cross_v_host.resize(L);
  for (auto& l : s.cross_k_host) l.clear();
  for (auto& l : s.cross_v_host) l.clear();
  s.frames_encoded = s.frames_decoded = 0;
  s.hyp_history.clear();
  s.received_samples = 0;
}

// The single offline run. A cut or repeating output gives an error status, but the tokens and text
// decoded up to that point are already in the session.
orlay_status run(orlay_session* session, const float* samples, int32_t n, const orlay_run_params& params) {
  (void)params;
  MoonshineStreamingSession* ms = session_of(session);
  if (ms == nullptr || samples == nullptr || n <= 0) return ORLAY_ERR_INVALID_ARGUMENT;
  ms->reset_result();
  ms->truncated = ms->repeated = 0;
  const orlay_status st = offline(*ms, samples, n);
  if (st == ORLAY_ERR_ABORTED) ms->aborted = 1;
  if (st != ORLAY_OK) return st;
  // Tested before `truncated`, because repetition sets both flags and would otherwise be reported
  // as plain truncation.
  if (ms->repeated != 0) return ORLAY_ERR_OUTPUT_REPETITION;
  return ms->truncated != 0 ? ORLAY_ERR_OUTPUT_TRUNCATED : ORLAY_OK;
}

// Several recordings: on GPU device kinds (dumps off) decoded together,
// elsewhere one after another through the single run.
orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params) {
  MoonshineStreamingSession* ms = session_of(session);
  if (ms == nullptr || samples == nullptr || n_samples == nullptr || n <= 0) return ORLAY_ERR_INVALID_ARGUMENT;
  const DeviceKind kind = ms->ms_model().store.backends.primary_kind;
  // A single recording gains nothing from batching and takes the serial road too. dump_init()
  // stands last, so it is called here only when the other tests have not already decided.
  if (n == 1 || kind == DEVICE_NONE || kind == DEVICE_CPU || kind == DEVICE_ACCEL || dump_init()) {
    return run_batch_serial(session, samples, n_samples, n, [&](const float* x, int32_t len) {
      return run(session, x, len, params);
    });
  }
  // Results from before this call are kept. On failure the list is cut back to this length, so a
  // failed batch leaves no partial entries behind.
  const size_t before = ms->batch_results.size();
  ms->aborted = ms->truncated = ms->repeated = 0;
  const orlay_status st = run_batch_decoded_together(*ms, samples, n_samples, n);
  if (st != ORLAY_OK) ms->batch_results.resize(before);
  if (st == ORLAY_ERR_ABORTED) ms->aborted = 1;
  return st;
}

}  // namespace orlay::moonshine_streaming
