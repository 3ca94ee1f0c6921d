// The one-pass run of a parakeet model and the run hook that picks the road:
// log-mel features, one encoder graph, a host copy of its output, the greedy
// decoder of the model's head and the result.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "arch/parakeet/parakeet.h"
#include "core/log.h"
#include "dump/dump.h"
#include "session/session_graph.h"
#include "threads/masks.h"

namespace orlay::parakeet {

// The entries are positional and must follow the field order of ArchDescriptor. The table's
// address also serves as identity: run compares it with the model's descriptor before it casts the
// session.
const ArchDescriptor descriptor = {
    "parakeet",      load,          init_context,  run,     run_batch, stream_validate, stream_begin, stream_feed,
    stream_finalize, stream_reset,  ext_supported, nullptr, nullptr,   nullptr,         nullptr,
};

namespace {

// Length after one halving step. The chunked form gives 100 -> 51 and the other 100 -> 50, while
// 101 gives 51 in both. Zero yields 1 either way, since -1 / 2 truncates to 0.
int32_t halve(int32_t x, bool chunked_limited) { return chunked_limited ? x / 2 + 1 : (x - 1) / 2 + 1; }

}  // namespace

// Does nothing for an input that is absent or has no buffer, so callers need not test for inputs
// the graph left out. The tensor must hold 32-bit floats; with too few values its tail stays
// unwritten.
void upload_values(ggml_tensor* t, const std::vector<float>& values) {
  if (t == nullptr || t->buffer == nullptr) return;
  const size_t n = std::min(values.size(), static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_set(t, values.data(), 0, n * sizeof(float));
}

// Two settings force a precision for attention; any other value leaves the choice to the graph
// builder.
int32_t attention_precision(const orlay_session& s) {
  if (s.kv_type == 1) return GGML_TYPE_F32;
  if (s.kv_type == 2) return GGML_TYPE_F16;
  return kPrecisionAuto;
}

// Must run before a new encoder graph is built. enc_out points into the context that is about to
// be replaced, so it is cleared first.
orlay_status begin_encoder_graph(ParakeetSession& s, SessionGraph& sg, int32_t n_layers) {
  s.enc_out = nullptr;
  // The streaming graph kept between chunks lives in the context replaced here.
  reset_graph_memo(s.graph_memo);
  // The builder makes its own graph in the context: room for it besides.
  const size_t nodes = encoder_graph_nodes(n_layers);
  // Expresses the graph's own memory as a number of tensors, the unit the count below is in; the +
  // 1 makes up for the division rounding down.
  const size_t graph_room = ggml_graph_overhead_custom(nodes, false) / ggml_tensor_overhead() + 1;
  return sg.begin(encoder_graph_tensors(n_layers) + graph_room, 16);
}

bool needs_long_form(const ParakeetModel& model, int64_t n_samples) {
  if (!model.hparams.has_vad) return false;
  const SegmenterConfig c = make_segmenter_config(model.hparams);
  // The comparison is strict: at 16000 Hz with a 30 s limit, 480000 samples still fit one pass and
  // 480001 do not.
  return static_cast<double>(n_samples) > std::nearbyint(static_cast<double>(c.sample_rate) * c.max_segment_seconds);
}

// Returns -1 when there is no usable prompt. A null or empty language takes the automatic id, then
// the first listed index. A named language must match a locale exactly, case included, and has no
// fallback.
int32_t prompt_id_for_language(const ParakeetHparams& hp, const char* language) {
  if (!hp.has_prompt) return -1;
  if (language == nullptr || language[0] == '\0') {
    if (hp.prompt_auto_id >= 0) return hp.prompt_auto_id;
    return hp.prompt_indices.empty() ? -1 : hp.prompt_indices[0];
  }
  // Locales and indices are parallel lists, so the walk ends with the shorter one.
  for (size_t i = 0; i < hp.prompt_locales.size() && i < hp.prompt_indices.size(); ++i) {
    if (hp.prompt_locales[i] == language) return hp.prompt_indices[i];
  }
  return -1;
}

// Follows an utterance's length through three halvings. From 100 frames the counts are 50, 25, 13,
// or 51, 26, 14 in the chunked style.
SubsampledLengths subsampled_lengths(const ParakeetHparams& hp, int64_t n_samples, int32_t n_mel_frames) {
  SubsampledLengths l;
  // With this masking the length comes from the samples, not from the mel frame count: 16000
  // samples at a hop of 160 give 100.
  l.before = hp.kestrel_masking && hp.fe_hop_length > 0 ? static_cast<int32_t>(n_samples / hp.fe_hop_length)
                                                        : n_mel_frames;
  const bool chunked = hp.att_context_style == kStyleChunkedLimited;
  l.after1 = halve(l.before, chunked);
  l.after2 = halve(l.after1, chunked);
  l.after3 = halve(l.after2, chunked);
  return l;
}

// Marks the valid frames of each utterance after the given halving. Lengths are clamped to the
// mask's own time axis, and an utterance without an entry in lengths is masked out whole.
void fill_stage_mask(ggml_tensor* input, int32_t n_utts, const std::vector<SubsampledLengths>& lengths, int stage) {
  if (input == nullptr) return;
  const int32_t t = static_cast<int32_t>(input->ne[1]);
  std::vector<int32_t> keep(static_cast<size_t>(n_utts), 0);
  for (int32_t u = 0; u < n_utts && u < static_cast<int32_t>(lengths.size()); ++u) {
    const SubsampledLengths& l = lengths[static_cast<size_t>(u)];
    const int32_t n = stage == 1 ? l.after1 : stage == 2 ? l.after2 : l.after3;
    keep[static_cast<size_t>(u)] = std::clamp(n, 0, t);
  }
  fill_binary_mask(input, keep.data(), t, n_utts);
}

// Differs from fill_stage_mask in that it starts from the mel frame count and uses the same
// rounding for all attention styles: 101 frames become 51, then 26, then 13.
void fill_halving_mask(ggml_tensor* input, int32_t n_utts, const std::vector<int32_t>& mel_lengths, int halvings) {
  if (input == nullptr) return;
  const int32_t t = static_cast<int32_t>(input->ne[1]);
  std::vector<int32_t> keep(static_cast<size_t>(n_utts), 0);
  for (int32_t u = 0; u < n_utts && u < static_cast<int32_t>(mel_lengths.size()); ++u) {
    int32_t h = mel_lengths[static_cast<size_t>(u)];
    for (int i = 0; i < halvings; ++i) h = (h - 1) / 2 + 1;
    keep[static_cast<size_t>(u)] = std::clamp(h, 0, t);
  }
  fill_binary_mask(input, keep.data(), t, n_utts);
}

// Fills the masks of a padded batch and returns in valid how many encoder frames each utterance
// really has. run_single passes that number to the decoder, so padding frames are not decoded.
void fill_length_masks(const EncoderGraph& g, const std::vector<SubsampledLengths>& lengths,
                       const std::vector<int32_t>& mel_lengths, int32_t t_enc, std::vector<int32_t>& valid) {
  const int32_t n = static_cast<int32_t>(lengths.size());
  valid.assign(static_cast<size_t>(n), t_enc);
  for (int32_t u = 0; u < n; ++u) {
    valid[static_cast<size_t>(u)] = std::clamp(lengths[static_cast<size_t>(u)].after3, 0, t_enc);
  }
  // Both masks cover the encoder's output frames, so they share the counts in valid; the stage
  // masks work at earlier, longer time axes and compute their own.
  fill_additive_mask(g.attn_pad_mask_in, valid.data(), t_enc, n);
  fill_binary_mask(g.conv_pad_mask_in, valid.data(), t_enc, n);
  fill_stage_mask(g.stage_masks.valid_s1, n, lengths, 1);
  fill_stage_mask(g.stage_masks.valid_s2, n, lengths, 2);
  fill_stage_mask(g.stage_masks.valid_s3, n, lengths, 3);
  fill_halving_mask(g.stage_masks.extent_s2, n, mel_lengths, 2);
  fill_halving_mask(g.stage_masks.extent_s3, n, mel_lengths, 3);
}

// Lines up per-frame activity with the frames of the pre-encoder output, aligned at the end.
// Frames without a value get default_value.
void fill_supervision_input(ggml_tensor* input, const std::vector<float>& activity, float default_value,
                            int32_t t_pre, int32_t kept, int32_t t_in, const std::vector<int32_t>& keep) {
  if (input == nullptr || t_pre < 0) return;
  std::vector<float> b(static_cast<size_t>(t_pre), default_value);
  const size_t n = activity.size();
  // With t_pre = 5, three values a, b, c land as d, d, a, b, c, where d is the default; of seven
  // values the last five are used.
  if (n < b.size()) {
    std::copy(activity.begin(), activity.end(), b.end() - static_cast<std::ptrdiff_t>(n));
  } else {
    std::copy(activity.end() - static_cast<std::ptrdiff_t>(b.size()), activity.end(), b.begin());
  }
  // Without selected frames the aligned row is uploaded as it is.
  if (kept <= 0) {
    upload_values(input, b);
    return;
  }
  std::vector<float> out(static_cast<size_t>(std::max(t_in, 0)), default_value);
  // Gathers the selected frames in order: keep = {1, 3} puts b[1] and b[3] in the first two
  // places. Places after them, or with an index outside the row, hold the default.
  for (int32_t i = 0; i < std::min(kept, t_in) && i < static_cast<int32_t>(keep.size()); ++i) {
    const int32_t k = keep[static_cast<size_t>(i)];
    if (k >= 0 && k < t_pre) out[static_cast<size_t>(i)] = b[static_cast<size_t>(k)];
  }
  upload_values(input, out);
}

// Gives the relative position of the first embedding row; pos_emb_values counts down from it. It
// has to match the attention layout the graph was built with.
int32_t pos_emb_start(const ParakeetHparams& hp, const EncoderGraph& g) {
  // In the blocked layout a query sees one window of keys, so the largest distance is the window
  // width less one.
  if (g.blocked_layout && g.chunked_mask_in != nullptr) return static_cast<int32_t>(g.chunked_mask_in->ne[0]) - 1;
  if (hp.att_context_style != kStyleChunkedLimited && hp.att_context_left >= 0 && hp.att_context_right >= 0) {
    return hp.att_context_left;
  }
  // Otherwise the rows are centred on position 0: 199 rows start at 99 and end at -99.
  const int32_t rows = g.pos_emb_in != nullptr ? static_cast<int32_t>(g.pos_emb_in->ne[1]) : 1;
  return (rows - 1) / 2;
}

// Sinusoidal embeddings, sine in the even columns and cosine in the odd ones. Row r stands for
// position p0 - r, so p0 = 2 with five rows runs 2, 1, 0, -1, -2.
std::vector<float> pos_emb_values(int32_t d_model, int32_t rows, int32_t p0) {
  const int32_t half = d_model / 2;
  std::vector<float> inv_freq(static_cast<size_t>(half));
  for (int32_t i = 0; i < half; ++i) {
    // This is 10000^(-2i / d_model) computed through exp and log; for d_model = 4 the two
    // frequencies are 1 and 0.01.
    inv_freq[static_cast<size_t>(i)] =
        std::exp(static_cast<float>(2 * i) * (-std::log(10000.0f) / static_cast<float>(d_model)));
  }
  std::vector<float> out(static_cast<size_t>(d_model) * static_cast<size_t>(rows), 0.0f);
  for (int32_t r = 0; r < rows; ++r) {
    const float p = static_cast<float>(p0 - r);
    float* row = out.data() + static_cast<size_t>(r) * static_cast<size_t>(d_model);
    for (int32_t i = 0; i < half; ++i) {
      row[2 * i] = std::sin(p * inv_freq[static_cast<size_t>(i)]);
      row[2 * i + 1] = std::cos(p * inv_freq[static_cast<size_t>(i)]);
    }
  }
  return out;
}

// Builds an additive mask, 0 for an open key and -infinity for a closed one. Frames are grouped in
// chunks of right + 1; a query sees its whole chunk and n_left chunks before it. A left context of
// 4 and a right of 1 give chunks of 2 with two chunks to the left.
std::vector<float> chunked_mask_values(const ParakeetHparams& hp, int32_t t, bool blocked, int32_t full_extent) {
  const int64_t c = static_cast<int64_t>(hp.att_context_right) + 1;
  const int64_t n_left = c > 0 ? hp.att_context_left / c : 0;
  std::vector<float> m;
  if (blocked) {
    // The blocked form stores one window of w keys per query, not a full square. With chunks of 2,
    // two to the left and t = 5, w is 6 and there are (5 - 1 + 2) / 2 = 3 chunks, the last one
    // padded.
    const int64_t w = (n_left + 1) * c;
    const int64_t chunks = (t - 1 + c) / c;
    m.assign(static_cast<size_t>(w * c * chunks), -INFINITY);
    for (int64_t ch = 0; ch < chunks; ++ch) {
      for (int64_t k = 0; k < c; ++k) {
        float* row = m.data() + static_cast<size_t>((ch * c + k) * w);
        const int64_t q = ch * c + k;
        // A row of nothing but -infinity would turn a softmax into NaN, and that could spread from
        // padding into real frames.
        if (q >= t) {
          row[0] = 0.0f;  // a padding query still has one open key
          continue;
        }
        for (int64_t col = 0; col < w; ++col) {
          // Column 0 is the oldest key of the window. In chunk 0 of the same example the columns
          // map to keys -4 to 1, so columns 4 and 5 open and those before the start of the audio
          // stay closed.
          const int64_t key = ch * c - n_left * c + col;
          if (key >= 0 && key < t) row[col] = 0.0f;
        }
      }
    }
    return m;
  }
  const int64_t n = full_extent;
  m.assign(static_cast<size_t>(n * n), -INFINITY);
  for (int64_t q = 0; q < n; ++q) {
    const int64_t chunk = c > 0 ? q / c : 0;
    // The window moves by whole chunks: with chunks of 2 and two to the left, query 3 sees keys 0
    // to 3 and query 9 sees keys 4 to 9. The max stops it at the first frame.
    const int64_t lo = c > 0 ? std::max<int64_t>(chunk - n_left, 0) * c : 0;
    const int64_t hi = c > 0 ? (chunk + 1) * c : 0;
    for (int64_t k = lo; k < hi && k < n; ++k) m[static_cast<size_t>(q * n + k)] = 0.0f;
  }
  return m;
}

// Sets the same language prompt for all utterances and frames. A graph without a prompt input
// succeeds and the language is ignored; who names the caller in the log.
orlay_status upload_prompt(const ParakeetHparams& hp, const EncoderGraph& g, const char* language, int32_t n_utts,
                           const char* who) {
  if (g.prompt_one_hot_in == nullptr) return ORLAY_OK;
  const int32_t p = static_cast<int32_t>(g.prompt_one_hot_in->ne[0]);
  const int32_t t = static_cast<int32_t>(g.prompt_one_hot_in->ne[1]);
  const int32_t id = prompt_id_for_language(hp, language);
  if (id < 0) {
    const bool none = language == nullptr;
    engine_log(ORLAY_LOG_ERROR, "%s: language %s%s%s not in prompt dictionary", who, none ? "" : "\"",
               none ? "<null>" : language, none ? "" : "\"");
    return ORLAY_ERR_UNSUPPORTED_LANGUAGE;
  }
  std::vector<float> onehot;
  // The id was found in the model's own table, so one that does not fit the tensor is reported as
  // a model load error and not as a bad language.
  if (!fill_prompt_onehot(onehot, p, t, n_utts, {id})) {
    engine_log(ORLAY_LOG_ERROR, "%s: prompt_id %d out of range [0, %d)", who, id, p);
    return ORLAY_ERR_GGUF_LOAD;
  }
  upload_values(g.prompt_one_hot_in, onehot);
  return ORLAY_OK;
}

// Writes one 1 per frame, with the prompt axis fastest, then time, then utterance. Utterances
// beyond the end of ids use ids[0]. On false, out may already be resized and partly filled, so it
// must not be uploaded.
bool fill_prompt_onehot(std::vector<float>& out, int32_t p, int32_t t, int32_t b, const std::vector<int32_t>& ids) {
  if (ids.empty() || p < 1 || t < 0 || b < 1) return false;
  out.assign(static_cast<size_t>(p) * static_cast<size_t>(t) * static_cast<size_t>(b), 0.0f);
  for (int32_t u = 0; u < b; ++u) {
    const int32_t id = u < static_cast<int32_t>(ids.size()) ? ids[static_cast<size_t>(u)] : ids[0];
    if (id < 0 || id >= p) return false;
    for (int32_t f = 0; f < t; ++f) {
      // With p = 4 and t = 3, utterance 1, frame 2 and id 1 land at 12 + 8 + 1 = 21.
      out[static_cast<size_t>(u) * static_cast<size_t>(p) * static_cast<size_t>(t) + static_cast<size_t>(f) * p +
          static_cast<size_t>(id)] = 1.0f;
    }
  }
  return true;
}

// Shared tail of a run: dumps the encoder output, decodes it with the model's head and assembles
// the result. enc holds n_frames rows of dim floats in host memory. A negative utterance means the
// run is not part of a batch.
orlay_status decode_encoder_output(ParakeetSession& session, const ParakeetModel& model,
                                   const orlay_run_params& params, const float* enc, int32_t n_frames, int32_t dim,
                                   int32_t utterance, const char* dump_name) {
  if (dump_enabled()) {
    const bool prompted = dump_name != nullptr && dump_name[0] != '\0';
    std::string name = prompted ? dump_name : "dec.enc_out";
    // The suffix keeps the dumps of a batch apart, as in "dec.enc_out.b2".
    if (utterance >= 0) name += ".b" + std::to_string(utterance);
    const int64_t shape[2] = {n_frames, dim};
    dump_host_f32(name.c_str(), enc, int64_t{n_frames} * dim, shape, 2,
                  prompted ? "decoder.enc_out_prompted" : "decoder.enc_out");
  }
  session.steps.clear();
  const int64_t start = engine_now_us();
  const ParakeetDecoder& d = model.decoder;
  orlay_status status = ORLAY_OK;
  switch (d.head_kind) {
    case kHeadTdt:
      status = decode_tdt(d, session, enc, n_frames, dim, session.n_threads, session.steps);
      break;
    case kHeadRnnt:
      status = decode_rnnt(d, session, enc, n_frames, dim, session.n_threads, session.steps);
      break;
    case kHeadCtc:
      status = decode_ctc(d, enc, n_frames, dim, session.n_threads, session.steps);
      break;
    default:
      break;
  }
  // A failed decode leaves before the time is stored and before any result is assembled.
  if (status != ORLAY_OK) return status;
  session.decode_us = static_cast<uint64_t>(engine_now_us() - start);
  return assemble_result(session, model, params);
}

// Runs the audio through one encoder graph. sup is null for an ordinary run; otherwise it steers
// the run towards one speaker, either by editing the mel features or, with use_speaker_kernels
// set, through extra graph inputs.
orlay_status run_single(ParakeetSession& s, const ParakeetModel& m, const float* samples, int32_t n_samples,
                        const orlay_run_params& params, const MultitalkerMask* sup) {
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  dump_init();
  if (!m.frontend.has_value()) {
    engine_log(ORLAY_LOG_ERROR, "parakeet run: model has no MelFrontend (load skipped?)");
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  const ParakeetHparams& hp = m.hparams;
  int64_t t0 = engine_now_us();
  int32_t n_mels = 0, n_frames = 0;
  if (const orlay_status st =
          m.frontend->compute(samples, static_cast<size_t>(n_samples), s.mel, n_mels, n_frames, s.n_threads);
      st != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "parakeet run: MelFrontend::compute failed (%s)", orlay_status_string(st));
    return st;
  }
  s.features_us = static_cast<uint64_t>(engine_now_us() - t0);
  if (sup != nullptr && sup->use_speaker_kernels == 0) {
    const int32_t factor = hp.subsampling_factor > 0 ? hp.subsampling_factor : 8;
    for (int32_t r = 0; r < n_mels; ++r) {
      for (int32_t j = 0; j < n_frames; ++j) {
        // One activity value covers factor mel frames: with 8, mel frame 17 reads entry 2. Frames
        // past the end of the activity count as inactive.
        const size_t e = static_cast<size_t>(j / factor);
        const bool active = e < sup->speaker_activity.size() && sup->speaker_activity[e] > sup->threshold;
        // The features are stored one mel band after another, hence the row stride of n_frames.
        float& cell = s.mel[static_cast<size_t>(r) * static_cast<size_t>(n_frames) + static_cast<size_t>(j)];
        if (cell == 0.0f) {
          cell = sup->fill_value;
        } else if (!active) {
          cell = 0.0f;
        }
      }
    }
  }

  SessionGraph sg(s, m.store.backends.backends, "parakeet run");
  const int32_t n_layers = static_cast<int32_t>(m.weights.layers.size());
  if (begin_encoder_graph(s, sg, n_layers) != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "parakeet run: ggml_init for compute_ctx failed");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const bool speaker = sup != nullptr && sup->use_speaker_kernels != 0;
  std::vector<int32_t> keep;
  if (speaker && !sup->keep_frames.empty()) {
    const bool chunked = hp.att_context_style == kStyleChunkedLimited;
    // The graph's frame count is not known yet, so the limit is derived by halving the mel frames
    // three times: 100 frames allow indices 0 to 12, or 0 to 13 in the chunked style.
    const int32_t bound = halve(halve(halve(n_frames, chunked), chunked), chunked);
    for (const int32_t k : sup->keep_frames) {
      // Indices outside the limit are dropped here, since the list later goes to the graph as it
      // stands. If none remain, the run goes on without frame selection.
      if (k >= 0 && k < bound) keep.push_back(k);
    }
  }
  const bool length_masks = hp.kestrel_masking;
  EncoderGraph g = build_encoder_graph(sg.ctx(), m.weights, hp, n_frames, attention_precision(s), m.backend_name.c_str(),
                                       nullptr, 1, length_masks, speaker, static_cast<int32_t>(keep.size()));
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "parakeet run: the encoder graph could not be built (%d mel frames)", n_frames);
    return ORLAY_ERR_GGUF_LOAD;
  }
  // The builder leaves these inputs null when the weights offer no speaker kernels; going on would
  // ignore the supervision without a word.
  if (speaker && (g.spk_mask_in == nullptr || g.bg_mask_in == nullptr)) {
    engine_log(ORLAY_LOG_ERROR, "parakeet run: speaker supervision requested but model has no spk kernel");
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  sg.adopt(g.graph);
  // Inputs get their buffers here. Uploads have to come after it, because upload_values skips a
  // tensor without a buffer, and before the compute.
  if (const orlay_status st = sg.alloc("encoder"); st != ORLAY_OK) return st;
  upload_values(g.mel_in, s.mel);
  dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");

  const int32_t t_enc = static_cast<int32_t>(g.output->ne[1]);
  // Stays -1 when there are no length masks, which below means that the whole output is decoded.
  int32_t valid = -1;
  if (length_masks) {
    std::vector<int32_t> valids;
    fill_length_masks(g, {subsampled_lengths(hp, n_samples, n_frames)}, {n_frames}, t_enc, valids);
    valid = valids[0];
  }
  if (g.spk_mask_in != nullptr && sup != nullptr) {
    // The activity is aligned with the frames before selection (t_pre), while the mask input has
    // the length after it (t_in).
    const int32_t t_pre = static_cast<int32_t>(g.pre_encode_out->ne[1]);
    const int32_t t_in = static_cast<int32_t>(g.spk_mask_in->ne[1]);
    const int32_t kept = static_cast<int32_t>(keep.size());
    // The defaults treat frames without supervision as the wanted speaker, 1, with no background,
    // 0.
    fill_supervision_input(g.spk_mask_in, sup->speaker_activity, 1.0f, t_pre, kept, t_in, keep);
    fill_supervision_input(g.bg_mask_in, sup->background, 0.0f, t_pre, kept, t_in, keep);
    if (g.mt_keep_in != nullptr && g.mt_keep_in->buffer != nullptr) {
      ggml_backend_tensor_set(g.mt_keep_in, keep.data(), 0, keep.size() * sizeof(int32_t));
    }
  }
  // Comes before the compute, so an unknown language fails without the cost of an encoder pass.
  if (const orlay_status st = upload_prompt(hp, g, params.language, 1, "parakeet run"); st != ORLAY_OK) return st;
  if (g.pos_emb_in != nullptr) {
    s.pos_emb = pos_emb_values(hp.d_model, static_cast<int32_t>(g.pos_emb_in->ne[1]), pos_emb_start(hp, g));
    upload_values(g.pos_emb_in, s.pos_emb);
    dump_tensor("enc.pos_emb", g.pos_emb_in, "encoder.pos_emb");
  }
  if (g.chunked_mask_in != nullptr) {
    // The last argument is the side of the square mask and matters for the full layout alone; the
    // blocked one derives its size from t_enc.
    upload_values(g.chunked_mask_in,
           chunked_mask_values(hp, t_enc, g.blocked_layout, static_cast<int32_t>(g.chunked_mask_in->ne[0])));
    dump_tensor("enc.attn.chunked_mask", g.chunked_mask_in, "encoder.attn.chunked_mask");
  }

  t0 = engine_now_us();
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  s.encode_us = static_cast<uint64_t>(engine_now_us() - t0);
  // Cleared so that a failed decode does not leave the time of an earlier one.
  s.decode_us = 0;

  if (dump_enabled()) {
    char mid[64], last[64];
    std::snprintf(mid, sizeof(mid), "enc.block.%d.out", g.mid_index);
    std::snprintf(last, sizeof(last), "enc.block.%d.out", g.last_index);
    // Absent taps are null and skipped by the loop. The final output is left out when a valid
    // length is known, because it is then dumped further down, cut to that length.
    const struct {
      const char* name;
      ggml_tensor* t;
      const char* stage;
    } taps[] = {{"enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode"},
                {"enc.block.0.ff1", g.block0_ff1, "encoder.block0.ff1"},
                {"enc.block.0.attn", g.block0_attn, "encoder.block0.attn"},
                {"enc.block.0.conv", g.block0_conv, "encoder.block0.conv"},
                {"enc.block.0.ff2", g.block0_ff2, "encoder.block0.ff2"},
                {"enc.block.0.out", g.block0_out, "encoder.block0.out"},
                {mid, g.mid_index >= 0 ? g.mid_out : nullptr, "encoder.block.mid.out"},
                {last, g.last_index >= 0 ? g.last_out : nullptr, "encoder.block.last.out"},
                {"enc.final", valid < 0 ? g.final : nullptr, "encoder.final"},
                {"enc.prompted", g.prompted, "encoder.prompted"}};
    for (const auto& tap : taps) {
      if (tap.t != nullptr) dump_tensor(tap.name, tap.t, tap.stage);
    }
    for (const auto& [name, t] : g.subblock_taps) dump_tensor(name.c_str(), t, "encoder.block.subblock");
  }

  // The tensor belongs to the session's graph context; begin_encoder_graph clears this pointer
  // before the context is replaced.
  s.enc_out = g.output;
  const int32_t dim = static_cast<int32_t>(g.output->ne[0]);
  if (dim < 1 || t_enc < 1) {
    engine_log(ORLAY_LOG_ERROR, "parakeet run: encoder output has degenerate shape [%d, %d]", dim, t_enc);
    return ORLAY_ERR_GGUF_LOAD;
  }
  // Frames lie one after another, dim floats each, so the first valid * dim values are exactly the
  // valid frames and can be passed on without another copy.
  s.encoded.resize(static_cast<size_t>(dim) * static_cast<size_t>(t_enc));
  ggml_backend_tensor_get(g.output, s.encoded.data(), 0, s.encoded.size() * sizeof(float));
  const char* dump_name = hp.has_prompt ? "dec.enc_out_prompted" : nullptr;
  if (valid >= 0) {
    if (g.final != nullptr && dump_enabled()) {
      const int64_t shape[2] = {valid, dim};
      dump_host_f32("enc.final", s.encoded.data(), int64_t{valid} * dim, shape, 2, "encoder.final");
    }
    return decode_encoder_output(s, m, params, s.encoded.data(), valid, dim, -1, dump_name);
  }
  // For a prompted model g.final is dumped as the plain encoder output, next to the prompted
  // output that decode_encoder_output dumps under its own name.
  if (hp.has_prompt && g.final != nullptr && dump_enabled()) {
    std::vector<float> fin(static_cast<size_t>(dim) * static_cast<size_t>(t_enc));
    ggml_backend_tensor_get(g.final, fin.data(), 0, fin.size() * sizeof(float));
    const int64_t shape[2] = {t_enc, dim};
    dump_host_f32("dec.enc_out", fin.data(), static_cast<int64_t>(fin.size()), shape, 2, "decoder.enc_out");
  }
  return decode_encoder_output(s, m, params, s.encoded.data(), t_enc, dim, -1, dump_name);
}

// Checks the arguments, clears the old result and picks one of three roads. Diarization comes
// before the length test, and when it is asked for without a diarizer in the model, the run goes
// on as an ordinary one.
orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params) {
  // The descriptor test shows that the session belongs to this architecture, which the static_cast
  // below relies on.
  if (session == nullptr || samples == nullptr || n_samples <= 0 || session->model == nullptr ||
      session->model->descriptor != &descriptor) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<ParakeetSession*>(session);
  const ParakeetModel& m = s.parakeet_model();
  if (m.store.backends.backends.empty()) return ORLAY_ERR_INVALID_ARGUMENT;
  // Must come before any road is taken: assemble_result appends tokens, words and a segment to the
  // session, so leftovers would mix with the new result.
  s.reset_result();
  if (params.diarize == ORLAY_TOGGLE_ON && m.diarizer != nullptr) {
    return run_multitalker(s, m, samples, n_samples, params);
  }
  if (needs_long_form(m, n_samples)) return run_long_form(s, m, samples, n_samples, params);
  return run_single(s, m, samples, n_samples, params, nullptr);
}

}  // namespace orlay::parakeet
