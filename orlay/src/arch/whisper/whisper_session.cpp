// The whisper session: creation, the extension and prompt checks, the
// compute context and the encoder pass.
#include "arch/whisper/whisper_session.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "backend/teardown.h"
#include "core/log.h"
#include "core/records.h"
#include "dump/dump.h"
#include "prompt/prompt_budget.h"
#include "session/session_graph.h"

namespace orlay::whisper {

// Teardown frees the backend buffer before the ggml context that holds the tensor's metadata.
// enc_out lives inside enc_out_ctx, so it is never freed by itself, only cleared together with its
// recorded shape.
WhisperSession::~WhisperSession() {
  encdec::kv_cache_free(kv);
  if (enc_out_buffer != nullptr) buffer_free_guarded(enc_out_buffer);
  if (enc_out_ctx != nullptr) ggml_free(enc_out_ctx);
  enc_out_buffer = nullptr;
  enc_out_ctx = nullptr;
  enc_out = nullptr;
  enc_out_d_model = enc_out_T = 0;
}

// With the recorded size at zero, the next reuse_compute_ctx call with a nonzero request fails its
// size test and goes through recreate_compute_ctx.
void WhisperSession::on_release() { compute_ctx_size = 0; }

// Adds the time since `since` to one slot and returns the current time, so a caller can chain
// phases with `t = perf_add(...)` and leave no gap between them. If the clock did not advance, the
// call adds 0 us but still raises the count.
int64_t perf_add(WhisperSession& session, int slot, int64_t since) {
  const int64_t now = engine_now_us();
  PerfSlot& p = session.perf_slots[static_cast<size_t>(slot)];
  p.us += static_cast<uint64_t>(now > since ? now - since : 0);
  p.count += 1;
  return now;
}

// Slots hold microseconds. Totals are shown in ms (2500 us prints as 2.50) and averages in us per
// call, with 0 for a slot that was never hit. The literal indices must stay in step with the kPerf
// constants: 0-3 encoder, 4-6 cross, 7-11 prompt, 12-16 step, and 17-24 the finer cpu split.
void print_perf(const WhisperSession& s) {
  const auto ms = [&](int i) { return static_cast<double>(s.perf_slots[static_cast<size_t>(i)].us) / 1000.0; };
  const auto avg = [&](int i) {
    const PerfSlot& p = s.perf_slots[static_cast<size_t>(i)];
    return p.count > 0 ? static_cast<double>(p.us) / p.count : 0.0;
  };
  const auto count = [&](int i) { return static_cast<int>(s.perf_slots[static_cast<size_t>(i)].count); };
  engine_log(ORLAY_LOG_DEBUG, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d",
             static_cast<int>(s.n_windows), count(kPerfEncCompute), count(kPerfCrossCompute), count(kPerfPromptCompute),
             count(kPerfStepCompute));
  engine_log(ORLAY_LOG_DEBUG, "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
             ms(0) + ms(1) + ms(2) + ms(3), ms(0), ms(1), ms(2), ms(3));
  engine_log(ORLAY_LOG_DEBUG, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
             ms(4) + ms(5) + ms(6), ms(4), ms(5), ms(6));
  engine_log(ORLAY_LOG_DEBUG,
             "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
             ms(7) + ms(8) + ms(9) + ms(10) + ms(11), ms(7), ms(8), ms(9), ms(10), ms(11));
  engine_log(ORLAY_LOG_DEBUG,
             "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
             ms(12) + ms(13) + ms(14) + ms(15) + ms(16), ms(12), ms(13), ms(14), ms(15), ms(16));
  engine_log(ORLAY_LOG_DEBUG, "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
             avg(12), avg(13), avg(14), avg(15), avg(16));
  const char* value = std::getenv("ORLAY_PERF_DEBUG");
  const std::string mode = value != nullptr ? value : "";
  // This is a substring match, so a value such as "step,cpu" also enables the cpu split. An unset
  // variable becomes an empty string and stops here, after the main totals are printed.
  if (mode.find("cpu") == std::string::npos && mode.find("all") == std::string::npos) return;
  engine_log(ORLAY_LOG_DEBUG, "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
             ms(17), ms(18), ms(19), ms(20));
  engine_log(ORLAY_LOG_DEBUG, "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
             ms(21), ms(22), ms(23), ms(24));
  engine_log(ORLAY_LOG_DEBUG, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
             avg(21), avg(22), avg(23), avg(24));
}

orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out) {
  // The descriptor test ties the session to a whisper model; check_prompt later relies on that
  // when it casts session->model to WhisperModel without checking.
  if (model == nullptr || out == nullptr || model->descriptor != &descriptor) return ORLAY_ERR_INVALID_ARGUMENT;
  auto* session = new WhisperSession();
  session->model = model;
  session->n_threads = params.n_threads;
  session->kv_type = params.kv_type;
  // Flash attention starts enabled for both halves, and apply_flash_env may then change either
  // flag, so the defaults have to be set first.
  session->flash_enc = session->flash_dec = true;
  apply_flash_env(session->flash_enc, session->flash_dec);
  *out = session;
  return ORLAY_OK;
}

