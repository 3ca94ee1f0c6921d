// The parakeet batch run: one encoder graph over the padded batch, each
// utterance decoded from its own frames; utterance by utterance through the
// single run when one needs the long-form run or a feature step fails.
#include <algorithm>
#include <string>

#include "arch/parakeet/parakeet.h"
#include "core/log.h"
#include "decode/batch_drivers.h"
#include "dump/dump.h"
#include "session/session_graph.h"
#include "threads/masks.h"
#include "threads/parallel_for.h"

namespace orlay::parakeet {

namespace {

// Utterance by utterance; `long_form` lets each take the long-form road
// when it needs it. An abort keeps the items already made.
orlay_status run_serial(ParakeetSession& s, const ParakeetModel& m, const float* const* samples,
                        const int32_t* n_samples, int32_t n, const orlay_run_params& params, bool long_form) {
  // The return value reports only an abort: any other failure of one utterance is stored in its
  // own result, the loop goes on, and the call still ends with ORLAY_OK.
  for (int32_t i = 0; i < n; ++i) {
    // Stopping here adds nothing for utterance i, so batch_results gains exactly i entries from
    // this loop.
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    // A missing or empty utterance still gets an entry, which keeps results lined up with the
    // input indexes.
    if (samples[i] == nullptr || n_samples[i] <= 0) {
      BatchItemResult empty;
      empty.status = ORLAY_ERR_INVALID_ARGUMENT;
      s.batch_results.push_back(std::move(empty));
      continue;
    }
    // The session's result fields are reused by each utterance, so they are cleared before the run
    // and copied out by snapshot_result after it.
    s.reset_result();
    const orlay_status st = long_form && needs_long_form(m, n_samples[i])
                                ? run_long_form(s, m, samples[i], n_samples[i], params)
                                : run_single(s, m, samples[i], n_samples[i], params, nullptr);
    s.batch_results.push_back(s.snapshot_result(st));
    // Checked after the push, so the utterance that was cut short keeps an entry carrying the
    // aborted status.
    if (st == ORLAY_ERR_ABORTED) return ORLAY_ERR_ABORTED;
  }
  return ORLAY_OK;
}

// Packs the mels into one padded input, runs the encoder once over all of them, then decodes each
// utterance from its slice of the output. The three vectors are parallel, one entry per utterance,
// and max_frames must be the largest value in frames, since it fixes the time length of the graph.
orlay_status encode_batch(ParakeetSession& s, const ParakeetModel& m, const std::vector<std::vector<float>>& mels,
                          const std::vector<int32_t>& frames, const std::vector<int32_t>& n_samples, int32_t max_mels,
                          int32_t max_frames, uint64_t features_us, const orlay_run_params& params) {
  const ParakeetHparams& hp = m.hparams;
  const int32_t count = static_cast<int32_t>(mels.size());
  // Masks are needed once any utterance is padded: frames of 300 and 240 give max_frames 300, so
  // the second carries 60 padded frames. With equal lengths the graph is built without them,
  // unless the model's kestrel_masking asks for them anyway.
  const bool masked = hp.kestrel_masking || std::any_of(frames.begin(), frames.end(),
                                                         [&](int32_t f) { return f < max_frames; });
  std::vector<const float*> inputs;
  for (const auto& v : mels) inputs.push_back(v.data());
  pack_rows(s.mel, inputs, frames, max_mels, max_frames);

  SessionGraph sg(s, m.store.backends.backends, "parakeet run_batch");
  const int32_t n_layers = static_cast<int32_t>(m.weights.layers.size());
  if (begin_encoder_graph(s, sg, n_layers) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
  EncoderGraph g = build_encoder_graph(sg.ctx(), m.weights, hp, max_frames, attention_precision(s),
                                       m.backend_name.c_str(), nullptr, count, masked, false, 0);
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "parakeet run_batch: the encoder graph could not be built (%d utterances, %d mel frames)",
               count, max_frames);
    return ORLAY_ERR_GGUF_LOAD;
  }
  // alloc and compute take no graph argument, so the graph has to be handed over first. Input
  // uploads then belong between the two, because the tensors have no storage before alloc.
  sg.adopt(g.graph);
  if (const orlay_status st = sg.alloc("encoder"); st != ORLAY_OK) return st;
  upload_values(g.mel_in, s.mel);
  // ggml puts the fastest-varying dimension first, so ne[0] is the feature width and ne[1] the
  // number of encoder frames.
  const int32_t dim = static_cast<int32_t>(g.output->ne[0]);
  const int32_t t_enc = static_cast<int32_t>(g.output->ne[1]);
  if (dim < 1 || t_enc < 1) return ORLAY_ERR_GGUF_LOAD;
  // Encoder frames to decode per utterance. Without masks nothing is padded, so the full t_enc
  // holds for all.
  std::vector<int32_t> valid(static_cast<size_t>(count), t_enc);
  if (masked) {
    std::vector<SubsampledLengths> lengths;
    for (int32_t i = 0; i < count; ++i) {
      lengths.push_back(subsampled_lengths(hp, n_samples[static_cast<size_t>(i)], frames[static_cast<size_t>(i)]));
    }
    fill_length_masks(g, lengths, frames, t_enc, valid);
  }
  // The inputs from here on are optional; a null pointer means the built graph does not have that
  // input.
  if (g.pos_emb_in != nullptr) {
    s.pos_emb = pos_emb_values(hp.d_model, static_cast<int32_t>(g.pos_emb_in->ne[1]), pos_emb_start(hp, g));
    upload_values(g.pos_emb_in, s.pos_emb);
  }
  if (const orlay_status st = upload_prompt(hp, g, params.language, count, "parakeet run_batch"); st != ORLAY_OK) {
    return st;
  }
  if (g.chunked_mask_in != nullptr) {
    upload_values(g.chunked_mask_in,
           chunked_mask_values(hp, t_enc, g.blocked_layout, static_cast<int32_t>(g.chunked_mask_in->ne[0])));
  }
  const int64_t t0 = engine_now_us();
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  const uint64_t encode_us = static_cast<uint64_t>(engine_now_us() - t0);
  s.encode_us = encode_us;
  s.enc_out = g.output;
  // Floats per utterance, padding included. With t_enc 100 and dim 512 it is 51200, so utterance 2
  // starts at float 102400.
  const size_t stride = static_cast<size_t>(t_enc) * static_cast<size_t>(dim);
  s.encoded.resize(static_cast<size_t>(count) * stride);
  ggml_backend_tensor_get(g.output, s.encoded.data(), 0, s.encoded.size() * sizeof(float));
  const char* dump_name = nullptr;
  if (hp.has_prompt && g.final != nullptr) {
    if (dump_enabled()) {
      // Sized like the encoder output, so this read relies on g.final having the same shape as
      // g.output.
      std::vector<float> fin(s.encoded.size());
      ggml_backend_tensor_get(g.final, fin.data(), 0, fin.size() * sizeof(float));
      for (int32_t b = 0; b < count; ++b) {
        const std::string name = "dec.enc_out.b" + std::to_string(b);
        // The slice starts at the padded stride but only the valid frames are written, leaving
        // padding out of the dump.
        const int64_t shape[2] = {valid[static_cast<size_t>(b)], dim};
        dump_host_f32(name.c_str(), fin.data() + static_cast<size_t>(b) * stride,
                      int64_t{valid[static_cast<size_t>(b)]} * dim, shape, 2, "decoder.enc_out");
      }
    }
    dump_name = "dec.enc_out_prompted";
  }
  // Each decode gets its own valid frame count, which keeps the padding at the end of its slice
  // out of the transcript.
  return decode_batch_items(&s, count, s.encoded.data(), static_cast<int64_t>(stride), encode_us, features_us,
                            [&](int32_t i, const float* enc) {
                              return decode_encoder_output(s, m, params, enc, valid[static_cast<size_t>(i)], dim, i,
                                                           dump_name);
                            });
}

}  // namespace

orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params) {
  // The descriptor comparison must pass before the cast below, which is unchecked and would
  // misread a session of another architecture.
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n <= 0 || session->model == nullptr ||
      session->model->descriptor != &descriptor) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<ParakeetSession*>(session);
  const ParakeetModel& m = s.parakeet_model();
  if (m.store.backends.backends.empty() || !m.frontend.has_value()) return ORLAY_ERR_INVALID_ARGUMENT;
  dump_init();
  if (params.diarize == ORLAY_TOGGLE_ON && m.diarizer != nullptr) {
    engine_log(ORLAY_LOG_WARN,
               "parakeet: diarize=ON is not yet supported in orlay_run_batch; utterances are decoded single-speaker "
               "(use orlay_run for multitalker)");
  }
  // One long utterance sends the whole batch down the serial path. Testing this before the feature
  // step avoids computing mels that run_serial would not use.
  for (int32_t i = 0; i < n; ++i) {
    if (samples[i] != nullptr && n_samples[i] > 0 && needs_long_form(m, n_samples[i])) {
      return run_serial(s, m, samples, n_samples, n, params, true);
    }
  }
  // Splits the thread budget between utterances and the work inside each. A budget of 8 with 3
  // utterances gives 3 workers of 2 threads; a budget of 4 with 10 gives 4 workers of 1.
  const int32_t budget = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
  const int32_t parallel = std::max(1, std::min(budget, n));
  const int32_t inner = std::max(1, budget / parallel);
  std::vector<std::vector<float>> mels(static_cast<size_t>(n));
  std::vector<int32_t> frames(static_cast<size_t>(n), 0), rows(static_cast<size_t>(n), 0);
  const int64_t t0 = engine_now_us();
  // Workers write only to their own index in vectors sized beforehand, so they need no lock.
  const bool ok = parallel_for(n, parallel, [&](int32_t i) {
    // Bad input counts as a failed feature step, and the serial path then marks that one utterance
    // invalid while still decoding the others.
    if (samples[i] == nullptr || n_samples[i] <= 0) return false;
    int32_t r = 0, f = 0;
    if (m.frontend->compute(samples[i], static_cast<size_t>(n_samples[i]), mels[static_cast<size_t>(i)], r, f, inner) !=
            ORLAY_OK ||
        f < 1) {
      return false;
    }
    frames[static_cast<size_t>(i)] = f;
    rows[static_cast<size_t>(i)] = r;
    return true;
  });
  const uint64_t features_us = static_cast<uint64_t>(engine_now_us() - t0);
  // The mels made so far are dropped and the serial path starts from the samples. long_form is
  // false because the loop above found no utterance that needs it.
  if (!ok) return run_serial(s, m, samples, n_samples, n, params, false);
  const int32_t max_mels = *std::max_element(rows.begin(), rows.end());
  const int32_t max_frames = *std::max_element(frames.begin(), frames.end());
  const std::vector<int32_t> counts(n_samples, n_samples + n);
  return encode_batch(s, m, mels, frames, counts, max_mels, max_frames, features_us, params);
}

}  // namespace orlay::parakeet
