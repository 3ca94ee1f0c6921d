// The gigaam session: the single run, the padded batch and the step from an
// utterance's encoder output to the session result.
#include <algorithm>
#include <string>

#include "arch/gigaam/gigaam.h"
#include "core/frame_tokens.h"
#include "core/log.h"
#include "decode/batch_drivers.h"
#include "dump/dump.h"
#include "session/session_graph.h"
#include "threads/masks.h"
#include "threads/parallel_for.h"

namespace orlay::gigaam {

// The table through which the engine reaches this architecture, and also its identity tag: load
// stores the address in the model, and init_context and usable compare it before a model is
// treated as a GigaamModel. A session then goes from samples to mel, through the encoder graph, to
// decode_encoder_output, either for one utterance in run or for a padded batch in run_batch.
const ArchDescriptor descriptor = {
    .name = "gigaam",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

namespace {

// Metadata of one encoder graph: the layers' tensors and the graph's nodes.
constexpr size_t kGraphTensors = 16384;
// Both constants are starting figures; build_and_alloc hands them to stack_capacity together with
// the layer count.
constexpr size_t kGraphNodes = 8192;

// The order matters: the cast to GigaamModel is valid only once the descriptor has matched. A
// model without a backend is refused because the encoder would have nowhere to run.
bool usable(const orlay_model* model) {
  return model != nullptr && model->descriptor == &descriptor &&
         !static_cast<const GigaamModel*>(model)->store.backends.backends.empty();
}

// Only warns, the run goes on. The product is taken in 64 bits because n_samples * 1000 would
// overflow 32 bits after about 134 s at 16 kHz. The early return guards the division.
void warn_long_audio(const GigaamHparams& hp, int32_t n_samples) {
  if (hp.sample_rate <= 0) return;
  const int64_t ms = static_cast<int64_t>(n_samples) * 1000 / hp.sample_rate;
  if (ms > kMaxAudioMs) {
    engine_log(ORLAY_LOG_WARN,
               "gigaam run: audio is %.1f s, beyond the ~%d s window this model was trained on; transcription may be "
               "degraded. Split long audio into <=%d s segments. See orlay_capabilities.max_audio_ms.",
               static_cast<double>(ms) / 1000.0, kMaxAudioMs / 1000, kMaxAudioMs / 1000);
  }
}

// Writes 0, 1, 2 and so on, one per encoder position. It must run after the graph is allocated,
// since a tensor without a buffer is skipped silently.
void fill_positions(ggml_tensor* positions) {
  if (positions == nullptr || positions->buffer == nullptr) return;
  std::vector<int32_t> p(static_cast<size_t>(positions->ne[0]));
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<int32_t>(i);
  ggml_backend_tensor_set(positions, p.data(), 0, p.size() * sizeof(int32_t));
}

// The encoder graph of `n_batch` utterances of T mel frames, allocated.
orlay_status build_and_alloc(GigaamSession& s, SessionGraph& sg, int32_t t, int32_t n_batch, bool masked,
                             GigaamEncoderGraph& g) {
  const GigaamModel& m = s.gigaam_model();
  // Points into the graph of the previous run; cleared first so that a failure below leaves no
  // pointer to an old graph.
  s.enc_out = nullptr;
  const int32_t layers = m.hparams.n_layers;
  // Any failure of begin is reported as out of memory, whatever status it returned.
  if (sg.begin(stack_capacity(kGraphTensors, 512, layers, 4096), stack_capacity(kGraphNodes, 256, layers, 2048)) !=
      ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR,
               "gigaam run: compute context allocation failed — out of memory. Split long audio into shorter segments "
               "(see orlay_capabilities.max_audio_ms).");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  g = build_encoder_graph(sg.ctx(), m.weights, m.hparams, t, m.backend_name.c_str(), n_batch, masked);
  // Covers the tensors needed by every run. The encoded output is not among them, so both callers
  // test it themselves.
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return ORLAY_ERR_GGUF_LOAD;
  sg.adopt(g.graph);
  // Tensors have no memory before this succeeds, so callers fill the inputs only after this
  // function returns.
  return sg.alloc("encoder");
}

}  // namespace

orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out) {
  // The session keeps a plain pointer to the model, and each run reads through it, so the model
  // must outlive the session.
  if (model == nullptr || model->descriptor != &descriptor || out == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  auto* s = new GigaamSession;
  s->model = model;
  s->n_threads = params.n_threads;
  s->kv_type = params.kv_type;
  *out = s;
  return ORLAY_OK;
}

// Shared end of the single and the batched path. enc holds n_frames rows of d floats, one row per
// encoder frame. index is the position in the batch, or -1 for a single run, and only changes the
// dump name: 2 gives dec.enc_out.b2.
orlay_status decode_encoder_output(GigaamSession& session, const GigaamModel& model, const float* enc,
                                   int32_t n_frames, int32_t d, int32_t index) {
  const int64_t start = engine_now_us();
  if (dump_enabled()) {
    const std::string name = index >= 0 ? "dec.enc_out.b" + std::to_string(index) : std::string("dec.enc_out");
    const int64_t shape[2] = {n_frames, d};
    dump_host_f32(name.c_str(), enc, int64_t{n_frames} * d, shape, 2, "decoder.enc_out");
  }
  std::vector<int32_t> ids, frames;
  // Both decoders fill ids and frames in parallel, the frame telling where a token was emitted.
  // RNN-T may emit several tokens on one frame and so gets a limit per frame; CTC picks at most
  // one.
  const int32_t status = model.hparams.head_kind == kHeadRnnt
                             ? decode_rnnt(model.decoder, model.hparams, enc, n_frames, kMaxSymbolsPerFrame, ids, frames)
                             : decode_ctc(model.decoder, model.hparams, enc, n_frames, ids, frames);
  if (status != ORLAY_OK) return static_cast<orlay_status>(status);
  session.decode_us = static_cast<uint64_t>(engine_now_us() - start);

  // Frames become times at 40 ms each, so a token on frame 25 lies at 1000 ms.
  set_frame_token_result(session, model.tok, ids, frames, kFrameMs);
  return ORLAY_OK;
}

orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params&) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || !usable(session->model)) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<GigaamSession*>(session);
  const GigaamModel& m = s.gigaam_model();
  // Checked before any work, so a session already asked to stop does not even compute features.
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  dump_init();
  warn_long_audio(m.hparams, n_samples);

  int64_t t0 = engine_now_us();
  int32_t frames = 0;
  if (const int32_t st = compute_mel(m.mel, samples, n_samples, s.mel, frames, s.n_threads); st != ORLAY_OK) {
    return static_cast<orlay_status>(st);
  }
  s.features_us = static_cast<uint64_t>(engine_now_us() - t0);
  // Dump shapes name the slowest dimension first, the reverse of ggml: the mel buffer is num_mels
  // rows of frames values.
  const int64_t mel_shape[2] = {m.hparams.num_mels, frames};
  dump_host_f32("frontend.mel.out", s.mel.data(), static_cast<int64_t>(s.mel.size()), mel_shape, 2, "frontend.mel");
  // Audio that gives no frame stops here, before a graph of length 0 would be built.
  if (frames < 1) return ORLAY_ERR_GGUF_LOAD;

  // Holds the memory of the graph tensors, so it has to stay in scope until the encoder output has
  // been copied out.
  SessionGraph sg(s, m.store.backends.backends, "gigaam run");
  GigaamEncoderGraph g;
  // A single utterance has no padding, so the graph is built without masks.
  if (const orlay_status st = build_and_alloc(s, sg, frames, 1, false, g); st != ORLAY_OK) return st;
  ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
  dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
  fill_positions(g.positions);

  // The clock restarts here, so encode_us leaves out graph building and the upload of the inputs.
  t0 = engine_now_us();
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  s.encode_us = static_cast<uint64_t>(engine_now_us() - t0);

  // The two name buffers are declared outside the table because its rows only point to them. A
  // negative mid_layer turns into a null tensor, which the loop skips.
  if (dump_enabled()) {
    char mid[32], last[32];
    std::snprintf(mid, sizeof(mid), "enc.block.%d.out", g.mid_layer);
    std::snprintf(last, sizeof(last), "enc.block.%d.out", g.last_layer);
    const struct {
      const char* name;
      ggml_tensor* t;
      const char* stage;
    } dumps[] = {{"enc.subsample.out", g.subsample_out, "encoder.subsample"},
                 {"enc.block.0.after_attn", g.block0_after_attn, "encoder.block.0"},
                 {"enc.block.0.after_conv", g.block0_after_conv, "encoder.block.0"},
                 {"enc.block.0.out", g.block0_out, "encoder.block.0"},
                 {mid, g.mid_layer >= 0 ? g.mid_out : nullptr, "encoder.block.mid"},
                 {last, g.last_out, "encoder.block.last"},
                 {"enc.out", g.output, "encoder.out"}};
    for (const auto& d : dumps) {
      if (d.t) dump_tensor(d.name, d.t, d.stage);
    }
  }
  s.enc_out = g.output;
  if (g.encoded == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "gigaam: rnnt.encoded missing");
    return ORLAY_ERR_GGUF_LOAD;
  }
  // ne[0] is the width and ne[1] the frame count, so the copied floats lie frame after frame, as
  // decode_encoder_output reads them.
  const int32_t d = static_cast<int32_t>(g.encoded->ne[0]);
  const int32_t n_frames = static_cast<int32_t>(g.encoded->ne[1]);
  s.encoded.resize(static_cast<size_t>(d) * static_cast<size_t>(n_frames));
  ggml_backend_tensor_get(g.encoded, s.encoded.data(), 0, s.encoded.size() * sizeof(float));
  if (m.hparams.head_kind == kHeadRnnt && dump_enabled()) {
    const int64_t shape[2] = {n_frames, d};
    dump_host_f32("rnnt.encoded", s.encoded.data(), static_cast<int64_t>(s.encoded.size()), shape, 2,
                  "decoder.rnnt.encoded");
  }
  return decode_encoder_output(s, m, s.encoded.data(), n_frames, d, -1);
}