bool ext_supported(const orlay_model*, int32_t kind, uint32_t tag) { return kind == kExtKindRun && tag == kWhisperRunExtTag; }

// Turns the transcript prefix into token ids. A null, empty or all-whitespace prefix is a success
// with an empty result. On an error `out` may still hold ids, so callers must look at the status
// first.
orlay_status encode_prefix(const WhisperModel& model, const char* prefix, std::vector<int32_t>& out) {
  out.clear();
  const std::string cut = trim_whitespace(prefix != nullptr ? prefix : "");
  if (cut.empty()) return ORLAY_OK;
  // Trimming and then adding exactly one space makes "hello" and "  hello " encode to the same
  // ids.
  if (const orlay_status s = model.tok.encode_prompt_text(" " + cut, out, "prefix"); s != ORLAY_OK) return s;
  // Ids from the end-of-text id upward count as special. With the fallback, 50256 is accepted as
  // text and 50257 is rejected.
  const int32_t eot = model.tok.eos_id >= 0 ? model.tok.eos_id : 50257;
  for (int32_t id : out) {
    if (id >= eot) {
      engine_log(ORLAY_LOG_ERROR, "whisper run: prefix encodes to special token id %d", id);
      return ORLAY_ERR_INVALID_ARGUMENT;
    }
  }
  return ORLAY_OK;
}

