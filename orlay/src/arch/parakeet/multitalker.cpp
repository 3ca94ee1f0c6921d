// The multi-speaker run: the embedded diarizer over the whole recording, one
// recogniser pass per active speaker (offline, or streamed chunk by chunk
// with a stream of its own), and the merge.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "arch/parakeet/parakeet.h"
#include "arch/sortformer/sortformer.h"
#include "core/log.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::parakeet {

namespace {

#if QL_TEST_SEAMS
// Function-local storage, built on the first call. The setter assigns through the returned
// reference, and run_multitalker calls whatever is held just after diarization.
DiarizerProbsHook& probs_hook() {
  static DiarizerProbsHook hook;
  return hook;
}
#endif

// Read once per process, the first time a kernel-mode chunk needs it.
bool background_compat() {
  // Presence alone counts: the variable set to "0" or to nothing still turns the mode on.
  static const bool on = std::getenv("ORLAY_MULTITALKER_REF_BG_COMPAT") != nullptr;
  return on;
}

// One speaker's stream, held here while the speaker is swapped out.
struct SpeakerStreamState {
  CacheAwareStream stream;
  int32_t speaker = 0;
  // Entry i is the recording's frame number for this stream's i-th encoder frame. Chunks where the
  // speaker is silent are skipped, so the stream's own count falls behind the recording.
  std::vector<int32_t> frame_map;
  // Activity and background span the whole recording, one value per diarizer frame; each chunk
  // takes its slice.
  std::vector<float> speaker_activity;
  std::vector<float> background;
  // Stays 0 until the first step, so caches are set up only once the speaker is first heard.
  uint8_t initialised = 0;
};

// Exchanges the speaker's stream with the session's. The kept graph was
// built over the other stream's caches, so it goes.
void swap_stream(ParakeetSession& s, SpeakerStreamState& k) {
  reset_graph_memo(s.graph_memo);
  // The cast limits the exchange to the stream base; the session's result lists and compute
  // context stay put. A second call undoes the first.
  std::swap(static_cast<CacheAwareStream&>(s), k.stream);
}

// Swaps a speaker in for one step and back out whatever happens.
class StreamSwap {
 public:
  StreamSwap(ParakeetSession& s, SpeakerStreamState& k) : s_(s), k_(k) { swap_stream(s_, k_); }
  ~StreamSwap() {
    swap_stream(s_, k_);
    // Set after a failed step too. That does no harm because the first bad status ends the whole
    // run, so a half-prepared stream is not stepped again.
    k_.initialised = 1;
  }
  // A copy would run the destructor's exchange a second time and leave the wrong stream in the
  // session.
  StreamSwap(const StreamSwap&) = delete;
  StreamSwap& operator=(const StreamSwap&) = delete;

 private:
  ParakeetSession& s_;
  SpeakerStreamState& k_;
};

// Runs chunk h for one speaker. While the swap is alive, `s` holds the speaker's stream and
// `k.stream` holds the session's, so stream state must be reached through `s`; the frame map and
// the initialised flag lie outside the stream and are used through `k`.
orlay_status stream_one_chunk(ParakeetSession& s, const ParakeetModel& m, SpeakerStreamState& k,
                              const std::vector<float>& chunk, const SpeakerChunk& g, int32_t h, int32_t c,
                              const std::vector<float>* activity, const std::vector<float>* background) {
  StreamSwap swap(s, k);
  // First step of this speaker. init_caches has to come before the clear, because a new stream's
  // cache_buf is still null.
  if (k.initialised == 0) {
    if (const orlay_status st = init_caches(s, m); st != ORLAY_OK) return st;
    // A fresh stream starts from empty caches, not from whatever the buffer held.
    ggml_backend_buffer_clear(s.cache_buf, 0);
    reset_stream_decoder(s, m);
    s.ctx_right = m.hparams.att_context_right;
    s.ctx_left = m.hparams.att_context_left;
    // With length 0 the attention mask treats all cache slots as holding no frame yet.
    s.channel_len = 0;
    s.chunk_index = 0;
  }
  const int64_t before = s.stream_frames;
  const int32_t n_act = activity != nullptr ? static_cast<int32_t>(activity->size()) : 0;
  if (const orlay_status st = stream_step(s, m, chunk.data(), g.end - g.window, g.drop, g.end - g.start,
                                          activity != nullptr ? activity->data() : nullptr,
                                          background != nullptr ? background->data() : nullptr, n_act);
      st != ORLAY_OK) {
    return st;
  }
  // The number of encoder frames this step added, taken as a difference because the counter runs
  // on over all of the stream's chunks.
  const int64_t d = s.stream_frames - before;
  // Chunk h begins at recording frame h * c. With c = 14, a speaker heard in chunk 0 and next in
  // chunk 3 gets 0..13 and then 42, 43 and so on.
  for (int64_t i = 0; i < d; ++i) k.frame_map.push_back(static_cast<int32_t>(int64_t{h} * c + i));
  return ORLAY_OK;
}

}  // namespace

