// The batched run: one encoder pass over every clip, one prefill of the
// common prompt and a greedy loop that advances every clip one position per
// pass; the serial fallback runs the offline run clip after clip.
#include <algorithm>
#include <string>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "core/log.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::voxtral_realtime {
namespace {

// Transcribes several clips in one call, checking the session first and then choosing between a
// shared batched path and a clip-by-clip path. On the batched path one SessionGraph is reopened
// for the encoder, prefill and step graphs in turn, so each graph's output is copied to host
// vectors before the next begin. A clip that cannot go on turns inactive but keeps its index,
// because the tensors are laid out with one slot per input clip. The KV cache lives in the session
// and is reused by later batches of the same size. A failed clip is reported through its item's
// status, while a failed graph ends the whole call.
constexpr size_t kTensors = 40000;
constexpr size_t kNodes = 16384;

struct Clip {
  // Set once the front end has produced a mel, and cleared again if the clip proves too short or
  // too long. Inactive clips still occupy a slot in the batch tensors.
  bool active = false;
  // Starts as the error reported for a clip that drops out without a more specific reason. Success
  // is written straight into the result item, so this field stays at the error even for a clip
  // that works.
  int32_t status = ORLAY_ERR_INVALID_ARGUMENT;
  int32_t frames = 0;
  std::vector<float> mel;  // frame-major
  int32_t n_audio = 0;
  std::vector<float> embeds;
  int32_t token = 0;
  // Position the next step feeds. It selects the audio embedding, the decoder position and the
  // cache row alike.
  int32_t position = 0;
  std::vector<int32_t> generated;
  // Length before padding, kept so that the segment's end time leaves the padding out.
  int64_t samples = 0;
};

orlay_status begin(SessionGraph& sg) {
  if (sg.begin(kTensors, kNodes) != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime: compute context allocation failed — out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  return ORLAY_OK;
}

orlay_status allocate(SessionGraph& sg, ggml_cgraph* graph, const char* message) {
  // The graph has to be adopted and allocated before its inputs are set, since the input tensors
  // have no memory until then.
  sg.adopt(graph);
  if (sg.alloc("batch") != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "%s", message);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  return ORLAY_OK;
}

orlay_status compute(Session& s, SessionGraph& sg, const char* message) {
  const orlay_status st = sg.compute(s.n_threads);
  // An abort is passed up without an error line because it is a requested stop.
  if (st != ORLAY_OK && st != ORLAY_ERR_ABORTED) engine_log(ORLAY_LOG_ERROR, "%s", message);
  return st;
}

std::vector<int32_t> statuses_of(const std::vector<Clip>& clips) {
  std::vector<int32_t> out;
  for (const Clip& c : clips) out.push_back(c.status);
  return out;
}

// One pass per position for every clip still running.
orlay_status decode_batched(Session& s, const Model& m, SessionGraph& sg, const StepBatchedGraph& g,
                            std::vector<Clip>& clips) {
  const auto n = static_cast<int32_t>(clips.size());
  const auto H = static_cast<size_t>(m.hparams.dec_hidden_size);
  const int32_t n_kv = g.n_kv;
  // Starts as finished, so inactive clips, which the loop below skips, cannot keep the decode
  // running.
  std::vector<uint8_t> done(static_cast<size_t>(n), 1);
  std::vector<uint16_t> mask(static_cast<size_t>(n) * static_cast<size_t>(n_kv), kF16MinusInf);
  for (int32_t i = 0; i < n; ++i) {
    const Clip& c = clips[static_cast<size_t>(i)];
    if (!c.active) continue;
    // The first token came from the prefill and may already be EOS, in which case the clip needs
    // no step at all.
    done[static_cast<size_t>(i)] = c.token == m.eos_id || c.position >= c.n_audio ? 1 : 0;
    // Opens columns 0 to position inclusive: the prompt's rows plus the row the coming step writes
    // for itself. At position 40 that is 41 open columns, and the rest stay at minus infinity.
    std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(i) * n_kv, std::min(c.position + 1, n_kv), kF16Zero);
  }
  std::vector<int32_t> ids(static_cast<size_t>(n));
  std::vector<int32_t> positions(static_cast<size_t>(n));
  std::vector<int64_t> slots(static_cast<size_t>(n));
  std::vector<float> audio(H * static_cast<size_t>(n));
  std::vector<int32_t> next(static_cast<size_t>(n));
  for (;;) {
    // Tested before the first compute, so a batch whose clips all ended at the prefill runs no
    // step.
    if (std::all_of(done.begin(), done.end(), [](uint8_t d) { return d != 0; })) return ORLAY_OK;
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    std::fill(audio.begin(), audio.end(), 0.0f);
    for (int32_t i = 0; i < n; ++i) {
      const Clip& c = clips[static_cast<size_t>(i)];
      // Finished clips keep feeding their last row; their answers are ignored.
      const int32_t pos = std::min(c.position, std::max(0, s.kv_batched.n_ctx - 1));
      ids[static_cast<size_t>(i)] = c.token;
      positions[static_cast<size_t>(i)] = pos;
      // The cache row equals the position, only in the 64-bit type that the index tensor uses.
      slots[static_cast<size_t>(i)] = pos;
      if (c.active && c.n_audio > 0) {
        // A clip that used up its audio stands one past its last embedding. With 50 embeddings and
        // position 50 it feeds row 49 again instead of reading past the vector.
        const int32_t row = std::min(pos, c.n_audio - 1);
        std::copy_n(c.embeds.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(row) * H), H,
                    audio.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(i) * H));
      }
    }
    ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.kv_idx, slots.data(), 0, slots.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.audio, audio.data(), 0, audio.size() * sizeof(float));
    // The mask changes on each pass as running clips open one more column, so it is uploaded along
    // with the other inputs.
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(uint16_t));
    if (const orlay_status st = compute(s, sg, "voxtral_realtime run_batch: step compute failed"); st != ORLAY_OK) {
      return st;
    }
    ggml_backend_tensor_get(g.argmax, next.data(), 0, next.size() * sizeof(int32_t));
    for (int32_t i = 0; i < n; ++i) {
      Clip& c = clips[static_cast<size_t>(i)];
      if (!c.active || done[static_cast<size_t>(i)] != 0) continue;
      const int32_t id = next[static_cast<size_t>(i)];
      c.token = id;
      // The new token is the input at the next position, so token and position move together.
      c.position += 1;
      // EOS closes the clip before the push below, so this loop does not store it in generated.
      if (id == m.eos_id) {
        done[static_cast<size_t>(i)] = 1;
        continue;
      }
      c.generated.push_back(id);
      if (c.position < c.n_audio) {
        // Opens the column for the row that the next pass will write. Without this the new token
        // could not attend to itself, nor could later tokens see it.
        if (c.position < n_kv) mask[static_cast<size_t>(i) * static_cast<size_t>(n_kv) + static_cast<size_t>(c.position)] = kF16Zero;
      } else {
        // The audio is used up. With a prompt of 40 and 50 embeddings, the prefill yields one
        // token and positions 40 to 49 yield ten more, so a clip without EOS stops at 11 tokens.
        done[static_cast<size_t>(i)] = 1;
      }
    }
  }
}

