// The buffered streaming step: one window of left context, chunk and right
// context encoded afresh with the offline encoder under a chunk mask; only
// the chunk's frames are decoded.
#include <algorithm>
#include <cstdio>
#include <limits>

#include "arch/parakeet/parakeet.h"
#include "core/log.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::parakeet {

// Moves a window over the stream's samples and turns each position into decoded tokens. A step
// shifts the left, chunk and right spans, copies their samples out of the session, computes mel
// features, runs a freshly built encoder graph and feeds the chunk's frames to the RNN-T decoder.
// The mask function supplies the attention pattern for that graph. Spans, sample count and decoder
// state live in the session and link one step to the next, so steps must run in stream order, with
// the new samples already in `s.pcm`.
std::vector<float> buffered_mask_values(int32_t t, int32_t t_expected, int32_t l, int32_t c, int32_t r) {
  const float closed = -std::numeric_limits<float>::infinity();
  std::vector<float> out(static_cast<size_t>(std::max(t, 0)) * static_cast<size_t>(std::max(t, 0)), closed);
  // Guards the division by `c` below; the mask then stays fully closed.
  if (c <= 0) return out;
  // Rows and columns from `v` on stay closed, so frames past the audio take no part in attention.
  const int32_t v = std::min(t, t_expected);
  for (int32_t i = 0; i < v; ++i) {
    // Frames of one chunk share the same range. With l = 70, c = 14, r = 13 and 97 frames, frame
    // 90 lies in the chunk starting at 84: lo = 84 - 70 = 14, and hi = 13 + 98 = 111 is cut to 97.
    const int32_t lo = std::max(c * (i / c) - l, 0);
    const int32_t hi = std::min(std::min(r + c * (i / c + 1), t), v);
    for (int32_t j = lo; j < hi; ++j) out[static_cast<size_t>(i) * static_cast<size_t>(t) + static_cast<size_t>(j)] = 0.0f;
  }
  return out;
}

