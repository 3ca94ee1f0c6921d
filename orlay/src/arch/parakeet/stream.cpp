// The parakeet stream hooks: extension records, context resolution, the
// cache-aware chunk loop with its caches and graph memo, and the rebuild of
// the session's result from the streaming decoder's steps.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "arch/parakeet/parakeet.h"
#include "backend/teardown.h"
#include "core/log.h"
#include "core/records.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::parakeet {

namespace {

// Streams live audio through a parakeet RNN-T model: samples collect in the session's pcm buffer,
// are encoded piece by piece, and the decoder's growing step list is turned into tokens and text.
// stream_begin picks the mode from the model's context style, either buffered windows over raw
// samples or cache-aware chunks of mel frames. stream_feed then runs whatever is ready, and
// stream_finalize takes the rest. In cache-aware mode stream_step does the work of one chunk and
// carries attention and convolution caches over to the next. Progress lives in session counters,
// so stream_begin must reset them before the first feed.
constexpr const char* kStreamWho = "parakeet stream";
// Contexts beyond any trained model's (minutes of encoder frames).
constexpr int32_t kMaxStreamContext = 1 << 16;
// A chunk in mel frames, pre-encode context included, beyond any trained
// model's; the right contexts below kMaxStreamContext stay inside it, the
// model's own first-chunk and context keys need not.
constexpr int32_t kMaxChunkFrames = 1 << 20;

// Copies the field out with memcpy, so the record need not be aligned for an int32_t. There is no
// bounds check here: callers run check_ext_struct and test for a null record first.
int32_t ext_i32(const void* record, size_t offset) {
  int32_t v = 0;
  std::memcpy(&v, static_cast<const unsigned char*>(record) + offset, sizeof v);
  return v;
}

// The descriptor comparison is what makes the downcast valid. A null session, a session without a
// model and one of another architecture give null, which the hooks must test.
ParakeetSession* parakeet_session(orlay_session* session) {
  if (session == nullptr || session->model == nullptr || session->model->descriptor != &descriptor) return nullptr;
  return static_cast<ParakeetSession*>(session);
}

bool usable(const ParakeetSession* s) {
  return s != nullptr && !s->parakeet_model().store.backends.backends.empty();
}

// The fallback to 16000 for a rate of zero or less keeps the division in samples_to_us defined. At
// that rate 8000 samples are 500000 microseconds.
int64_t sample_rate_of(const ParakeetHparams& hp) { return hp.fe_sample_rate > 0 ? hp.fe_sample_rate : 16000; }

int64_t samples_to_us(const ParakeetHparams& hp, int64_t samples) {
  return samples * 1000000 / sample_rate_of(hp);
}

// Only a transducer head with the RNN-T rule decodes a stream.
orlay_status check_streamable(const ParakeetModel& m) {
  const ParakeetHparams& hp = m.hparams;
  if (hp.att_context_style != kStyleChunkedLimited && hp.att_context_style != kStyleChunkedLimitedWithRc) {
    return ORLAY_ERR_NOT_IMPLEMENTED;
  }
  if (hp.head_kind != kHeadRnnt) {
    return refuse(ORLAY_ERR_NOT_IMPLEMENTED, "parakeet: only an RNN-T head streams; this model's head is %s",
                  hp.head_kind == kHeadTdt ? "TDT" : "CTC");
  }
  return ORLAY_OK;
}

// Frees the buffer before the context that describes its tensors, then empties the lists, whose
// pointers would otherwise dangle. With caches_ready false, the next init_caches builds from
// scratch.
void free_cache_buffers(ParakeetSession& s) {
  buffer_free_guarded(s.cache_buf);
  s.cache_buf = nullptr;
  if (s.cache_ctx != nullptr) ggml_free(s.cache_ctx);
  s.cache_ctx = nullptr;
  s.cache_last_channel.clear();
  s.cache_last_time.clear();
  s.cache_last_k.clear();
  s.cache_last_v.clear();
  s.caches_ready = false;
}

// Columns 0 .. cache_part-1: the frames before `consumed` (zeros before the
// stream's start); then `chunk` frames from `consumed` on.
void build_chunk_input(const ParakeetSession& s, int32_t n_mels, int32_t n_frames, int64_t base, int32_t cache_part,
                       int32_t chunk, std::vector<float>& out) {
  const int32_t input = cache_part + chunk;
  out.assign(static_cast<size_t>(n_mels) * static_cast<size_t>(input), 0.0f);
  for (int32_t c = 0; c < input; ++c) {
    // Maps a column to its frame number since the stream's start, then to its place in s.mel,
    // whose first frame is number `base` after trimming. With 49 frames consumed, 9 cached
    // columns, a chunk of 56 and base 0, columns 0 to 8 take frames 40 to 48 and columns 9 to 64
    // take frames 49 to 104.
    const int64_t absolute = s.mel_consumed - cache_part + c;
    const int64_t local = absolute - base;
    // Columns with no frame in s.mel keep the zero they were assigned above.
    if (absolute < 0 || local < 0 || local >= n_frames) continue;
    for (int32_t r = 0; r < n_mels; ++r) {
      out[static_cast<size_t>(r) * static_cast<size_t>(input) + static_cast<size_t>(c)] =
          s.mel[static_cast<size_t>(r) * static_cast<size_t>(n_frames) + static_cast<size_t>(local)];
    }
  }
}

struct ChunkShape {
  int32_t chunk = 0;
  int32_t input = 0;
  int32_t drop = 0;
};

// Callers must read the shape before they clear first_chunk, since that flag alone selects between
// the opening chunk and the steady ones.
ChunkShape chunk_shape(const ParakeetSession& s) {
  if (s.first_chunk) return {s.first_chunk_frames, s.first_input_frames, s.first_drop};
  return {s.shift_frames, s.steady_input_frames, s.steady_drop};
}

void answer_feed(const ParakeetSession& s, orlay_feed_result* r, bool changed) {
  if (r == nullptr) return;
  r->changed = changed ? 1 : 0;
  r->revision = s.revision;
  r->audio_ms = s.audio_us / 1000;
  r->decoded_ms = s.decoded_us / 1000;
  // Subtracts in microseconds before dividing, so the lag can be one less than audio_ms minus
  // decoded_ms: 2000100 and 1000900 us report 2000 and 1000 ms but a lag of 999.
  r->lag_ms = (s.audio_us - s.decoded_us) / 1000;
}

// The cache-aware chunks that are ready in the buffered audio.
orlay_status cache_aware_feed(ParakeetSession& s, const ParakeetModel& m, bool& no_frames) {
  const ParakeetHparams& hp = m.hparams;
  int32_t n_mels = 0, n_frames = 0;
  int64_t t0 = engine_now_us();
  // Features are recomputed over the whole buffered audio on each feed, which is why trim_audio
  // keeps that buffer short.
  const orlay_status fst = m.frontend->compute(s.pcm.data(), s.pcm.size(), s.mel, n_mels, n_frames, s.n_threads);
  s.features_us += static_cast<uint64_t>(engine_now_us() - t0);
  // Here this status is taken to mean that the buffer is still too short for a frame. It is turned
  // into a successful feed without progress instead of an error that would end the stream.
  if (fst == ORLAY_ERR_INVALID_ARGUMENT) {
    no_frames = true;
    return ORLAY_OK;
  }
  if (fst != ORLAY_OK) return fst;
  // The division is exact, because trim_audio removes whole hops only. A remainder would shift the
  // features against mel_consumed.
  const int64_t base = s.samples_trimmed / hp.fe_hop_length;
  const int32_t margin = readiness_margin_frames(hp);
  std::vector<float> input;
  for (;;) {
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    const ChunkShape shape = chunk_shape(s);
    const int32_t cache_part = shape.input - shape.chunk;
    // A chunk runs only when `margin` frames lie beyond it, so that its own last frames do not
    // depend on audio still to come. An opening chunk of 49 frames with a margin of 2 waits for
    // 51. The loop ends because stream_step advances mel_consumed by the chunk's length.
    if (n_frames + base - s.mel_consumed < static_cast<int64_t>(shape.chunk) + margin) break;
    build_chunk_input(s, n_mels, n_frames, base, cache_part, shape.chunk, input);
    s.first_chunk = false;
    t0 = engine_now_us();
    const uint64_t decode_before = s.decode_us;
    const orlay_status st =
        stream_step(s, m, input.data(), shape.input, shape.drop, shape.chunk, nullptr, nullptr, 0);
    // The step's decoder time is counted apart.
    s.encode_us += static_cast<uint64_t>(engine_now_us() - t0) - (s.decode_us - decode_before);
    if (st != ORLAY_OK) return st;
  }
  return ORLAY_OK;
}

// Drops the audio no later chunk's features can need.
void trim_audio(ParakeetSession& s, const ParakeetHparams& hp) {
  // The oldest frame still needed is mel_consumed less the cached columns of a steady chunk, and
  // its window reaches half an FFT further back. With 105 frames consumed, 9 cached, a hop of 160
  // and an FFT of 512, that is 96 * 160 - 256 = 15104 samples.
  const int64_t keep_from =
      (s.mel_consumed - (s.steady_input_frames - s.shift_frames)) * hp.fe_hop_length - hp.fe_n_fft / 2;
  if (keep_from <= s.samples_trimmed) return;
  int64_t d = keep_from - s.samples_trimmed;
  // Rounds down to whole hops so that the remaining audio stays on the same frame grid. From the
  // start of a stream, 15104 becomes 15040, and the buffer's first frame is then number 94.
  d -= d % hp.fe_hop_length;
  if (d <= 0 || d > static_cast<int64_t>(s.pcm.size())) return;
  s.pcm.erase(s.pcm.begin(), s.pcm.begin() + static_cast<std::ptrdiff_t>(d));
  s.samples_trimmed += d;
}

}  // namespace