// Validates the parameters without changing the session; the ids encoded for the prefix serve only
// for the length check and are dropped. The extension header is checked first because the code
// below casts params.ext and reads its fields.
orlay_status check_prompt(orlay_session* session, const orlay_run_params& params) {
  if (session == nullptr || session->model == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (const orlay_status s = check_ext_struct(params.ext, kWhisperRunExtTag, kRunExtSize); s != ORLAY_OK) return s;
  const auto& model = *static_cast<const WhisperModel*>(session->model);
  const int32_t n_text_ctx = model.hparams.dec_max_target_positions;
  if (params.prefix != nullptr && params.prefix[0] != '\0') {
    if (params.timestamps == ORLAY_TIMESTAMPS_SEGMENT) {
      engine_log(ORLAY_LOG_ERROR,
                 "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO");
      return ORLAY_ERR_INVALID_ARGUMENT;
    }
    std::vector<int32_t> ids;
    if (const orlay_status s = encode_prefix(model, params.prefix, ids); s != ORLAY_OK) return s;
    // The prefix may fill just under half of the decoder context. With 448 positions the limit is
    // 223, so 223 tokens pass and 224 are refused.
    const int32_t limit = n_text_ctx / 2 - 1;
    if (static_cast<int64_t>(ids.size()) > limit) {
      engine_log(ORLAY_LOG_ERROR, "whisper run: transcript prefix is %zu tokens; the limit is %d", ids.size(), limit);
      return ORLAY_ERR_INVALID_ARGUMENT;
    }
  }
  const auto* ext = static_cast<const orlay_whisper_run_ext*>(params.ext);
  if (ext != nullptr) {
    // Prompt text may come from the generic parameters or from the extension, not both. Empty
    // strings and zero counts do not count as given, so an extension with neither field filled can
    // accompany a generic prompt.
    const bool generic = params.n_vocabulary > 0 || (params.prompt != nullptr && params.prompt[0] != '\0');
    const bool own = (ext->prompt_tokens != nullptr && ext->n_prompt_tokens > 0) ||
                     (ext->initial_prompt != nullptr && ext->initial_prompt[0] != '\0');
    if (generic && own) {
      engine_log(ORLAY_LOG_ERROR,
                 "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
                 "initial_prompt/prompt_tokens");
      return ORLAY_ERR_INVALID_ARGUMENT;
    }
    // Prompt ids reach the embedding lookup as given: each must be a token.
    if (ext->prompt_tokens != nullptr && ext->n_prompt_tokens > 0) {
      const int32_t n_vocab = model.hparams.dec_vocab_size;
      // Bounds the count before the loop reads the array. With 448 positions, up to 28672 ids
      // pass, so a list longer than the context can still get through this check. The cast widens
      // the product to 64 bits.
      if (ext->n_prompt_tokens > static_cast<uint64_t>(n_text_ctx) * 64) {
        engine_log(ORLAY_LOG_ERROR, "whisper run: %llu prompt_tokens are more than the decoder can take",
                   static_cast<unsigned long long>(ext->n_prompt_tokens));
        return ORLAY_ERR_INVALID_ARGUMENT;
      }
      for (uint64_t i = 0; i < ext->n_prompt_tokens; ++i) {
        const int32_t id = ext->prompt_tokens[i];
        if (id < 0 || id >= n_vocab) {
          engine_log(ORLAY_LOG_ERROR, "whisper run: prompt_tokens[%llu] = %d is outside the vocabulary [0, %d)",
                     static_cast<unsigned long long>(i), id, n_vocab);
          return ORLAY_ERR_INVALID_ARGUMENT;
        }
      }
    }
  }
  return ORLAY_OK;
}

// Keeps the current context when its recorded size is enough: after an 8 MiB request, one for 4
// MiB reuses it and one for 16 MiB recreates it. Either way, tensors and graphs built in the
// context earlier must not be used again.
bool reuse_compute_ctx(WhisperSession& session, size_t bytes) {
  if (session.compute_ctx != nullptr && session.compute_ctx_size >= bytes) {
    // The scheduler's assignments refer to tensors of the previous graph, so they are dropped
    // before ggml_reset lets new tensors take the same addresses.
    if (session.sched != nullptr) ggml_backend_sched_reset(session.sched);
    ggml_reset(session.compute_ctx);
    return true;
  }
  return recreate_compute_ctx(session, bytes);
}

bool recreate_compute_ctx(WhisperSession& session, size_t bytes) {
  // Clearing the size first means a failed allocation leaves 0 behind, and the next call tries
  // again instead of reusing a context that may not be there.
  session.compute_ctx_size = 0;
  if (!encdec::ensure_compute_ctx(session, bytes)) return false;
  session.compute_ctx_size = bytes;
  return true;
}

namespace {

// Makes enc_out match the requested shape. It has its own context and buffer, so the encoder
// result outlives resets of the compute context. An unchanged shape keeps the tensor, and its old
// contents stay until the next encoder pass overwrites them.
bool enc_out_init(WhisperSession& s, int32_t d_model, int32_t T_enc) {
  if (s.enc_out != nullptr && s.enc_out_d_model == d_model && s.enc_out_T == T_enc) return true;
  if (s.enc_out_buffer != nullptr) buffer_free_guarded(s.enc_out_buffer);
  if (s.enc_out_ctx != nullptr) ggml_free(s.enc_out_ctx);
  s.enc_out_buffer = nullptr;
  s.enc_out_ctx = nullptr;
  s.enc_out = nullptr;
  s.enc_out_d_model = s.enc_out_T = 0;
  // The last field is no_alloc: this context stores only the metadata of one tensor, and the data
  // comes from the backend buffer allocated below.
  const ggml_init_params params = {ggml_tensor_overhead() + 256, nullptr, true};
  s.enc_out_ctx = ggml_init(params);
  if (s.enc_out_ctx == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "whisper enc_out: ggml_init failed");
    return false;
  }
  s.enc_out = ggml_new_tensor_2d(s.enc_out_ctx, GGML_TYPE_F32, d_model, T_enc);
  ggml_set_name(s.enc_out, "enc_out");
  s.enc_out_buffer = ggml_backend_alloc_ctx_tensors(s.enc_out_ctx, s.whisper_model().store.backends.primary);
  // On failure the context goes too, and the shape is still 0 by 0, so the next call starts from
  // scratch.
  if (s.enc_out_buffer == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "whisper enc_out: buffer alloc failed");
    ggml_free(s.enc_out_ctx);
    s.enc_out_ctx = nullptr;
    s.enc_out = nullptr;
    return false;
  }
  s.enc_out_d_model = d_model;
  s.enc_out_T = T_enc;
  return true;
}

