// The single-utterance run: windows of log-mel frames through the encoder,
// the instruction prompt, the prefill (whole or in chunks) and the shared
// greedy loop over a step graph whose window doubles as the answer grows.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "arch/voxtral/voxtral.h"
#include "causal_lm/context_budget.h"
#include "causal_lm/graph_lines.h"
#include "causal_lm/greedy_loop.h"
#include "causal_lm/run_steps.h"
#include "core/log.h"
#include "decode/generation_budget.h"
#include "decode/repetition_guard.h"
#include "dump/dump.h"
#include "prompt/prompt_budget.h"

namespace orlay::voxtral {
namespace {

constexpr const char* kRunWho = "voxtral run";
// Half-precision bit patterns for the attention mask: zero leaves a score as it is, and minus
// infinity removes the position from the softmax. They are written as raw bits because the mask is
// kept as uint16_t.
constexpr uint16_t kF16Zero = 0x0000;
constexpr uint16_t kF16MinusInf = 0xFC00;
// The tensor limit is shared by the encoder, prefill and step graphs, while the node limit is set
// for each kind. A graph that gets larger may need these raised.
constexpr size_t kGraphTensors = 40000;
constexpr size_t kEncoderNodes = 8192;
constexpr size_t kPrefillNodes = 16384;
constexpr size_t kStepNodes = 8192;

// Accepts null, so the callers can pass optional outputs without testing each one.
void dump_if(const char* name, ggml_tensor* t, const char* stage) {
  if (t != nullptr) dump_tensor(name, t, stage);
}

orlay_status begin_graph(SessionGraph& sg, size_t nodes, const char* what) {
  if (sg.begin(kGraphTensors, nodes) == ORLAY_OK) return ORLAY_OK;
  engine_log(ORLAY_LOG_ERROR, "voxtral run: ggml_init (%s) failed — out of memory.", what);
  return ORLAY_ERR_OUT_OF_MEMORY;
}

// Log-mel of X windows of W samples (the tail silence), window by window
// through the encoder into the session's audio embeddings.
orlay_status encode_windows(VoxtralSession& s, const float* samples, int32_t n, bool dumping, int32_t& n_audio) {
  const VoxtralModel& m = s.voxtral_model();
  const Hparams& hp = m.hparams;
  const WindowGeometry g = window_geometry(hp);
  const int32_t x = window_count(g, n);
  // Counts whole windows, padding included: with 30 s windows of 375 tokens, 31 s of audio make
  // two windows and 750 tokens. The prompt needs exactly this many placeholders.
  n_audio = x * g.tokens;
  // Filled with zeros first, so whatever the copy does not reach is silence. window_count rounds
  // up, so n samples fit.
  std::vector<float> padded(static_cast<size_t>(g.samples) * static_cast<size_t>(x), 0.0f);
  std::copy_n(samples, n, padded.begin());
  int64_t t0 = engine_now_us();
  int32_t bins = 0;
  int32_t frames = 0;
  // The features are computed over the whole padded audio in one call; the cut into windows
  // happens afterwards, on the mel frames.
  const orlay_status fs = m.frontend->compute(padded.data(), padded.size(), s.mel, bins, frames, s.n_threads, 0);
  if (fs != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "voxtral run: MelFrontend::compute failed (%s)", orlay_status_string(fs));
    return fs;
  }
  s.features_us = static_cast<uint64_t>(engine_now_us() - t0);
  if (bins != hp.enc_num_mel_bins) {
    engine_log(ORLAY_LOG_ERROR, "voxtral run: mel bins %d != %d", bins, hp.enc_num_mel_bins);
    return ORLAY_ERR_GGUF_LOAD;
  }
  // copy_window below reads up to frame x * g.frames, so fewer must stop the run here. Surplus
  // frames are left unused. The product is taken in 64 bits, as many windows could overflow an
  // int32.
  if (static_cast<int64_t>(frames) < static_cast<int64_t>(g.frames) * x) {
    engine_log(ORLAY_LOG_ERROR, "voxtral run: mel frames %d < %d*%d", frames, x, g.frames);
    return ORLAY_ERR_GGUF_LOAD;
  }
  if (dumping) {
    const int64_t shape[] = {bins, frames};
    dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "frontend.mel.norm");
  }
  const auto h = static_cast<size_t>(hp.dec_hidden_size);
  const size_t per_window = h * static_cast<size_t>(g.tokens);
  // One flat buffer holds the windows back to back, each g.tokens rows of h floats; window j
  // starts at j * per_window. prefill_whole uploads it in this order.
  s.audio_embeds.assign(per_window * static_cast<size_t>(x), 0.0f);
  std::vector<float> window(static_cast<size_t>(g.frames) * static_cast<size_t>(bins));
  t0 = engine_now_us();
  for (int32_t j = 0; j < x; ++j) {
    // Every failure of a window is one line naming it.
    const std::string who = "voxtral run: encoder window " + std::to_string(j + 1) + "/" + std::to_string(x);
    // Asked before each window, so a long recording can be stopped between windows without
    // building another graph.
    if (session_should_abort(&s)) {
      engine_log(ORLAY_LOG_INFO, "%s: aborted", who.c_str());
      return ORLAY_ERR_ABORTED;
    }
    // Made anew in every pass, so only one window's graph is held at a time. It is given a pointer
    // into who, which is declared earlier and therefore outlives it.
    SessionGraph sg(s, m.store.backends.backends, who.c_str());
    if (sg.begin(kGraphTensors, kEncoderNodes) != ORLAY_OK) {
      engine_log(ORLAY_LOG_ERROR, "%s: ggml_init (encoder) failed — out of memory.", who.c_str());
      return ORLAY_ERR_OUT_OF_MEMORY;
    }
    const EncoderGraph eg = build_encoder(sg.ctx(), m.weights, hp, g.frames, s.use_flash_encoder);
    if (eg.graph == nullptr || eg.output == nullptr) return ORLAY_ERR_GGUF_LOAD;
    sg.adopt(eg.graph);
    if (sg.alloc("encoder") != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
    copy_window(s.mel, bins, frames, j * g.frames, g.frames, window.data());
    // The input has storage only once alloc has succeeded, so the upload cannot move further up.
    ggml_backend_tensor_set(eg.mel_in, window.data(), 0, window.size() * sizeof(float));
    if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) {
      if (st == ORLAY_ERR_ABORTED) engine_log(ORLAY_LOG_INFO, "%s: aborted", who.c_str());
      return st;
    }
    // Only the first window is dumped, since the dump names carry no window number and later
    // windows would reuse them.
    if (j == 0 && dumping) {
      for (size_t l = 0; l < eg.block_outs.size(); ++l) {
        dump_if(("enc.block." + std::to_string(l) + ".out").c_str(), eg.block_outs[l], "enc.block");
      }
      dump_if("enc.out", eg.enc_out, "enc");
      dump_if("proj.out", eg.proj_out, "proj");
    }
    // Must happen before the pass ends, because the graph that owns the output goes away with sg.
    ggml_backend_tensor_get(eg.output, s.audio_embeds.data() + per_window * static_cast<size_t>(j), 0,
                            per_window * sizeof(float));
  }
  s.encode_us = static_cast<uint64_t>(engine_now_us() - t0);
  return ORLAY_OK;
}