#if QL_TEST_SEAMS
void set_diarizer_probs_hook(DiarizerProbsHook hook) { probs_hook() = std::move(hook); }
#endif

// Computes the features once, then walks the recording chunk by chunk with the speakers in the
// inner loop, so the streams move through time together. Decoded steps pile up in each speaker's
// stream and become transcripts only after the last chunk. Results are appended in the order of
// `active`, without speakers that decoded nothing.
orlay_status run_multitalker_speaker(ParakeetSession& s, const ParakeetModel& m, const float* pcm, int32_t n_samples,
                                     const orlay_run_params& params, const float* probs, int32_t n_frames,
                                     int32_t max_speakers, const std::vector<int32_t>& active,
                                     uint8_t use_speaker_kernels, std::vector<SpeakerResult>& results,
                                     uint64_t& features_us, uint64_t& encoder_us, uint64_t& decoder_us) {
  const ParakeetHparams& hp = m.hparams;
  int64_t t0 = engine_now_us();
  std::vector<float> mel;
  int32_t n_mels = 0, n_feat = 0;
  if (const orlay_status st = m.frontend->compute(pcm, static_cast<size_t>(n_samples), mel, n_mels, n_feat, s.n_threads);
      st != ORLAY_OK) {
    return st;
  }
  features_us += static_cast<uint64_t>(engine_now_us() - t0);

  std::vector<SpeakerStreamState> speakers(active.size());
  for (size_t i = 0; i < active.size(); ++i) {
    speakers[i].speaker = active[i];
    // The run's parameters (its language prompt), not the last stream's.
    speakers[i].stream.run_params = params;
    speakers[i].speaker_activity = speaker_activity(probs, n_frames, max_speakers, active[i]);
    speakers[i].background = speaker_background(probs, n_frames, max_speakers, active[i], active);
  }
  const ChunkKeys keys = speaker_chunk_keys(hp);
  // Encoder frames in one chunk, also used as diarizer frames: both are counted on the same grid
  // here.
  const int32_t c = hp.att_context_right + 1;
  orlay_status status = ORLAY_OK;
  std::vector<float> chunk;
  t0 = engine_now_us();
  for (int32_t h = 0; status == ORLAY_OK; ++h) {
    const SpeakerChunk g = speaker_chunk(keys, h, n_feat, n_frames);
    // The loop's normal end. A geometry with a shift of zero also stops here, since such a chunk
    // has no new frames.
    if (g.start >= n_feat || g.end - g.window <= 0 || g.end - g.start <= 0) break;
    const int32_t width = g.end - g.window;
    const int32_t first_diar = h * c;
    for (SpeakerStreamState& k : speakers) {
      if (session_should_abort(&s)) {
        status = ORLAY_ERR_ABORTED;
        break;
      }
      // The look window covers the previous chunk as well, so a speaker who has just stopped still
      // gets one more step. A skipped chunk leaves the stream's caches and frame map untouched.
      if (!speaker_talks(probs, max_speakers, k.speaker, g.look_lo, g.look_hi)) continue;
      // Cut afresh for each speaker because masking edits the chunk in place. Features lie in rows
      // of n_feat values: with n_feat 1000 and window 100, row 2 is copied from offset 2100.
      chunk.resize(static_cast<size_t>(n_mels) * static_cast<size_t>(width));
      for (int32_t r = 0; r < n_mels; ++r) {
        std::copy_n(mel.data() + static_cast<size_t>(r) * static_cast<size_t>(n_feat) + g.window, width,
                    chunk.data() + static_cast<size_t>(r) * static_cast<size_t>(width));
      }
      std::vector<float> act, bg;
      // n_diar is 0 once the chunk starts at or past the last diarizer frame. Slicing would then
      // begin beyond the vectors' end, so the step gets null activity instead. With 30 frames and
      // c = 14, chunk 2 has 2 frames to slice and chunk 3 has none.
      const bool steer = use_speaker_kernels != 0 && g.n_diar > 0;
      if (use_speaker_kernels == 0) {
        mask_speaker_chunk(chunk.data(), n_mels, width, g.start - g.window, first_diar, hp.subsampling_factor,
                           k.speaker_activity);
      } else if (steer) {
        act.assign(k.speaker_activity.begin() + first_diar, k.speaker_activity.begin() + first_diar + g.n_diar);
        if (background_compat()) {
          bg = compat_background(probs, max_speakers, active, k.speaker, g, first_diar);
        } else {
          bg.assign(k.background.begin() + first_diar, k.background.begin() + first_diar + g.n_diar);
        }
      }
      status = stream_one_chunk(s, m, k, chunk, g, h, c, steer ? &act : nullptr, steer ? &bg : nullptr);
      if (status != ORLAY_OK) break;
    }
  }
  // The whole of each step is booked as encoder time; decoder time below covers only the assembly
  // of results.
  encoder_us += static_cast<uint64_t>(engine_now_us() - t0);

  if (status == ORLAY_OK) {
    t0 = engine_now_us();
    orlay_run_params copy = params;
    // The caller's granularity is applied once, at the end of the merge, which still needs the
    // word and token lists to renumber them.
    copy.timestamps = ORLAY_TIMESTAMPS_AUTO;
    for (SpeakerStreamState& k : speakers) {
      if (k.stream.steps.empty()) continue;
      const auto last = static_cast<int64_t>(k.frame_map.size()) - 1;
      for (DecodedStep& step : k.stream.steps) {
        // Clamps the step's frame into the map before the lookup. With a map of 0..13 followed by
        // 42..55, stream frame 15 becomes recording frame 43. An empty map gives 0.
        const int64_t e = std::min<int64_t>(std::max<int64_t>(step.frame, 0), std::max<int64_t>(last, 0));
        step.frame = k.frame_map.empty() ? 0 : k.frame_map[static_cast<size_t>(e)];
      }
      // Clears the previous speaker's result, then hands over the steps that assemble_result reads
      // from the session.
      s.reset_result();
      s.steps = std::move(k.stream.steps);
      if (status = assemble_result(s, m, copy); status != ORLAY_OK) break;
      SpeakerResult r;
      r.speaker = k.speaker;
      r.tokens = std::move(s.tokens);
      r.words = std::move(s.words);
      r.segments = std::move(s.segments);
      r.raw_text = std::move(s.raw_text);
      results.push_back(std::move(r));
    }
    decoder_us += static_cast<uint64_t>(engine_now_us() - t0);
  }
  return status;  // every speaker's stream is released with `speakers`
}