void dump_encoder(const EncoderGraph& g) {
  dump_tensor("encoder.mel", g.mel_in, "");
  dump_tensor("encoder.conv1", g.conv1_out, "");
  dump_tensor("encoder.conv2", g.conv2_out, "");
  dump_tensor("encoder.pos_emb", g.pos_emb, "");
  dump_tensor("encoder.embed", g.embed_out, "");
  for (size_t i = 0; i < g.block_out.size(); ++i) {
    dump_tensor(("encoder.block" + std::to_string(i) + ".out").c_str(), g.block_out[i], "");
  }
  dump_tensor("encoder.final", g.out, "");
}

}  // namespace

// Builds, allocates and computes one encoder pass, leaving the result in session.enc_out. `mel`
// must hold n_mels * n_frames floats. T_enc is written only on success.
orlay_status run_encoder(WhisperSession& session, const float* mel, int32_t n_mels, int32_t n_frames, bool dump,
                         int32_t& T_enc) {
  const WhisperModel& model = session.whisper_model();
  int64_t t = engine_now_us();
  if (!reuse_compute_ctx(session, size_t{8} << 20)) {
    engine_log(ORLAY_LOG_ERROR, "whisper run: ensure_compute_ctx (encoder) failed");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const EncoderGraph g = build_encoder_graph(session.compute_ctx, model, n_frames, session.flash_enc);
  if (g.graph == nullptr || g.mel_in == nullptr || g.out == nullptr) return ORLAY_ERR_GGUF_LOAD;
  // ne[0] is the model width and ne[1] the number of encoder frames. The target must exist before
  // the copy node below can refer to it.
  if (!enc_out_init(session, static_cast<int32_t>(g.out->ne[0]), static_cast<int32_t>(g.out->ne[1]))) {
    engine_log(ORLAY_LOG_ERROR, "whisper run: enc_out_init failed");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  // The copy must join the graph before allocation, otherwise it would not be computed and enc_out
  // would keep old data. g.out itself belongs to the compute context, which the next reuse resets.
  ggml_build_forward_expand(g.graph, ggml_cpy(session.compute_ctx, g.out, session.enc_out));
  t = perf_add(session, kPerfEncBuild, t);
  SessionGraph sg(session, model.store.backends.backends, "whisper run");
  sg.adopt(g.graph);
  if (const orlay_status s = sg.alloc("encoder"); s != ORLAY_OK) return s;
  // The input tensor has no memory until the graph is allocated, so the upload comes after it and
  // its time counts toward the alloc slot. For 80 mels and 3000 frames it copies 960000 bytes.
  ggml_backend_tensor_set(g.mel_in, mel, 0, static_cast<size_t>(n_mels) * static_cast<size_t>(n_frames) * sizeof(float));
  t = perf_add(session, kPerfEncAlloc, t);
  if (const orlay_status s = sg.compute(session.n_threads); s != ORLAY_OK) return s;
  perf_add(session, kPerfEncCompute, t);
  // Dumping needs computed values, so it follows compute; it also comes after the last perf_add,
  // which keeps its cost out of the timings.
  if (dump) dump_encoder(g);
  T_enc = static_cast<int32_t>(g.out->ne[1]);
  session.last_T_enc = T_enc;
  return ORLAY_OK;
}

}  // namespace orlay::whisper