orlay_status batched(Session& s, const Model& m, const float* const* samples, const int32_t* n_samples, int32_t n) {
  const Hparams& hp = m.hparams;
  const auto H = static_cast<size_t>(hp.dec_hidden_size);
  const auto M = static_cast<size_t>(hp.enc_num_mel_bins);
  // Results already in batch_results are kept; this batch's items are placed after them.
  const size_t first_result = s.batch_results.size();
  const int64_t t0 = engine_now_us();
  std::vector<Clip> clips(static_cast<size_t>(n));
  int32_t max_frames = 0;
  for (int32_t i = 0; i < n; ++i) {
    Clip& c = clips[static_cast<size_t>(i)];
    // A null or empty clip keeps its slot and its default invalid-argument status, and the other
    // clips go on.
    if (samples[i] == nullptr || n_samples[i] <= 0) continue;
    c.samples = n_samples[i];
    // The buffer is zero-filled and the samples are copied in after the left padding, so the
    // silence before and after the clip comes from this fill.
    std::vector<float> buffer(padded_length(m, static_cast<uint64_t>(n_samples[i]), kOfflineDelay), 0.0f);
    std::copy_n(samples[i], n_samples[i],
                buffer.begin() + static_cast<std::ptrdiff_t>(m.n_left_pad * samples_per_token(m)));
    std::vector<float> mel;
    int32_t n_mels = 0;
    int32_t frames = 0;
    // A front-end failure, or a mel with an unexpected band count, drops this clip alone.
    if (m.frontend->compute(buffer.data(), buffer.size(), mel, n_mels, frames, s.n_threads) != ORLAY_OK ||
        n_mels != hp.enc_num_mel_bins) {
      continue;
    }
    c.mel = frame_major(mel, n_mels, frames, 0, frames);
    c.frames = frames;
    c.active = true;
    max_frames = std::max(max_frames, frames);
  }
  const int64_t t1 = engine_now_us();
  // Also covers the case where no clip got through the front end, since max_frames is then 0. The
  // call itself succeeds and the failures are in the items.
  if (max_frames <= 4) {
    fill_batch_failures(n, statuses_of(clips), s);
    return ORLAY_OK;
  }

  SessionGraph sg(s, m.store.backends.backends, "voxtral_realtime run_batch");
  if (const orlay_status st = begin(sg); st != ORLAY_OK) return st;
  const EncoderBatchedGraph eg = build_encoder_batched(sg.ctx(), m.weights, hp, max_frames, n, s.flash_encoder);
  if (eg.graph == nullptr || eg.output == nullptr) return ORLAY_ERR_GGUF_LOAD;
  if (const orlay_status st =
          allocate(sg, eg.graph, "voxtral_realtime run_batch: encoder graph allocation failed — out of memory.");
      st != ORLAY_OK) {
    return st;
  }
  // Each clip gets max_frames frames, and shorter clips end in zeros. With 128 bands and 1000
  // frames, clip 2 starts at value 256000. Frame-major order lets a shorter clip be copied as one
  // block at the start of its slot.
  std::vector<float> mel_in(M * static_cast<size_t>(max_frames) * static_cast<size_t>(n), 0.0f);
  for (int32_t i = 0; i < n; ++i) {
    const Clip& c = clips[static_cast<size_t>(i)];
    if (c.active) std::copy(c.mel.begin(), c.mel.end(), mel_in.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(i) * M * static_cast<size_t>(max_frames)));
  }
  ggml_backend_tensor_set(eg.mel, mel_in.data(), 0, mel_in.size() * sizeof(float));
  std::vector<int32_t> positions(static_cast<size_t>(eg.t_enc));
  for (int32_t i = 0; i < eg.t_enc; ++i) positions[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(eg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  std::vector<uint16_t> mask;
  // One mask and one position list serve the whole batch, because the slots are padded to the same
  // length.
  sliding_mask(mask, eg.t_enc, eg.t_enc, 0, 0, hp.enc_sliding_window);
  ggml_backend_tensor_set(eg.mask, mask.data(), 0, mask.size() * sizeof(uint16_t));
  if (const orlay_status st = compute(s, sg, "voxtral_realtime run_batch: encoder compute failed"); st != ORLAY_OK) {
    return st;
  }
  const int32_t C = eg.n_tokens;
  std::vector<float> proj(H * static_cast<size_t>(C) * static_cast<size_t>(n));
  ggml_backend_tensor_get(eg.output, proj.data(), 0, proj.size() * sizeof(float));
  for (int32_t i = 0; i < n; ++i) {
    Clip& c = clips[static_cast<size_t>(i)];
    if (!c.active) continue;
    // Counts tokens from the clip's own frames, not from the padded length. With a downsample
    // factor of 4, 1003 frames give 1001 / 2 + 1 = 501 and then 125 tokens; the remainder is
    // dropped.
    c.n_audio = ((c.frames - 2) / 2 + 1) / hp.downsample_factor;
    if (c.n_audio <= 0) {
      c.active = false;
      continue;
    }
    // Keeps the copy below inside this clip's slot of C rows, which is the stride between clips
    // whatever their own length.
    c.n_audio = std::min(c.n_audio, C);
    const auto from = proj.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(i) * static_cast<size_t>(C) * H);
    c.embeds.assign(from, from + static_cast<std::ptrdiff_t>(static_cast<size_t>(c.n_audio) * H));
  }
  const int64_t t2 = engine_now_us();
  // Has to come before the decoder graphs are built, as they take s.ada_scale. It computes on a
  // SessionGraph of its own, after the encoder output has been read back.
  if (const orlay_status st = compute_ada_scale(s, m, kOfflineDelay); st != ORLAY_OK) return st;
  const std::vector<int32_t> prompt = build_prompt(m, kOfflineDelay);
  const auto P = static_cast<int32_t>(prompt.size());
  int32_t G = 0;
  for (int32_t i = 0; i < n; ++i) {
    Clip& c = clips[static_cast<size_t>(i)];
    if (!c.active) continue;
    // The prompt consumes one audio embedding per token, so a clip needs more embeddings than
    // prompt tokens to leave a position to decode.
    if (P >= c.n_audio) {
      c.active = false;
      continue;
    }
    // A cap of zero or less means no limit. With a cap of 131072, a clip of 131071 tokens passes
    // and one of 131072 is refused, as one extra position is counted.
    if (hp.dec_max_position_embeddings > 0 && hp.dec_max_position_embeddings < c.n_audio + 1) {
      engine_log(ORLAY_LOG_ERROR,
                 "voxtral_realtime run_batch: utterance %d input too long — %d audio tokens exceed the model's %d-token "
                 "absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
                 "orlay_capabilities.max_audio_ms.",
                 i, c.n_audio, hp.dec_max_position_embeddings);
      c.status = ORLAY_ERR_AUDIO_TOO_LONG;
      c.active = false;
      continue;
    }
    G = std::max(G, c.n_audio);
  }
  // G is still 0 when no clip survived; a surviving clip makes it larger than P.
  if (G <= P) {
    fill_batch_failures(n, statuses_of(clips), s);
    return ORLAY_OK;
  }
  // The batched cache: 1024 rows doubled to hold every position, within the
  // model's position cap when it has one.
  const int32_t N = doubled_window(int64_t{G} + 1, 1024,
                                   hp.dec_max_position_embeddings > 0 ? hp.dec_max_position_embeddings : INT32_MAX);
  // A running clip's position goes up to G - 1 at most, so G mask columns are enough.
  const int32_t n_kv = std::min(N, G);
  // The clip count must match exactly, because the batched graph builders reject a cache with
  // another n_seq. A longer cache is fine: one of 2048 rows for 4 clips also serves 4 clips that
  // need 1024.
  if (s.kv_batched.k == nullptr || s.batched_n != n || s.batched_n_ctx < N) {
    causal_lm::kv_free(s.kv_batched);
    if (!causal_lm::kv_init_batched(s.kv_batched, m.store.backends.primary, N, hp.dec_n_kv_heads, hp.dec_head_dim,
                                    hp.dec_n_layers, causal_lm::kv_element_type(s.kv_type), n)) {
      engine_log(ORLAY_LOG_ERROR, "voxtral_realtime run_batch: batched KV cache allocation failed — out of memory.");
      return ORLAY_ERR_OUT_OF_MEMORY;
    }
    // Recorded after the allocation succeeded, so the two fields describe a cache that exists.
    s.batched_n = n;
    s.batched_n_ctx = N;
  }
  // A reused cache still holds the rows of the previous batch.
  ggml_backend_buffer_clear(s.kv_batched.buffer, 0);

  if (const orlay_status st = begin(sg); st != ORLAY_OK) return st;
  const PrefillBatchedGraph pg =
      build_prefill_batched(sg.ctx(), m.weights, hp, s.kv_batched, s.ada_scale, P, n, s.flash_decoder);
  // The builders report failure through a null graph and not through a status.
  if (pg.graph == nullptr || pg.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
  if (const orlay_status st =
          allocate(sg, pg.graph, "voxtral_realtime run_batch: prefill graph allocation failed — out of memory.");
      st != ORLAY_OK) {
    return st;
  }
  const auto p = static_cast<size_t>(P);
  std::vector<int32_t> ids(p * static_cast<size_t>(n));
  std::vector<float> audio(H * p * static_cast<size_t>(n), 0.0f);
  std::vector<int64_t> rows(p * static_cast<size_t>(n));
  // The prompts have equal length, so the last row is P - 1 for each clip.
  std::vector<int32_t> last(static_cast<size_t>(n), P - 1);
  for (int32_t i = 0; i < n; ++i) {
    const Clip& c = clips[static_cast<size_t>(i)];
    std::copy(prompt.begin(), prompt.end(), ids.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(i) * p));
    // Row numbers restart at 0 for each clip, since the cache has a separate sequence per clip.
    for (size_t r = 0; r < p; ++r) rows[static_cast<size_t>(i) * p + r] = static_cast<int64_t>(r);
    if (c.active) {
      // The length check above ensures an active clip holds more than P embeddings. Inactive clips
      // get the prompt ids and zero audio, which keeps their slot filled with valid ids.
      std::copy_n(c.embeds.begin(), p * H, audio.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(i) * p * H));
    }
  }
  positions.resize(p);
  for (int32_t i = 0; i < P; ++i) positions[static_cast<size_t>(i)] = i;
  std::vector<uint16_t> causal(p * p);
  causal_lm::build_prefill_mask(causal.data(), P, P, 0);
  ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.audio, audio.data(), 0, audio.size() * sizeof(float));
  ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.mask, causal.data(), 0, causal.size() * sizeof(uint16_t));
  ggml_backend_tensor_set(pg.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
  ggml_backend_tensor_set(pg.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
  if (const orlay_status st = compute(s, sg, "voxtral_realtime run_batch: prefill compute failed"); st != ORLAY_OK) {
    return st;
  }
  std::vector<int32_t> first(static_cast<size_t>(n));
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));
  for (int32_t i = 0; i < n; ++i) {
    Clip& c = clips[static_cast<size_t>(i)];
    c.token = first[static_cast<size_t>(i)];
    // Set for inactive clips too, because the step loop fills in ids and slots for the full batch.
    c.position = P;
    // The prefill's argmax is already the first output token.
    if (c.active) c.generated.push_back(c.token);
  }

  if (const orlay_status st = begin(sg); st != ORLAY_OK) return st;
  const StepBatchedGraph stg =
      build_step_batched(sg.ctx(), m.weights, hp, s.kv_batched, s.ada_scale, n_kv, n, s.flash_decoder);
  if (stg.graph == nullptr || stg.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
  if (const orlay_status st =
          allocate(sg, stg.graph, "voxtral_realtime run_batch: step graph allocation failed — out of memory.");
      st != ORLAY_OK) {
    return st;
  }
  if (const orlay_status st = decode_batched(s, m, sg, stg, clips); st != ORLAY_OK) return st;
  const int64_t t3 = engine_now_us();
  // The batch's phase times are split evenly over the clips that succeeded. The floor of 1 avoids
  // a division by zero.
  const auto active = static_cast<uint64_t>(
      std::max<int64_t>(1, std::count_if(clips.begin(), clips.end(), [](const Clip& c) { return c.active; })));
  s.batch_results.resize(first_result);
  for (const Clip& c : clips) {
    BatchItemResult item;
    item.status = c.status;
    if (c.active) {
      item.status = ORLAY_OK;
      item.text = tokens_to_text(m, c.generated);
      item.raw_text = m.tok.decode(c.generated.data(), static_cast<int32_t>(c.generated.size()));
      item.has_result = 1;
      SegmentEntry seg;
      seg.text = item.text;
      // For example, 160000 samples at 16000 Hz give 10000 ms. The product is 64-bit, so long
      // clips do not overflow it.
      seg.t1_ms = c.samples * 1000 / std::max(1, hp.sample_rate);
      item.segments.push_back(std::move(seg));
      item.features_us = static_cast<uint64_t>(t1 - t0) / active;
      item.encode_us = static_cast<uint64_t>(t2 - t1) / active;
      item.decode_us = static_cast<uint64_t>(t3 - t2) / active;
    }
    s.batch_results.push_back(std::move(item));
  }
  return ORLAY_OK;
}

}  // namespace

