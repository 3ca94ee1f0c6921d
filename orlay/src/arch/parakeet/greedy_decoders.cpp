// The four greedy decoders of the parakeet heads: TDT (token and duration
// from one joint), RNN-T, RNN-T over streaming chunks, and CTC.
#include <cmath>
#include <utility>

#include "arch/parakeet/parakeet.h"
#include "core/log.h"
#include "dump/dump.h"
#include "session/session_graph.h"
#include "threads/parallel_for.h"

namespace orlay::parakeet {

// Confidence is one minus the entropy of the softmax of the logits, divided by log(n), the largest
// entropy n classes can have. A uniform row gives about 0 and a single dominant class about 1; two
// classes at 0.9 and 0.1 have entropy 0.325, and 1 - 0.325 / 0.693 gives 0.53. Null or empty input
// returns 1.
float entropy_confidence(const float* logits, int32_t n) {
  if (logits == nullptr || n < 1) return 1.0f;
  const double log_n = std::log(static_cast<double>(n));
  // With one class log(1) is 0, and the division at the end would be by zero, so a lone class
  // counts as full confidence.
  if (log_n <= 0.0) return 1.0f;
  float m = logits[0];
  for (int32_t i = 1; i < n; ++i) m = std::max(m, logits[i]);
  std::vector<float> e(static_cast<size_t>(n));
  double sum = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow, and the sum is
    // at least 1, so its inverse is finite.
    e[static_cast<size_t>(i)] = std::exp(logits[i] - m);
    sum += e[static_cast<size_t>(i)];
  }
  const float inv = static_cast<float>(1.0 / sum);
  double entropy = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    const float p = e[static_cast<size_t>(i)] * inv;
    // The small constant keeps the logarithm finite when a probability has underflowed to 0; that
    // class then adds nothing to the entropy.
    entropy -= static_cast<double>(p) * std::log(static_cast<double>(p) + 1e-10);
  }
  return static_cast<float>(1.0 - entropy / log_n);
}

namespace {

// A positive request is taken as given; zero or a negative value leaves the choice to
// resolve_n_threads.
int32_t threads_of(int32_t n_threads) { return n_threads > 0 ? n_threads : resolve_n_threads(8); }

bool dims_ok(const float* enc, int32_t n_frames, int32_t dim) { return enc != nullptr && n_frames > 0 && dim > 0; }

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

// The joint's outputs are the tokens (blank last), then one per duration.
bool transducer_consistent(const ParakeetDecoder& d) {
  // step() reads the token logits from the first vocab outputs and the duration logits right
  // behind them, so the sizes must add up exactly. With vocab 1025 and 5 durations the joint must
  // have 1030 outputs and the blank must be 1024; with no durations its outputs equal vocab. A
  // vocab of 2 is the least that holds one token and the blank.
  const PredictorRuntime& p = d.predictor;
  return p.vocab >= 2 && d.blank_id == p.vocab - 1 && !p.layers.empty() &&
         d.joint.n_out == p.vocab + static_cast<int32_t>(d.durations.size()) && d.joint.pred_dim == p.hidden;
}

// What one transducer decode call holds: its step graphs, the projected
// encoder frames, the committed and candidate LSTM states and the timers.
class TransducerRun {
 public:
  // The decoder is held by reference, so it must outlive the run. begin() has to succeed before
  // the first step(), because it fills the projected frames and sizes the LSTM states.
  TransducerRun(const ParakeetDecoder& d, orlay_session& session) : d_(d), pred_(session), joint_(session) {}

