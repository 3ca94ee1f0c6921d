// The long-form run: scan blocks through the voice-activity head, speech
// intervals, cuts in the middle of pauses, one single run per segment, and
// the segments' results joined on the recording's time line.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "arch/parakeet/parakeet.h"
#include "core/log.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::parakeet {

namespace {

// A file's seconds value as the six significant digits it was written with.
double seconds(float v) {
  // Printing and reading back drops the float's rounding noise: 0.1f widens to 0.10000000149,
  // prints as "0.1" and returns as the double nearest 0.1. Thresholds and products with the sample
  // rate then start from the decimal value.
  char text[32];
  std::snprintf(text, sizeof(text), "%.6g", static_cast<double>(v));
  return std::strtod(text, nullptr);
}

// Rounds to the nearest sample, with halves going to the even one in the default rounding mode:
// 0.08 s at 16000 Hz gives 1280.
int64_t samples_of(double seconds_value, int32_t sample_rate) {
  return static_cast<int64_t>(std::nearbyint(static_cast<double>(sample_rate) * seconds_value));
}

// Both comparisons are strict, so speech that starts exactly at the limit belongs to what follows,
// and an empty list gives false.
bool has_speech_before(const std::vector<SpeechInterval>& speech, double limit) {
  return std::any_of(speech.begin(), speech.end(),
                     [&](const SpeechInterval& s) { return s.end > 0.0 && s.start < limit; });
}

// The cut of a pending part: the middle of the last pause within
// [min_segment, max_segment], else of the last pause whose middle is, else
// max_segment.
double cut_time(const std::vector<SpeechInterval>& pauses, const SegmenterConfig& c) {
  // Walking backwards finds the latest pause only because find_pauses returns them in time order.
  // With limits 5 and 20, pauses 6-7 and 18-21 give 6.5, since only the first lies wholly inside.
  for (auto it = pauses.rbegin(); it != pauses.rend(); ++it) {
    if (it->start >= c.min_segment_seconds && it->end <= c.max_segment_seconds) return 0.5 * (it->start + it->end);
  }
  // Reached when no pause fits whole. With the same limits, 18-21 alone gives 19.5, while 19-22
  // has its middle at 20.5 and falls through to the hard cut at 20.
  for (auto it = pauses.rbegin(); it != pauses.rend(); ++it) {
    const double mid = 0.5 * (it->start + it->end);
    if (mid >= c.min_segment_seconds && mid <= c.max_segment_seconds) return mid;
  }
  return c.max_segment_seconds;
}

}  // namespace

// Turns the model's keys into the segmenter's units. The tail lengths and min_vad_samples are not
// set here, so they keep whatever SegmenterConfig starts with.
SegmenterConfig make_segmenter_config(const ParakeetHparams& hp) {
  SegmenterConfig c;
  c.sample_rate = hp.fe_sample_rate;
  // Duration of one probability of the head: a hop of 160 at 16000 Hz with subsampling 8 gives
  // 0.08 s. A rate of zero or less gives 0 instead of a division by zero.
  c.frame_seconds = hp.fe_sample_rate > 0 ? static_cast<double>(hp.fe_hop_length) / hp.fe_sample_rate *
                                                hp.subsampling_factor
                                          : 0.0;
  c.speech_threshold = hp.vad_speech_threshold;
  c.min_speech_seconds = seconds(hp.vad_min_speech_seconds);
  c.min_gap_seconds = seconds(hp.vad_min_gap_seconds);
  c.max_segment_seconds = seconds(hp.seg_max_segment_seconds);
  c.min_segment_seconds = seconds(hp.seg_min_segment_seconds);
  c.min_pause_seconds = seconds(hp.seg_min_pause_seconds);
  c.scan_block_seconds = seconds(hp.seg_scan_block_seconds);
  return c;
}

