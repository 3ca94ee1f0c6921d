// The qwen3_asr session and its single-utterance run: log-mel features, the
// audio encoder, the chat-prompt prefill and the greedy decode loop.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "causal_lm/context_budget.h"
#include "causal_lm/graph_lines.h"
#include "causal_lm/greedy_loop.h"
#include "causal_lm/run_steps.h"
#include "core/env.h"
#include "core/log.h"
#include "decode/generation_budget.h"
#include "decode/repetition_guard.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::qwen3_asr {
namespace {

// The tag handed to SessionGraph, the cache preparation and the greedy loop. The log lines written
// in this file spell out their own prefix, so a rename has to touch both.
constexpr const char* kRunWho = "qwen3_asr run";
constexpr int64_t kFirstWindow = 1024;  // the cache, doubled as the run needs
// Bit patterns of IEEE half floats, for the step mask that is uploaded as raw 16-bit values. The
// mask is added to attention scores: zero leaves a position visible, and minus infinity removes it
// in the softmax.
constexpr uint16_t kF16Zero = 0x0000;
constexpr uint16_t kF16MinusInf = 0xFC00;
void fill_f16(std::vector<uint16_t>& out, size_t n, uint16_t v) { out.assign(n, v); }

// Uploads an all-zero mask of `n` values in the tensor's type.
void upload_zero_mask(ggml_tensor* t) {
  // Zero is all-zero bytes in F32 and F16 alike, so sizing the buffer by ggml_nbytes works without
  // asking which type the mask has.
  std::vector<uint8_t> zeros(ggml_nbytes(t), 0);
  ggml_backend_tensor_set(t, zeros.data(), 0, zeros.size());
}

// Taps are optional graph outputs. A null one was not built for this run and is passed over.
void dump_if(const char* name, ggml_tensor* t, const char* stage) {
  if (t != nullptr) dump_tensor(name, t, stage);
}

// The session's result from a parsed answer.
void store_result(QwenAsrSession& s, const BatchItemResult& item) {
  s.text = item.text;
  s.raw_text = item.raw_text;
  s.detected_language = item.detected_language;
  s.segments = item.segments;
  s.timestamps = item.timestamps;
  s.has_result = 1;
}

// Times are in milliseconds. graph_build, tensor_set, compute and tensor_get are parts of
// step_loop, so the sum printed by log_perf leaves them out; adding them would count the loop
// twice.
struct Perf {
  double mel = 0, enc_build = 0, enc_compute = 0, enc_d2h = 0, prefill_build = 0, prefill_compute = 0,
         prefill_logits = 0, step_loop = 0, graph_build = 0, tensor_set = 0, compute = 0, tensor_get = 0;
  int32_t enc_floats = 0, t_prompt = 0, vocab = 0, steps = 0;
};

void log_perf(const Perf& p) {
  // steps is 0 when the prefill's first token already ends the answer, and the per-step columns
  // then print 0 instead of dividing by zero.
  const double per = p.steps > 0 ? 1.0 / p.steps : 0.0;
  engine_log(ORLAY_LOG_DEBUG,
             "qwen3_asr perf breakdown:\n"
             "  mel              %8.2f ms\n"
             "  enc_build        %8.2f ms  (graph + sched + uploads)\n"
             "  enc_compute      %8.2f ms\n"
             "  enc_d2h          %8.2f ms  (%d floats)\n"
             "  prefill_build    %8.2f ms  (kv_init + prompt + graph + sched + uploads)\n"
             "  prefill_compute  %8.2f ms  (T_prompt=%d)\n"
             "  prefill_logits   %8.2f ms  (readback + argmax, vocab=%d)\n"
             "  step_loop        %8.2f ms  (%d steps, %.2f ms/step)\n"
             "    ctx_reset    %8.2f ms  (%.3f ms/step)\n"
             "    graph_build  %8.2f ms  (%.3f ms/step)\n"
             "    sched_alloc  %8.2f ms  (%.3f ms/step)\n"
             "    tensor_set   %8.2f ms  (%.3f ms/step)\n"
             "    compute      %8.2f ms  (%.3f ms/step)\n"
             "    tensor_get   %8.2f ms  (%.3f ms/step)\n"
             "  ---\n"
             "  sum              %8.2f ms",
             p.mel, p.enc_build, p.enc_compute, p.enc_d2h, p.enc_floats, p.prefill_build, p.prefill_compute,
             p.t_prompt, p.prefill_logits, p.vocab, p.step_loop, p.steps, p.step_loop * per, 0.0, 0.0, p.graph_build,
             p.graph_build * per, 0.0, 0.0, p.tensor_set, p.tensor_set * per, p.compute, p.compute * per, p.tensor_get,
             p.tensor_get * per,
             p.mel + p.enc_build + p.enc_compute + p.enc_d2h + p.prefill_build + p.prefill_compute + p.prefill_logits +
                 p.step_loop);
}

orlay_status aborted(QwenAsrSession& s) { return session_should_abort(&s) ? ORLAY_ERR_ABORTED : ORLAY_OK; }

// Runs the stages in order, passing data between them through host memory: features go to s.mel,
// encoder output to s.audio_embeds, and that buffer is uploaded into the prefill graph. One
// SessionGraph is begun anew for the encoder, prefill and step graphs, so each result is read back
// before the next begin. A failing stage returns at once, before store_result is reached.
orlay_status run_impl(QwenAsrSession& s, const float* samples, int32_t n_samples, const orlay_run_params& params) {
  const QwenAsrModel& m = s.qwen_model();
  const Hparams& hp = m.hparams;
  Perf perf;
  // The abort callback is polled before the work and between the steps of
  // it (and inside each graph by the back end).
  if (const orlay_status st = aborted(s); st != ORLAY_OK) return st;
  std::vector<int32_t> hint;
  // A null or empty language means no hint. The flag is needed again at the end, because the
  // answer is parsed differently when the language was given in the prompt.
  const bool hinted = params.language != nullptr && params.language[0] != '\0';
  if (hinted) {
    // Rendered before any audio work, so a language that cannot be turned into a hint fails the
    // run without the cost of encoding.
    if (const orlay_status st = render_language_hint(m.tok, params.language, hint); st != ORLAY_OK) return st;
  }
  dump_init();
  if (!m.frontend.has_value()) {
    engine_log(ORLAY_LOG_ERROR, "qwen3_asr run: model has no MelFrontend");
    return ORLAY_ERR_INVALID_ARGUMENT;
  }

  // t0 is one stopwatch restarted for each stage, and step_once captures it by reference. The
  // loop's total therefore has its own start, loop_start.
  int64_t t0 = engine_now_us();
  int32_t n_mels = 0;
  int32_t n_frames = 0;
  const orlay_status fs =
      m.frontend->compute(samples, static_cast<size_t>(n_samples), s.mel, n_mels, n_frames, s.n_threads, 0);
  if (fs != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "qwen3_asr run: MelFrontend::compute failed (%s)", orlay_status_string(fs));
    return fs;
  }
  s.features_us = static_cast<uint64_t>(engine_now_us() - t0);
  perf.mel = static_cast<double>(s.features_us) / 1000.0;
  if (dump_enabled()) {
    const int64_t shape[] = {n_mels, n_frames};
    dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "frontend.mel.norm");
  }
  if (const orlay_status st = aborted(s); st != ORLAY_OK) return st;

  // The plan fixes the encoder's input shape and token count. In the reference test 150 frames
  // make two chunks that yield 13 and 7 tokens, so t_enc below is 20.
  const ChunkPlan plan = plan_chunks(n_frames, hp);
  if (plan.n_chunks < 1) {
    engine_log(ORLAY_LOG_ERROR, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", n_frames);
    return ORLAY_ERR_GGUF_LOAD;
  }

  // Encoder.
  t0 = engine_now_us();
  SessionGraph sg(s, m.store.backends.backends, kRunWho);
  // Failures of begin, allocation and compute are logged here with their own wording; leaving the
  // graph's lines on would report the same failure twice.
  sg.set_failure_lines(false);
  if (sg.begin(kGraphTensors, kGraphNodes) != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "qwen3_asr run: ggml_init for compute_ctx failed");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const EncoderGraph enc = build_encoder(sg.ctx(), m.weights, hp, plan, s.use_flash_encoder);
  if (enc.graph == nullptr || enc.output == nullptr) return ORLAY_ERR_GGUF_LOAD;
  sg.adopt(enc.graph);
  if (const orlay_status st =
          alloc_graph(sg, "encoder", "qwen3_asr run: encoder graph allocation failed — out of memory.");
      st != ORLAY_OK) {
    return st;
  }
  {
    // The buffer spans whole chunks and starts at zero, so whatever fill_mel_chunks leaves
    // unwritten in a short last chunk is zero padding.
    std::vector<float> chunks(static_cast<size_t>(ggml_nelements(enc.mel_in)), 0.0f);
    fill_mel_chunks(s.mel, n_mels, plan, 0, chunks);
    ggml_backend_tensor_set(enc.mel_in, chunks.data(), 0, chunks.size() * sizeof(float));
    // The table has tokens_per_chunk rows, not one per token of the utterance, so positions start
    // again at zero in each chunk.
    const std::vector<float> pos = sinusoid_table(hp.enc_d_model, plan.tokens_per_chunk, 10000.0);
    ggml_backend_tensor_set(enc.pos_emb_in, pos.data(), 0, pos.size() * sizeof(float));
    upload_zero_mask(enc.attn_mask_in);
  }
  perf.enc_build = ms_since(t0);
  t0 = engine_now_us();
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) {
    // An abort is the caller's own request, so it is returned without an error line. The prefill
    // and step computes follow the same rule.
    if (st != ORLAY_ERR_ABORTED) engine_log(ORLAY_LOG_ERROR, "qwen3_asr run: encoder graph compute failed (%d)", st);
    return st;
  }
  // Covers the graph compute alone. Building and uploading before it, and the readback after it,
  // appear only in the perf breakdown.
  s.encode_us = static_cast<uint64_t>(engine_now_us() - t0);
  perf.enc_compute = static_cast<double>(s.encode_us) / 1000.0;
  if (dump_enabled()) {
    dump_if("enc.subsample.out", enc.subsample_out, "enc.subsample");
    dump_if("enc.pos_add.out", enc.pos_add_out, "enc.pos_add");
    dump_if("enc.block.0.out", enc.block0_out, "enc.block.0");
    dump_if("enc.block.last.out", enc.block_last_out, "enc.block.last");
    dump_if("enc.ln_post.out", enc.ln_post_out, "enc.ln_post");
    dump_if("enc.proj.out", enc.proj_out, "enc.proj");
  }
  t0 = engine_now_us();
  // ne[1] counts tokens and ne[0] is the embedding width, so the buffer holds t_enc rows one after
  // another. The token count used from here on comes from the graph's real output, not from the
  // plan.
  const int32_t t_enc = static_cast<int32_t>(enc.output->ne[1]);
  s.audio_embeds.resize(static_cast<size_t>(ggml_nelements(enc.output)));
  ggml_backend_tensor_get(enc.output, s.audio_embeds.data(), 0, s.audio_embeds.size() * sizeof(float));
  perf.enc_d2h = ms_since(t0);
  perf.enc_floats = static_cast<int32_t>(s.audio_embeds.size());
  // decode_us runs from here to the stored result, so it takes in prompt building, prefill, the
  // loop and the parsing of the answer.
  const int64_t decode_start = engine_now_us();
  if (const orlay_status st = aborted(s); st != ORLAY_OK) return st;

  // Prompt.
  t0 = engine_now_us();
  const int32_t ctx_size = context_size(s, hp);
  std::vector<int32_t> context_ids;
  // The budget for the caller's context text is what remains after audio, hint and the fixed
  // overhead. With 4096 positions, 20 audio tokens and no hint it is 4096 - 20 - 0 - 271 = 3805.
  // It is computed signed and in 64 bits because long audio can push it below zero.
  if (const orlay_status st =
          build_context_prompt(m.tok, &params,
                               static_cast<int64_t>(ctx_size) - t_enc - static_cast<int64_t>(hint.size()) -
                                   kContextOverhead,
                               context_ids);
      st != ORLAY_OK) {
    return st;
  }
  std::vector<int32_t> prompt;
  std::vector<int64_t> audio_positions;
  build_prompt(hp, chat_ids(m), t_enc, context_ids, hinted ? &hint : nullptr, prompt, audio_positions);
  const auto t_prompt = static_cast<int32_t>(prompt.size());
  // The audio tokens are taken to be one unbroken run starting at the first audio position, which
  // must exist. The suffix passed to build_decoder is what is left: with 35 prompt tokens, 20 of
  // them audio, a prefix of 9 would give a suffix of 6.
  const int32_t prefix_len = static_cast<int32_t>(audio_positions.front());
  const int32_t text_tokens = t_prompt - t_enc;
  // Keeps 256 positions free for the answer before any cache or graph is sized. In a 1024-position
  // context a prompt of 768 still passes, and 769 is refused.
  if (static_cast<int64_t>(t_prompt) + kGenerationReserve > ctx_size) {
    engine_log(ORLAY_LOG_ERROR,
               "qwen3_asr run: input too long — %d audio + %d prompt tokens leave no room for output within the "
               "%d-token context (need %d). Shorten the audio (see orlay_capabilities.max_audio_ms) or split it into "
               "segments.",
               t_enc, text_tokens, ctx_size, t_prompt + kGenerationReserve);
    return ORLAY_ERR_AUDIO_TOO_LONG;
  }
  // Weighs an allowance derived from the audio's length, the 256 reserve and the positions left
  // after the prompt. The check above ensures that the last of these is at least 256.
  const int64_t max_new = causal_lm::output_budget(generation_budget(t_enc, m.context_budget.audio_ms_per_position),
                                                   kGenerationReserve, static_cast<int64_t>(ctx_size) - t_prompt);
  const int32_t kv_size = kv_window(t_prompt + static_cast<int32_t>(max_new), ctx_size);

  // Cache: reused when it holds enough positions.
  if (!causal_lm::prepare_run_cache(s.kv, m.store.backends.primary, causal_lm::kv_shape(hp, s.kv_type), kv_size,
                                    kRunWho)) {
    return ORLAY_ERR_OUT_OF_MEMORY;
  }

  // Prefill.
  if (sg.begin(kGraphTensors, kGraphNodes) != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "qwen3_asr run: ggml_init for compute_ctx failed");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  // Read once so that the graph's shape and the taps dumped later agree. Dumping asks
  // build_decoder for all rows instead of the last one; pre.logits is read as a single row of
  // vocabulary size in both cases.
  const bool dumping = dump_enabled();
  const PrefillGraph pre = build_decoder(sg.ctx(), m.weights, hp, s.kv, t_prompt, t_enc, prefix_len,
                                         t_prompt - prefix_len - t_enc, s.use_flash_decoder, !dumping, 0, 1);
  if (pre.graph == nullptr || pre.logits == nullptr) return ORLAY_ERR_GGUF_LOAD;
  sg.adopt(pre.graph);
  {
    char line[192];
    std::snprintf(line, sizeof(line),
                  "qwen3_asr run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                  "orlay_session_params.n_ctx or shorten the audio.",
                  t_prompt);
    if (const orlay_status st = alloc_graph(sg, "prefill", line); st != ORLAY_OK) return st;
  }
  ggml_backend_tensor_set(pre.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pre.enc_out, s.audio_embeds.data(), 0, s.audio_embeds.size() * sizeof(float));
  // Takes the size of the cache actually held, not kv_size: a cache reused from an earlier run may
  // be larger than this run asked for.
  causal_lm::set_causal_prefill(pre.positions, pre.attn_mask, t_prompt, s.kv.n_ctx);
  perf.prefill_build = ms_since(t0);
  t0 = engine_now_us();
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) {
    if (st != ORLAY_ERR_ABORTED) engine_log(ORLAY_LOG_ERROR, "qwen3_asr run: prefill graph compute failed (%d)", st);
    return st;
  }
  perf.prefill_compute = ms_since(t0);
  perf.t_prompt = t_prompt;
  // Advanced only after the compute succeeded, so a failed prefill does not mark the prompt's
  // positions as filled.
  s.kv.n_past = s.kv.n_used = t_prompt;
  if (dumping) {
    dump_if("dec.token_emb", pre.token_emb, "dec.token_emb");
    dump_if("dec.audio_injected", pre.audio_injected, "dec.audio_injected");
    dump_if("dec.block.0.out", pre.block0_out, "dec.block.0");
    dump_if("dec.block.last.out", pre.block_last_out, "dec.block.last");
    dump_if("dec.out_before_head", pre.out_before_head, "dec.out_before_head");
    dump_if("dec.logits_raw", pre.logits_raw, "dec.logits_raw");
  }
  t0 = engine_now_us();
  std::vector<float> logits(static_cast<size_t>(hp.dec_vocab_size));
  ggml_backend_tensor_get(pre.logits, logits.data(), 0, logits.size() * sizeof(float));
  // The first answer token comes from the prefill itself. max_element returns the first of equal
  // maxima, so a tie goes to the lowest id.
  std::vector<int32_t> generated = {static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin())};
  perf.prefill_logits = ms_since(t0);
  perf.vocab = hp.dec_vocab_size;

  // Greedy loop through one step graph.
  if (generated.back() != hp.eos_id) {
    const int64_t loop_start = engine_now_us();
    t0 = engine_now_us();
    // The step graph looks at a window just large enough for prompt and answer, which may be
    // smaller than the cache. With 35 prompt tokens and max_new of 256 the need is 291 and the
    // window 1024. Its size stays fixed, so one graph serves the whole loop.
    const int32_t n_kv = kv_window(t_prompt + static_cast<int32_t>(max_new), s.kv.n_ctx);
    if (sg.begin(kGraphTensors / 2, kGraphNodes) != ORLAY_OK) {
      engine_log(ORLAY_LOG_ERROR, "qwen3_asr step: compute context allocation failed — out of memory.");
      return ORLAY_ERR_OUT_OF_MEMORY;
    }
    const StepGraph step = build_step(sg.ctx(), m.weights, hp, s.kv, n_kv, s.use_flash_decoder);
    if (step.graph == nullptr || step.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
    sg.adopt(step.graph);
    if (const orlay_status st = alloc_graph(sg, "step",
                                            "qwen3_asr step: decode graph allocation failed — out of memory. Lower "
                                            "orlay_session_params.n_ctx or shorten the audio.");
        st != ORLAY_OK) {
      return st;
    }
    perf.graph_build = ms_since(t0);
    std::vector<uint16_t> mask;
    // Begins fully hidden; step_once opens positions as the cache fills, so unused cache rows
    // never enter attention.
    fill_f16(mask, static_cast<size_t>(n_kv), kF16MinusInf);
    // Feeds one token at position p and returns the argmax in next. The first call opens mask
    // entries 0 to p, later calls just entry p. With t_prompt 35, the first call opens 0 to 35 and
    // the next adds 36. Positions must therefore start at t_prompt and rise by one: a skipped one
    // would stay hidden, and another starting point would leave the prompt hidden.
    const auto step_once = [&](int32_t token, int32_t p, int32_t& next) -> orlay_status {
      t0 = engine_now_us();
      ggml_backend_tensor_set(step.input_id, &token, 0, sizeof(int32_t));
      causal_lm::upload_positions(step.position, step.kv_idx, &p, 1, s.kv.n_ctx);
      if (p == t_prompt) {
        std::fill(mask.begin(), mask.begin() + p + 1, kF16Zero);
      } else {
        mask[static_cast<size_t>(p)] = kF16Zero;
      }
      ggml_backend_tensor_set(step.mask, mask.data(), 0, mask.size() * sizeof(uint16_t));
      perf.tensor_set += ms_since(t0);
      t0 = engine_now_us();
      if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) {
        if (st != ORLAY_ERR_ABORTED) engine_log(ORLAY_LOG_ERROR, "qwen3_asr step: graph compute failed (%d)", st);
        return st;
      }
      perf.compute += ms_since(t0);
      t0 = engine_now_us();
      // The argmax is taken inside the graph, so each step copies back one integer instead of a
      // whole row of logits.
      ggml_backend_tensor_get(step.argmax, &next, 0, sizeof(int32_t));
      s.kv.n_past = s.kv.n_used = p + 1;
      perf.tensor_get += ms_since(t0);
      ++perf.steps;
      return ORLAY_OK;
    };
    GreedyLoopParams loop;
    loop.who = kRunWho;
    loop.eos = hp.eos_id;
    loop.budget = max_new;
    loop.first_position = t_prompt;
    // Position p indexes the mask directly, so the loop has to stop before n_kv, the mask's
    // length. The first token is already in generated, which is why the loop starts by feeding it
    // at t_prompt.
    loop.end_position = n_kv;
    GreedyLoopOutcome outcome;
    if (const orlay_status st = greedy_loop(&s, loop, generated, step_once, outcome); st != ORLAY_OK) return st;
    perf.step_loop = ms_since(loop_start);
    causal_lm::note_greedy_stops(s, outcome, kRunWho, generated);
  }

  BatchItemResult item;
  extract_asr_text(item, m, generated, hinted, n_samples);
  store_result(s, item);
  s.decode_us = static_cast<uint64_t>(engine_now_us() - decode_start);
  if (env_flag("ORLAY_PERF_DEBUG")) log_perf(perf);
  // The result is stored before the status is settled, so a run that ends with a truncation or
  // repetition status still leaves its text readable on the session.
  return causal_lm::greedy_run_status(s);
}

}  // namespace

