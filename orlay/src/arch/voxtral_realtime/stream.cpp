// Streaming: the hooks behind the core's stream entry points and the step
// that turns newly received audio into mel frames (with a few frames of
// overlap), stem frames (through two convolution caches), encoder frames
// (against a slot cache compacted to the window when full) and decoder
// positions (one prefill, then one step per audio token on a circular cache).
#include <algorithm>
#include <cstring>
#include <string>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "core/env.h"
#include "core/log.h"
#include "decode/generation_budget.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::voxtral_realtime {
namespace {

// Every graph here is built in a context sized by these two limits, whichever stage it belongs to.
constexpr size_t kTensors = 40000;
constexpr size_t kNodes = 16384;
constexpr int32_t kDefaultStepMs = 1000;

// Accepts 1 to 15 and 30, so 16 to 29 are refused. The -1 that stands for the default is handled
// in read_ext, not here.
bool valid_delay(int32_t d) { return (d >= 1 && d <= 15) || d == 30; }

// The descriptor comparison has to come before the cast: a session of another architecture is not
// a Session of this family. Null also covers a model without backends, and the hooks that call
// this turn null into ORLAY_ERR_INVALID_ARGUMENT.
Session* session_of(orlay_session* session) {
  if (session == nullptr || session->model == nullptr || session->model->descriptor != &descriptor) return nullptr;
  auto* s = static_cast<Session*>(session);
  return s->vm().store.backends.backends.empty() ? nullptr : s;
}

// The extension's delay and step length (defaults without one).
orlay_status read_ext(const Session& s, const orlay_stream_params& sp, int32_t& delay, int32_t& step_ms) {
  // Both outputs get their defaults first, so a missing extension, or a field left at -1, needs no
  // further work.
  delay = s.vm().hparams.default_num_delay_tokens;
  step_ms = kDefaultStepMs;
  if (sp.ext == nullptr) return ORLAY_OK;
  // The tag and size are checked before the copy, because the memcpy reads a full StreamExt from
  // the caller's pointer.
  if (const orlay_status st = check_ext_struct(sp.ext, kStreamExtTag, kStreamExtSize); st != ORLAY_OK) return st;
  StreamExt ext{};
  std::memcpy(&ext, sp.ext, sizeof ext);
  // A step length of 0 passes and makes every successful feed run a step, since the threshold in
  // stream_feed becomes zero samples. Anything below -1 is refused.
  if (!(valid_delay(ext.num_delay_tokens) || ext.num_delay_tokens == -1) || ext.step_ms < -1) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  if (ext.num_delay_tokens != -1) delay = ext.num_delay_tokens;
  if (ext.step_ms != -1) step_ms = ext.step_ms;
  return ORLAY_OK;
}

// Resets the positions, buffers and counters of one stream. The delay, convolution caches,
// key/value caches and timers are left alone, so stream_begin and stream_reset deal with those
// themselves. The last text and segments also stay.
void clear_stream(Session& s) {
  s.pcm.clear();
  s.buffered_at_last_step = 0;
  s.enc_fill = s.enc_dropped = s.enc_pos = 0;
  s.mel_done = 0;
  s.dropped_samples = 0;
  s.embed_base = 0;
  s.kept_embeds.clear();
  s.generated.clear();
  s.audio_tokens = 0;
  s.prefilled = s.ended = false;
  s.dec_pos = s.last_token = 0;
  // Negative means no limit; only a final step sets a real one.
  s.final_limit = -1;
  s.dump_logits_prefill.clear();
  s.dump_logits_gen8.clear();
}

// Samples fed since stream_begin, including those already erased from the front of pcm. It stays
// the same when stream_step trims the buffer, because dropped_samples grows by the amount erased.
uint64_t received(const Session& s) { return s.dropped_samples + s.pcm.size(); }

// Clamped to 1 because the result is used as a divisor.
int32_t rate_of(const Model& m) { return std::max(1, m.hparams.sample_rate); }

// The audio the stream still holds (steps drop what they consumed), not all
// audio received: callers that need the total count their own samples.
int64_t held_us(const Session& s, const Model& m) {
  // Multiplying before dividing keeps the fraction of a second: 8000 samples at 16000 Hz give
  // 500000 µs.
  return static_cast<int64_t>(s.pcm.size()) * 1000000 / rate_of(m);
}

orlay_status allocate(SessionGraph& sg, ggml_cgraph* graph) {
  sg.adopt(graph);
  if (sg.alloc("stream graph") != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime: stream graph allocation failed — out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  return ORLAY_OK;
}

// Adds to compute_us only when the compute succeeds, and a null pointer turns the timing off. An
// abort is passed on without an error log because the caller asked for it.
orlay_status run_graph(Session& s, SessionGraph& sg, uint64_t* compute_us) {
  const int64_t t0 = engine_now_us();
  const orlay_status st = sg.compute(s.n_threads);
  if (st != ORLAY_OK) {
    if (st != ORLAY_ERR_ABORTED) engine_log(ORLAY_LOG_ERROR, "voxtral_realtime: stream graph compute failed (%d)", st);
    return st;
  }
  if (compute_us != nullptr) *compute_us += static_cast<uint64_t>(engine_now_us() - t0);
  return ORLAY_OK;
}

orlay_status begin_context(SessionGraph& sg) {
  if (sg.begin(kTensors, kNodes) != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime: compute context allocation failed — out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  return ORLAY_OK;
}

// Runs the two stem convolutions over n_new mel frames, starting at index first of the freshly
// computed s.mel, and returns n_new / 2 rows of enc_d_model values. n_new must be even and at
// least 2. Both caches are replaced only after a successful compute, so they always belong to the
// last frames that went through.
orlay_status run_stem(Session& s, const Model& m, SessionGraph& sg, int32_t frames, int32_t first,
                      int32_t n_new, std::vector<float>& out) {
  const Hparams& hp = m.hparams;
  const auto M = static_cast<size_t>(hp.enc_num_mel_bins);
  const auto D = static_cast<size_t>(hp.enc_d_model);
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  if (const orlay_status st = begin_context(sg); st != ORLAY_OK) return st;
  const EmbedderChunkGraph g = build_embedder_chunk(sg.ctx(), m.weights, hp, n_new);
  if (g.graph == nullptr || g.output == nullptr) return ORLAY_ERR_GGUF_LOAD;
  if (const orlay_status st = allocate(sg, g.graph); st != ORLAY_OK) return st;
  const std::vector<float> chunk = frame_major(s.mel, hp.enc_num_mel_bins, frames, first, n_new);
  ggml_backend_tensor_set(g.mel, chunk.data(), 0, chunk.size() * sizeof(float));
  ggml_backend_tensor_set(g.conv0_cache, s.conv0_cache.data(), 0, s.conv0_cache.size() * sizeof(float));
  ggml_backend_tensor_set(g.conv1_cache, s.conv1_cache.data(), 0, s.conv1_cache.size() * sizeof(float));
  if (const orlay_status st = run_graph(s, sg, nullptr); st != ORLAY_OK) return st;
  out.resize(D * static_cast<size_t>(n_new / 2));
  ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
  // The last two mel frames of this chunk become the left context of the next one; this is why the
  // cache is allocated as two frames of mel bins.
  std::copy(chunk.end() - static_cast<std::ptrdiff_t>(2 * M), chunk.end(), s.conv0_cache.begin());
  ggml_backend_tensor_get(g.conv1_next, s.conv1_cache.data(), 0, s.conv1_cache.size() * sizeof(float));
  return ORLAY_OK;
}

// Feeds the stem rows through the encoder in chunks and appends the projected audio tokens to
// kept_embeds. Throughout, enc_dropped + enc_fill equals enc_pos: slot i of the cache holds
// absolute frame enc_dropped + i.
orlay_status run_encoder(Session& s, const Model& m, SessionGraph& sg, const std::vector<float>& stem_out) {
  const Hparams& hp = m.hparams;
  const auto D = static_cast<size_t>(hp.enc_d_model);
  const auto H = static_cast<size_t>(hp.dec_hidden_size);
  const int32_t W = hp.enc_sliding_window;
  const int32_t ds = hp.downsample_factor;
  const int32_t total = static_cast<int32_t>(stem_out.size() / D);
  // Chunks are whole multiples of the downsample factor, so no audio token straddles two graphs. A
  // limit of 30 with a factor of 4 would give 28. The outer max keeps at least one token per
  // chunk, without which the loop would not advance.
  const int32_t max_chunk = std::max(ds, (kEncoderChunkFrames / ds) * ds);
  int32_t done = 0;
  while (done < total) {
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    const int32_t n = std::min(total - done, max_chunk);
    // When the chunk does not fit, only the newest frames up to the window are kept and moved to
    // the front. With a window of 100 and 130 slots filled, 30 frames go, enc_dropped rises by 30
    // and writing resumes at slot 100.
    if (s.enc_fill + n > s.enc_kv.n_ctx) {
      const int32_t keep = std::min(W, s.enc_fill);
      compact_encoder_cache(s, m, keep, s.enc_fill);
      s.enc_dropped += s.enc_fill - keep;
      s.enc_fill = keep;
    }
    const int32_t write = s.enc_fill;
    // The first new frame sees itself and the W - 1 frames before it, so older slots need not be
    // read. With W = 8, 10 filled slots and 4 new frames, reading starts at slot 3 and covers 11
    // slots, 3 to 13.
    const int32_t read_start = std::max(0, s.enc_fill - W + 1);
    const int32_t read_len = n + s.enc_fill - read_start;
    if (const orlay_status st = begin_context(sg); st != ORLAY_OK) return st;
    const EncoderChunkGraph g =
        build_encoder_chunk(sg.ctx(), m.weights, hp, s.enc_kv, n, write, read_start, read_len, s.flash_encoder);
    if (g.graph == nullptr || g.output == nullptr) return ORLAY_ERR_GGUF_LOAD;
    if (const orlay_status st = allocate(sg, g.graph); st != ORLAY_OK) return st;
    ggml_backend_tensor_set(g.embed_in, stem_out.data() + static_cast<size_t>(done) * D, 0,
                            static_cast<size_t>(n) * D * sizeof(float));
    std::vector<int32_t> positions(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) positions[static_cast<size_t>(i)] = s.enc_pos + i;
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    std::vector<uint16_t> mask;
    // The mask is built from absolute frame numbers, as slot numbers shift with each compaction.
    // enc_dropped + read_start is the absolute number of the first slot read.
    sliding_mask(mask, n, read_len, s.enc_pos, s.enc_dropped + read_start, W);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(uint16_t));
    if (const orlay_status st = run_graph(s, sg, &s.t_enc_compute_us); st != ORLAY_OK) return st;
    // kept_embeds starts at token embed_base, not at token 0. With 40 tokens produced and
    // embed_base at 38, two rows are held and the new ones go in from row 2.
    const size_t row = static_cast<size_t>(s.audio_tokens - s.embed_base);
    s.kept_embeds.resize((row + static_cast<size_t>(g.n_tokens)) * H);
    ggml_backend_tensor_get(g.output, s.kept_embeds.data() + row * H, 0,
                            static_cast<size_t>(g.n_tokens) * H * sizeof(float));
    // The counters move only once the output has been read back, so a chunk that fails or is
    // aborted is not counted.
    s.enc_fill += n;
    s.enc_pos += n;
    s.audio_tokens += g.n_tokens;
    done += n;
  }
  return ORLAY_OK;
}

// Runs the whole prompt through the decoder at once and picks the first token. The caller must
// have waited for enough audio tokens, because one audio row is read for each prompt position. Row
// 0 is still token 0 here: embed_base cannot move before dec_pos does.
orlay_status prefill(Session& s, const Model& m, SessionGraph& sg, bool dump) {
  const Hparams& hp = m.hparams;
  const auto H = static_cast<size_t>(hp.dec_hidden_size);
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  const std::vector<int32_t> prompt = build_prompt(m, s.delay);
  const auto P = static_cast<int32_t>(prompt.size());
  if (const orlay_status st = begin_context(sg); st != ORLAY_OK) return st;
  const PrefillGraph g = build_prefill(sg.ctx(), m.weights, hp, s.kv, s.ada_scale, P, s.flash_decoder, false);
  if (g.graph == nullptr || g.logits == nullptr) return ORLAY_ERR_GGUF_LOAD;
  if (const orlay_status st = allocate(sg, g.graph); st != ORLAY_OK) return st;
  ggml_backend_tensor_set(g.ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.audio, s.kept_embeds.data(), 0, static_cast<size_t>(P) * H * sizeof(float));
  std::vector<int32_t> positions(static_cast<size_t>(P));
  for (int32_t i = 0; i < P; ++i) positions[static_cast<size_t>(i)] = i;
  causal_lm::upload_positions(g.positions, nullptr, positions.data(), P, s.kv.n_ctx);
  std::vector<uint16_t> mask(static_cast<size_t>(P) * static_cast<size_t>(P));
  causal_lm::build_prefill_mask(mask.data(), P, P, 0);
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(uint16_t));
  if (const orlay_status st = run_graph(s, sg, nullptr); st != ORLAY_OK) return st;
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  if (dump) s.dump_logits_prefill = logits;
  // The choice is made on the host from the full logits, whereas the step graph used by decode
  // returns its own argmax.
  const int32_t first = argmax_f32(logits);
  s.generated.push_back(first);
  s.last_token = first;
  // The prompt took positions 0 to P - 1, so the first decode step runs at P, with the token just
  // chosen as its input.
  s.dec_pos = P;
  s.prefilled = true;
  return ORLAY_OK;
}

// Builds and allocates one single-token graph, then reuses it for each position by changing only
// its inputs. Every step combines the previous token with the audio row of the same position, so
// decoding can never run ahead of the encoder.
orlay_status decode(Session& s, const Model& m, SessionGraph& sg, bool final, bool dump) {
  const Hparams& hp = m.hparams;
  const auto H = static_cast<size_t>(hp.dec_hidden_size);
  const int32_t n_kv = s.kv.n_ctx;
  const int32_t W = hp.dec_sliding_window;
  const int32_t P = 1 + m.n_left_pad + s.delay;
  if (const orlay_status st = begin_context(sg); st != ORLAY_OK) return st;
  const StepGraph g = build_step(sg.ctx(), m.weights, hp, s.kv, s.ada_scale, n_kv, s.flash_decoder);
  if (g.graph == nullptr || g.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
  sg.adopt(g.graph);
  if (sg.alloc("stream step") != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime: stream step graph allocation failed — out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  int32_t limit = s.audio_tokens;
  // On the last step the token count derived from the mel length may be lower than the number of
  // audio tokens, and the lower one wins.
  if (final && s.final_limit >= 0) limit = std::min(limit, s.final_limit);
  const int32_t stop = std::min(hp.dec_max_position_embeddings, limit);
  std::vector<uint16_t> mask(static_cast<size_t>(n_kv));
  while (!s.ended && s.dec_pos < stop) {
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    const int32_t p = s.dec_pos;
    ggml_backend_tensor_set(g.id, &s.last_token, 0, sizeof(int32_t));
    // p is an absolute position, while rows before embed_base have been erased. stream_step erases
    // nothing at or beyond dec_pos, so the difference is never negative.
    ggml_backend_tensor_set(g.audio, s.kept_embeds.data() + static_cast<size_t>(p - s.embed_base) * H, 0,
                            H * sizeof(float));
    ggml_backend_tensor_set(g.position, &p, 0, sizeof(int32_t));
    // Positions wrap around the cache: with 2048 slots, position 2050 overwrites slot 2.
    const int64_t slot = p % n_kv;
    ggml_backend_tensor_set(g.kv_idx, &slot, 0, sizeof(int64_t));
    // Starts with every slot hidden and opens just the last W positions, p included. With W = 4, 8
    // slots and p = 9, positions 6 to 9 open slots 6, 7, 0 and 1. Two positions would share a slot
    // if W exceeded n_kv, which stream_begin rules out by enlarging the cache.
    std::fill(mask.begin(), mask.end(), kF16MinusInf);
    for (int32_t j = std::max(0, p - W + 1); j <= p; ++j) mask[static_cast<size_t>(j % n_kv)] = kF16Zero;
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(uint16_t));
    if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) {
      if (st != ORLAY_ERR_ABORTED) engine_log(ORLAY_LOG_ERROR, "voxtral_realtime: stream decoder step %d failed (%d)", p, st);
      return st;
    }
    // Keeps the logits of the eighth step after the prefill, for the dump written at the final
    // step.
    if (dump && p == P + 7) {
      s.dump_logits_gen8.resize(static_cast<size_t>(hp.vocab_size));
      ggml_backend_tensor_get(g.logits, s.dump_logits_gen8.data(), 0, s.dump_logits_gen8.size() * sizeof(float));
    }
    int32_t id = 0;
    ggml_backend_tensor_get(g.argmax, &id, 0, sizeof(int32_t));
    s.last_token = id;
    s.dec_pos = p + 1;
    // The end token updates last_token and dec_pos but never enters generated, so it is not part
    // of the text. Once ended is set, later steps skip decoding altogether.
    if (id == m.eos_id) {
      s.ended = true;
      break;
    }
    s.generated.push_back(id);
  }
  // Warns only if the position cap, not a lack of audio, stopped the loop. The flag limits this to
  // one warning per stream, as later steps would meet the same condition again.
  if (hp.dec_max_position_embeddings < limit && !s.ended && s.dec_pos >= stop && !s.truncation_warned) {
    s.truncation_warned = true;
    engine_log(ORLAY_LOG_WARN,
               "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript may be "
               "incomplete.",
               hp.dec_max_position_embeddings);
  }
  return ORLAY_OK;
}

// Percentages are shares of the four stage times. The encoder's overhead is its wall time minus
// the time spent inside compute, which covers graph building, allocation and transfers.
void report_timing(const Session& s, const Model& m) {
  const double mel = static_cast<double>(s.t_mel_us) / 1000.0;
  const double conv = static_cast<double>(s.t_conv_us) / 1000.0;
  const double enc = static_cast<double>(s.t_enc_us) / 1000.0;
  const double dec = static_cast<double>(s.t_dec_us) / 1000.0;
  const double compute_ms = static_cast<double>(s.t_enc_compute_us) / 1000.0;
  const double sum = mel + conv + enc + dec;
  const auto share = [sum](double v) { return sum > 0.0 ? 100.0 * v / sum : 0.0; };
  engine_log(ORLAY_LOG_DEBUG,
             "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f "
             "overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
             mel, share(mel), conv, share(conv), enc, share(enc), compute_ms, enc - compute_ms, dec, share(dec), sum);
  const size_t hidden = static_cast<size_t>(std::max(1, m.hparams.dec_hidden_size));
  engine_log(ORLAY_LOG_DEBUG, "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
             s.pcm.size(), static_cast<double>(s.pcm.size()) / rate_of(m), s.kept_embeds.size() / hidden,
             s.audio_tokens);
}

}  // namespace