// Splits the recording into consecutive blocks whose lengths add up to n_samples; the list is
// empty when there are no samples.
std::vector<int64_t> make_scan_blocks(int64_t n_samples, const SegmenterConfig& c) {
  std::vector<int64_t> blocks;
  // At least one sample per block, so the walk always ends.
  const int64_t block = std::max<int64_t>(1, samples_of(c.scan_block_seconds, c.sample_rate));
  // The least length left for the last block when the recording needs more than one, so that the
  // scan does not end on a sliver.
  const int64_t tail = std::max<int64_t>({4, samples_of(c.tail_floor_seconds, c.sample_rate),
                                          samples_of(c.min_tail_seconds, c.sample_rate)});
  for (int64_t rem = n_samples; rem > 0;) {
    // Shortens a block when a full one would leave less than the tail. With block 100 and tail 30,
    // 110 samples become 80 and 30, not 100 and 10.
    const int64_t len = rem <= block ? rem : std::max<int64_t>(1, std::min(rem - tail, block));
    blocks.push_back(len);
    rem -= len;
  }
  return blocks;
}

// Turns frame probabilities into speech intervals in seconds from the start of the block. Runs at
// or above the threshold are collected, close ones merged, and short ones removed last.
std::vector<SpeechInterval> probs_to_intervals(const float* probs, int64_t count, const SegmenterConfig& c) {
  std::vector<SpeechInterval> out;
  int64_t start = -1;
  // The extra step at i == count counts as silence and closes a run that reaches the last frame.
  for (int64_t i = 0; i <= count; ++i) {
    const bool speech = i < count && probs[i] >= c.speech_threshold;  // NaN compares false: silence
    if (speech) {
      if (start < 0) start = i;
      continue;
    }
    if (start < 0) continue;
    // The end is exclusive: speech in frames 2 to 4 closes at i = 5, which at 0.08 s per frame is
    // 0.16 to 0.40.
    const SpeechInterval s{static_cast<double>(start) * c.frame_seconds, static_cast<double>(i) * c.frame_seconds};
    if (!out.empty() && s.start - out.back().end < c.min_gap_seconds) {
      out.back().end = s.end;
    } else {
      out.push_back(s);
    }
    start = -1;
  }
  // Must come after the merging, so that short bursts separated by small gaps are measured as one
  // interval and can survive together.
  std::erase_if(out, [&](const SpeechInterval& s) { return s.end - s.start < c.min_speech_seconds; });
  return out;
}