namespace {

// One pass over the full recording for column k. In kernel mode the encoder keeps only the chunks
// around the speaker's speech, so times come back on a shortened time line and need remapping; in
// masked mode the time line stays whole.
orlay_status offline_pass(ParakeetSession& s, const ParakeetModel& m, const float* pcm, int32_t n_samples,
                          const orlay_run_params& params, const float* probs, int32_t n_frames, int32_t max_speakers,
                          const std::vector<int32_t>& active, int32_t k, bool kernels, double frame_ms,
                          std::vector<SpeakerResult>& results, uint64_t sums[3]) {
  MultitalkerMask mask;
  mask.use_speaker_kernels = kernels ? 1 : 0;
  mask.threshold = kSpeakerThreshold;
  mask.fill_value = kMaskFillValue;
  mask.speaker_activity = speaker_activity(probs, n_frames, max_speakers, k);
  mask.background = speaker_background(probs, n_frames, max_speakers, k, active);
  if (kernels) {
    mask.keep_frames = offline_keep_frames(probs, n_frames, max_speakers, k, m.hparams.att_context_right + 1);
    // No frame to keep: the pass succeeds and adds no result.
    if (mask.keep_frames.empty()) return ORLAY_OK;
  }
  orlay_run_params copy = params;
  copy.timestamps = ORLAY_TIMESTAMPS_AUTO;
  s.reset_result();
  char stage[32];
  std::snprintf(stage, sizeof(stage), "mt.spk%d", k);
  dump_push_stage(stage);
  const orlay_status st = run_single(s, m, pcm, n_samples, copy, &mask);
  // Popped before the status is looked at, so a failed pass leaves the dump stages balanced.
  dump_pop_stage();
  if (st != ORLAY_OK) return st;
  // run_single leaves its timings in the session, where the next speaker's pass replaces them.
  sums[0] += s.features_us;
  sums[1] += s.encode_us;
  sums[2] += s.decode_us;
  SpeakerResult r;
  r.speaker = k;
  r.tokens = std::move(s.tokens);
  r.words = std::move(s.words);
  r.segments = std::move(s.segments);
  r.raw_text = std::move(s.raw_text);
  if (kernels) remap_speaker_times(r, mask.keep_frames, static_cast<int64_t>(frame_ms));
  results.push_back(std::move(r));
  return ORLAY_OK;
}

}  // namespace