// The second term guarantees that a cache compacted to the window still has room for a full chunk:
// a window of 100 and chunks of 20 need at least 120 slots.
int32_t stream_encoder_slots(const Hparams& hp) {
  return std::max(kStreamEncoderSlots, hp.enc_sliding_window + kEncoderChunkFrames);
}

// Replaces the previous result with a single segment running from 0 to end_ms. The text is always
// the whole transcript so far, not an increment.
void set_stream_result(Session& s, const std::string& text, int64_t end_ms) {
  s.text = text;
  s.timestamps = 0;
  s.has_result = 1;
  s.segments.clear();
  SegmentEntry seg;
  seg.text = text;
  seg.t0_ms = 0;
  seg.t1_ms = end_ms;
  s.segments.push_back(std::move(seg));
}

// Advances the stream as far as the held audio allows. Sample positions count along a padded
// timeline: L zeros, the received audio and, on the final step, trailing zeros. Mel frames, stem,
// encoder, prefill and decode follow in that order, each taking only whole units and leaving the
// remainder for a later step. The early ORLAY_OK returns leave the previous result in place.
orlay_status stream_step(Session& s, const Model& m, bool final, bool* changed) {
  if (changed != nullptr) *changed = false;
  const Hparams& hp = m.hparams;
  const bool dump = dump_enabled();
  const std::string previous = s.text;
  if (!m.frontend.has_value()) return ORLAY_ERR_INVALID_ARGUMENT;
  if (s.pcm.empty() && !final) return ORLAY_OK;
  const auto S = static_cast<uint64_t>(samples_per_token(m));
  const uint64_t L = static_cast<uint64_t>(m.n_left_pad) * S;
  const auto hop = static_cast<uint64_t>(hp.hop_length);
  const uint64_t T = received(s);
  // Steps back over a few finished frames, so that the first new frame is not computed at the very
  // edge of the buffer.
  const int32_t F0 = std::max(0, s.mel_done - kMelOverlapFrames);
  const uint64_t v = static_cast<uint64_t>(F0) * hop;
  uint64_t e = T + L;
  // The final step rounds the audio up to whole tokens and then adds silence for the delay and the
  // extra right padding, which lets the decoder catch up with the last words. With 1280 samples
  // per token, 3000 samples round up to 3840.
  if (final) e = (T + S - 1) / S * S + static_cast<uint64_t>(s.delay + kRightPadExtra) * S + L;
  if (e <= v) return ORLAY_OK;

  const int64_t t_mel = engine_now_us();
  std::vector<float> chunk(e - v, 0.0f);
  // Only the received audio is copied; both paddings keep the zeros of the initial fill. With L =
  // 1280 and nothing dropped, timeline sample 1300 comes from pcm[20].
  for (uint64_t x = std::max(v, L); x < std::min(T + L, e); ++x) chunk[x - v] = s.pcm[x - L - s.dropped_samples];
  // mel_done never goes back during a stream, so no later window starts before v and the samples
  // in front of it can go. This bounds the memory of a long stream.
  if (v > s.dropped_samples + L) {
    const uint64_t drop = v - s.dropped_samples - L;
    s.pcm.erase(s.pcm.begin(), s.pcm.begin() + static_cast<std::ptrdiff_t>(drop));
    s.dropped_samples += drop;
  }
  int32_t n_mels = 0;
  int32_t frames = 0;
  const orlay_status mst = m.frontend->compute(chunk.data(), chunk.size(), s.mel, n_mels, frames, s.n_threads);
  s.t_mel_us += static_cast<uint64_t>(engine_now_us() - t_mel);
  if (mst != ORLAY_OK) return mst;
  if (n_mels != hp.enc_num_mel_bins) return ORLAY_ERR_GGUF_LOAD;
  int32_t U = F0 + frames;
  if (!final) {
    // Counts the frames f with f * hop + win_length <= e, whose values more audio cannot change.
    // With hop 160, window 400 and e = 16000 that is 98 frames: frame 97 ends at 15920, while
    // frame 98 would need 16080. Later frames are recomputed by the next step.
    const int64_t clean = (static_cast<int64_t>(e) - hp.win_length) / static_cast<int64_t>(hop) + 1;
    U = static_cast<int32_t>(std::min<int64_t>(U, std::max<int64_t>(0, clean)));
  }
  if (U <= 4) return ORLAY_OK;
  // Frames halved by the stem, then grouped into audio tokens: 100 frames give 50 stem frames and,
  // with a factor of 4, 12 tokens.
  if (final) s.final_limit = ((U - 2) / 2 + 1) / hp.downsample_factor;

  SessionGraph sg(s, m.store.backends.backends, "voxtral_realtime stream");
  const int32_t per_token = 2 * hp.downsample_factor;
  // One audio token takes two mel frames per downsampled encoder frame. With a factor of 4 that is
  // 8, so 34 fresh frames yield 32 now and 2 wait.
  const int32_t n_new = ((U - s.mel_done) / per_token) * per_token;
  if (n_new > 0) {
    const int64_t t_conv = engine_now_us();
    std::vector<float> stem_out;
    // s.mel begins at frame F0, so mel_done - F0 skips the overlap that earlier steps already
    // consumed.
    if (const orlay_status st = run_stem(s, m, sg, frames, s.mel_done - F0, n_new, stem_out); st != ORLAY_OK) {
      return st;
    }
    // Advanced right after the stem because the convolution caches have moved past these frames;
    // feeding them again would not match that context.
    s.mel_done += n_new;
    const int64_t t_enc = engine_now_us();
    s.t_conv_us += static_cast<uint64_t>(t_enc - t_conv);
    const orlay_status st = run_encoder(s, m, sg, stem_out);
    s.t_enc_us += static_cast<uint64_t>(engine_now_us() - t_enc);
    if (st != ORLAY_OK) return st;
  }

  const int64_t t_dec = engine_now_us();
  const int32_t P = 1 + m.n_left_pad + s.delay;
  // Prefill waits until there is audio for the start token, the left padding and the delay.
  // Decoding may then continue in the same step.
  if (!s.prefilled && s.audio_tokens >= P) {
    if (const orlay_status st = prefill(s, m, sg, dump); st != ORLAY_OK) return st;
  }
  if (s.prefilled && !s.ended && s.dec_pos < s.audio_tokens) {
    if (const orlay_status st = decode(s, m, sg, final, dump); st != ORLAY_OK) return st;
  }
  s.t_dec_us += static_cast<uint64_t>(engine_now_us() - t_dec);
  const auto H = static_cast<size_t>(hp.dec_hidden_size);
  // After the end token no row is read again.
  const int32_t consumed = s.ended ? s.audio_tokens : std::min(s.dec_pos, s.audio_tokens);
  // Rows the decoder has passed are released. With dumping on they all stay, since the final dump
  // writes them from token 0 with audio_tokens as its first dimension.
  if (!dump && s.embed_base < consumed) {
    const auto rows = static_cast<size_t>(consumed - s.embed_base);
    s.kept_embeds.erase(s.kept_embeds.begin(), s.kept_embeds.begin() + static_cast<std::ptrdiff_t>(rows * H));
    s.embed_base += static_cast<int32_t>(rows);
  }
  if (final && env_flag("ORLAY_VOXTRAL_REALTIME_STREAM_TIMING")) report_timing(s, m);
  if (final && dump) {
    if (s.audio_tokens > 0) {
      const int64_t shape[2] = {s.audio_tokens, hp.dec_hidden_size};
      dump_host_f32("proj.out", s.kept_embeds.data(), static_cast<int64_t>(s.kept_embeds.size()), shape, 2, "proj");
    }
    const int64_t vshape[1] = {hp.vocab_size};
    if (!s.dump_logits_prefill.empty()) {
      dump_host_f32("stream.logits_raw", s.dump_logits_prefill.data(), hp.vocab_size, vshape, 1, "stream");
    }
    if (!s.dump_logits_gen8.empty()) {
      dump_host_f32("stream.logits_raw.gen8", s.dump_logits_gen8.data(), hp.vocab_size, vshape, 1, "stream");
    }
  }
  // The text is rebuilt from all generated tokens each time, so a character split over several
  // tokens comes out whole once its last piece is there.
  const std::string text = tokens_to_text(m, s.generated);
  // The end time uses T, everything received, not the trimmed buffer: 48000 samples at 16000 Hz
  // give 3000 ms.
  set_stream_result(s, text, static_cast<int64_t>(T * 1000 / static_cast<uint64_t>(rate_of(m))));
  if (changed != nullptr) *changed = text != previous || final;
  return ORLAY_OK;
}