// Returns the stretches without speech in time order, including those before the first interval
// and after the last. Without speech the whole span is one pause, if it is long enough.
std::vector<SpeechInterval> find_pauses(const std::vector<SpeechInterval>& speech, double total_seconds,
                                        const SegmenterConfig& c) {
  std::vector<SpeechInterval> sorted = speech;
  std::sort(sorted.begin(), sorted.end(), [](const SpeechInterval& a, const SpeechInterval& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<SpeechInterval> pauses;
  // The furthest speech end so far. Taking the maximum keeps a nested interval from opening a
  // false pause: after 2-5, an interval 4-4.5 leaves it at 5.
  double e = 0.0;
  for (const SpeechInterval& s : sorted) {
    // The small tolerance keeps a pause of exactly the minimum length from being lost to rounding
    // in the subtraction.
    if (s.start - e >= c.min_pause_seconds - 1e-6) pauses.push_back({e, s.start});
    e = std::max(e, s.end);
  }
  if (total_seconds - e >= c.min_pause_seconds - 1e-6) pauses.push_back({e, total_seconds});
  return pauses;
}

// Feeds the blocks to scan in order and cuts the unsegmented part as soon as it exceeds the
// maximum. Segments come out in time order as first sample and count; stretches without speech are
// left out, so there can be gaps or no segments at all. If scan fails, out may already hold
// earlier segments.
orlay_status segment_speech(int64_t n_samples, const SegmenterConfig& c, const ScanJob& scan,
                            std::vector<SpeechSegment>& out) {
  out.clear();
  if (n_samples <= 0) return ORLAY_OK;
  const int64_t max_samples = samples_of(c.max_segment_seconds, c.sample_rate);
  // A recording that fits in one segment is taken whole, without a scan and whether or not it
  // holds speech.
  if (n_samples <= max_samples) {
    out.push_back({0, n_samples});
    return ORLAY_OK;
  }
  const double rate = static_cast<double>(c.sample_rate);
  // The pending part starts at sample first, so first + pending equals scanned after each block
  // and each cut. The times in speech are relative to first, not to the recording.
  int64_t first = 0, pending = 0, scanned = 0, cuts = 0;
  std::vector<SpeechInterval> speech;
  for (const int64_t block : make_scan_blocks(n_samples, c)) {
    std::vector<SpeechInterval> found;
    if (const orlay_status st = scan(scanned, block, found); st != ORLAY_OK) return st;
    for (const SpeechInterval& s : found) {
      // The scan reports times from the start of its block, and the block begins where the pending
      // part ends. This shift therefore has to use pending before the block is added to it.
      speech.push_back({s.start + static_cast<double>(pending) / rate, s.end + static_cast<double>(pending) / rate});
    }
    pending += block;
    scanned += block;
    // One block can bring enough audio for several cuts, so the pauses are searched again after
    // each one.
    while (pending > max_samples) {
      const double t = cut_time(find_pauses(speech, static_cast<double>(pending) / rate, c), c);
      // Every cut advances at least one sample, so the loop ends.
      const int64_t cut = std::clamp<int64_t>(static_cast<int64_t>(std::nearbyint(t * rate)), 1, pending);
      const double cut_seconds = static_cast<double>(cut) / rate;
      if (has_speech_before(speech, cut_seconds)) out.push_back({first, cut});
      // Advances even when the stretch was dropped as silent, which keeps later segments at their
      // true place in the recording.
      first += cut;
      pending -= cut;
      ++cuts;
      std::vector<SpeechInterval> kept;
      for (const SpeechInterval& s : speech) {
        // Moves the remaining speech to the new origin. An interval across the cut counts on both
        // sides: 18-22 with a cut at 20 leaves 0-2.
        if (s.end > cut_seconds) kept.push_back({std::max(0.0, s.start - cut_seconds), s.end - cut_seconds});
      }
      speech = std::move(kept);
    }
  }
  if (cuts == 0) {
    out.push_back({first, pending});
  } else if (pending >= c.min_vad_samples && has_speech_before(speech, static_cast<double>(pending) / rate)) {
    // The rest after the last cut is kept only if it has at least min_vad_samples and contains
    // speech.
    out.push_back({first, pending});
  }
  return ORLAY_OK;
}

// Runs one block through the front end and the voice-activity graph, and leaves one probability
// per valid output frame in probs. It reuses the session's mel buffer and graph context, so
// encoder output held there is gone afterwards.
orlay_status run_vad_head(ParakeetSession& s, const ParakeetModel& m, const float* samples, int32_t n_samples,
                          int32_t block, std::vector<float>& probs) {
  probs.clear();
  const ParakeetHparams& hp = m.hparams;
  int32_t n_mels = 0, n_frames = 0;
  if (const orlay_status st = m.frontend->compute(samples, static_cast<size_t>(n_samples), s.mel, n_mels, n_frames,
                                                  s.n_threads);
      st != ORLAY_OK) {
    return st;
  }
  SessionGraph sg(s, m.store.backends.backends, "parakeet vad");
  // Cleared along with the memo before begin, since both could otherwise point into the replaced
  // context.
  s.enc_out = nullptr;
  reset_graph_memo(s.graph_memo);  // its graph lives in the context replaced here
  if (sg.begin(1024, 16) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
  VadGraph g = build_vad_graph(sg.ctx(), m.weights, hp, n_frames, m.backend_name.c_str());
  if (g.mel_in == nullptr || g.prob == nullptr || g.graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "parakeet vad: the voice-activity graph could not be built (%d mel frames)", n_frames);
    return ORLAY_ERR_GGUF_LOAD;
  }
  sg.adopt(g.graph);
  // The input and mask tensors have no memory to write to until this has succeeded.
  if (const orlay_status st = sg.alloc("voice activity"); st != ORLAY_OK) return st;
  ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
  const SubsampledLengths l = subsampled_lengths(hp, n_samples, n_frames);
  // One entry, because the graph runs a single block; the three masks below are filled from it for
  // stages 1 to 3.
  const std::vector<SubsampledLengths> lengths{l};
  fill_stage_mask(g.stage_masks.valid_s1, 1, lengths, 1);
  fill_stage_mask(g.stage_masks.valid_s2, 1, lengths, 2);
  fill_stage_mask(g.stage_masks.valid_s3, 1, lengths, 3);
  for (ggml_tensor* extent : {g.stage_masks.extent_s2, g.stage_masks.extent_s3}) {
    if (extent == nullptr) continue;
    const std::vector<float> ones(static_cast<size_t>(extent->ne[1]), 1.0f);
    ggml_backend_tensor_set(extent, ones.data(), 0, ones.size() * sizeof(float));
  }
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  const int64_t e = g.prob->ne[1];
  // Frames past the valid length come from padding and are cut off: with 126 outputs and a valid
  // length of 125, 125 are kept. The clamp keeps the copy inside the buffer.
  const int64_t keep = std::clamp<int64_t>(l.after3, 0, e);
  std::vector<float> all(static_cast<size_t>(e));
  ggml_backend_tensor_get(g.prob, all.data(), 0, all.size() * sizeof(float));
  probs.assign(all.begin(), all.begin() + keep);
  if (dump_enabled()) {
    const std::string p = "vad.b" + std::to_string(block) + ".";
    const int64_t mel_shape[2] = {n_mels, n_frames};
    dump_host_f32((p + "mel").c_str(), s.mel.data(), static_cast<int64_t>(s.mel.size()), mel_shape, 2, "vad.mel");
    dump_tensor((p + "pre_encode").c_str(), g.pre_encode_out, "vad.pre_encode");
    dump_tensor((p + "proj").c_str(), g.proj, "vad.proj");
    dump_tensor((p + "ctx").c_str(), g.ctx, "vad.ctx");
    const int64_t prob_shape[1] = {keep};
    dump_host_f32((p + "prob").c_str(), probs.data(), keep, prob_shape, 1, "vad.prob");
  }
  return ORLAY_OK;
}

// Finds the segments first, then runs them one after another through run_single, which leaves each
// result in the session. The results are collected in local lists and put back into the session
// only when all runs have succeeded; an abort or a failed run returns early without a joined
// result.
orlay_status run_long_form(ParakeetSession& s, const ParakeetModel& m, const float* samples, int64_t n_samples,
                           const orlay_run_params& params) {
  dump_init();
  const SegmenterConfig c = make_segmenter_config(m.hparams);
  const int64_t start = engine_now_us();
  int32_t blocks = 0;
  std::vector<float> all_probs;
  const ScanJob scan = [&](int64_t first, int64_t count, std::vector<SpeechInterval>& out) -> orlay_status {
    const double x = static_cast<double>(count) / c.sample_rate;
    out.clear();
    // A block too short for the head is reported as speech throughout, so that its audio is not
    // dropped as silence.
    if (count < c.min_vad_samples) {
      out.push_back({0.0, x});
      return ORLAY_OK;
    }
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    std::vector<float> probs;
    if (const orlay_status st =
            run_vad_head(s, m, samples + first, static_cast<int32_t>(count), blocks++, probs);
        st != ORLAY_OK) {
      return st;
    }
    all_probs.insert(all_probs.end(), probs.begin(), probs.end());
    out = probs_to_intervals(probs.data(), static_cast<int64_t>(probs.size()), c);
    // The last frame can reach past the block's audio: 13 frames of 0.08 s end at 1.04 s in a
    // block of 1 s, and are clipped to 1 s.
    for (SpeechInterval& i : out) i.end = std::min(i.end, x);
    return ORLAY_OK;
  };
  std::vector<SpeechSegment> segments;
  if (const orlay_status st = segment_speech(n_samples, c, scan, segments); st != ORLAY_OK) return st;
  const uint64_t segmentation_us = static_cast<uint64_t>(engine_now_us() - start);
  if (dump_enabled()) {
    const int64_t prob_shape[1] = {static_cast<int64_t>(all_probs.size())};
    dump_host_f32("vad.prob", all_probs.data(), prob_shape[0], prob_shape, 1, "vad.prob");
    std::vector<float> pairs;
    for (const SpeechSegment& seg : segments) {
      pairs.push_back(static_cast<float>(seg.first));
      pairs.push_back(static_cast<float>(seg.count));
    }
    const int64_t seg_shape[2] = {static_cast<int64_t>(segments.size()), 2};
    dump_host_f32("longform.segments", pairs.data(), static_cast<int64_t>(pairs.size()), seg_shape, 2,
                  "longform.segments");
  }
  engine_log(ORLAY_LOG_DEBUG, "parakeet long-form: %d scan blocks, %zu segments", blocks, segments.size());

  orlay_run_params each = params;
  // Each run is asked for token times whatever the caller wants, as the join needs them; the
  // caller's choice is applied once at the end.
  each.timestamps = ORLAY_TIMESTAMPS_TOKEN;
  std::vector<TokenEntry> tokens;
  std::vector<WordEntry> words;
  std::vector<SegmentEntry> joined;
  std::string text, raw;
  // The time spent on the scan is counted as encoder time.
  uint64_t features = 0, encoder = segmentation_us, decoder = 0;
  for (size_t k = 0; k < segments.size(); ++k) {
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    s.reset_result();
    const SpeechSegment& seg = segments[k];
    dump_push_stage(("seg." + std::to_string(k) + ".").c_str());
    const orlay_status st = run_single(s, m, samples + seg.first, static_cast<int32_t>(seg.count), each, nullptr);
    // Popped before the status check, so a failed run does not leave its stage name behind.
    dump_pop_stage();
    if (st != ORLAY_OK) return st;
    features += s.features_us;
    encoder += s.encode_us;
    decoder += s.decode_us;
    const double offset = static_cast<double>(seg.first) * 1000.0 / c.sample_rate;
    const double end = static_cast<double>(seg.first + seg.count) * 1000.0 / c.sample_rate;
    // Moves a time from the segment to the recording and holds it at the segment's end. A segment
    // from sample 24000 with 16000 samples at 16000 Hz spans 1500 to 2500 ms, so 1040 becomes
    // 2500, not 2540.
    auto shift = [&](int64_t t) { return std::llround(std::min(static_cast<double>(t) + offset, end)); };
    // Sizes before this run's entries are added; they are the bases that turn the run's own
    // indices into indices of the joined lists.
    const int32_t n_seg = static_cast<int32_t>(joined.size());
    const int32_t n_words = static_cast<int32_t>(words.size());
    const int32_t n_tokens = static_cast<int32_t>(tokens.size());
    for (TokenEntry t : s.tokens) {
      t.t0_ms = shift(t.t0_ms);
      t.t1_ms = shift(t.t1_ms);
      t.segment = n_seg;
      // A negative index marks a token without a word and must stay negative.
      if (t.word >= 0) t.word += n_words;
      tokens.push_back(std::move(t));
    }
    for (WordEntry w : s.words) {
      w.t0_ms = shift(w.t0_ms);
      w.t1_ms = shift(w.t1_ms);
      w.segment = n_seg;
      w.first_token += n_tokens;
      words.push_back(std::move(w));
    }
    for (SegmentEntry e : s.segments) {
      e.t0_ms = shift(e.t0_ms);
      e.t1_ms = shift(e.t1_ms);
      e.first_word += n_words;
      e.first_token += n_tokens;
      joined.push_back(std::move(e));
    }
    // Empty texts are skipped, so a segment without words adds no second space.
    if (!s.text.empty()) text += (text.empty() ? "" : " ") + s.text;
    if (!s.raw_text.empty()) raw += (raw.empty() ? "" : " ") + s.raw_text;
  }
  // Must come before the moves below, or it would clear the joined result together with the last
  // run's.
  s.reset_result();
  s.tokens = std::move(tokens);
  s.words = std::move(words);
  s.segments = std::move(joined);
  s.text = std::move(text);
  s.raw_text = std::move(raw);
  s.features_us = features;
  s.encode_us = encoder;
  s.decode_us = decoder;
  // With no segment joined, the call succeeds but does not set has_result.
  if (s.segments.empty()) return ORLAY_OK;
  // Works on the joined lists, so it has to follow the moves. An automatic request takes the
  // granularity the model declares.
  apply_granularity(s, params.timestamps == ORLAY_TIMESTAMPS_AUTO ? m.caps.timestamps : params.timestamps);
  s.has_result = 1;
  return ORLAY_OK;
}

}  // namespace orlay::parakeet