// Keeps a cache that is large enough, otherwise replaces it. The old one is freed first so that
// both need not fit in memory together, which loses its contents; hence this is called before the
// prefill, while Stepper::grow, in the middle of an answer, uses kv_grow.
orlay_status ensure_cache(VoxtralSession& s, int32_t size) {
  if (s.kv.k != nullptr && s.kv.n_ctx >= size) return ORLAY_OK;
  const VoxtralModel& m = s.voxtral_model();
  const Hparams& hp = m.hparams;
  causal_lm::kv_free(s.kv);
  if (!causal_lm::kv_init(s.kv, m.store.backends.primary, size, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                          causal_lm::kv_element_type(s.kv_type))) {
    engine_log(ORLAY_LOG_ERROR,
               "voxtral run: KV cache allocation failed (grow to n_ctx=%d) — out of memory. Lower "
               "orlay_session_params.n_ctx or shorten the audio.",
               size);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  return ORLAY_OK;
}

// Runs the entire prompt through one decoder graph, with the encoder output put in at the audio
// placeholders, and returns one row of logits from which run_impl picks the first token. run_impl
// takes this path when the prompt fits one chunk.
orlay_status prefill_whole(VoxtralSession& s, const std::vector<int32_t>& prompt, int32_t n_audio, int32_t suffix,
                           bool dumping, std::vector<float>& logits) {
  const VoxtralModel& m = s.voxtral_model();
  const Hparams& hp = m.hparams;
  const auto t = static_cast<int32_t>(prompt.size());
  SessionGraph sg(s, m.store.backends.backends, kRunWho);
  if (const orlay_status st = begin_graph(sg, kPrefillNodes, "prefill"); st != ORLAY_OK) return st;
  const PrefillGraph g = build_decoder(sg.ctx(), m.weights, hp, s.kv, t, n_audio, kFirstAudio, suffix,
                                       s.use_flash_decoder, !dumping);
  if (g.graph == nullptr || g.logits == nullptr) return ORLAY_ERR_GGUF_LOAD;
  if (const orlay_status st = causal_lm::alloc_graph_or_log(
          sg, g.graph, "prefill",
          "voxtral run: prefill graph allocation failed — out of memory. Lower orlay_session_params.n_ctx or "
          "shorten the audio.");
      st != ORLAY_OK) {
    return st;
  }
  ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.enc_out, s.audio_embeds.data(), 0,
                          static_cast<size_t>(n_audio) * static_cast<size_t>(hp.dec_hidden_size) * sizeof(float));
  causal_lm::set_causal_prefill(g.positions, g.attn_mask, t, s.kv.n_ctx);
  if (const orlay_status st = causal_lm::compute_graph_or_log(sg, s.n_threads, "voxtral run: prefill compute failed");
      st != ORLAY_OK) {
    return st;
  }
  // Moved only after the compute has succeeded, so a failed prefill does not count as filled
  // positions.
  s.kv.n_past = s.kv.n_used = t;
  if (dumping) {
    dump_if("dec.token_emb", g.token_emb, "dec.token_emb");
    dump_if("dec.audio_injected", g.audio_injected, "dec.audio_injected");
    dump_if("dec.block.0.out", g.block0_out, "dec.block.0");
    const int32_t mid = hp.dec_n_layers / 2;
    const int32_t last = hp.dec_n_layers - 1;
    // The tests avoid dumping a layer twice. With 30 layers, blocks 0, 15 and 29 are written; with
    // two, mid and last are both 1 and only mid is; with one, block 0 alone.
    if (mid != 0) dump_if(("dec.block." + std::to_string(mid) + ".out").c_str(), g.block_mid_out, "dec.block.mid");
    if (last != 0 && last != mid) {
      dump_if(("dec.block." + std::to_string(last) + ".out").c_str(), g.block_last_out, "dec.block.last");
    }
    dump_if("dec.out_before_head", g.out_before_head, "dec.out_before_head");
    dump_if("dec.logits_raw", g.logits_raw, "dec.logits_raw");
  }
  logits.resize(static_cast<size_t>(hp.dec_vocab_size));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  return ORLAY_OK;
}