  // Graphs and projection; `label` names the decoder in messages.
  orlay_status begin(orlay_session& session, const float* enc, int32_t n_frames, int32_t dim, int32_t n_threads,
                     const char* label) {
    const int32_t threads = threads_of(n_threads);
    if (!set_decoder_threads(pred_, d_.predictor, threads) || !prepare_joint(joint_, d_.joint)) {
      engine_log(ORLAY_LOG_ERROR, "parakeet decoder: ggml decode graph build failed");
      return ORLAY_ERR_BACKEND;
    }
    const int64_t t0 = engine_now_us();
    // All encoder frames are projected once here, so each step only picks its row of proj_ and
    // does not project again.
    const orlay_status s = project_encoder(d_.joint, session, enc, n_frames, dim, threads, proj_);
    enc_proj_us += engine_now_us() - t0;
    // An abort is passed on unchanged and without an error line, while other projection failures
    // are logged and become a backend error.
    if (s == ORLAY_ERR_ABORTED) return s;
    if (s != ORLAY_OK) {
      engine_log(ORLAY_LOG_ERROR, "%s: enc_proj graph failed", label);
      return ORLAY_ERR_BACKEND;
    }
    // Both states get the same shape, one entry per predictor layer, because step() swaps them.
    // This also clears committed, so a state carried from an earlier chunk has to be put in after
    // begin().
    reset_lstm_state(committed, static_cast<int32_t>(d_.predictor.layers.size()), d_.predictor.hidden);
    reset_lstm_state(candidate, static_cast<int32_t>(d_.predictor.layers.size()), d_.predictor.hidden);
    return ORLAY_OK;
  }

  // One step at `frame`: the predictor when due, then the joint; the token
  // chosen is in `token`, an emitted one appended to `out`.
  orlay_status step(int32_t frame, int64_t out_frame, int32_t duration_if_rnnt, std::vector<DecodedStep>& out,
                    int32_t& token, int32_t& duration) {
    // The predictor depends only on last_token and the committed state. A blank changes neither,
    // so pred_out_ from the last run is used again until a token is emitted. The predictor reads
    // committed and writes candidate, which keeps the old state intact until the token is known.
    if (need_predictor_) {
      const int64_t t0 = engine_now_us();
      const orlay_status s = run_predictor(d_.predictor, pred_, last_token, committed, candidate, embed_, &pred_out_);
      pred_us += engine_now_us() - t0;
      if (s != ORLAY_OK) return s;
      need_predictor_ = false;
    }
    const int64_t t1 = engine_now_us();
    // The offset is computed in size_t, so frame times hidden width cannot overflow 32 bits on
    // long audio.
    const float* proj = proj_.data() + static_cast<size_t>(frame) * static_cast<size_t>(d_.joint.hidden);
    const orlay_status s = run_joint(d_.joint, joint_, proj, pred_out_, logits);
    joint_us += engine_now_us() - t1;
    if (s != ORLAY_OK) return s;
    const int32_t vocab = d_.predictor.vocab;
    token = argmax_first(logits.data(), vocab);
    duration = duration_if_rnnt;
    // A TDT head replaces the caller's duration. The second argmax gives a position in the
    // duration list, not a number of frames: with durations 0, 1, 2, 3, 4, position 2 means two
    // frames.
    if (d_.head_kind == kHeadTdt) {
      const int32_t extra = static_cast<int32_t>(d_.durations.size());
      duration = d_.durations[static_cast<size_t>(argmax_first(logits.data() + vocab, extra))];
    }
    if (token != d_.blank_id) {
      const int64_t t2 = engine_now_us();
      // Only the token logits enter the confidence; the duration outputs behind them form a
      // separate choice and would distort the entropy.
      const float confidence = entropy_confidence(logits.data(), vocab);
      conf_us += engine_now_us() - t2;
      out.push_back({token, confidence, static_cast<int32_t>(out_frame), duration});
      // The new token has not been through the predictor yet. After the swap below, committed
      // holds the state before this token, and the next step feeds last_token into it. These two
      // values must stay a pair, and the streaming decoder hands both on together.
      last_token = token;
      // The state that took the previous token becomes the committed one.
      std::swap(committed, candidate);
      need_predictor_ = true;
    }
    return ORLAY_OK;
  }

