// The single-utterance run: filterbank, encoder and adaptor, the chat prompt,
// the prefill with the audio injected, and the shared greedy loop.
#include <algorithm>
#include <cstdio>
#include <string>

#include "arch/funasr_nano/funasr_nano.h"
#include "causal_lm/graph_lines.h"
#include "causal_lm/greedy_loop.h"
#include "causal_lm/run_steps.h"
#include "core/log.h"
#include "decode/batch_drivers.h"
#include "decode/generation_budget.h"
#include "decode/repetition_guard.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::funasr_nano {
namespace {

constexpr const char* kRunWho = "funasr_nano run";
constexpr size_t kEncoderTensors = 32768;
constexpr size_t kAdaptorTensors = 8192;
constexpr size_t kPrefillTensors = 16384;
constexpr size_t kStepTensors = 8192;

void dump_if(const char* name, ggml_tensor* t, const char* stage) {
  if (t != nullptr) dump_tensor(name, t, stage);
}

bool usable(const orlay_session* session) {
  if (session == nullptr || session->model == nullptr || session->model->descriptor != &descriptor) return false;
  const auto& m = *static_cast<const FunAsrNanoModel*>(session->model);
  return !m.store.backends.backends.empty() && m.fbank != nullptr;
}

void dump_encoder(const EncoderGraph& g) {
  dump_if("enc.embed.out", g.embed_out, "encoder.embed.pos_added");
  dump_if("enc.encoders0.0.out", g.first_out, "encoder.encoders0.0");
  dump_if("enc.encoders.0.out", g.enc0_out, "encoder.encoders.0");
  dump_named_tensor(g.enc_mid_out, "encoder.encoders.mid");
  dump_named_tensor(g.enc_last_out, "encoder.encoders.last");
  dump_if("enc.after_norm.out", g.after_norm_out, "encoder.after_norm");
  dump_if("enc.tp_encoders.0.out", g.tp0_out, "encoder.tp_encoders.0");
  dump_named_tensor(g.tp_mid_out, "encoder.tp_encoders.mid");
  dump_named_tensor(g.tp_last_out, "encoder.tp_encoders.last");
  dump_if("enc.tp_norm.out", g.tp_norm_out, "encoder.tp_norm");
}

void dump_adaptor(const AdaptorGraph& g) {
  dump_if("adaptor.linear1.out", g.linear1_out, "adaptor.linear1");
  dump_if("adaptor.linear2.out", g.linear2_out, "adaptor.linear2");
  dump_if("adaptor.blocks.0.out", g.block0_out, "adaptor.blocks.0");
  dump_if("adaptor.out", g.output, "adaptor.out");
}

orlay_status run_impl(FunAsrNanoSession& s, const float* samples, int32_t n_samples, const orlay_run_params* params) {
  const FunAsrNanoModel& m = s.nano_model();
  const Hparams& hp = m.hparams;
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  dump_init();
  s.reset_result();
  s.features_us = s.encode_us = s.decode_us = 0;
  const bool dumping = dump_enabled();
  const char* language = params != nullptr ? params->language : nullptr;
  const bool itn_on = params != nullptr && params->itn == ORLAY_TOGGLE_ON;
  if (const orlay_status st = check_language(m, language, kRunWho); st != ORLAY_OK) return st;

  int64_t t0 = engine_now_us();
  const int32_t t = m.fbank->compute(samples, static_cast<size_t>(n_samples), s.features, s.n_threads);
  s.features_us = static_cast<uint64_t>(engine_now_us() - t0);
  if (t <= 0) {
    engine_log(ORLAY_LOG_ERROR, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)", n_samples);
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  if (dumping) {
    const int64_t shape[] = {t, hp.enc_d_input};
    dump_host_f32("frontend.fbank.lfr.cmvn.out", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                  "frontend.lfr.cmvn");
  }
  std::vector<float> audio;
  int32_t n_audio = 0;
  if (const orlay_status st = encode_utterance(s, s.features, t, dumping, audio, n_audio, s.encode_us);
      st != ORLAY_OK) {
    return st;
  }

  const int32_t c = context_limit(s, hp);
  PromptFit fit;
  if (const orlay_status st = build_context_block(m.tok, params, c - n_audio - kBudgetReserve, kRunWho, fit);
      st != ORLAY_OK) {
    return st;
  }
  std::vector<int32_t> ids;
  int32_t prefix_len = 0;
  if (const orlay_status st = build_chat_prompt(m.tok, m.markers, fit.joined, language, itn_on, n_audio, ids, prefix_len);
      st != ORLAY_OK) {
    return st;
  }
  const auto n = static_cast<int32_t>(ids.size());
  const int32_t suffix_len = n - prefix_len - n_audio;
  if (int64_t{n} + kOutputReserve > c) {
    causal_lm::log_input_too_long(kRunWho, n_audio, n - n_audio, c, kOutputReserve);
    return ORLAY_ERR_AUDIO_TOO_LONG;
  }
  const int32_t budget = output_budget(m, n_audio, int64_t{c} - n);
  const int32_t n_ctx_kv = cache_size(int64_t{n} + budget, c);
  if (!causal_lm::prepare_run_cache(s.kv, m.store.backends.primary, causal_lm::kv_shape(hp, s.kv_type), n_ctx_kv,
                                    kRunWho)) {
    return ORLAY_ERR_OUT_OF_MEMORY;
  }

  const int64_t decode_start = engine_now_us();
  s.last_prefill_us = s.last_step_compute_us = 0;
  s.last_steps = 0;
  SessionGraph sg(s, m.store.backends.backends, kRunWho);
  if (sg.begin(kPrefillTensors, 16384) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
  const PrefillGraph g = build_decoder(sg.ctx(), m.weights, hp, s.kv, n, n_audio, prefix_len, suffix_len,
                                       s.use_flash_decoder, !dumping);
  if (g.graph == nullptr || g.logits == nullptr) return ORLAY_ERR_GGUF_LOAD;
  char line[192];
  std::snprintf(line, sizeof line,
                "funasr_nano run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                "orlay_session_params.n_ctx or shorten the audio.",
                n);
  if (const orlay_status st = causal_lm::alloc_graph_or_log(sg, g.graph, "prefill", line); st != ORLAY_OK) return st;
  ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  if (g.audio_in != nullptr) {
    ggml_backend_tensor_set(g.audio_in, audio.data(), 0,
                            static_cast<size_t>(n_audio) * static_cast<size_t>(hp.ad_llm_dim) * sizeof(float));
  }
  causal_lm::set_causal_prefill(g.positions, g.attn_mask, n, s.kv.n_ctx);
  if (const orlay_status st =
          causal_lm::compute_graph_or_log(sg, s.n_threads, "funasr_nano run: prefill graph compute failed");
      st != ORLAY_OK) {
    return st;
  }
  s.kv.n_past = s.kv.n_used = n;
  if (dumping) {
    dump_if("dec.token_emb", g.token_emb, "dec.token_emb");
    dump_if("dec.inputs_embeds.with_audio", g.with_audio, "dec.audio_injected");
    dump_if("dec.block.0.out", g.block0_out, "dec.block.0");
    dump_named_tensor(g.block_last_out, "dec.block.last");
    dump_if("dec.out_before_head", g.out_before_head, "dec.out_before_head");
    dump_if("dec.logits_raw.prefill", g.logits, "decoder.logits.prefill");
  }
  std::vector<float> logits(static_cast<size_t>(hp.dec_vocab));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  std::vector<int32_t> generated = {argmax_f32(logits)};
  s.last_prefill_us = engine_now_us() - decode_start;

  GreedyLoopOutcome outcome;
  if (generated.back() != hp.eos_id) {
    const int32_t n_kv = std::min(s.kv.n_ctx, cache_size(int64_t{n} + budget, INT32_MAX));
    if (sg.begin(kStepTensors, 8192) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
    const StepGraph step = build_step(sg.ctx(), m.weights, hp, s.kv, n_kv, s.use_flash_decoder);
    if (step.graph == nullptr || step.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
    if (const orlay_status st = causal_lm::alloc_graph_or_log(
            sg, step.graph, "step",
            "funasr_nano step: decode graph allocation failed — out of memory. Lower orlay_session_params.n_ctx or "
            "shorten the audio.");
        st != ORLAY_OK) {
      return st;
    }
    causal_lm::SplicedStepStats stats;
    GreedyLoopParams loop;
    loop.who = kRunWho;
    loop.eos = hp.eos_id;
    loop.budget = budget;
    loop.first_position = n;
    loop.end_position = n_kv;
    if (const orlay_status st = causal_lm::spliced_greedy_decode(&s, sg, step, s.kv, s.n_threads, loop, dumping, generated,
                                                                 outcome, &stats);
        st != ORLAY_OK) {
      return st;
    }
    s.last_steps = stats.steps;
    s.last_step_compute_us = stats.compute_us;
  }
  causal_lm::note_greedy_stops(s, outcome, kRunWho, generated);
  if (!generated.empty() && generated.back() == hp.eos_id) generated.pop_back();
  const std::string text = m.tok.decode(generated.data(), static_cast<int32_t>(generated.size()));
  s.decode_us = static_cast<uint64_t>(engine_now_us() - decode_start);
  causal_lm::set_whole_audio_result(s, text, text,
                                    static_cast<int64_t>(n_samples) * 1000 / m.fbank->config().sample_rate);
  return causal_lm::greedy_run_status(s);
}

}  // namespace

orlay_status encode_utterance(FunAsrNanoSession& s, const std::vector<float>& features, int32_t t, bool dump,
                              std::vector<float>& audio, int32_t& n_audio, uint64_t& encode_us) {
  const FunAsrNanoModel& m = s.nano_model();
  const Hparams& hp = m.hparams;
  n_audio = 0;
  if (t <= 0 || features.size() < static_cast<size_t>(t) * static_cast<size_t>(hp.enc_d_input)) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  SessionGraph sg(s, m.store.backends.backends, kRunWho);
  if (sg.begin(kEncoderTensors, 8192) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
  const EncoderGraph g = build_encoder(sg.ctx(), m.weights, hp, t);
  if (g.graph == nullptr || g.output == nullptr) return ORLAY_ERR_GGUF_LOAD;
  if (const orlay_status st = causal_lm::alloc_graph_or_log(
          sg, g.graph, "encoder", "funasr_nano run: encoder graph allocation failed — out of memory.");
      st != ORLAY_OK) {
    return st;
  }
  const size_t rows = static_cast<size_t>(t) * static_cast<size_t>(hp.enc_d_input);
  ggml_backend_tensor_set(g.features, features.data(), 0, rows * sizeof(float));
  sanm::sinusoid_positions(s.positions, hp.enc_d_input, t);
  ggml_backend_tensor_set(g.pe, s.positions.data(), 0, rows * sizeof(float));
  int64_t t0 = engine_now_us();
  if (const orlay_status st =
          causal_lm::compute_graph_or_log(sg, s.n_threads, "funasr_nano run: encoder graph compute failed");
      st != ORLAY_OK) {
    return st;
  }
  encode_us += static_cast<uint64_t>(engine_now_us() - t0);
  if (dump) dump_encoder(g);
  s.enc_out.resize(static_cast<size_t>(t) * static_cast<size_t>(hp.enc_d_model));
  ggml_backend_tensor_get(g.output, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));

  if (sg.begin(kAdaptorTensors, 2048) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
  const AdaptorGraph a = build_adaptor(sg.ctx(), m.weights, hp, t);
  if (a.graph == nullptr || a.output == nullptr) return ORLAY_ERR_GGUF_LOAD;
  if (const orlay_status st = causal_lm::alloc_graph_or_log(
          sg, a.graph, "adaptor", "funasr_nano run: adaptor graph allocation failed — out of memory.");
      st != ORLAY_OK) {
    return st;
  }
  ggml_backend_tensor_set(a.input, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
  t0 = engine_now_us();
  if (const orlay_status st =
          causal_lm::compute_graph_or_log(sg, s.n_threads, "funasr_nano run: adaptor graph compute failed");
      st != ORLAY_OK) {
    return st;
  }
  encode_us += static_cast<uint64_t>(engine_now_us() - t0);
  if (dump) dump_adaptor(a);
  const auto l = static_cast<size_t>(hp.ad_llm_dim);
  s.adaptor_out.resize(static_cast<size_t>(t) * l);
  ggml_backend_tensor_get(a.output, s.adaptor_out.data(), 0, s.adaptor_out.size() * sizeof(float));
  // Only the first audio_token_count(T) columns reach the decoder.
  n_audio = audio_token_count(t, hp.use_low_frame_rate);
  audio.assign(s.adaptor_out.begin(), s.adaptor_out.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(n_audio) * l));
  return ORLAY_OK;
}

orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params) {
  if (samples == nullptr || n_samples <= 0 || !usable(session)) return ORLAY_ERR_INVALID_ARGUMENT;
  return run_impl(*static_cast<FunAsrNanoSession*>(session), samples, n_samples, &params);
}

}  // namespace orlay::funasr_nano
