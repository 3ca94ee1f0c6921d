// The silero session: the stream state and the voice-activity operations.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "arch/silero_vad/silero_vad.h"
#include "core/log.h"
#include "dump/dump.h"
#include "session/session_graph.h"
#include "threads/parallel_for.h"

namespace orlay::silero_vad {

namespace {

// Writes what has gathered since the last flush, one array per name with the frame count as first
// dimension, then empties the buffers so the next stream starts from zero. The model is tested
// because the shapes come from its hparams.
void flush_dumps(Session& s) {
  if (!dump_enabled() || s.dump_frames == 0 || s.model == nullptr) return;
  const Hparams& hp = s.silero_model().hparams;
  const int64_t frames = s.dump_frames;
  const int64_t mag_shape[3] = {frames, hp.n_stft, hp.n_freq};
  dump_host_f32("fe.stft_mag", s.dump_stft_mag.data(), static_cast<int64_t>(s.dump_stft_mag.size()), mag_shape, 3,
                "encoder");
  for (int i = 0; i < 4; ++i) {
    const std::string name = "enc." + std::to_string(i) + ".out";
    const int64_t shape[3] = {frames, hp.steps(i + 1), hp.encoder_channels[i + 1]};
    dump_host_f32(name.c_str(), s.dump_enc[i].data(), static_cast<int64_t>(s.dump_enc[i].size()), shape, 3, "encoder");
  }
  const int64_t state_shape[2] = {frames, hp.lstm_hidden};
  dump_host_f32("dec.lstm_h", s.dump_lstm_h.data(), static_cast<int64_t>(s.dump_lstm_h.size()), state_shape, 2,
                "decoder");
  dump_host_f32("dec.lstm_c", s.dump_lstm_c.data(), static_cast<int64_t>(s.dump_lstm_c.size()), state_shape, 2,
                "decoder");
  const int64_t probs_shape[1] = {frames};
  dump_host_f32("vad.probs", s.dump_probs.data(), static_cast<int64_t>(s.dump_probs.size()), probs_shape, 1, "decoder");
  s.dump_stft_mag.clear();
  for (auto& e : s.dump_enc) e.clear();
  s.dump_lstm_h.clear();
  s.dump_lstm_c.clear();
  s.dump_probs.clear();
  s.dump_frames = 0;
}

}  // namespace

Session::~Session() {
  free_graph_slot(&tail_ctx, &tail_sched, &tail_sched_size);
  free_graph_slot(&single_ctx, &single_sched, &single_sched_size);
}

void Session::on_release() {
  // The core dropped the full graph's context and scheduler; the others go too.
  free_graph_slot(&tail_ctx, &tail_sched, &tail_sched_size);
  free_graph_slot(&single_ctx, &single_sched, &single_sched_size);
  // The handles point into contexts that are now gone. A fresh FrameGraph has frames = 0, which
  // marks its slot as unbuilt.
  full = FrameGraph{};
  tail = FrameGraph{};
  single = FrameGraph{};
  built_frames = 0;
}

// Ignores both arguments: the caller sets the session's model afterwards, and the state buffers
// get their sizes in vad_reset, once the hparams can be reached.
orlay_vad_session* vad_session_new(const orlay_model*, const orlay_session_params*) { return new Session(); }

// Starts a new stream. Dumps of the old one are flushed before the state is zeroed; the built
// graphs are kept, since they do not depend on the stream.
void vad_reset(orlay_vad_session* session) {
  if (session == nullptr || session->model == nullptr) return;
  auto& s = *static_cast<Session*>(session);
  const Hparams& hp = s.silero_model().hparams;
  flush_dumps(s);
  try {
    s.h.assign(static_cast<size_t>(hp.lstm_hidden), 0.0f);
    s.c.assign(static_cast<size_t>(hp.lstm_hidden), 0.0f);
    s.context.assign(static_cast<size_t>(hp.context_samples), 0.0f);
    s.frame_scratch.assign(static_cast<size_t>(hp.padded_samples), 0.0f);
    s.gate_scratch.assign(4 * static_cast<size_t>(hp.lstm_hidden), 0.0f);
  } catch (const std::bad_alloc&) {
    // Left unsized: the next process reports the shortage.
    s.h.clear();
  }
}

namespace {

// Scores n_frames frames in batches of up to kMaxBatchFrames. pcm must hold n_frames *
// frame_samples values and probs n_frames. The context, h and c carry over between batches and
// calls, so a stream's frames must arrive in order.
orlay_status process_body(orlay_vad_session* session, const float* pcm, int32_t n_frames, float* probs) {
  if (session == nullptr || session->model == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<Session*>(session);
  // Must come before silero_model(), whose cast to this family's Model is unchecked.
  if (s.model->descriptor != &descriptor) return ORLAY_ERR_INVALID_ARGUMENT;
  const Hparams& hp = s.silero_model().hparams;
  const bool dumping = dump_init();
  if (s.n_threads < 1) s.n_threads = resolve_n_threads(8);
  // Comes before the pointer test, so an empty call succeeds even with null buffers.
  if (n_frames < 1) return ORLAY_OK;
  if (pcm == nullptr || probs == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  // A session that was never reset starts a fresh stream.
  if (s.h.size() != static_cast<size_t>(hp.lstm_hidden)) vad_reset(&s);
  // The size of h marks a usable state. vad_reset empties it when an allocation fails, and
  // lstm_hidden is at least 1, so a mismatch here means memory ran out.
  if (s.h.size() != static_cast<size_t>(hp.lstm_hidden)) return ORLAY_ERR_OUT_OF_MEMORY;

  const size_t g = 4 * static_cast<size_t>(hp.lstm_hidden);
  const size_t window_values = static_cast<size_t>(hp.n_fft) * static_cast<size_t>(hp.n_stft);
  for (int32_t first = 0; first < n_frames; first += kMaxBatchFrames) {
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    const int32_t batch = std::min(n_frames - first, kMaxBatchFrames);
    const int32_t graph_frames = graph_frames_of(batch);
    // A batch of 3 frames runs on the 4-frame graph. assign, unlike resize, clears old values, so
    // the fourth frame's windows are zeros and not leftovers from an earlier batch.
    s.windows.assign(window_values * static_cast<size_t>(graph_frames), 0.0f);
    s.gates.resize(g * static_cast<size_t>(graph_frames));
    // The offset is computed in size_t because frames times samples can pass the int32 range: at
    // 512 samples that happens from frame 4194304.
    prepare_windows(hp, pcm + static_cast<size_t>(first) * static_cast<size_t>(hp.frame_samples), batch,
                    s.windows.data(), s.context, s.frame_scratch);
    const int64_t t0 = engine_now_us();
    if (const orlay_status st = compute(s, graph_frames, batch); st != ORLAY_OK) {
      session_pause_threads(s);
      return st;
    }
    const int64_t t1 = engine_now_us();
    // Takes the real batch, not graph_frames, so a padding frame does not advance h and c or
    // produce a probability.
    lstm_decoder(s, s.gates.data(), batch, probs + first);
    const int64_t t2 = engine_now_us();
    s.encode_us += static_cast<uint64_t>(t1 - t0);
    s.decode_us += static_cast<uint64_t>(t2 - t1);
    // Counts real frames; flush_dumps uses the total as the first dimension of its arrays.
    if (dumping) s.dump_frames += batch;
  }
  session_pause_threads(s);
  return ORLAY_OK;
}

}  // namespace

orlay_status vad_process(orlay_vad_session* session, const float* pcm, int32_t n_frames, float* probs) {
  try {
    return process_body(session, pcm, n_frames, probs);
  } catch (const std::bad_alloc&) {
    engine_log(ORLAY_LOG_ERROR, "%s: out of memory", kWho);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
}

}  // namespace orlay::silero_vad