// Gives 0 for an empty menu, which resolve_buffered_window then refuses because 0 is not listed
// there.
int32_t menu_max(const std::vector<int32_t>& menu) {
  int32_t best = 0;
  for (const int32_t v : menu) best = std::max(best, v);
  return best;
}

// Half an FFT window in hops, rounded up: an FFT of 512 and a hop of 160 give (255 + 160) / 160 =
// 2 frames. A hop of zero or less gives 0 instead of dividing by it.
int32_t readiness_margin_frames(const ParakeetHparams& hp) {
  if (hp.fe_hop_length <= 0) return 0;
  return (hp.fe_n_fft / 2 - 1 + hp.fe_hop_length) / hp.fe_hop_length;
}

// The two streaming styles take one record tag each, so a record meant for the other style is
// reported as unsupported, as is any record for a model of a third style.
bool ext_supported(const orlay_model* model, int32_t kind, uint32_t tag) {
  if (model == nullptr || model->descriptor != &descriptor || kind != kExtKindStream) return false;
  const int32_t style = static_cast<const ParakeetModel*>(model)->hparams.att_context_style;
  if (style == kStyleChunkedLimited) return tag == kTagPkst;
  if (style == kStyleChunkedLimitedWithRc) return tag == kTagPkbs;
  return false;
}

// Turns the request into a (left, right) pair; the outputs are written only on success. A missing
// record and a value of -1 both select the model's own pair, which is not checked against the menu
// or for sign, so callers must refuse a negative right context themselves.
orlay_status resolve_att_context_right(const ParakeetModel& model, const orlay_stream_params& sp, int32_t& left,
                                       int32_t& right) {
  // Must come before the read at offset 16, which relies on the record's checked tag and size.
  if (const orlay_status st = check_ext_struct(sp.ext, kTagPkst, kPkstMinSize); st != ORLAY_OK) return st;
  const ParakeetHparams& hp = model.hparams;
  int32_t want = -1;
  if (sp.ext != nullptr) want = ext_i32(sp.ext, 16);
  if (want == -1) {
    left = hp.att_context_left;
    right = hp.att_context_right;
    return ORLAY_OK;
  }
  if (want < -1) {
    return refuse(ORLAY_ERR_INVALID_ARGUMENT,
                  "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an entry "
                  "from the model's training menu",
                  want);
  }
  std::string available;
  for (const ContextPair& p : hp.att_context_size_choices) {
    // The request names only the right context, and the left one comes with the matching pair. If
    // several pairs share a right context, the first wins.
    if (p.right == want) {
      left = p.left;
      right = p.right;
      return ORLAY_OK;
    }
    available += std::to_string(p.right) + " ";
  }
  return refuse(ORLAY_ERR_INVALID_ARGUMENT,
                "parakeet: requested att_context_right=%d not in model's training menu; available: %s", want,
                available.c_str());
}