orlay_status buffered_stream_step(ParakeetSession& s, const ParakeetModel& m, int64_t new_samples, bool final,
                                  int64_t pad_samples) {
  // Checked before any window state changes.
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  if (!m.frontend.has_value()) return refuse(ORLAY_ERR_INVALID_ARGUMENT, "parakeet buffered: model has no MelFrontend");
  const ParakeetHparams& hp = m.hparams;
  // Samples per encoder frame: a hop of 160 with subsampling by 8 gives 1280.
  const int64_t g = int64_t{hp.fe_hop_length} * hp.subsampling_factor;
  if (g <= 0 || new_samples < 0 || pad_samples < 0) return ORLAY_ERR_INVALID_ARGUMENT;

  // Window bookkeeping, in samples.
  const int64_t prev = s.cur_chunk + s.held_left;
  // The old right context and the new samples together supply the next chunk and its right
  // context. Unless `final` is set they must cover at least one chunk, or `right` would be
  // negative.
  const int64_t after = s.held_right + new_samples;
  // The last step takes everything left as its chunk, with no right context.
  const int64_t chunk = final ? after : s.win_chunk_samples;
  const int64_t right = final ? 0 : after - s.win_chunk_samples;
  const int64_t limit = int64_t{s.win_left_samples} + s.win_chunk_samples + s.win_right_samples;
  // Whatever exceeds the full window is dropped from the oldest left context. For spans of 89600,
  // 17920 and 16640 samples, a full window gains a chunk of 17920 and loses as many, so
  // `held_left` stays at 89600.
  const int64_t excess = std::max<int64_t>(right + chunk + prev - limit, 0);
  s.held_left = prev - excess;
  s.cur_chunk = chunk + pad_samples;
  s.held_right = right;
  const int64_t n = s.held_left + s.cur_chunk + s.held_right;
  // Position in `s.pcm` of the window's first sample, counted back from the end of the new audio
  // plus padding.
  const int64_t start = s.audio_taken + new_samples + pad_samples - n;
  if (n <= 0 || n > std::numeric_limits<int32_t>::max()) return ORLAY_ERR_INVALID_ARGUMENT;
  std::vector<float> window(static_cast<size_t>(n), 0.0f);
  const int64_t have = static_cast<int64_t>(s.pcm.size());
  for (int64_t k = 0; k < n; ++k) {
    // Positions outside the stored audio keep their zeros, which is how the padding becomes
    // silence.
    if (start + k >= 0 && start + k < have) window[static_cast<size_t>(k)] = s.pcm[static_cast<size_t>(start + k)];
  }
  BufferedWindow win;
  win.left = s.win_left_frames;
  win.chunk = s.win_chunk_frames;
  win.right = s.win_right_frames;
  // Whole frames only, padding included: 124160 / 1280 = 97. Encoder frames beyond this count are
  // masked below.
  win.frames_with_audio = static_cast<int32_t>(n / g);

  int32_t n_mels = 0, n_frames = 0;
  int64_t t0 = engine_now_us();
  if (const orlay_status st = m.frontend->compute(window.data(), window.size(), s.mel, n_mels, n_frames, 0);
      st != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "parakeet buffered: MelFrontend::compute failed (%s)", orlay_status_string(st));
    return st;
  }
  s.features_us += static_cast<uint64_t>(engine_now_us() - t0);

  if (dump_enabled()) {
    char name[64];
    std::snprintf(name, sizeof(name), "stream.chunk.%d.enc.mel.in", s.step_index);
    const int64_t mel_shape[2] = {n_mels, n_frames};
    dump_host_f32(name, s.mel.data(), int64_t{n_mels} * n_frames, mel_shape, 2, "encoder.mel");
    std::snprintf(name, sizeof(name), "stream.chunk.%d.window", s.step_index);
    const float values[4] = {static_cast<float>(win.left), static_cast<float>(win.chunk), static_cast<float>(win.right),
                             static_cast<float>(win.frames_with_audio)};
    const int64_t shape[1] = {4};
    dump_host_f32(name, values, 4, shape, 1, "buffered_streaming.window");
  }
  reset_graph_memo(s.graph_memo);
  SessionGraph sg(s, m.store.backends.backends, "parakeet buffered");
  const int32_t n_layers = static_cast<int32_t>(m.weights.layers.size());
  if (begin_encoder_graph(s, sg, n_layers) != ORLAY_OK) {
    return refuse(ORLAY_ERR_OUT_OF_MEMORY, "parakeet buffered: ggml_init for compute_ctx failed");
  }
  EncoderGraph eg = build_encoder_graph(sg.ctx(), m.weights, hp, n_frames, attention_precision(s),
                                        m.backend_name.c_str(), nullptr, 1, false, false, 0, &win);
  if (eg.mel_in == nullptr || eg.output == nullptr || eg.graph == nullptr) return ORLAY_ERR_GGUF_LOAD;
  sg.adopt(eg.graph);
  // Inputs have no memory until the graph is allocated, so each upload comes after this.
  if (const orlay_status st = sg.alloc("buffered encoder"); st != ORLAY_OK) return st;
  upload_values(eg.mel_in, s.mel);
  const int32_t t = static_cast<int32_t>(eg.output->ne[1]);
  if (eg.pos_emb_in != nullptr) {
    const int32_t rows = static_cast<int32_t>(eg.pos_emb_in->ne[1]);
    // The last argument is the middle row: 96 for 193 rows.
    s.pos_emb = pos_emb_values(hp.d_model, rows, (rows - 1) / 2);
    upload_values(eg.pos_emb_in, s.pos_emb);
  }
  if (eg.conv_pad_mask_in != nullptr) {
    std::vector<float> pad(static_cast<size_t>(t), 0.0f);
    // Ones mark frames with audio, zeros the rest; the clamp keeps the fill inside the vector if
    // the encoder gives fewer frames than expected.
    std::fill(pad.begin(), pad.begin() + std::clamp(win.frames_with_audio, 0, t), 1.0f);
    upload_values(eg.conv_pad_mask_in, pad);
  }
  if (eg.chunked_mask_in != nullptr) {
    upload_values(eg.chunked_mask_in, buffered_mask_values(t, win.frames_with_audio, win.left, win.chunk, win.right));
  }
  if (const orlay_status st = upload_prompt(hp, eg, s.run_params.language, 1, "parakeet buffered"); st != ORLAY_OK) {
    return st;
  }
  t0 = engine_now_us();
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  s.encode_us += static_cast<uint64_t>(engine_now_us() - t0);
  s.enc_out = eg.output;
  const int32_t dim = static_cast<int32_t>(eg.output->ne[0]);
  if (t <= 0) return refuse(ORLAY_ERR_GGUF_LOAD, "parakeet buffered: encoder produced %d frames", t);
  s.encoded.resize(static_cast<size_t>(dim) * static_cast<size_t>(t));
  ggml_backend_tensor_get(eg.output, s.encoded.data(), 0, s.encoded.size() * sizeof(float));
  if (dump_enabled()) {
    char name[64];
    std::snprintf(name, sizeof(name), "stream.chunk.%d.enc.final", s.step_index);
    const int64_t shape[2] = {t, dim};
    dump_host_f32(name, s.encoded.data(), static_cast<int64_t>(s.encoded.size()), shape, 2, "encoder.final");
  }

  // The chunk's frames after the left context; the right context comes back
  // as the next window's chunk.
  const int32_t skip = static_cast<int32_t>(s.held_left / g);
  const int32_t own = static_cast<int32_t>(s.cur_chunk / g);
  if (t > skip) {
    const int32_t avail = t - skip;
    // With 70 frames to skip and 14 of its own, a 97-frame window decodes frames 70 to 83. The
    // final step has nothing to hold back and decodes to the end.
    const int32_t n_dec = final ? avail : std::min(avail, own);
    if (n_dec > 0) {
      t0 = engine_now_us();
      // Decoder state and last token carry over between windows, so the text continues across
      // chunks. `stream_frames` still holds the count before this chunk and grows only after the
      // decode succeeds.
      if (const orlay_status st = decode_rnnt_stream(
              m.decoder, s, s.encoded.data() + static_cast<size_t>(skip) * static_cast<size_t>(dim), n_dec, dim,
              s.stream_state, s.stream_last_token, s.stream_frames, s.n_threads, s.steps);
          st != ORLAY_OK) {
        return st;
      }
      s.decode_us += static_cast<uint64_t>(engine_now_us() - t0);
      s.stream_frames += n_dec;
    }
  }
  // Padding is left out, as it was never part of `s.pcm`; counting it would shift the next
  // window's start.
  s.audio_taken += new_samples;
  ++s.step_index;
  s.started = true;
  return ORLAY_OK;
}

}  // namespace orlay::parakeet
