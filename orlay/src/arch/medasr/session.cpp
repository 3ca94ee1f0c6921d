// The medasr session: the single run, the padded batch with its serial
// fallback, greedy CTC and the session result.
#include <algorithm>
#include <cstring>
#include <string>

#include "arch/medasr/medasr.h"
#include "core/frame_tokens.h"
#include "core/log.h"
#include "decode/batch_drivers.h"
#include "decode/generation_budget.h"
#include "dump/dump.h"
#include "session/session_graph.h"
#include "threads/masks.h"
#include "threads/parallel_for.h"

namespace orlay::medasr {

// Audio samples become frame-timed tokens here, for one utterance or for a batch. Both paths
// compute log-mel features, build and allocate an encoder graph, upload its inputs, compute it,
// copy the raw CTC logits to the host and decode them greedily. The batch path pads the utterances
// into one graph and falls back to the single path, utterance by utterance, when the features of
// one cannot be used. The session's mel, logits and enc_out buffers are shared by both paths and
// overwritten by later runs. The mel buffer has to be filled before the upload, and the masks of a
// ragged batch between allocation and compute.
const ArchDescriptor descriptor = {
    .name = "medasr",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

namespace {

constexpr const char* kOom =
    "medasr run: compute context allocation failed — out of memory. Split long audio into shorter segments (see "
    "orlay_capabilities.max_audio_ms).";

// Comparing the descriptor's address proves the model was loaded by this family, which is what
// makes the static_cast valid. The tests run left to right, so a null or foreign model is never
// cast. An empty backend list is refused because SessionGraph is built from it.
bool usable(const orlay_model* model) {
  return model != nullptr && model->descriptor == &descriptor &&
         !static_cast<const MedAsrModel*>(model)->store.backends.backends.empty();
}

// Log-mel frames of one utterance, frame-major (mel bins innermost).
orlay_status mel_frames(const MedAsrModel& m, const float* samples, int32_t n_samples, int32_t threads,
                        std::vector<float>& out, int32_t& frames) {
  std::vector<float> band_major;
  int32_t n_mels = 0;
  frames = 0;
  if (const orlay_status s = m.frontend->compute(samples, static_cast<size_t>(n_samples), band_major, n_mels, frames,
                                                 threads);
      s != ORLAY_OK) {
    return s;
  }
  // The encoder's input is sized from hparams.num_mels, so a front end producing another number of
  // bands would upload data of the wrong shape. Zero frames are stopped here too.
  if (frames < 1 || n_mels != m.hparams.num_mels) return ORLAY_ERR_GGUF_LOAD;
  out.resize(band_major.size());
  for (int32_t mel = 0; mel < n_mels; ++mel) {
    for (int32_t t = 0; t < frames; ++t) {
      // With 8 mels and 100 frames, mel 3 of frame 2 moves from index 3 * 100 + 2 = 302 to 2 * 8 +
      // 3 = 19. Having whole frames contiguous also lets a batch be padded by extending the end of
      // a row.
      out[static_cast<size_t>(t) * n_mels + mel] = band_major[static_cast<size_t>(mel) * frames + t];
    }
  }
  return ORLAY_OK;
}

// Warns without stopping the run. A negative index stands for the single run and leaves the
// utterance number out of the message; t_enc counts encoder frames, not mel frames, hence the
// conversion through frame_ms.
void warn_rope_range(const MedAsrHparams& hp, int32_t t_enc, int32_t index) {
  if (t_enc <= hp.max_pos_emb) return;
  const double seconds = static_cast<double>(t_enc) * static_cast<double>(frame_ms(hp)) / 1000.0;
  if (index < 0) {
    engine_log(ORLAY_LOG_WARN,
               "medasr run: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was trained "
               "on; transcription may be degraded past this point. See orlay_capabilities.max_audio_ms.",
               seconds, t_enc, hp.max_pos_emb);
  } else {
    engine_log(ORLAY_LOG_WARN,
               "medasr run: utterance %d: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this "
               "model was trained on; transcription may be degraded past this point. See "
               "orlay_capabilities.max_audio_ms.",
               index, seconds, t_enc, hp.max_pos_emb);
  }
}

// The encoder graph of `n_batch` utterances of T mel frames, allocated, with
// "mel.in", the positions and the folded BatchNorm uploaded.
orlay_status build_and_upload(MedAsrSession& s, SessionGraph& sg, int32_t t, int32_t n_batch, bool masked,
                              MedAsrEncoderGraph& g) {
  // The caller must have filled s.mel with t * n_batch * num_mels floats, padding included,
  // because the upload takes its byte count from the vector and not from the tensor.
  const MedAsrModel& m = s.medasr_model();
  const int32_t layers = m.hparams.n_layers;
  if (sg.begin(stack_capacity(10240, 192, layers, 2048), stack_capacity(8192, 128, layers, 2048)) != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "%s", kOom);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  g = build_encoder_graph(sg.ctx(), m.weights, m.hparams, t, m.backend_name.c_str(), n_batch, masked);
  // Checked before the graph is adopted or allocated, so a partly built graph goes no further.
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr || g.ctc_logits_raw == nullptr) {
    return ORLAY_ERR_GGUF_LOAD;
  }
  sg.adopt(g.graph);
  // Graph tensors have no backend memory until this succeeds, so every upload below has to follow
  // it.
  if (const orlay_status st = sg.alloc("encoder"); st != ORLAY_OK) return st;
  ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
  dump_tensor("mel.in", g.mel_in, "encoder.mel");
  // A graph may come without a positions tensor. When there is one, it gets 0, 1, 2 and so on for
  // its whole length, and the utterances of a batch share it.
  if (g.positions != nullptr) {
    std::vector<int32_t> p(static_cast<size_t>(g.positions->ne[0]));
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<int32_t>(i);
    ggml_backend_tensor_set(g.positions, p.data(), 0, p.size() * sizeof(int32_t));
  }
  // Scale and shift are paired by layer index, so bn_shift_in and both weight lists need at least
  // as many entries as bn_scale_in.
  for (size_t i = 0; i < g.bn_scale_in.size(); ++i) {
    const std::vector<float>& scale = m.weights.bn_scale[i];
    const std::vector<float>& shift = m.weights.bn_shift[i];
    ggml_backend_tensor_set(g.bn_scale_in[i], scale.data(), 0, scale.size() * sizeof(float));
    ggml_backend_tensor_set(g.bn_shift_in[i], shift.data(), 0, shift.size() * sizeof(float));
  }
  return ORLAY_OK;
}

// To be called after compute, since the taps hold no results before that.
void dump_encoder(const MedAsrEncoderGraph& g) {
  if (!dump_enabled()) return;
  const struct {
    const char* name;
    const ggml_tensor* t;
    const char* stage;
  } dumps[] = {{"enc.subsampling.dense_0.out", g.sub_dense_0, "encoder.subsampling"},
               {"enc.subsampling.conv_0.out", g.sub_conv_0, "encoder.subsampling"},
               {"enc.subsampling.conv_1.out", g.sub_conv_1, "encoder.subsampling"},
               {"enc.subsampling.out", g.subsampling_out, "encoder.subsampling"},
               {"enc.block.0.post_ff1", g.post_ff1, "encoder.block.0"},
               {"enc.block.0.post_attn", g.post_attn, "encoder.block.0"},
               {"enc.block.0.post_conv", g.post_conv, "encoder.block.0"},
               {"enc.block.0.post_ff2", g.post_ff2, "encoder.block.0"},
               {"enc.out_norm.out", g.out_norm_out, "encoder.out_norm"},
               {"enc.ctc_logits", g.ctc_logits, "encoder.ctc_logits"},
               {"enc.ctc_logits.raw", g.ctc_logits_raw, "encoder.ctc_logits"}};
  for (const auto& d : dumps) dump_tensor(d.name, d.t, d.stage);
  for (size_t i = 0; i < g.layer_outputs.size(); ++i) {
    const std::string name = "enc.block." + std::to_string(i) + ".out";
    dump_tensor(name.c_str(), g.layer_outputs[i], "encoder.block");
  }
}

// The host copy of "enc.out_norm.out", dumped per utterance as [T, hidden].
void dump_enc_out(MedAsrSession& s, const MedAsrEncoderGraph& g, const std::vector<int32_t>& t_enc, bool batch) {
  if (!dump_enabled() || g.out_norm_out == nullptr) return;
  // The output is laid out as hidden size, then frames, then utterances. The frame extent is that
  // of the padded graph, which can exceed an utterance's own count.
  const int64_t d = g.out_norm_out->ne[0], t = g.out_norm_out->ne[1];
  s.enc_out.resize(static_cast<size_t>(ggml_nelements(g.out_norm_out)));
  ggml_backend_tensor_get(g.out_norm_out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
  for (size_t i = 0; i < t_enc.size(); ++i) {
    const std::string name = batch ? "dec.enc_out.b" + std::to_string(i) : std::string("dec.enc_out");
    // The shape is given outermost first, the reverse of ggml's extent order.
    const int64_t shape[2] = {t_enc[i], d};
    // Utterance i starts at i * t * d, but only its own t_enc[i] frames are dumped. With d = 16
    // and t = 29, utterance 1 starts at float 464; if it has 13 frames, 208 floats are written and
    // the padding is left out.
    dump_host_f32(name.c_str(), s.enc_out.data() + static_cast<int64_t>(i) * t * d, int64_t{t_enc[i]} * d, shape, 2,
                  "decoder.enc_out");
  }
}

}  // namespace

orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out) {
  // On this error *out is left as it was. On success the caller owns the new session, which keeps
  // a plain pointer to the model, so the model has to outlive it.
  if (model == nullptr || model->descriptor != &descriptor || out == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  auto* s = new MedAsrSession;
  s->model = model;
  s->n_threads = params.n_threads;
  s->kv_type = params.kv_type;
  *out = s;
  return ORLAY_OK;
}

void greedy_ctc(const float* logits, int32_t vocab, int32_t n_frames, int32_t blank_id, std::vector<int32_t>& ids,
                std::vector<int32_t>& frames) {
  // Cleared before the argument check, so null logits give an empty result and not the tokens of
  // an earlier call.
  ids.clear();
  frames.clear();
  if (logits == nullptr || vocab < 1) return;
  // No class has index -1, so the first non-blank frame counts as a change.
  int32_t previous = -1;
  for (int32_t t = 0; t < n_frames; ++t) {
    const float* row = logits + static_cast<size_t>(t) * static_cast<size_t>(vocab);
    const int32_t e = argmax_first(row, vocab);
    if (e == blank_id) {
      // A blank ends the current repeat. With blank 0, the best ids 5 5 0 5 7 emit 5 at frame 0, 5
      // again at frame 3 and 7 at frame 4.
      previous = -1;
      continue;
    }
    // Ids from kFirstSkippedId to kLastSkippedId are not emitted but still become `previous`
    // below. With 2 in that range, 5 2 5 therefore emits 5 twice, as if a blank stood between.
    if (e != previous && (e < kFirstSkippedId || e > kLastSkippedId)) {
      ids.push_back(e);
      // Records the frame where the repeat starts, which later gives the token its time; ids and
      // frames stay equally long.
      frames.push_back(t);
    }
    previous = e;
  }
}

orlay_status decode_utterance(MedAsrSession& session, const MedAsrModel& model, const float* logits, int32_t t_enc,
                              int32_t vocab) {
  // The measured time covers both the greedy search and the building of the session result.
  const int64_t start = engine_now_us();
  std::vector<int32_t> ids, frames;
  greedy_ctc(logits, vocab, t_enc, model.hparams.blank_id, ids, frames);
  set_frame_token_result(session, model.tok, ids, frames, kTokenMs);
  session.decode_us = static_cast<uint64_t>(engine_now_us() - start);
  return ORLAY_OK;
}

orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params&) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || !usable(session->model)) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  // The cast rests on the check above: init_context creates a MedAsrSession for a model with this
  // descriptor.
  auto& s = *static_cast<MedAsrSession*>(session);
  const MedAsrModel& m = s.medasr_model();
  const MedAsrHparams& hp = m.hparams;
  // Polled before any work, so an aborted call leaves the mel and logits buffers untouched.
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  dump_init();

  int64_t t0 = engine_now_us();
  int32_t frames = 0;
  if (const orlay_status st = mel_frames(m, samples, n_samples, s.n_threads, s.mel, frames); st != ORLAY_OK) return st;
  s.features_us = static_cast<uint64_t>(engine_now_us() - t0);
  const int32_t t_enc = encoder_frames(hp, frames);
  // The least length in the message comes from two stride-2 convolutions without padding. The
  // second needs sub_kernel frames, and producing those takes 2 * (sub_kernel - 1) + sub_kernel
  // mel frames. For a kernel of 3 that is 7: 7 frames become 3, then 1, while 6 become 2, too few
  // for the second convolution.
  if (t_enc < 1) {
    // The valid convolutions would leave no frame (a tensor of negative size).
    engine_log(ORLAY_LOG_ERROR, "medasr run: %d mel frames are too few for one encoder frame (at least %d)", frames,
               3 * hp.sub_kernel - 2);
    return ORLAY_ERR_AUDIO_TOO_SHORT;
  }
  warn_rope_range(hp, t_enc, -1);

  // The tensors in g are created in the context of sg, so sg has to stay in scope until the logits
  // and dumps have been read.
  SessionGraph sg(s, m.store.backends.backends, "medasr run");
  MedAsrEncoderGraph g;
  if (const orlay_status st = build_and_upload(s, sg, frames, 1, false, g); st != ORLAY_OK) return st;
  // Restarted here so that encode_us covers the compute alone, without graph building, allocation
  // or upload.
  t0 = engine_now_us();
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  s.encode_us = static_cast<uint64_t>(engine_now_us() - t0);
  dump_encoder(g);

  const ggml_tensor* z = g.ctc_logits_raw;
  const auto vocab = static_cast<int32_t>(z->ne[0]);
  const auto t = static_cast<int32_t>(z->ne[1]);
  // Checked before the readback because vocab serves as the row length in greedy_ctc, and a wrong
  // value would shift every row after the first.
  if (vocab != hp.vocab_size || t < 1) {
    engine_log(ORLAY_LOG_ERROR, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)", vocab, t);
    return ORLAY_ERR_GGUF_LOAD;
  }
  dump_enc_out(s, g, {t}, false);
  s.logits.resize(static_cast<size_t>(vocab) * static_cast<size_t>(t));
  ggml_backend_tensor_get(z, s.logits.data(), 0, s.logits.size() * sizeof(float));
  return decode_utterance(s, m, s.logits.data(), t, vocab);
}