// Works in encoder frames throughout: the record's milliseconds are converted first, then compared
// with the menus. The outputs are left alone on refusal.
orlay_status resolve_buffered_window(const ParakeetModel& model, const orlay_stream_params& sp, int32_t& l,
                                     int32_t& c, int32_t& r) {
  const ParakeetHparams& hp = model.hparams;
  // Milliseconds per encoder frame: a hop of 160, subsampling by 8 and 16000 Hz give 1280 * 1000 /
  // 16000 = 80. The product is 64-bit to avoid overflow, and the floor of 1 keeps the modulo and
  // division below defined.
  const int32_t frame_ms = std::max<int32_t>(
      static_cast<int32_t>(int64_t{hp.fe_hop_length} * hp.subsampling_factor * 1000 / std::max(hp.fe_sample_rate, 1)),
      1);
  // The default for each part is the largest entry of its menu. A record field of -1 keeps it, so
  // a request may override only some of the three.
  int32_t v[3] = {menu_max(hp.att_chunk_left_choices), menu_max(hp.att_chunk_chunk_choices),
                  menu_max(hp.att_chunk_right_choices)};
  if (const orlay_status st = check_ext_struct(sp.ext, kTagPkbs, kPkbsMinSize); st != ORLAY_OK) return st;
  if (sp.ext != nullptr) {
    const int32_t ms[3] = {ext_i32(sp.ext, 16), ext_i32(sp.ext, 20),
                           ext_i32(sp.ext, 24)};
    for (int i = 0; i < 3; ++i) {
      if (ms[i] == -1) continue;
      // Inexact values are refused, not rounded. With 80 ms frames, 2000 becomes 25 frames, while
      // 100 leaves a remainder of 20 and fails; 0 passes this test.
      if (ms[i] < -1 || ms[i] % frame_ms != 0) {
        return refuse(ORLAY_ERR_INVALID_ARGUMENT,
                      "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field to "
                      "select the model default; otherwise the value must be 0 or a positive exact multiple of the "
                      "%d ms encoder frame.",
                      ms[0], ms[1], ms[2], frame_ms);
      }
      v[i] = ms[i] / frame_ms;
    }
  }
  const std::vector<int32_t>* menus[3] = {&hp.att_chunk_left_choices, &hp.att_chunk_chunk_choices,
                                          &hp.att_chunk_right_choices};
  bool in_menu = true;
  for (int i = 0; i < 3; ++i) {
    // Each part is looked up in its own list, so any mix of listed values is accepted. Defaults
    // pass through the same check.
    in_menu = in_menu && std::find(menus[i]->begin(), menus[i]->end(), v[i]) != menus[i]->end();
  }
  if (!in_menu) {
    std::string allowed;
    const char* labels[3] = {"L=", " C=", " R="};
    for (int i = 0; i < 3; ++i) {
      allowed += labels[i];
      for (const int32_t x : *menus[i]) allowed += std::to_string(x) + ",";
    }
    return refuse(ORLAY_ERR_INVALID_ARGUMENT,
                  "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in model menu. Allowed %s",
                  v[0], v[1], v[2], allowed.c_str());
  }
  // A menu may list 0, but a chunk of no samples would leave the buffered loop in stream_feed with
  // nothing to wait for once the stream has started, and it would never break.
  if (v[1] == 0) return ORLAY_ERR_INVALID_ARGUMENT;
  l = v[0];
  c = v[1];
  r = v[2];
  return ORLAY_OK;
}

// With stand_ins false the model's keys come back as they are, unset ones included. With it true,
// keys of zero or less are replaced by values that chunk_geometry can use.
ChunkKeys stream_chunk_keys(const ParakeetHparams& hp, int32_t right, bool stand_ins) {
  ChunkKeys k{hp.subsampling_factor, right, hp.sampling_frames_first, hp.pre_encode_cache_size,
              hp.drop_extra_pre_encoded};
  if (!stand_ins) return k;
  // One mel frame more than a multiple of S keeps every later chunk on the
  // offline encoder's subsampling grid, and the first chunk's last frame off
  // the subsampling's end padding.
  if (k.first_extra <= 0) k.first_extra = 1;
  // The cached length must be settled before the drop count, which is that length divided by the
  // subsampling factor and rounded up. For a factor of 8 this gives 9 cached mel frames and (9 -
  // 1) / 8 + 1 = 2 frames to drop.
  if (k.pre <= 0) k.pre = k.subsampling + 1;
  if (k.drop <= 0) k.drop = (k.pre - 1) / std::max(k.subsampling, 1) + 1;
  return k;
}

// Sizes are in mel frames. Subsampling by 8, a right context of 6 and one extra frame give a first
// chunk of 49 and later chunks of 56, so the consumed count runs 49, 105, 161, each one above a
// multiple of 8. The arithmetic is 64-bit so that large keys reach the limit check without
// overflowing.
ChunkGeometry chunk_geometry(const ChunkKeys& k) {
  ChunkGeometry g;
  g.first = int64_t{k.subsampling} * k.right + k.first_extra;
  g.shift = int64_t{k.subsampling} * (int64_t{k.right} + 1);
  g.pre = k.pre;
  g.drop = k.drop;
  return g;
}

orlay_status set_chunk_geometry(ParakeetSession& s, const ParakeetHparams& hp, int32_t right) {
  const ChunkGeometry g = chunk_geometry(stream_chunk_keys(hp, right, true));
  // The limit is tested on the 64-bit values, before they are narrowed to int32_t below. Later
  // chunks are measured with their cached frames, 56 + 9 = 65 in the usual example.
  if (g.first > kMaxChunkFrames || g.shift + g.pre > kMaxChunkFrames) {
    return refuse(ORLAY_ERR_INVALID_ARGUMENT,
                  "parakeet: the stream's chunks (first %lld, later %lld mel frames) exceed the engine's limit of %d",
                  static_cast<long long>(g.first), static_cast<long long>(g.shift + g.pre), kMaxChunkFrames);
  }
  s.steady_drop = g.drop;
  // The first chunk has nothing before it, so its input equals the chunk itself and nothing is
  // dropped from its output.
  s.first_chunk_frames = s.first_input_frames = static_cast<int32_t>(g.first);
  s.shift_frames = static_cast<int32_t>(g.shift);
  s.steady_input_frames = static_cast<int32_t>(g.shift + g.pre);
  s.first_drop = 0;
  s.first_chunk = true;
  s.chunk_index = 0;
  // Zeroed here as well as in init_caches, because init_caches returns early when an earlier
  // stream left its caches in place. A length of 0 makes the attention mask close the whole cache.
  s.channel_len = 0;
  s.mel_consumed = 0;
  s.samples_trimmed = 0;
  return ORLAY_OK;
}

// stream_begin calls this in both modes, so that no predictor state, last token or frame count
// carries over from an earlier stream.
void reset_stream_decoder(ParakeetSession& s, const ParakeetModel& m) {
  reset_lstm_state(s.stream_state, m.hparams.pred_n_layers, m.hparams.pred_hidden);
  s.stream_last_token = -1;
  s.stream_frames = 0;
}

void reset_graph_memo(GraphMemo& memo) { memo = GraphMemo{}; }

// Resolves the request as stream_begin does but changes nothing in the session. A request that
// passes can still be refused there, where the context and chunk limits are checked and the caches
// are allocated.
orlay_status stream_validate(orlay_session* session, const orlay_run_params&, const orlay_stream_params& sp) {
  ParakeetSession* s = parakeet_session(session);
  if (!usable(s)) return ORLAY_ERR_INVALID_ARGUMENT;
  const ParakeetModel& m = s->parakeet_model();
  if (const orlay_status st = check_streamable(m); st != ORLAY_OK) return st;
  int32_t a = 0, b = 0, c = 0;
  if (m.hparams.att_context_style == kStyleChunkedLimited) {
    if (const orlay_status st = resolve_att_context_right(m, sp, a, b); st != ORLAY_OK) return st;
    if (b < 0) {
      return refuse(ORLAY_ERR_INVALID_ARGUMENT,
                    "parakeet: the resolved right context is %d; a cache-aware stream needs one of at least 0", b);
    }
    return ORLAY_OK;
  }
  return resolve_buffered_window(m, sp, a, b, c);
}

