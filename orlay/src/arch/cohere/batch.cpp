// Several utterances with one set of run parameters. On GPU device kinds with
// flash attention the utterances share one batched step graph; everywhere
// else (and with dumps on) they go through the single run one by one.
#include <algorithm>
#include <limits>
#include <vector>

#include "encdec/batch_run.h"
#include "arch/cohere/cohere_session.h"
#include "core/log.h"
#include "decode/batch_drivers.h"
#include "session/session_graph.h"
#include "threads/parallel_for.h"

namespace orlay::cohere {

// Checks the arguments, then either loops over `run` or fills a `BatchRoad` with cohere's own
// steps (encode, size the decoder, make text) and a `BatchDecodeArgs` with its decoder, and hands
// both to `run_batched`. The batch uses the session's own `kv` and `enc_out`.
orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params) {
  // The descriptor comparison must pass before the cast to `CohereSession` below, since a session
  // of another family has a different type behind the same pointer. The null tests come first
  // because `||` stops at the first true one.
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr ||
      session->model->descriptor != &descriptor) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<CohereSession*>(session);
  const CohereModel& m = s.cohere_model();
  const CohereHparams& hp = m.hparams;
  if (m.store.backends.backends.empty() || !m.frontend.has_value()) return ORLAY_ERR_INVALID_ARGUMENT;
  if (encdec::batch_goes_serial(n, s.flash_dec, m.store.backends.primary_kind)) {
    return run_batch_serial(&s, samples, n_samples, n, [&](const float* one, int32_t count) {
      return run(&s, one, count, params);
    });
  }
  return encdec::batch_guarded(s, [&]() -> orlay_status {
    std::vector<int32_t> prompt;
    // One prompt serves the whole batch, and any failure to build it is reported as an invalid
    // argument.
    if (prompt_ids(m, &params, prompt, true) != ORLAY_OK) return ORLAY_ERR_INVALID_ARGUMENT;
    const int32_t n_prompt = static_cast<int32_t>(prompt.size());
    encdec::BatchRoad road{.frontend = *m.frontend,
                   .reach = {kNumMels, hp.subsampling_factor, hp.pos_emb_max_len, m.caps.max_audio_ms}};
    road.encode = [&](const std::vector<float>& mel, int32_t frames, std::vector<float>& out, int32_t& t_enc,
                      uint64_t& us) { return encode_one_to_host(s, m, mel, frames, out, t_enc, us); };
    road.plan = [&](int32_t t_max, int32_t& kv_cap, int32_t& max_new) {
      const int32_t limit = kv_length(hp, s.n_ctx);
      max_new = max_new_tokens(t_max, m.frame_ms, limit);
      // `max_new` has to be set first, as the cache must hold the prompt plus the new tokens.
      // Adding in 64 bits keeps the sum from overflowing `int32_t`.
      kv_cap = doubled_window(int64_t{n_prompt} + max_new, encdec::kDecoderWindowStart, limit);
    };
    road.text = [&](const std::vector<int32_t>& tokens, BatchItemResult& r) {
      r.raw_text = m.tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
      r.text = r.raw_text;
      // Drops a single leading space, so "  hi" becomes " hi", while `raw_text` keeps both.
      if (!r.text.empty() && r.text[0] == ' ') r.text.erase(0, 1);
    };
    encdec::BatchDecodeArgs args;
    args.who = "cohere run_batch";
    args.family = kWho;
    args.backends = &m.store.backends.backends;
    args.primary = m.store.backends.primary;
    args.view = decoder_view(m);
    args.layers = hp.dec_n_layers;
    args.cache_type = encdec::batched_cache_type(s.kv_type);
    // Points at the local vector, which outlives the `run_batched` call below.
    args.prompt = &prompt;
    args.end_token = hp.eos_id;
    args.flash = s.flash_dec;
    return encdec::run_batched(s, s.kv, &s.enc_out, samples, n_samples, n, road, args);
  });
}

}  // namespace orlay::cohere