// Diarizes the whole recording, picks the columns that speak, transcribes each one by streaming or
// offline passes, and merges. The session serves as scratch space for the passes and is cleared
// before the merged result is written.
orlay_status run_multitalker(ParakeetSession& s, const ParakeetModel& m, const float* pcm, int32_t n_samples,
                             const orlay_run_params& params) {
  if (m.diarizer == nullptr || !m.diarizer->frontend.has_value() || !m.frontend.has_value()) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  dump_init();
  const bool masked = multitalker_masked_mode(std::getenv("ORLAY_MULTITALKER_MODE"));
  const sortformer::Diarizer& dz = *m.diarizer;
  const ParakeetHparams& hp = m.hparams;

  std::vector<float> mel;
  int32_t n_mels = 0, n_mel = 0;
  if (const orlay_status st = dz.frontend->compute(pcm, static_cast<size_t>(n_samples), mel, n_mels, n_mel, s.n_threads);
      st != ORLAY_OK) {
    return st;
  }
  sortformer::StreamConfig cfg = sortformer::stream_config(dz.hparams, 0);
  // The same chunk length as the speaker streams, so diarizer frame h * c falls on the start of
  // chunk h.
  cfg.chunk_len = hp.att_context_right + 1;
  cfg.lc = 0;
  cfg.rc = 0;
  cfg.fifo_len = 188;
  cfg.spkcache_len = 188;
  cfg.update_period = 188;
  // Chunked as the speaker streams are.
  const ChunkGeometry geometry = chunk_geometry(speaker_chunk_keys(hp));
  cfg.first_chunk_mel = static_cast<int32_t>(std::min<int64_t>(geometry.first, INT32_MAX));
  cfg.chunk_overlap_mel = geometry.pre;
  cfg.overlap_drop_frames = geometry.drop;

  if (s.diarizer_stream == nullptr) s.diarizer_stream = std::make_unique<sortformer::StreamState>();
  sortformer::StreamInputs in;
  in.diarizer = &dz;
  in.backends = &m.store.backends.backends;
  in.backend_name = m.backend_name.c_str();
  in.session = &s;
  int64_t t0 = engine_now_us();
  dump_push_stage("mt.diar");
  const orlay_status diar = sortformer::stream_chunk(*s.diarizer_stream, in, cfg, mel.data(), n_mels, n_mel);
  dump_pop_stage();
  const auto diarizer_us = static_cast<uint64_t>(engine_now_us() - t0);
  if (diar != ORLAY_OK) return diar;

  const int32_t sub = dz.hparams.subsampling_factor > 0 ? dz.hparams.subsampling_factor : 8;
  int32_t max_speakers = dz.hparams.max_speakers;
  // Mel frames divided by the subsampling, rounded up: 1001 frames at 8 give 126. The count is
  // capped at what the diarizer actually produced.
  int32_t n_frames = std::min((n_mel + sub - 1) / sub, s.diarizer_stream->cache.n_frames);
  std::vector<float> probs(s.diarizer_stream->cache.preds.begin(),
                           s.diarizer_stream->cache.preds.begin() +
                               std::min<ptrdiff_t>(static_cast<ptrdiff_t>(n_frames) * max_speakers,
                                                   static_cast<ptrdiff_t>(s.diarizer_stream->cache.preds.size())));
#if QL_TEST_SEAMS
  if (probs_hook()) probs_hook()(probs, n_frames, max_speakers);
#endif
  // Checked after the hook, which may change the counts as well as the values. The lookups that
  // follow index this table without bounds checks.
  if (max_speakers < 1 || n_frames < 0 || probs.size() < static_cast<size_t>(n_frames) * max_speakers) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  if (dump_enabled()) {
    const int64_t shape[2] = {n_frames, max_speakers};
    dump_host_f32("mt.diar.probs", probs.data(), int64_t{n_frames} * max_speakers, shape, 2, "diarize");
  }
  // For example, a hop of 1280 samples at 16000 Hz gives 80 ms.
  const double frame_ms = static_cast<double>(dz.hparams.frame_hop) * 1000.0 / dz.hparams.sample_rate;
  const std::vector<int32_t> active = active_speakers(probs.data(), n_frames, max_speakers);
  // Nobody above the threshold is a success with nothing to transcribe, and the diarizer's time is
  // still reported as encoder time.
  if (active.empty()) {
    s.features_us = 0;
    s.encode_us = diarizer_us;
    s.decode_us = 0;
    s.timestamps = ORLAY_TIMESTAMPS_NONE;
    s.has_result = 1;
    return ORLAY_OK;
  }
  std::vector<SpeakerResult> results;
  uint64_t sums[3] = {0, 0, 0};
  orlay_status status = ORLAY_OK;
  if (std::getenv("ORLAY_MULTITALKER_OFFLINE") == nullptr) {
    status = run_multitalker_speaker(s, m, pcm, n_samples, params, probs.data(), n_frames, max_speakers, active,
                                     masked ? 0 : 1, results, sums[0], sums[1], sums[2]);
  } else {
    for (const int32_t k : active) {
      if (session_should_abort(&s)) {
        status = ORLAY_ERR_ABORTED;
        break;
      }
      status = offline_pass(s, m, pcm, n_samples, params, probs.data(), n_frames, max_speakers, active, k, !masked,
                            frame_ms, results, sums);
      if (status != ORLAY_OK) break;
    }
  }
  // Needed on both outcomes: the merge appends to the session's lists, and after a failure the
  // last speaker's partial result must not remain.
  s.reset_result();
  if (status != ORLAY_OK) return status;
  merge_speaker_results(s, m.caps.timestamps, params, results, probs.data(), n_frames, max_speakers, frame_ms, sums[0],
                        sums[1], sums[2], diarizer_us);
  return ORLAY_OK;
}

}  // namespace orlay::parakeet