bool ext_supported(const orlay_model* /*model*/, int32_t kind, uint32_t tag) {
  return kind == kExtKindStream && tag == kStreamExtTag;
}

// Applies the same extension checks as stream_begin but changes nothing in the session; the parsed
// values are discarded.
orlay_status stream_validate(orlay_session* session, const orlay_run_params& /*run_params*/,
                             const orlay_stream_params& stream_params) {
  Session* s = session_of(session);
  if (s == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  int32_t delay = 0;
  int32_t step_ms = 0;
  return read_ext(*s, stream_params, delay, step_ms);
}

// Prepares a new stream. The extension is read before anything is cleared, so rejected parameters
// leave the session as it was.
orlay_status stream_begin(orlay_session* session, const orlay_run_params& /*run_params*/,
                          const orlay_stream_params& stream_params) {
  Session* s = session_of(session);
  if (s == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  const Model& m = s->vm();
  const Hparams& hp = m.hparams;
  int32_t delay = 0;
  int32_t step_ms = 0;
  if (const orlay_status st = read_ext(*s, stream_params, delay, step_ms); st != ORLAY_OK) return st;
  clear_stream(*s);
  s->delay = delay;
  s->step_ms = step_ms;
  s->truncation_warned = false;
  // Zeros act as the context before the first frame: two mel frames for the first convolution and
  // one stem frame for the second.
  s->conv0_cache.assign(2 * static_cast<size_t>(hp.enc_num_mel_bins), 0.0f);
  s->conv1_cache.assign(static_cast<size_t>(hp.enc_d_model), 0.0f);
  s->t_mel_us = s->t_conv_us = s->t_enc_us = s->t_enc_compute_us = s->t_dec_us = 0;
  causal_lm::kv_free(s->enc_kv);
  if (!causal_lm::kv_init(s->enc_kv, m.store.backends.primary, stream_encoder_slots(hp), hp.enc_n_heads,
                          hp.enc_head_dim, hp.enc_n_layers, GGML_TYPE_F32)) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime stream_begin: encoder KV cache allocation failed — out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_buffer_clear(s->enc_kv.buffer, 0);
  // The cache keeps at least init_context's 2048 slots: the prompt fits it
  // even when the decoder's window is narrower.
  if (s->kv.k == nullptr || s->kv.n_ctx < hp.dec_sliding_window) {
    // The decoder cache survives from stream to stream and is replaced only if it is missing or
    // narrower than the window. The old one is freed first, so the two never occupy memory
    // together.
    causal_lm::kv_free(s->kv);
    if (!causal_lm::kv_init(s->kv, m.store.backends.primary, hp.dec_sliding_window, hp.dec_n_kv_heads,
                            hp.dec_head_dim, hp.dec_n_layers, causal_lm::kv_element_type(s->kv_type))) {
      engine_log(ORLAY_LOG_ERROR, "voxtral_realtime stream_begin: decoder KV cache allocation failed — out of memory.");
      return ORLAY_ERR_OUT_OF_MEMORY;
    }
  }
  ggml_backend_buffer_clear(s->kv.buffer, 0);
  s->kv.n_past = s->kv.n_used = 0;
  // The scale depends on the delay, which can differ per stream, and both prefill and decode build
  // their graphs with it.
  if (const orlay_status st = compute_ada_scale(*s, m, delay); st != ORLAY_OK) return st;
  dump_init();
  return ORLAY_OK;
}

// Buffers the samples and runs a step once enough new audio has gathered. The abort check precedes
// the insert, so an aborted call takes none of its samples. A null pointer or a non-positive n
// adds nothing, yet the rest still runs.
orlay_status stream_feed(orlay_session* session, const float* samples, int32_t n, orlay_feed_result* result) {
  Session* s = session_of(session);
  if (s == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (session_should_abort(s)) return ORLAY_ERR_ABORTED;
  const Model& m = s->vm();
  if (samples != nullptr && n > 0) s->pcm.insert(s->pcm.end(), samples, samples + n);
  s->audio_us = held_us(*s, m);
  const auto rate = static_cast<uint64_t>(rate_of(m));
  const uint64_t step_samples = rate * static_cast<uint64_t>(std::max(0, s->step_ms)) / 1000;
  bool changed = false;
  // Compares the audio added since the last step with the step length; the min keeps the unsigned
  // subtraction from wrapping. If a step leaves 900 samples held and the length is 16000, the next
  // one runs at 16900.
  if (s->pcm.size() - std::min<uint64_t>(s->pcm.size(), s->buffered_at_last_step) >= step_samples) {
    if (const orlay_status st = stream_step(*s, m, false, &changed); st != ORLAY_OK) return st;
    // Taken after the step, because the step trims pcm. A failed step does not get here, so the
    // next feed tries again.
    s->buffered_at_last_step = s->pcm.size();
  }
  if (result != nullptr) {
    result->changed = changed ? 1 : 0;
    result->revision = s->revision;
    result->audio_ms = s->audio_us / 1000;
    result->decoded_ms = s->decoded_us / 1000;  // never advanced by this family
    result->lag_ms = 0;
  }
  return ORLAY_OK;
}

// Runs the last step regardless of how little audio is new. The times reported are those of the
// audio still held after trimming; the segment's end time covers the whole stream.
orlay_status stream_finalize(orlay_session* session, orlay_feed_result* result) {
  Session* s = session_of(session);
  if (s == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (session_should_abort(s)) return ORLAY_ERR_ABORTED;
  const Model& m = s->vm();
  if (const orlay_status st = stream_step(*s, m, true, nullptr); st != ORLAY_OK) return st;
  const int64_t held_ms = held_us(*s, m) / 1000;
  if (result != nullptr) {
    result->changed = 1;
    result->revision = s->revision;
    result->audio_ms = held_ms;
    result->decoded_ms = held_ms;
    result->lag_ms = 0;
  }
  return ORLAY_OK;
}

// Repeats the checks of session_of except the one on backends, so the stream state is cleared even
// without any. The encoder cache is released, while the decoder cache stays for the next
// stream_begin to reuse.
void stream_reset(orlay_session* session) {
  if (session == nullptr || session->model == nullptr || session->model->descriptor != &descriptor) return;
  auto* s = static_cast<Session*>(session);
  clear_stream(*s);
  s->delay = -1;
  causal_lm::kv_free(s->enc_kv);
  s->conv0_cache.clear();
  s->conv1_cache.clear();
}

}  // namespace orlay::voxtral_realtime