namespace {

// Runs all utterances through one graph, each padded to t_max frames, then decodes them one by one
// from the copied output.
orlay_status encode_batch(GigaamSession& s, const GigaamModel& m, const std::vector<std::vector<float>>& mels,
                          const std::vector<int32_t>& lengths, int32_t t_max, uint64_t features_us) {
  const int32_t count = static_cast<int32_t>(mels.size());
  // Masks are needed only if some utterance is shorter than the longest. With equal lengths
  // nothing is padded and the plain graph serves.
  const bool masked = std::any_of(lengths.begin(), lengths.end(), [&](int32_t t) { return t != t_max; });
  std::vector<const float*> inputs;
  for (const auto& v : mels) inputs.push_back(v.data());
  pack_rows(s.mel, inputs, lengths, m.hparams.num_mels, t_max);

  SessionGraph sg(s, m.store.backends.backends, "gigaam run");
  GigaamEncoderGraph g;
  if (const orlay_status st = build_and_alloc(s, sg, t_max, count, masked, g); st != ORLAY_OK) return st;
  ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
  if (g.encoded == nullptr || g.encoded->ne[0] < 1 || g.encoded->ne[1] < 1) return ORLAY_ERR_GGUF_LOAD;
  const int32_t d = static_cast<int32_t>(g.encoded->ne[0]);
  const int32_t f = static_cast<int32_t>(g.encoded->ne[1]);

  // Without masks every item uses all f frames, so this initial value is already right.
  std::vector<int32_t> enc_len(static_cast<size_t>(count), f);
  if (masked) {
    // Frames left after the fourfold reduction: 100 mel frames give 99 / 4 + 1 = 25. The cap at f
    // keeps the count inside the graph's output.
    for (int32_t i = 0; i < count; ++i) enc_len[static_cast<size_t>(i)] = std::min(f, (lengths[static_cast<size_t>(i)] - 1) / 4 + 1);
    fill_additive_mask(g.attn_pad_mask, enc_len.data(), f, count);
    fill_binary_mask(g.conv_pad_mask, enc_len.data(), f, count);
    // Length after one stride 2 convolution, applied once or twice: 100 becomes 50, then 25. Twice
    // gives the same count as the division by 4 above, so the masks inside the subsampling agree
    // with enc_len.
    auto halved = [](int32_t c, int times) {
      for (int k = 0; k < times; ++k) c = (c - 1) / 2 + 1;
      return c;
    };
    std::vector<int32_t> s1(static_cast<size_t>(count)), s2(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      s1[static_cast<size_t>(i)] = std::min(static_cast<int32_t>(g.mask_s1->ne[0]), halved(lengths[static_cast<size_t>(i)], 1));
      s2[static_cast<size_t>(i)] = std::min(static_cast<int32_t>(g.mask_s2->ne[0]), halved(lengths[static_cast<size_t>(i)], 2));
    }
    fill_binary_mask(g.mask_s1, s1.data(), static_cast<int32_t>(g.mask_s1->ne[0]), count);
    fill_binary_mask(g.mask_s2, s2.data(), static_cast<int32_t>(g.mask_s2->ne[0]), count);
  }
  fill_positions(g.positions);

  const int64_t t0 = engine_now_us();
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  const uint64_t encode_us = static_cast<uint64_t>(engine_now_us() - t0);
  s.enc_out = g.output;
  s.encoded.resize(static_cast<size_t>(count) * static_cast<size_t>(f) * static_cast<size_t>(d));
  ggml_backend_tensor_get(g.encoded, s.encoded.data(), 0, s.encoded.size() * sizeof(float));
  // Items lie f * d floats apart, padding included, but each is decoded only up to its own
  // enc_len, so padded frames cannot produce tokens.
  return decode_batch_items(&s, count, s.encoded.data(), int64_t{f} * d, encode_us, features_us,
                            [&](int32_t i, const float* enc) {
                              return decode_encoder_output(s, m, enc, enc_len[static_cast<size_t>(i)], d, i);
                            });
}

}  // namespace

orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || !usable(session->model)) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<GigaamSession*>(session);
  const GigaamModel& m = s.gigaam_model();
  dump_init();
  // A session thread count below 1 means not set, and the count is then resolved here.
  const int32_t budget = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
  const int32_t parallel = std::max(1, std::min(budget, n));
  // Splits the budget between utterances and the work inside each: 8 threads for 3 utterances give
  // 3 in parallel with 2 threads each. Both values stay at 1 or more.
  const int32_t inner = std::max(1, budget / parallel);
  std::vector<std::vector<float>> mels(static_cast<size_t>(n));
  std::vector<int32_t> lengths(static_cast<size_t>(n), 0);
  const int64_t t0 = engine_now_us();
  // Each call writes only its own entries of mels and lengths, which were sized beforehand, so no
  // lock is needed. An utterance without frames counts as a failure too.
  const bool ok = parallel_for(n, parallel, [&](int32_t i) {
    if (samples[i] == nullptr || n_samples[i] < 1) return false;
    int32_t t = 0;
    if (compute_mel(m.mel, samples[i], n_samples[i], mels[static_cast<size_t>(i)], t, inner) != ORLAY_OK) return false;
    lengths[static_cast<size_t>(i)] = t;
    return t >= 1;
  });
  const uint64_t features_us = static_cast<uint64_t>(engine_now_us() - t0);
  // One bad utterance sends the whole batch through run one at a time, so the others can still be
  // transcribed. The features computed so far are dropped and computed again there.
  if (!ok) {
    return run_batch_serial(&s, samples, n_samples, n, [&](const float* one, int32_t count) {
      s.reset_result();
      return run(&s, one, count, params);
    });
  }
  // Placed after the fallback because run gives this warning itself.
  for (int32_t i = 0; i < n; ++i) warn_long_audio(m.hparams, n_samples[i]);
  // Safe to dereference because n is at least 1, and at this point each length is at least 1 as
  // well.
  const int32_t t_max = *std::max_element(lengths.begin(), lengths.end());
  return encode_batch(s, m, mels, lengths, t_max, features_us);
}

}  // namespace orlay::gigaam