namespace {

// Expects at least one utterance, lengths[i] * num_mels floats in mels[i], and t_max equal to the
// longest length. One graph computes the whole batch; t_enc then tells which output frames belong
// to which utterance.
orlay_status run_batch_core(MedAsrSession& s, const std::vector<std::vector<float>>& mels,
                            const std::vector<int32_t>& lengths, int32_t t_max, uint64_t features_us) {
  const MedAsrModel& m = s.medasr_model();
  const MedAsrHparams& hp = m.hparams;
  const auto count = static_cast<int32_t>(mels.size());
  // Utterances of equal length need no padding, so the graph is built without masks and the mask
  // tensors are filled only when this is true.
  const bool ragged = std::any_of(lengths.begin(), lengths.end(), [&](int32_t t) { return t != t_max; });
  std::vector<const float*> inputs;
  std::vector<int32_t> values;
  for (size_t i = 0; i < mels.size(); ++i) {
    inputs.push_back(mels[i].data());
    // Lengths are passed in floats, not frames. With 8 mels, utterances of 120 and 57 frames give
    // 960 and 456 values in rows of 960, leaving 504 floats of padding after the second.
    values.push_back(lengths[i] * hp.num_mels);
  }
  pack_rows(s.mel, inputs, values, 1, t_max * hp.num_mels);

  SessionGraph sg(s, m.store.backends.backends, "medasr run");
  MedAsrEncoderGraph g;
  if (const orlay_status st = build_and_upload(s, sg, t_max, count, ragged, g); st != ORLAY_OK) return st;
  const ggml_tensor* z = g.ctc_logits_raw;
  const auto vocab = static_cast<int32_t>(z->ne[0]);
  const auto t2 = static_cast<int32_t>(z->ne[1]);
  std::vector<int32_t> t_enc(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    // The utterance's own output length, capped at the rows the graph really has. With a kernel of
    // 3, 120 and 57 mel frames give 29 and 13 encoder frames; t2 is then 29, and the last 16 rows
    // of the second utterance are padding.
    t_enc[static_cast<size_t>(i)] = std::min(t2, encoder_frames(hp, lengths[static_cast<size_t>(i)]));
    warn_rope_range(hp, t_enc[static_cast<size_t>(i)], i);
  }
  if (ragged) {
    // The masks are written into allocated tensors, so this has to come after build_and_upload and
    // before compute. They use encoder frames, the length after subsampling.
    fill_additive_mask(g.attn_pad_mask, t_enc.data(), t2, count);
    fill_binary_mask(g.conv_pad_mask, t_enc.data(), t2, count);
  }
  const int64_t t0 = engine_now_us();
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  const auto encode_us = static_cast<uint64_t>(engine_now_us() - t0);
  dump_encoder(g);
  if (vocab != hp.vocab_size || t2 < 1) return ORLAY_ERR_GGUF_LOAD;
  dump_enc_out(s, g, t_enc, true);
  s.logits.resize(static_cast<size_t>(vocab) * static_cast<size_t>(t2) * static_cast<size_t>(count));
  ggml_backend_tensor_get(z, s.logits.data(), 0, s.logits.size() * sizeof(float));
  // Consecutive utterances lie vocab * t2 floats apart, padding rows included. With 12 classes and
  // t2 = 29, utterance 1 starts at float 348. The product is widened to 64 bits before
  // multiplying.
  return decode_batch_items(&s, count, s.logits.data(), int64_t{vocab} * t2, encode_us, features_us,
                            [&](int32_t i, const float* logits) {
                              // Passing the utterance's own frame count keeps padded rows out of
                              // the greedy search, where they could emit tokens.
                              return decode_utterance(s, m, logits, t_enc[static_cast<size_t>(i)], vocab);
                            });
}

}  // namespace

orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples,
                       int32_t n_utterances, const orlay_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n_utterances < 1 ||
      !usable(session->model)) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<MedAsrSession*>(session);
  const MedAsrModel& m = s.medasr_model();
  dump_init();
  const auto n = static_cast<size_t>(n_utterances);
  // Sized before the workers start: each one writes its own slot, so no vector is resized while
  // shared and no lock is needed. The front end, however, belongs to the shared model and gets
  // called from several threads at once.
  std::vector<std::vector<float>> mels(n);
  std::vector<int32_t> lengths(n, 0);
  const int64_t t0 = engine_now_us();
  // One thread per utterance; an utterance the encoder cannot take sends the
  // whole batch through the single run, which reports it.
  const bool ok = parallel_for(n_utterances, s.n_threads, [&](int32_t i) {
    const auto u = static_cast<size_t>(i);
    // Null or empty entries are caught here and not in the check at the top, so they lead to the
    // serial path and not to an immediate error for the call.
    if (samples[u] == nullptr || n_samples[u] < 1) return false;
    if (mel_frames(m, samples[u], n_samples[u], 1, mels[u], lengths[u]) != ORLAY_OK) return false;
    return encoder_frames(m.hparams, lengths[u]) >= 1;
  });
  const auto features_us = static_cast<uint64_t>(engine_now_us() - t0);
  // The features computed so far are dropped, and the single run computes them again for each
  // utterance.
  if (!ok) {
    return run_batch_serial(&s, samples, n_samples, n_utterances, [&](const float* one, int32_t count) {
      // The early error returns of run do not touch the result, so without this reset a failed
      // utterance could still show the tokens of the one before.
      s.reset_result();
      return run(&s, one, count, params);
    });
  }
  // The iterator can be dereferenced because there is at least one utterance, and every length is
  // at least 1 once all workers have succeeded.
  const int32_t t_max = *std::max_element(lengths.begin(), lengths.end());
  return run_batch_core(s, mels, lengths, t_max, features_us);
}

}  // namespace orlay::medasr