orlay_status run_batch_serial(orlay_session* session, const float* const* samples, const int32_t* n_samples,
                              int32_t n, const orlay_run_params& params) {
  for (int32_t i = 0; i < n; ++i) {
    if (session_should_abort(session)) return ORLAY_ERR_ABORTED;
    // Clears the previous clip's result, which is why the snapshot below is taken within the same
    // pass.
    session->reset_result();
    orlay_status st = ORLAY_ERR_INVALID_ARGUMENT;
    if (samples[i] != nullptr && n_samples[i] > 0) st = run(session, samples[i], n_samples[i], params);
    if (st == ORLAY_OK) {
      session->batch_results.push_back(session->snapshot_result(ORLAY_OK));
    } else {
      // A failing clip gets an item with its status and the loop continues, so items stay in input
      // order.
      BatchItemResult item;
      item.status = st;
      session->batch_results.push_back(std::move(item));
    }
  }
  return ORLAY_OK;
}

orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params) {
  // Null arrays are accepted when n is zero. The descriptor comparison also has to precede the
  // cast to Session below.
  if (session == nullptr || session->model == nullptr || session->model->descriptor != &descriptor ||
      (n > 0 && (samples == nullptr || n_samples == nullptr))) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<Session*>(session);
  const Model& m = s.vm();
  if (m.store.backends.backends.empty() || !m.frontend.has_value()) return ORLAY_ERR_INVALID_ARGUMENT;
  if (n < 1) return ORLAY_OK;
  // Dumps are settled before the choice: with them on, the serial runs dump.
  dump_init();
  // The batched graph builders refuse to run without flash attention, and a single clip gains
  // nothing from batching. The run parameters reach the serial path only.
  if (s.flash_decoder && !dump_enabled() && n != 1) return batched(s, m, samples, n_samples, n);
  return run_batch_serial(session, samples, n_samples, n, params);
}

}  // namespace orlay::voxtral_realtime