// Clears the old audio and steps before it resolves the request, so a refusal at that point leaves
// the previous stream's input gone. Counters that belong to a single mode are reset in that mode's
// branch.
orlay_status stream_begin(orlay_session* session, const orlay_run_params& run_params, const orlay_stream_params& sp) {
  ParakeetSession* sp_session = parakeet_session(session);
  if (!usable(sp_session)) return ORLAY_ERR_INVALID_ARGUMENT;
  ParakeetSession& s = *sp_session;
  const ParakeetModel& m = s.parakeet_model();
  const ParakeetHparams& hp = m.hparams;
  dump_init();
  if (const orlay_status st = check_streamable(m); st != ORLAY_OK) return st;
  s.samples_fed = 0;
  s.audio_us = s.decoded_us = 0;
  reset_graph_memo(s.graph_memo);
  s.pcm.clear();
  s.steps.clear();
  // The language is read through this copy at each chunk whose graph has a prompt input, so the
  // string it points to must stay valid until the stream is finalized.
  s.run_params = run_params;
  // Streams are single-speaker: a request for diarization is logged, not dropped unsaid.
  const auto warn_diarize = [&] {
    if (run_params.diarize != ORLAY_TOGGLE_ON || m.diarizer == nullptr) return;
    engine_log(ORLAY_LOG_WARN,
               "parakeet: diarize=ON is not yet supported on the streaming API; the stream is decoded single-speaker "
               "(use orlay_run for multitalker)");
  };
  if (hp.att_context_style == kStyleChunkedLimitedWithRc) {
    int32_t l = 0, c = 0, r = 0;
    if (const orlay_status st = resolve_buffered_window(m, sp, l, c, r); st != ORLAY_OK) return st;
    if (std::max({l, c, r}) > kMaxStreamContext) {
      return refuse(ORLAY_ERR_INVALID_ARGUMENT,
                    "parakeet buffered: the window (%d, %d, %d) exceeds the engine's limit of %d frames", l, c, r,
                    kMaxStreamContext);
    }
    // Audio samples per encoder frame, for example 160 * 8 = 1280. The context limit checked above
    // keeps the products below within int32_t at such sizes: 65536 * 1280 is 83886080.
    const int32_t g = hp.fe_hop_length * hp.subsampling_factor;
    s.win_left_frames = l;
    s.win_chunk_frames = c;
    s.win_right_frames = r;
    s.win_left_samples = l * g;
    s.win_chunk_samples = c * g;
    s.win_right_samples = r * g;
    s.audio_taken = s.held_left = s.cur_chunk = s.held_right = 0;
    // While this is false, stream_feed waits for the right context on top of the first chunk.
    s.started = false;
    s.step_index = 0;
    s.buffered_mode = true;
    warn_diarize();
    reset_stream_decoder(s, m);
    return ORLAY_OK;
  }
  s.buffered_mode = false;
  int32_t left = 0, right = 0;
  if (const orlay_status st = resolve_att_context_right(m, sp, left, right); st != ORLAY_OK) return st;
  if (right < 0) {
    return refuse(ORLAY_ERR_INVALID_ARGUMENT,
                  "parakeet: the resolved right context is %d; a cache-aware stream needs one of at least 0", right);
  }
  if (right > kMaxStreamContext || left > kMaxStreamContext) {
    return refuse(ORLAY_ERR_INVALID_ARGUMENT,
                  "parakeet: the stream's attention context (%d, %d) exceeds the engine's limit of %d frames", left,
                  right, kMaxStreamContext);
  }
  if (const orlay_status st = set_chunk_geometry(s, hp, right); st != ORLAY_OK) return st;
  warn_diarize();
  if (const orlay_status st = init_caches(s, m); st != ORLAY_OK) return st;
  // Needed on each start, since init_caches neither clears a new buffer nor touches one left from
  // an earlier stream. Old frames would otherwise feed into the first chunks.
  ggml_backend_buffer_clear(s.cache_buf, 0);
  s.ctx_left = left;
  s.ctx_right = right;
  reset_stream_decoder(s, m);
  return ORLAY_OK;
}