  // Meaningful only right after the first step(), when embed_, logits and the LSTM states all come
  // from that step. The decoders call it when their iteration count is 1.
  void dump_first_step() const {
    if (!dump_enabled()) return;
    const int64_t h = d_.predictor.hidden;
    dump_host_f32("dec.embed.0", embed_.data(), h, &h, 1, "decoder.embed");
    // After an emission the candidate was swapped into `committed`.
    const LstmState& last = need_predictor_ ? committed : candidate;
    char name[64];
    for (size_t i = 0; i < last.h.size(); ++i) {
      std::snprintf(name, sizeof(name), "dec.lstm.%zu.h.0", i);
      dump_host_f32(name, last.h[i].data(), h, &h, 1, "decoder.lstm");
      std::snprintf(name, sizeof(name), "dec.lstm.%zu.c.0", i);
      dump_host_f32(name, last.c[i].data(), h, &h, 1, "decoder.lstm");
    }
    const int64_t n = d_.joint.n_out;
    dump_host_f32("dec.joint.0", logits.data(), n, &n, 1, "decoder.joint");
  }

  // These are public because decode_rnnt_stream puts the carried state and token in before the
  // loop and takes them out after it.
  LstmState committed, candidate;
  int32_t last_token = -1;
  std::vector<float> logits;
  int64_t enc_proj_us = 0, pred_us = 0, joint_us = 0, conf_us = 0;

 private:
  const ParakeetDecoder& d_;
  PredictorGraph pred_;
  JointCall joint_;
  std::vector<float> proj_;
  std::vector<float> embed_;
  const float* pred_out_ = nullptr;
  // Starts true so that the first step runs the predictor before pred_out_ is read.
  bool need_predictor_ = true;
};

// A bound on joint steps that grows with the audio: 100 frames allow 16 * 164 = 2624. The added 64
// leaves short input some room, so a single frame still gets 1040. The 64-bit product cannot
// overflow for a 32-bit frame count.
int64_t iteration_cap(int32_t n_frames) { return 16 * (static_cast<int64_t>(n_frames) + 64); }

}  // namespace