// The step graph of one cache window, rebuilt when the window doubles.
struct Stepper {
  VoxtralSession& s;
  SessionGraph sg;
  StepGraph graph;
  // Host copy of the attention mask, one entry per position of the window: zero where the cache is
  // filled, minus infinity elsewhere.
  std::vector<uint16_t> mask;
  // Cache positions the current step graph can see; it may be smaller than the cache itself.
  int32_t window = 0;
  // True until the first step has opened all prompt positions in the mask; after that a step only
  // has to open its own.
  bool first = true;

  explicit Stepper(VoxtralSession& session)
      : s(session), sg(session, session.voxtral_model().store.backends.backends, kRunWho) {}

  // Starts a new graph in the same SessionGraph, so every tensor pointer taken from the previous
  // step graph is stale afterwards.
  orlay_status build(int32_t k) {
    const VoxtralModel& m = s.voxtral_model();
    if (const orlay_status st = begin_graph(sg, kStepNodes, "step"); st != ORLAY_OK) return st;
    graph = build_step(sg.ctx(), m.weights, m.hparams, s.kv, k, s.use_flash_decoder);
    if (graph.graph == nullptr || graph.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
    if (const orlay_status st = causal_lm::alloc_graph_or_log(
            sg, graph.graph, "step",
            "voxtral run: step graph allocation failed — out of memory. Lower orlay_session_params.n_ctx or "
            "shorten the audio.");
        st != ORLAY_OK) {
      return st;
    }
    window = k;
    // Only the added entries are set to minus infinity; the ones already opened keep their zeros.
    // That is why first need not be reset when the window grows.
    mask.resize(static_cast<size_t>(k), kF16MinusInf);
    return ORLAY_OK;
  }

  // Doubles the window (within the limit) until it holds position p.
  orlay_status grow(int32_t p, int32_t limit) {
    // p must lie below limit, because k cannot rise past it and the loop would not end. From a
    // window of 512, position 512 leads to 1024, or to 700 if that is the limit.
    int32_t k = window;
    while (k < p + 1) k = std::min(limit, 2 * k);
    const VoxtralModel& m = s.voxtral_model();
    const Hparams& hp = m.hparams;
    // The cache is often larger than the window, and then only the graph has to be rebuilt.
    if (s.kv.n_ctx < k) {
      const int32_t size = causal_lm::kv_capacity(k, limit);
      if (!causal_lm::kv_grow(s.kv, m.store.backends.primary, size, hp.dec_n_kv_heads, hp.dec_head_dim,
                              hp.dec_n_layers)) {
        engine_log(ORLAY_LOG_ERROR,
                   "voxtral run: KV cache growth to %d positions failed — out of memory. Lower "
                   "orlay_session_params.n_ctx.",
                   size);
        return ORLAY_ERR_OUT_OF_MEMORY;
      }
    }
    return build(k);
  }
};

orlay_status run_impl(VoxtralSession& s, const float* samples, int32_t n_samples, const orlay_run_params& params) {
  const VoxtralModel& m = s.voxtral_model();
  const Hparams& hp = m.hparams;
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  dump_init();
  const bool dumping = dump_enabled();
  std::string instruction;
  const bool instructed = task_instruction(&params, instruction);

  int32_t n_audio = 0;
  // Comes before the prompt is built, as only the window count tells how many audio placeholders
  // it needs.
  if (const orlay_status st = encode_windows(s, samples, n_samples, dumping, n_audio); st != ORLAY_OK) return st;

  std::vector<int32_t> prompt;
  int32_t first_audio = 0;
  int32_t suffix = 0;
  // An instruct task without a prompt text is not instructed, so it falls back to the
  // transcription prompt.
  const orlay_status ps =
      instructed ? build_instruct_prompt(m, instruction, n_audio, prompt, first_audio, suffix)
                 : build_asr_prompt(m, params.language, n_audio, prompt, first_audio, suffix);
  if (ps != ORLAY_OK) return ps;
  const auto t = static_cast<int32_t>(prompt.size());
  const int32_t limit = context_limit(s, hp);
  // A prompt that leaves exactly the reserve still passes. Checked before the cache is sized, so
  // overlong audio allocates nothing there.
  if (static_cast<int64_t>(t) + kGenerationReserve > limit) {
    engine_log(ORLAY_LOG_ERROR,
               "voxtral run: input too long — %d audio tokens + %d prompt exceed the %d-token context (need %d incl. "
               "generation reserve). Shorten the audio (see orlay_capabilities.max_audio_ms) or split it into "
               "segments.",
               n_audio, t - n_audio, limit, t + kGenerationReserve);
    return ORLAY_ERR_AUDIO_TOO_LONG;
  }
  const int64_t g0 = base_budget(limit, t, n_audio);
  // An instruct task may use every position after the prompt: a limit of 8192 and a prompt of 1000
  // tokens leave 7192. The other tasks get the base budget, which is worked out from the audio
  // tokens.
  const int64_t budget = params.task == ORLAY_TASK_INSTRUCT ? limit - t : g0;
  // Sized by g0 even when the budget is larger, so an instruct run does not claim the whole
  // context up front; Stepper::grow enlarges the cache if the answer gets that long.
  if (const orlay_status st = ensure_cache(s, causal_lm::kv_capacity(static_cast<int32_t>(t + g0), limit));
      st != ORLAY_OK) {
    return st;
  }

  const int64_t decode_start = engine_now_us();
  // The cache may still hold the previous run of this session, so its contents and both counters
  // are reset before the prefill.
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  s.kv.n_past = s.kv.n_used = 0;
  std::vector<float> logits;
  const int32_t chunk = prefill_chunk_size();
  const int64_t prefill_start = engine_now_us();
  // A prompt of exactly one chunk still goes through prefill_whole.
  if (t > chunk) {
    if (dumping) {
      engine_log(ORLAY_LOG_WARN,
                 "voxtral run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped "
                 "(per-chunk hidden states have no single-shot counterpart)",
                 t, chunk);
    }
    if (const orlay_status st = prefill_chunked(s, prompt, first_audio, n_audio, chunk, logits); st != ORLAY_OK) {
      return st;
    }
  } else if (const orlay_status st = prefill_whole(s, prompt, n_audio, suffix, dumping, logits); st != ORLAY_OK) {
    return st;
  }
  const int64_t prefill_us = engine_now_us() - prefill_start;
  // The prefill already yields the first token, so the loop below begins with the second. If the
  // first is the end token, no step graph is built at all.
  std::vector<int32_t> generated = {argmax_f32(logits)};

  int64_t step_us = 0;
  GreedyLoopOutcome outcome;
  if (generated.back() != hp.eos_id) {
    Stepper stepper(s);
    // Capped by the cache size, since a step graph cannot look at more positions than the cache
    // has.
    if (const orlay_status st = stepper.build(std::min(step_window(t + g0, limit), s.kv.n_ctx)); st != ORLAY_OK) {
      return st;
    }
    const auto step_once = [&](int32_t token, int32_t p, int32_t& next) -> orlay_status {
      // Growing comes first because it replaces the graph: g and its input tensors must be taken
      // from the new one.
      if (p + 1 > stepper.window) {
        if (const orlay_status st = stepper.grow(p, limit); st != ORLAY_OK) return st;
      }
      const StepGraph& g = stepper.graph;
      ggml_backend_tensor_set(g.input_id, &token, 0, sizeof(int32_t));
      causal_lm::upload_positions(g.position, g.kv_idx, &p, 1, s.kv.n_ctx);
      if (stepper.first) {
        // The first step opens the prompt and its own position together: with a prompt of 400
        // tokens, p is 400 and entries 0 to 400 become visible.
        std::fill(stepper.mask.begin(), stepper.mask.begin() + p + 1, kF16Zero);
        stepper.first = false;
      } else {
        stepper.mask[static_cast<size_t>(p)] = kF16Zero;
      }
      ggml_backend_tensor_set(g.mask, stepper.mask.data(), 0, stepper.mask.size() * sizeof(uint16_t));
      const int64_t t0 = engine_now_us();
      if (const orlay_status st =
              causal_lm::compute_graph_or_log(stepper.sg, s.n_threads, "voxtral run: step compute failed");
          st != ORLAY_OK) {
        return st;
      }
      step_us += engine_now_us() - t0;
      // Steps start at p = t, which yields generated[1], so p = t + 7 yields generated[8], the
      // token the dump name counts from zero.
      if (dumping && p == t + 7) dump_tensor("dec.logits_raw.gen8", g.logits, "dec.step");
      ggml_backend_tensor_get(g.argmax, &next, 0, sizeof(int32_t));
      s.kv.n_past = s.kv.n_used = std::max(s.kv.n_used, p + 1);
      return ORLAY_OK;
    };
    GreedyLoopParams loop;
    loop.who = kRunWho;
    loop.eos = hp.eos_id;
    // generated already holds the prefill's token when the loop starts, and that token is the
    // input of the step at position t.
    loop.budget = budget;
    loop.first_position = t;
    loop.end_position = limit;
    if (const orlay_status st = greedy_loop(&s, loop, generated, step_once, outcome); st != ORLAY_OK) return st;
  }
  // Has to see generated before the end token is removed below.
  causal_lm::note_greedy_stops(s, outcome, kRunWho, generated);
  s.decode_us = static_cast<uint64_t>(engine_now_us() - decode_start);
  s.last_prefill_us = prefill_us;
  s.last_steps = outcome.steps;
  s.last_step_compute_us = step_us;
  // The end token is a control mark and not part of the answer, so it is dropped before decoding.
  if (!generated.empty() && generated.back() == hp.eos_id) generated.pop_back();
  const std::string raw = m.tok.decode(generated.data(), static_cast<int32_t>(generated.size()));
  // The duration comes from the caller's samples and leaves the padding out: 72000 samples at
  // 16000 Hz are 4500 ms.
  causal_lm::set_whole_audio_result(s, raw, trim_whitespace(raw),
                                    static_cast<int64_t>(n_samples) * 1000 / hp.sample_rate);
  return causal_lm::greedy_run_status(s);
}

const struct {
  const char* code;
  const char* name;
} kLanguageNames[] = {{"en", "English"}, {"fr", "French"},     {"de", "German"}, {"es", "Spanish"},
                      {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"},  {"hi", "Hindi"}};

// Replaces whatever ids held. Three tokens stand before the placeholders, so the first audio
// position is 3 and kFirstAudio has to agree; a change to this head must change both. A negative
// count is treated as zero.
void prompt_head(const ControlTokens& c, std::vector<int32_t>& ids, int32_t audio_id, int32_t n_audio) {
  ids = {c.bos, c.inst, c.begin_audio};
  ids.insert(ids.end(), static_cast<size_t>(std::max(n_audio, 0)), audio_id);
}

}  // namespace

// No code, or an empty one, means English. A code outside the table is returned as it came, so the
// result may point into the caller's string and lives no longer than that. The comparison is
// case-sensitive.
const char* language_name(const char* code) {
  if (code == nullptr || code[0] == '\0') return "English";
  for (const auto& l : kLanguageNames) {
    if (std::strcmp(code, l.code) == 0) return l.name;
  }
  return code;
}

// Returns true when the run needs the instruction prompt. For translation the text is made here: a
// target of "fr" gives "Translate this to French.". text is empty whenever the result is false.
bool task_instruction(const orlay_run_params* params, std::string& text) {
  text.clear();
  if (params == nullptr) return false;
  if (params->task == ORLAY_TASK_TRANSLATE) {
    text = std::string("Translate this to ") + language_name(params->target_language) + ".";
    return true;
  }
  if (params->task == ORLAY_TASK_INSTRUCT && params->prompt != nullptr) {
    text = params->prompt;
    return true;
  }
  return false;
}

// The order is head, audio, [/INST], an optional language hint, [TRANSCRIBE]. suffix counts
// everything after the audio: a hint of three tokens gives 1 + 3 + 1 = 5, and no hint gives 2.
orlay_status build_asr_prompt(const VoxtralModel& model, const char* language, int32_t n_audio,
                              std::vector<int32_t>& ids, int32_t& first_audio, int32_t& suffix) {
  const ControlTokens& c = model.control;
  prompt_head(c, ids, model.hparams.audio_token_id, n_audio);
  first_audio = kFirstAudio;
  ids.push_back(c.inst_end);
  if (language != nullptr && language[0] != '\0') {
    const std::string hint = std::string("lang:") + language;
    std::vector<int32_t> hint_ids;
    if (const orlay_status st = model.tok.encode(hint, hint_ids); st != ORLAY_OK) {
      engine_log(ORLAY_LOG_ERROR, "voxtral: failed to encode \"%s\"", hint.c_str());
      return st;
    }
    ids.insert(ids.end(), hint_ids.begin(), hint_ids.end());
  }
  ids.push_back(c.transcribe);
  suffix = static_cast<int32_t>(ids.size()) - kFirstAudio - n_audio;
  return ORLAY_OK;
}

// Here the text stands between the audio and [/INST], unlike the language hint, which follows that
// marker. Twelve text tokens give a suffix of 13. The text is encoded first, so ids is left alone
// if that fails.
orlay_status build_instruct_prompt(const VoxtralModel& model, const std::string& instruction, int32_t n_audio,
                                   std::vector<int32_t>& ids, int32_t& first_audio, int32_t& suffix) {
  const ControlTokens& c = model.control;
  std::vector<int32_t> text;
  if (const orlay_status st = model.tok.encode_prompt_text(instruction, text, "prompt"); st != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "voxtral: failed to encode instruction text");
    return st;
  }
  prompt_head(c, ids, model.hparams.audio_token_id, n_audio);
  first_audio = kFirstAudio;
  ids.insert(ids.end(), text.begin(), text.end());
  ids.push_back(c.inst_end);
  suffix = static_cast<int32_t>(ids.size()) - kFirstAudio - n_audio;
  return ORLAY_OK;
}

// Combines the context size asked for by the session with the positions the decoder supports;
// run_impl measures prompt, budget and cache against the result.
int32_t context_limit(const orlay_session& session, const Hparams& hp) {
  return causal_lm::context_limit(session.n_ctx, hp.dec_max_position_embeddings);
}

// The last argument is the room left behind the prompt, computed in 64 bits because t_prompt is an
// int64_t.
int64_t base_budget(int32_t limit, int64_t t_prompt, int64_t n_audio) {
  return causal_lm::output_budget(n_audio, kGenerationReserve, limit - t_prompt);
}

int32_t step_window(int64_t need, int32_t limit) { return doubled_window(need, kFirstWindow, limit); }

orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params) {
  // The pointers are tested from the outside in, and the descriptor last, before the session is
  // cast to its voxtral type. An empty input is refused here, so encode_windows gets at least one
  // sample.
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr ||
      session->model->descriptor != &descriptor) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<VoxtralSession*>(session);
  const VoxtralModel& m = s.voxtral_model();
  if (m.store.backends.backends.empty()) return ORLAY_ERR_INVALID_ARGUMENT;
  if (!m.frontend.has_value()) {
    engine_log(ORLAY_LOG_ERROR, "voxtral run: model has no MelFrontend");
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  return run_impl(s, samples, n_samples, params);
}

}  // namespace orlay::voxtral