orlay_status stream_feed(orlay_session* session, const float* samples, int32_t n_samples, orlay_feed_result* result) {
  ParakeetSession* ps = parakeet_session(session);
  if (ps == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  ParakeetSession& s = *ps;
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  const ParakeetModel& m = s.parakeet_model();
  const ParakeetHparams& hp = m.hparams;
  if (samples != nullptr && n_samples > 0) s.pcm.insert(s.pcm.end(), samples, samples + n_samples);
  s.samples_fed += std::max(n_samples, 0);
  // Derived from the running total instead of adding up each feed's duration, so truncation does
  // not build up over many small feeds.
  s.audio_us = samples_to_us(hp, s.samples_fed);
  const size_t steps_before = s.steps.size();
  if (!usable(&s) || !m.frontend.has_value()) return ORLAY_ERR_INVALID_ARGUMENT;

  if (s.buffered_mode) {
    bool stepped = false;
    for (;;) {
      if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
      // The first step needs a chunk and its right context; each later step needs only one more
      // chunk, because the right context is already held. With 32000 samples for each, the first
      // step waits for 64000 and the following ones for 32000.
      const int64_t need = s.started ? s.win_chunk_samples : int64_t{s.win_chunk_samples} + s.win_right_samples;
      if (s.audio_taken + need > static_cast<int64_t>(s.pcm.size())) break;
      if (const orlay_status st = buffered_stream_step(s, m, need, false, 0); st != ORLAY_OK) return st;
      stepped = true;
    }
    if (s.steps.size() != steps_before) {
      stream_build_result(s, m);
      // Tokens are reported as stable as soon as they appear. Stable words and segments stay at 0
      // until stream_finalize.
      s.stable_tokens = static_cast<int32_t>(s.tokens.size());
      s.stable_words = s.stable_segments = 0;
      ++s.revision;
    }
    // Audio held as right context has been taken but does not yet count as decoded. With 64000
    // samples taken and 32000 held at 16000 Hz, two seconds are reported.
    if (stepped) s.decoded_us = samples_to_us(hp, s.audio_taken - s.held_right);
    answer_feed(s, result, s.steps.size() != steps_before);
    return ORLAY_OK;
  }

  bool no_frames = false;
  if (const orlay_status st = cache_aware_feed(s, m, no_frames); st != ORLAY_OK) return st;
  if (no_frames) {
    answer_feed(s, result, false);
    return ORLAY_OK;
  }
  if (s.steps.size() != steps_before) {
    stream_build_result(s, m);
    s.stable_tokens = static_cast<int32_t>(s.tokens.size());
    s.stable_words = s.stable_segments = 0;
    ++s.revision;
  }
  // Trimming waits until the ready chunks have run, because it is based on the mel_consumed they
  // leave behind.
  trim_audio(s, hp);
  s.decoded_us = samples_to_us(hp, s.mel_consumed * hp.fe_hop_length);
  answer_feed(s, result, s.steps.size() != steps_before);
  return ORLAY_OK;
}

// Runs what stream_feed held back, as one last step in either mode. The revision goes up even if
// no token was added, because the stable counts now cover words and segments too.
orlay_status stream_finalize(orlay_session* session, orlay_feed_result* result) {
  ParakeetSession* ps = parakeet_session(session);
  if (!usable(ps)) return ORLAY_ERR_INVALID_ARGUMENT;
  ParakeetSession& s = *ps;
  const ParakeetModel& m = s.parakeet_model();
  const ParakeetHparams& hp = m.hparams;
  if (!m.frontend.has_value()) return ORLAY_ERR_INVALID_ARGUMENT;
  const size_t steps_before = s.steps.size();
  if (s.buffered_mode) {
    // A last step is also needed when all audio was taken but some is still held as right context
    // and so has not been decoded as a chunk.
    if (s.audio_taken < static_cast<int64_t>(s.pcm.size()) || s.held_right > 0) {
      if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
      const int64_t rest = static_cast<int64_t>(s.pcm.size()) - s.audio_taken;
      if (const orlay_status st = buffered_stream_step(s, m, rest, true, s.win_right_samples); st != ORLAY_OK) {
        return st;
      }
    }
  } else if (!s.pcm.empty()) {
    int32_t n_mels = 0, n_frames = 0;
    const orlay_status fst = m.frontend->compute(s.pcm.data(), s.pcm.size(), s.mel, n_mels, n_frames, s.n_threads);
    // Audio too short for a frame is no failure here: the chunk is skipped and the stream still
    // closes with a result state.
    if (fst != ORLAY_OK && fst != ORLAY_ERR_INVALID_ARGUMENT) return fst;
    if (fst == ORLAY_OK) {
      const int64_t base = s.samples_trimmed / hp.fe_hop_length;
      const int64_t remaining = n_frames + base - s.mel_consumed;
      if (remaining > 0) {
        const ChunkShape shape = chunk_shape(s);
        const int32_t cache_part = shape.input - shape.chunk;
        // No readiness margin applies at the end, so the remaining frames go in as one chunk of
        // irregular length. It can exceed a normal one: with chunks of 56 and a margin of 2, a
        // completed feed may leave up to 57 frames.
        const int32_t chunk = static_cast<int32_t>(remaining);
        std::vector<float> input;
        build_chunk_input(s, n_mels, n_frames, base, cache_part, chunk, input);
        s.first_chunk = false;
        if (const orlay_status st =
                stream_step(s, m, input.data(), chunk + cache_part, shape.drop, chunk, nullptr, nullptr, 0);
            st != ORLAY_OK) {
          return st;
        }
      }
    }
  }
  const bool grew = s.steps.size() != steps_before;
  // Also rebuilds when there is no result yet, so a stream without steps ends with empty text and
  // tokens, not with those of an earlier run.
  if (grew || s.has_result == 0) stream_build_result(s, m);
  s.decoded_us = s.audio_us;
  s.stable_tokens = static_cast<int32_t>(s.tokens.size());
  s.stable_words = static_cast<int32_t>(s.words.size());
  s.stable_segments = static_cast<int32_t>(s.segments.size());
  ++s.revision;
  answer_feed(s, result, s.has_result != 0);
  if (result != nullptr) result->lag_ms = 0;
  return ORLAY_OK;
}

// Drops only the audio and its count. Tokens, text and caches stay as they are, and stream_begin
// resets the remaining stream state.
void stream_reset(orlay_session* session) {
  ParakeetSession* s = parakeet_session(session);
  if (s == nullptr) return;
  s->pcm.clear();
  s->samples_fed = 0;
}

// Rebuilds everything from the complete step list rather than appending, so it can be called after
// any number of steps. Words and segments are cleared and left empty, as only token timestamps are
// produced.
void stream_build_result(ParakeetSession& s, const ParakeetModel& m) {
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  s.text.clear();
  s.raw_text.clear();
  if (s.steps.empty()) {
    s.has_result = 0;
    s.timestamps = 0;
    return;
  }
  const Tokenizer& tok = m.tok;
  std::vector<int32_t> kept, all;
  // Only the low byte of keep_special_tokens decides whether special tokens are kept. The cleaned
  // text is decoded from `kept` and the raw text from `all`.
  steps_to_tokens(tok, ms_per_frame(m.hparams), s.steps, (s.run_params.keep_special_tokens & 0xFF) != 0, s.tokens,
                  kept, all);
  if (s.buffered_mode) {
    // Tokens of the final window's zero padding end no later than the audio.
    const int64_t fed_ms = s.audio_us / 1000;
    for (TokenEntry& t : s.tokens) {
      // The end is clamped first and the start then against the clamped end, which keeps t0 at or
      // below t1. With 1000 ms fed, a token at 1040 to 1120 becomes 1000 to 1000.
      t.t1_ms = std::min(t.t1_ms, fed_ms);
      t.t0_ms = std::min(t.t0_ms, t.t1_ms);
    }
  }
  s.text = tok.decode(kept.data(), static_cast<int32_t>(kept.size()));
  collapse_spaces(s.text);
  s.raw_text = tok.decode(all.data(), static_cast<int32_t>(all.size()));
  s.has_result = 1;
  s.timestamps = ORLAY_TIMESTAMPS_TOKEN;
}

// ---------------------------------------------------------------- cache-aware step

StreamCacheBuffers::StreamCacheBuffers(StreamCacheBuffers&& other) noexcept
    : cache_ctx(std::exchange(other.cache_ctx, nullptr)),
      cache_buf(std::exchange(other.cache_buf, nullptr)),
      pos_proj_ctx(std::exchange(other.pos_proj_ctx, nullptr)),
      pos_proj_buf(std::exchange(other.pos_proj_buf, nullptr)) {}

// Frees its own buffers before taking over the other's, so the self-assignment test is essential:
// without it the object would release what it is about to keep. The source is left with null
// pointers and owns nothing.
StreamCacheBuffers& StreamCacheBuffers::operator=(StreamCacheBuffers&& other) noexcept {
  if (this == &other) return *this;
  release();
  cache_ctx = std::exchange(other.cache_ctx, nullptr);
  cache_buf = std::exchange(other.cache_buf, nullptr);
  pos_proj_ctx = std::exchange(other.pos_proj_ctx, nullptr);
  pos_proj_buf = std::exchange(other.pos_proj_buf, nullptr);
  return *this;
}

// Frees each backend buffer before its context and nulls each pointer, so nothing is freed twice.
// The session's tensor lists are not cleared here, and their pointers into these contexts must not
// be used afterwards.
void StreamCacheBuffers::release() noexcept {
  buffer_free_guarded(cache_buf);
  cache_buf = nullptr;
  if (cache_ctx != nullptr) ggml_free(cache_ctx);
  cache_ctx = nullptr;
  buffer_free_guarded(pos_proj_buf);
  pos_proj_buf = nullptr;
  if (pos_proj_ctx != nullptr) ggml_free(pos_proj_ctx);
  pos_proj_ctx = nullptr;
}

// Allocates the per-layer cache tensors once and keeps them for later streams. That works because
// the sizes come from the model alone; a stream with a shorter left context uses the same tensors
// and narrows its view through the mask.
orlay_status init_caches(ParakeetSession& s, const ParakeetModel& m) {
  if (s.caches_ready) return ORLAY_OK;
  const ParakeetHparams& hp = m.hparams;
  const int32_t n_layers = static_cast<int32_t>(m.weights.layers.size());
  const int32_t t_cache = hp.att_context_left;
  // A negative conv_context_left means unset, and the kernel size less one is used: a kernel of 9
  // keeps 8 past frames.
  const int32_t k = hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
  if (n_layers < 1 || hp.d_model < 1 || t_cache < 1 || k < 1) {
    return refuse(ORLAY_ERR_INVALID_ARGUMENT,
                  "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)",
                  n_layers, hp.d_model, t_cache, k);
  }
  // Room for four tensor headers per layer and a few spare. The final `true` makes the context
  // hold metadata only; the data is placed in a backend buffer further down.
  const ggml_init_params ip = {(4 * static_cast<size_t>(n_layers) + 8) * ggml_tensor_overhead(), nullptr, true};
  s.cache_ctx = ggml_init(ip);
  if (s.cache_ctx == nullptr) {
    return refuse(ORLAY_ERR_OUT_OF_MEMORY, "parakeet stream init_caches: ggml_init failed");
  }
  auto make = [&](std::vector<ggml_tensor*>& list, const char* format, int64_t ne0, int64_t ne1) {
    list.assign(static_cast<size_t>(n_layers), nullptr);
    for (int32_t l = 0; l < n_layers; ++l) {
      ggml_tensor* t = ggml_new_tensor_2d(s.cache_ctx, GGML_TYPE_F32, ne0, ne1);
      if (t == nullptr) return false;
      char name[64];
      std::snprintf(name, sizeof(name), format, l);
      ggml_set_name(t, name);
      list[static_cast<size_t>(l)] = t;
    }
    return true;
  };
  // The convolution cache has time as its first dimension, while the other three have the model
  // width first and one row per cached frame.
  if (!make(s.cache_last_channel, "stream.cache.last_channel.%d", hp.d_model, t_cache) ||
      !make(s.cache_last_time, "stream.cache.last_time.%d", k, hp.d_model) ||
      !make(s.cache_last_k, "stream.cache.last_k.%d", hp.d_model, t_cache) ||
      !make(s.cache_last_v, "stream.cache.last_v.%d", hp.d_model, t_cache)) {
    free_cache_buffers(s);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  s.cache_buf = ggml_backend_alloc_ctx_tensors(s.cache_ctx, m.store.backends.primary);
  if (s.cache_buf == nullptr) {
    free_cache_buffers(s);
    return refuse(ORLAY_ERR_OUT_OF_MEMORY, "parakeet stream init_caches: backend buffer alloc failed");
  }
  s.channel_len = 0;
  s.mel_consumed = 0;
  s.caches_ready = true;
  return ORLAY_OK;
}

// Projects the positional rows through each layer's weight once and stores the results, so that
// later chunk graphs can read them instead of computing them. stream_step calls it after a chunk
// that had to upload those rows, and s.pos_emb must still hold them.
orlay_status fill_pos_proj_cache(ParakeetSession& s, const ParakeetModel& m, int32_t n_pos) {
  const ParakeetHparams& hp = m.hparams;
  const int64_t d = hp.d_model;
  const int64_t heads = hp.n_heads;
  const int32_t n_layers = static_cast<int32_t>(m.weights.layers.size());
  if (n_pos < 1 || heads < 1 || d % heads != 0 || s.pos_emb.size() < static_cast<size_t>(n_pos) * static_cast<size_t>(d)) {
    return refuse(ORLAY_ERR_BACKEND, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%lld)",
                  s.pos_emb.size(), n_pos, static_cast<long long>(d));
  }
  // Must come before the frees below, since a memoized graph can refer to the projection tensors
  // that are about to go.
  reset_graph_memo(s.graph_memo);
  buffer_free_guarded(s.pos_proj_buf);
  s.pos_proj_buf = nullptr;
  if (s.pos_proj_ctx != nullptr) ggml_free(s.pos_proj_ctx);
  s.pos_proj_ctx = nullptr;
  s.pos_proj_cache.assign(static_cast<size_t>(n_layers), nullptr);
  // Stays at -1 until the computation has succeeded, so a half-filled cache is never offered to
  // the graph builder as a valid length.
  s.pos_proj_len = -1;
  const ggml_init_params ip = {(static_cast<size_t>(n_layers) + 2) * ggml_tensor_overhead(), nullptr, true};
  s.pos_proj_ctx = ggml_init(ip);
  if (s.pos_proj_ctx == nullptr) return ORLAY_ERR_OUT_OF_MEMORY;
  for (int32_t l = 0; l < n_layers; ++l) {
    ggml_tensor* t = ggml_new_tensor_3d(s.pos_proj_ctx, GGML_TYPE_F32, d / heads, n_pos, heads);
    if (t == nullptr) return ORLAY_ERR_OUT_OF_MEMORY;
    char name[48];
    std::snprintf(name, sizeof(name), "stream.pos_proj.%d", l);
    ggml_set_name(t, name);
    s.pos_proj_cache[static_cast<size_t>(l)] = t;
  }
  s.pos_proj_buf = ggml_backend_alloc_ctx_tensors(s.pos_proj_ctx, m.store.backends.primary);
  if (s.pos_proj_buf == nullptr) return ORLAY_ERR_OUT_OF_MEMORY;

  SessionGraph sg(s, m.store.backends.backends, kStreamWho);
  // Each layer adds five operations, so eight per layer leaves slack. The floor of 512 applies up
  // to 64 layers.
  const size_t nodes = std::max<size_t>(512, 8 * static_cast<size_t>(n_layers));
  if (sg.begin(2 * nodes, nodes) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
  ggml_tensor* in = ggml_new_tensor_2d(sg.ctx(), GGML_TYPE_F32, d, n_pos);
  if (in == nullptr) return ORLAY_ERR_OUT_OF_MEMORY;
  ggml_set_name(in, "pos_proj.pos_emb.in");
  ggml_set_input(in);
  using B = conformer::ConformerBlockWeights;
  for (int32_t l = 0; l < n_layers; ++l) {
    ggml_tensor* w = to_block_layout(m.weights.layers[static_cast<size_t>(l)])[B::kPosW];
    if (w == nullptr) return ORLAY_ERR_GGUF_LOAD;
    ggml_tensor* p = ggml_mul_mat(sg.ctx(), w, in);
    // Splits the width into heads and swaps the head and position axes. A width of 1024 with 8
    // heads and 100 positions goes from [128, 8, 100] to [128, 100, 8], the shape of the cache
    // tensor. The permuted view is made contiguous before the copy.
    p = ggml_cont(sg.ctx(), ggml_permute(sg.ctx(), ggml_reshape_3d(sg.ctx(), p, d / heads, heads, n_pos), 0, 2, 1, 3));
    sg.expand(ggml_cpy(sg.ctx(), p, s.pos_proj_cache[static_cast<size_t>(l)]));
  }
  if (const orlay_status st = sg.alloc("positional projections"); st != ORLAY_OK) return st;
  // The input can be written only after the graph is allocated, as the tensor has no storage
  // before that.
  ggml_backend_tensor_set(in, s.pos_emb.data(), 0, static_cast<size_t>(n_pos) * static_cast<size_t>(d) * sizeof(float));
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  s.pos_proj_len = n_pos;
  return ORLAY_OK;
}

// Picks the first, middle and last layer without repeats: 24 layers give 0, 12 and 23, two give 0
// and 1, and none give an empty list.
std::vector<int32_t> dump_layers(int32_t n_layers) {
  std::vector<int32_t> out;
  for (const int32_t l : {0, n_layers / 2, n_layers - 1}) {
    if (l >= 0 && l < n_layers && std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Builds one row per query over the cached and new keys, with 0 where attention is allowed and
// minus infinity elsewhere. Keys are grouped in blocks of right + 1, counted from key 0; a query
// sees its own whole block and left / (right + 1) blocks before it. With 4 cache slots of which 2
// are filled, 2 queries, left 4 and right 1, both queries see keys 2 to 5.
std::vector<float> chunk_mask_values(int32_t keys, int32_t queries, int32_t t_cache, int32_t channel_len,
                                     int32_t left, int32_t right) {
  const float closed = -std::numeric_limits<float>::infinity();
  std::vector<float> out(static_cast<size_t>(std::max(keys, 0)) * static_cast<size_t>(std::max(queries, 0)), closed);
  const int32_t w = right + 1;
  const int32_t c = w > 0 ? left / w : 0;
  // The cache fills from its end, so the slots in front of the filled ones hold no real frames and
  // must stay closed.
  const int32_t empty = t_cache - channel_len;
  for (int32_t q = 0; q < queries; ++q) {
    if (w <= 0) break;
    // The queries are the last keys, after the cached ones, so a query's index is shifted by the
    // cache length to find its block.
    const int32_t i = keys - queries + q;
    const int32_t g = i / w;
    const int32_t lo = std::max(std::max(g - c, 0) * w, empty);
    const int32_t hi = std::min(w * (g + 1), keys);
    for (int32_t j = std::max(lo, 0); j < hi; ++j) {
      out[static_cast<size_t>(q) * static_cast<size_t>(keys) + static_cast<size_t>(j)] = 0.0f;
    }
  }
  return out;
}

// Takes one chunk through the encoder and decoder. It reuses or builds the graph, uploads the
// inputs, computes, reads the output, moves the new caches into the persistent tensors and
// decodes. init_caches must have run. mel_consumed and stream_frames advance only at the very end,
// after decoding has succeeded.
orlay_status stream_step(ParakeetSession& s, const ParakeetModel& m, const float* mel, int32_t n_in_frames,
                         int32_t drop, int32_t chunk_frames, const float* speaker, const float* background,
                         int32_t n_activity) {
  const ParakeetHparams& hp = m.hparams;
  if (!s.caches_ready || mel == nullptr || n_in_frames < 1) return ORLAY_ERR_INVALID_ARGUMENT;
  const int32_t precision = attention_precision(s);
  const int32_t n_layers = static_cast<int32_t>(m.weights.layers.size());
  const bool dumps = dump_enabled();
  char name[96];
  if (dumps) {
    std::snprintf(name, sizeof(name), "stream.chunk.%d.mel_in", s.chunk_index);
    const int64_t shape[2] = {hp.fe_num_mels, n_in_frames};
    dump_host_f32(name, mel, int64_t{hp.fe_num_mels} * n_in_frames, shape, 2, "streaming.mel_in");
  }
  const bool supervised = speaker != nullptr && background != nullptr;
  GraphMemo& memo = s.graph_memo;
  SessionGraph sg(s, m.store.backends.backends, kStreamWho);
  EncoderGraph g;
  std::vector<ggml_tensor*> channel_out, time_out, k_out, v_out;
  const int32_t pos_len = s.pos_proj_len;
  // The memo is valid only for a graph built with the same input length, drop, positional length,
  // precision and supervision, since these shape it. Values that change from chunk to chunk, such
  // as the mask, are uploaded each time and need no key. Dumping bypasses the memo.
  const bool hit = !dumps && memo.valid && s.compute_ctx != nullptr && memo.input_frames == n_in_frames &&
                   memo.drop == drop && memo.pos_len == pos_len && memo.precision == precision &&
                   memo.supervised == supervised;
  if (hit) {
    g = memo.tensors;
    channel_out = memo.channel_out;
    time_out = memo.time_out;
    k_out = memo.k_out;
    v_out = memo.v_out;
    sg.adopt(memo.graph);
  } else {
    reset_graph_memo(memo);
    if (begin_encoder_graph(s, sg, n_layers) != ORLAY_OK) {
      return refuse(ORLAY_ERR_OUT_OF_MEMORY, "parakeet stream: ggml_init compute_ctx failed");
    }
    // The persistent cache tensors go in as graph inputs, and the builder returns separate output
    // tensors that are copied back after the compute.
    StreamCacheIO io;
    io.channel_in = s.cache_last_channel;
    io.time_in = s.cache_last_time;
    io.k_in = s.cache_last_k;
    io.v_in = s.cache_last_v;
    io.pos_proj = s.pos_proj_cache;
    io.pos_proj_len = s.pos_proj_len;
    g = build_stream_encoder_graph(sg.ctx(), m.weights, hp, n_in_frames, drop, io, precision, m.backend_name.c_str(),
                                   supervised);
    if (g.output == nullptr || g.graph == nullptr) return ORLAY_ERR_GGUF_LOAD;
    sg.adopt(g.graph);
    channel_out = io.channel_out;
    time_out = io.time_out;
    k_out = io.k_out;
    v_out = io.v_out;
    // A graph that reads the positional projections serves every chunk of
    // its shape; one with positional rows is built once per shape.
    if (!dumps && g.pos_emb_in == nullptr) {
      memo.graph = g.graph;
      memo.tensors = g;
      memo.channel_out = channel_out;
      memo.time_out = time_out;
      memo.k_out = k_out;
      memo.v_out = v_out;
      memo.input_frames = n_in_frames;
      memo.drop = drop;
      memo.pos_len = pos_len;
      memo.precision = precision;
      memo.supervised = supervised;
      memo.valid = true;
    }
  }
  if (const orlay_status st = sg.alloc("streaming encoder"); st != ORLAY_OK) {
    reset_graph_memo(memo);
    return st;
  }
  // Inputs are uploaded after allocation and on each step, also when the graph was reused, because
  // only the graph's structure is remembered.
  upload_values(g.mel_in, std::vector<float>(mel, mel + static_cast<size_t>(hp.fe_num_mels) * n_in_frames));
  const int32_t keys = static_cast<int32_t>(g.chunked_mask_in->ne[0]);
  // The mask's key count covers the full cache plus the new frames, whatever part of the cache is
  // filled: 77 keys with a left context of 70 mean 7 new frames.
  const int32_t new_frames = keys - hp.att_context_left;
  if (supervised && g.spk_mask_in != nullptr) {
    const int32_t t = static_cast<int32_t>(g.spk_mask_in->ne[1]);
    // Frames beyond the given activity default to full speaker and no background.
    std::vector<float> spk(static_cast<size_t>(t), 1.0f), bg(static_cast<size_t>(t), 0.0f);
    for (int32_t i = 0; i < std::min(t, n_activity); ++i) {
      spk[static_cast<size_t>(i)] = speaker[i];
      bg[static_cast<size_t>(i)] = background[i];
    }
    upload_values(g.spk_mask_in, spk);
    upload_values(g.bg_mask_in, bg);
  }
  if (g.pos_emb_in != nullptr) {
    // Kept on the session and not in a local, because fill_pos_proj_cache projects these same rows
    // later in this step.
    s.pos_emb = pos_emb_values(hp.d_model, static_cast<int32_t>(g.pos_emb_in->ne[1]), keys - 1);
    upload_values(g.pos_emb_in, s.pos_emb);
  }
  upload_values(g.chunked_mask_in, chunk_mask_values(keys, static_cast<int32_t>(g.chunked_mask_in->ne[1]),
                                                     hp.att_context_left, s.channel_len, s.ctx_left, s.ctx_right));
  if (g.prompt_one_hot_in != nullptr) {
    const int32_t f = static_cast<int32_t>(g.prompt_one_hot_in->ne[0]);
    const int32_t t = static_cast<int32_t>(g.prompt_one_hot_in->ne[1]);
    const char* language = s.run_params.language;
    const int32_t id = prompt_id_for_language(hp, language);
    if (id < 0) {
      return refuse(ORLAY_ERR_UNSUPPORTED_LANGUAGE, "parakeet stream: language %s%s%s not in prompt dictionary",
                    language != nullptr ? "\"" : "", language != nullptr ? language : "<null>",
                    language != nullptr ? "\"" : "");
    }
    // Checked before the one-hot rows are filled, as an id outside the prompt dimension has no
    // column to set.
    if (id >= f) return refuse(ORLAY_ERR_GGUF_LOAD, "parakeet stream: prompt_id %d out of range [0, %d)", id, f);
    std::vector<float> onehot;
    fill_prompt_onehot(onehot, f, t, 1, {id});
    upload_values(g.prompt_one_hot_in, onehot);
  }
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) {
    reset_graph_memo(memo);
    return st;
  }
  const int32_t dim = static_cast<int32_t>(g.output->ne[0]);
  const int32_t produced = static_cast<int32_t>(g.output->ne[1]);
  if (produced != new_frames || new_frames < 1) {
    return refuse(ORLAY_ERR_GGUF_LOAD, "parakeet stream: the chunk produced %d frames for %d expected", produced,
                  new_frames);
  }
  s.encoded.resize(static_cast<size_t>(dim) * static_cast<size_t>(new_frames));
  ggml_backend_tensor_get(g.output, s.encoded.data(), 0, s.encoded.size() * sizeof(float));
  if (dumps) {
    std::snprintf(name, sizeof(name), "stream.chunk.%d.enc_out", s.chunk_index);
    const int64_t shape[2] = {new_frames, dim};
    dump_host_f32(name, s.encoded.data(), static_cast<int64_t>(s.encoded.size()), shape, 2, "streaming.enc_out");
    for (const int32_t l : dump_layers(n_layers)) {
      const size_t li = static_cast<size_t>(l);
      if (li < channel_out.size()) {
        std::snprintf(name, sizeof(name), "stream.chunk.%d.cache_lc_out_%d", s.chunk_index, l);
        dump_tensor(name, channel_out[li], "streaming.cache_out");
      }
      std::snprintf(name, sizeof(name), "stream.chunk.%d.cache_lt_out_%d", s.chunk_index, l);
      dump_tensor(name, time_out[li], "streaming.cache_out");
    }
  }
  // The builder returns either key and value caches or a channel cache. The choice decides which
  // persistent tensors are refreshed; the convolution cache is refreshed in both cases.
  const bool kv = !k_out.empty();
  for (int32_t l = 0; l < n_layers; ++l) {
    const size_t li = static_cast<size_t>(l);
    ggml_tensor* a = kv ? k_out[li] : channel_out[li];
    ggml_tensor* b = kv ? v_out[li] : nullptr;
    ggml_tensor* t = time_out[li];
    if (a == nullptr || a->buffer == nullptr || t == nullptr || t->buffer == nullptr ||
        (kv && (b == nullptr || b->buffer == nullptr))) {
      reset_graph_memo(memo);
      return refuse(ORLAY_ERR_BACKEND,
                    "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) — builder bug", l,
                    s.ctx_right);
    }
    if (kv) {
      ggml_backend_tensor_copy(a, s.cache_last_k[li]);
      ggml_backend_tensor_copy(b, s.cache_last_v[li]);
    } else {
      ggml_backend_tensor_copy(a, s.cache_last_channel[li]);
    }
    ggml_backend_tensor_copy(t, s.cache_last_time[li]);
  }
  // Counts the filled cache slots for the next chunk's mask and stops at the cache size. With 7
  // frames per chunk and a size of 70 it reaches the cap after ten chunks. It must change only
  // after this chunk's mask has been built.
  s.channel_len = std::min(s.channel_len + new_frames, hp.att_context_left);
  // Runs only once the output has been read and the caches copied, because the fill builds another
  // graph on the same session. A failure is just logged, since this chunk's encoding no longer
  // depends on it.
  if (g.pos_emb_in != nullptr && g.pos_emb_in->ne[1] != s.pos_proj_len) {
    if (const orlay_status st = fill_pos_proj_cache(s, m, static_cast<int32_t>(g.pos_emb_in->ne[1])); st != ORLAY_OK) {
      engine_log(ORLAY_LOG_ERROR, "parakeet stream: pos_proj cache fill failed (%s) — continuing without memoization",
                 orlay_status_string(st));
    }
  }
  ++s.chunk_index;
  // Decoder time is added to its own counter, which cache_aware_feed subtracts from the step's
  // total to get the encoder time.
  const int64_t t0 = engine_now_us();
  if (const orlay_status st =
          decode_rnnt_stream(m.decoder, s, s.encoded.data(), new_frames, dim, s.stream_state, s.stream_last_token,
                             s.stream_frames, s.n_threads, s.steps);
      st != ORLAY_OK) {
    return st;
  }
  s.decode_us += static_cast<uint64_t>(engine_now_us() - t0);
  // Advanced after the decoder has used it, so during decoding it holds the number of encoder
  // frames from earlier chunks.
  s.stream_frames += new_frames;
  s.mel_consumed += chunk_frames;
  return ORLAY_OK;
}

}  // namespace orlay::parakeet