// Greedy TDT decoding in which each step gives a token and the number of frames to move. Steps are
// appended to out without clearing it, and those from before a failure stay there, so the caller
// must look at the status before using them.
orlay_status decode_tdt(const ParakeetDecoder& d, orlay_session& session, const float* enc, int32_t n_frames,
                        int32_t dim, int32_t n_threads, std::vector<DecodedStep>& out) {
  if (!dims_ok(enc, n_frames, dim)) return ORLAY_ERR_INVALID_ARGUMENT;
  if (dim != d.joint.enc_dim) {
    engine_log(ORLAY_LOG_ERROR, "parakeet decoder: enc d_model mismatch (got %d, expected %d)", dim, d.joint.enc_dim);
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  // The duration list must not be empty, since step() takes an argmax over it for this head.
  if (d.head_kind != kHeadTdt || d.durations.empty() || !transducer_consistent(d)) return ORLAY_ERR_INVALID_ARGUMENT;
  TransducerRun run(d, session);
  if (const orlay_status s = run.begin(session, enc, n_frames, dim, n_threads, "parakeet decoder"); s != ORLAY_OK) {
    return s;
  }
  const int64_t cap = iteration_cap(n_frames);
  // Used only with a global budget: the whole utterance shares frames times max_symbols steps, so
  // 100 frames at 10 symbols give 1000, whichever frames use them.
  int64_t budget = static_cast<int64_t>(n_frames) * d.max_symbols;
  int64_t iterations = 0;
  int64_t v = 0;
  int32_t n = 0;
  while (v < n_frames && iterations < cap && (!d.global_budget || budget > 0)) {
    ++iterations;
    int32_t token = 0, duration = 0;
    if (const orlay_status s = run.step(static_cast<int32_t>(v), v, 1, out, token, duration); s != ORLAY_OK) {
      return s;
    }
    if (iterations == 1) run.dump_first_step();
    if (d.global_budget) {
      --budget;
      // A blank with duration 0 would leave the frame, the token and the state as they are and
      // repeat, so it is moved on by one. A real token with duration 0 stays on its frame, because
      // the predictor has new input for the next step.
      v += (token == d.blank_id && duration == 0) ? 1 : duration;
      continue;
    }
    v += duration;
    // Counts steps on the current frame, blanks included, until the frame changes. When it reaches
    // max_symbols without a move, the frame is advanced by one. With max_symbols 0 that limit is
    // off and only the iteration cap stops a frame that does not move.
    ++n;
    if (duration > 0) {
      n = 0;
    } else if (d.max_symbols > 0 && n >= d.max_symbols) {
      v += 1;
      n = 0;
    } else if (token == d.blank_id && d.max_symbols > 0) {
      // The same blank would repeat until n reached max_symbols: those
      // iterations are charged at once.
      const int64_t r = d.max_symbols - n;
      // With max_symbols 10 and a blank on the third step, r is 7: the count rises by 7 and the
      // frame by one, as if the blank had been decoded seven more times. When the charge would
      // reach the cap, the shortcut is skipped and the loop goes on step by step.
      if (iterations + r < cap) {
        iterations += r;
        v += 1;
        n = 0;
      }
    }
  }
  engine_log(ORLAY_LOG_DEBUG,
             "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms  "
             "total=%.1f ms  per_iter=%.0f us",
             static_cast<int>(iterations), static_cast<int>(out.size()), n_frames, ms(run.enc_proj_us),
             ms(run.pred_us), ms(run.joint_us), ms(run.conf_us),
             ms(run.enc_proj_us + run.pred_us + run.joint_us + run.conf_us),
             static_cast<double>(run.pred_us + run.joint_us) / static_cast<double>(std::max<int64_t>(iterations, 1)));
  // The global budget is the decode's own end; a per-frame decode that
  // reaches the cap is stuck and its steps are not a transcript.
  if (d.global_budget || iterations < cap) return ORLAY_OK;
  engine_log(ORLAY_LOG_ERROR, "parakeet decoder: hit iteration cap (%d) — pathological logits or loop bug",
             static_cast<int>(cap));
  return ORLAY_ERR_BACKEND;
}

// Greedy RNN-T decoding: a token keeps the frame, a blank moves to the next one. Each emitted step
// is passed a duration of 1, and a CTC head is refused because it has no predictor or joint to
// run.
orlay_status decode_rnnt(const ParakeetDecoder& d, orlay_session& session, const float* enc, int32_t n_frames,
                         int32_t dim, int32_t n_threads, std::vector<DecodedStep>& out) {
  if (!dims_ok(enc, n_frames, dim)) return ORLAY_ERR_INVALID_ARGUMENT;
  if (dim != d.joint.enc_dim) {
    engine_log(ORLAY_LOG_ERROR, "parakeet decoder (rnnt): enc d_model mismatch (got %d, expected %d)", dim,
               d.joint.enc_dim);
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  if (d.head_kind == kHeadCtc || !transducer_consistent(d)) return ORLAY_ERR_INVALID_ARGUMENT;
  TransducerRun run(d, session);
  if (const orlay_status s = run.begin(session, enc, n_frames, dim, n_threads, "parakeet decoder"); s != ORLAY_OK) {
    return s;
  }
  const int64_t cap = iteration_cap(n_frames);
  int64_t iterations = 0;
  int32_t i = 0, n = 0;
  while (i < n_frames && iterations < cap) {
    ++iterations;
    int32_t token = 0, duration = 0;
    if (const orlay_status s = run.step(i, i, 1, out, token, duration); s != ORLAY_OK) return s;
    if (iterations == 1) run.dump_first_step();
    if (token != d.blank_id) {
      // The counter rises only when a limit is set, since the first test short-circuits. With a
      // limit of 10, the tenth token on a frame also moves to the next frame.
      if (d.max_symbols > 0 && ++n >= d.max_symbols) {
        ++i;
        n = 0;
      }
    } else {
      ++i;
      n = 0;
    }
  }
  engine_log(ORLAY_LOG_DEBUG,
             "decoder (rnnt): %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f "
             "ms  total=%.1f ms",
             static_cast<int>(iterations), static_cast<int>(out.size()), n_frames, ms(run.enc_proj_us),
             ms(run.pred_us), ms(run.joint_us), ms(run.conf_us),
             ms(run.enc_proj_us + run.pred_us + run.joint_us + run.conf_us));
  if (iterations < cap) return ORLAY_OK;
  engine_log(ORLAY_LOG_ERROR, "parakeet decoder (rnnt): hit iteration cap (%d) — pathological logits or loop bug",
             static_cast<int>(cap));
  return ORLAY_ERR_BACKEND;
}

// Decodes one chunk and carries the predictor state and last token to the next. frame_offset is
// the chunk's first frame in the whole stream: with an offset of 200, a token on local frame 3 is
// recorded at frame 203. An empty chunk is refused as an invalid argument and leaves the state
// alone.
orlay_status decode_rnnt_stream(const ParakeetDecoder& d, orlay_session& session, const float* enc, int32_t n_frames,
                                int32_t dim, LstmState& state, int32_t& last_token, int64_t frame_offset,
                                int32_t n_threads, std::vector<DecodedStep>& out) {
  if (!dims_ok(enc, n_frames, dim)) return ORLAY_ERR_INVALID_ARGUMENT;
  if (d.head_kind != kHeadRnnt) {
    engine_log(ORLAY_LOG_ERROR,
               "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is not "
               "RNN-T");
    return ORLAY_ERR_NOT_IMPLEMENTED;
  }
  if (dim != d.joint.enc_dim) {
    engine_log(ORLAY_LOG_ERROR, "parakeet decoder (rnnt-stream): enc d_model mismatch (got %d, expected %d)", dim,
               d.joint.enc_dim);
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  if (!transducer_consistent(d)) return ORLAY_ERR_INVALID_ARGUMENT;
  TransducerRun run(d, session);
  if (const orlay_status s = run.begin(session, enc, n_frames, dim, n_threads, "parakeet decoder (rnnt-stream)");
      s != ORLAY_OK) {
    return s;
  }
  // A carried state of another shape starts over from zeros and no token;
  // the caller's copy changes only when the chunk decodes.
  const size_t layers = d.predictor.layers.size(), hidden = static_cast<size_t>(d.predictor.hidden);
  bool shape_ok = state.h.size() == layers && state.c.size() == layers;
  for (size_t l = 0; shape_ok && l < layers; ++l) shape_ok = state.h[l].size() == hidden && state.c[l].size() == hidden;
  // -1 stands for no token yet. State and token are accepted or dropped together, because a state
  // without its pending token would continue from the wrong place.
  const bool token_ok = last_token >= -1 && last_token < d.predictor.vocab;
  if (shape_ok && token_ok) {
    run.committed = state;
    run.last_token = last_token;
  }
  const int64_t cap = iteration_cap(n_frames);
  int64_t iterations = 0;
  int32_t i = 0, n = 0;
  int64_t g = frame_offset;
  while (i < n_frames) {
    if (iterations >= cap) {
      engine_log(ORLAY_LOG_ERROR, "parakeet decoder (rnnt-stream): hit iteration cap (%d)", static_cast<int>(cap));
      return ORLAY_ERR_BACKEND;
    }
    int32_t token = 0, duration = 0;
    if (const orlay_status s = run.step(i, g, 1, out, token, duration); s != ORLAY_OK) return s;
    // The symbol count need not be carried between chunks: the loop ends only after a frame
    // advance, which sets it to 0.
    const bool advance = token == d.blank_id || (d.max_symbols > 0 && ++n >= d.max_symbols);
    if (advance) {
      ++i;
      ++g;
      n = 0;
    }
    ++iterations;
  }
  // The loop tests the cap only before a step, so a count that reaches it on the very last step is
  // caught here and the carried state is not replaced.
  if (iterations >= cap) {
    engine_log(ORLAY_LOG_ERROR, "parakeet decoder (rnnt-stream): hit iteration cap (%d)", static_cast<int>(cap));
    return ORLAY_ERR_BACKEND;
  }
  state = std::move(run.committed);
  last_token = run.last_token;
  return ORLAY_OK;
}

orlay_status decode_ctc(const ParakeetDecoder& d, const float* enc, int32_t n_frames, int32_t dim, int32_t n_threads,
                        std::vector<DecodedStep>& out) {
  if (!dims_ok(enc, n_frames, dim)) return ORLAY_ERR_INVALID_ARGUMENT;
  if (dim != d.ctc_dim) {
    engine_log(ORLAY_LOG_ERROR, "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)", dim, d.ctc_dim);
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  const size_t k_count = static_cast<size_t>(d.n_classes), width = static_cast<size_t>(dim);
  // Weights are stored class by class, dim values each, so 3 classes of width 4 need 12 weights
  // and 3 biases. The class count is tested first, which keeps a negative one from being used as a
  // size.
  if (d.n_classes < 1 || d.ctc_w.size() != k_count * width || d.ctc_b.size() != k_count) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  const int64_t t0 = engine_now_us();
  std::vector<float> logp(static_cast<size_t>(n_frames) * k_count, 0.0f);
  // Frames are independent and each writes only its own row of logp, so the workers need no lock.
  parallel_for(n_frames, threads_of(n_threads), [&](int32_t t) {
    const float* x = enc + static_cast<size_t>(t) * width;
    float* row = logp.data() + static_cast<size_t>(t) * k_count;
    for (size_t k = 0; k < k_count; ++k) {
      const float* w = d.ctc_w.data() + k * width;
      float acc = 0.0f;
      for (size_t i = 0; i < width; ++i) acc += x[i] * w[i];
      row[k] = acc + d.ctc_b[k];
    }
    return true;
  });
  const int64_t proj_us = engine_now_us() - t0;
  // Turns each row into log probabilities. Taking out the maximum before exp avoids overflow, and
  // adding it back gives the true log-sum: a row of 2 and 2 has s = 2 and norm = 2.693, so both
  // become -0.693, a probability of 0.5.
  for (int32_t t = 0; t < n_frames; ++t) {
    float* row = logp.data() + static_cast<size_t>(t) * k_count;
    float m = row[0];
    for (size_t k = 1; k < k_count; ++k) m = std::max(m, row[k]);
    double s = 0.0;
    for (size_t k = 0; k < k_count; ++k) s += std::exp(static_cast<double>(row[k] - m));
    const float norm = static_cast<float>(std::log(s)) + m;
    for (size_t k = 0; k < k_count; ++k) row[k] -= norm;
  }
  if (dump_enabled()) {
    const int64_t one = d.n_classes;
    dump_host_f32("dec.ctc.logprobs.0", logp.data(), one, &one, 1, "decoder.ctc.logprobs.0");
    const int64_t shape[2] = {n_frames, d.n_classes};
    dump_host_f32("dec.ctc.logprobs", logp.data(), static_cast<int64_t>(logp.size()), shape, 2,
                  "decoder.ctc.logprobs");
  }
  const size_t before = out.size();
  // -1 equals no class index, so the first frame can emit.
  int32_t previous = -1;
  for (int32_t t = 0; t < n_frames; ++t) {
    const float* row = logp.data() + static_cast<size_t>(t) * k_count;
    const int32_t k = argmax_first(row, d.n_classes);
    // Runs of one class collapse to their first frame, whose probability becomes the confidence.
    // The frames A, A, blank, A give A at 0 and again at 3.
    if (k != previous && k != d.ctc_blank) out.push_back({k, std::exp(row[k]), t, 1});
    previous = k;  // a blank separates two equal tokens
  }
  engine_log(ORLAY_LOG_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", n_frames, ms(proj_us),
             static_cast<int>(out.size() - before));
  return ORLAY_OK;
}

}  // namespace orlay::parakeet