double ms_since(int64_t start_us) { return static_cast<double>(engine_now_us() - start_us) / 1000.0; }

// Works on sg.graph(), so the caller must adopt the built graph first. Tensor uploads come after
// this call, once the inputs have memory behind them.
orlay_status alloc_graph(SessionGraph& sg, const char* what, const char* failure_line) {
  return causal_lm::alloc_graph_or_log(sg, sg.graph(), what, failure_line,
                                       "qwen3_asr run: ggml_backend_sched_new failed");
}

// Both caches live as long as the session so that later runs can reuse them, and they are released
// here.
QwenAsrSession::~QwenAsrSession() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(kv_batched);
}

int32_t context_size(const orlay_session& session, const Hparams& hp) {
  return causal_lm::context_limit(session.n_ctx, hp.dec_max_position_embeddings);
}

// With a limit of 6000, a need of 291 gives 1024, 1500 gives 2048, and 5000 gives 6000 because
// 8192 would pass the limit.
int32_t kv_window(int32_t need, int32_t limit) { return doubled_window(need, kFirstWindow, limit); }

orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out) {
  // The descriptor comparison is what justifies the static_cast below: a model of another family
  // is turned away before it is read as a QwenAsrModel.
  if (model == nullptr || out == nullptr || model->descriptor != &descriptor) return ORLAY_ERR_INVALID_ARGUMENT;
  const auto& m = *static_cast<const QwenAsrModel*>(model);
  const Hparams& hp = m.hparams;
  auto s = std::make_unique<QwenAsrSession>();
  s->model = model;
  s->n_threads = params.n_threads;
  s->kv_type = params.kv_type;
  // n_ctx is read only when the caller declares a struct of at least 20 bytes; a shorter one
  // counts as 0 and the field is not touched.
  s->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
  s->use_flash_encoder = false;
  s->use_flash_decoder = true;
  // Must follow the two defaults, since assigning them afterwards would undo whatever the
  // environment changed.
  apply_flash_env(s->use_flash_encoder, s->use_flash_decoder);
  // Starts with 2048 positions, enough for runs whose window is 1024 or 2048; run_impl prepares a
  // larger cache when a run needs one. On failure the unique_ptr frees the session and *out is
  // left unwritten.
  if (!causal_lm::kv_init(s->kv, m.store.backends.primary, 2048, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                          causal_lm::kv_element_type(s->kv_type))) {
    engine_log(ORLAY_LOG_ERROR,
               "qwen3_asr init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads x %d head-dim x %d "
               "layers) — out of memory.",
               hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  *out = s.release();
  return ORLAY_OK;
}

// Checks arguments before the session is cast to its concrete type. An empty clip is refused here,
// so run_impl can count on at least one sample.
orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr ||
      session->model->descriptor != &descriptor) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<QwenAsrSession*>(session);
  // The run needs back ends to build its SessionGraph on, so a model without one is rejected
  // before any work starts.
  if (s.qwen_model().store.backends.backends.empty()) return ORLAY_ERR_INVALID_ARGUMENT;
  return run_impl(s, samples, n_samples, params);
}

}  // namespace orlay::qwen3_asr
