// Several utterances with one set of run parameters. On GPU device kinds with
// flash attention the utterances share one batched step graph (the shared one);
// everywhere else, with dumps on, or when the prompt does not fit, they go
// through the single run one by one.
#include <vector>

#include "arch/canary/canary_session.h"
#include "decode/batch_drivers.h"
#include "encdec/batch_run.h"
#include "session/session_graph.h"

namespace orlay::canary {

// Checks the arguments, then decides between two ways to transcribe n utterances: the serial
// lambda, which calls run on each in turn, or encdec::run_batched, which gets its canary parts
// through road and args. The road's lambdas encode one utterance, size the cache and token budget,
// and turn tokens into text, while args describes the decoder and the one prompt shared by the
// whole batch. The prompt is built before the road because its length decides both the fallback
// and the budget.
orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr ||
      session->model->descriptor != &descriptor) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  // The descriptor comparison above is what makes this downcast valid: a session of another family
  // has been turned away by then.
  auto& s = *static_cast<CanarySession*>(session);
  const CanaryModel& m = s.canary_model();
  const CanaryHparams& hp = m.hparams;
  if (m.store.backends.backends.empty() || !m.frontend.has_value()) return ORLAY_ERR_INVALID_ARGUMENT;
  const auto serial = [&] {
    return run_batch_serial(&s, samples, n_samples, n,
                            [&](const float* one, int32_t count) { return canary::run(&s, one, count, params); });
  };
  if (encdec::batch_goes_serial(n, s.flash_dec, m.store.backends.primary_kind)) return serial();
  // Built without the transcript prefix and with logging off; an error status here ends the whole
  // batch before audio is encoded.
  std::vector<int32_t> prompt, no_prefix;
  if (const orlay_status st = run_prompt(m, &params, false, true, prompt, no_prefix); st != ORLAY_OK) return st;
  const int32_t n_ctx = decoder_context(hp, s.n_ctx);
  const int32_t n_prompt = static_cast<int32_t>(prompt.size());
  if (n_prompt > n_ctx) return serial();

  encdec::BatchRoad road{.frontend = *m.frontend,
                         .reach = {0, hp.subsampling_factor, hp.pos_emb_max_len, m.caps.max_audio_ms}};
  road.encode = [&](const std::vector<float>& mel, int32_t frames, std::vector<float>& out, int32_t& t_enc,
                    uint64_t& us) { return encode_one_to_host(s, m, mel, frames, out, t_enc, us); };
  road.plan = [&](int32_t t_max, int32_t& kv_cap, int32_t& max_new) {
    // The budget comes first because the cache window is sized from prompt plus budget, with n_ctx
    // as its limit.
    max_new = max_new_tokens(t_max, m.frame_ms, n_ctx, n_prompt);
    kv_cap = doubled_window(int64_t{n_prompt} + max_new, encdec::kDecoderWindowStart, n_ctx);
  };
  road.text = [&](const std::vector<int32_t>& tokens, BatchItemResult& r) {
    r.text = result_text(m.tok, tokens, params.keep_special_tokens != 0);
    r.raw_text = m.tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
  };
  encdec::BatchDecodeArgs args;
  args.who = "canary run_batch";
  args.family = kWho;
  args.backends = &m.store.backends.backends;
  args.primary = m.store.backends.primary;
  args.view = decoder_view(m);
  args.layers = hp.dec_n_layers;
  args.cache_type = encdec::batched_cache_type(s.kv_type);
  // Points at the local vector, which works because run_batched is called before this function
  // returns.
  args.prompt = &prompt;
  args.end_token = hp.eos_id;
  args.flash = s.flash_dec;
  return encdec::batch_guarded(
      s, [&] { return encdec::run_batched(s, s.kv, &s.enc_out, samples, n_samples, n, road, args); });
}

}  // namespace orlay::canary
