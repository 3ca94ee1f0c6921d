/*
 * Pins the binary layout of the interface's records at compile time, checks extension records at
 * run time and builds records with their default values. Two templates do the zeroing: one returns
 * a fresh record by value for the default functions, the other clears the caller's memory in place
 * for the exported init functions. Both store the full size in struct_size, which read_record and
 * write_record use to bound their copies. Non-zero defaults are put on top after the zeroing, and
 * those of the run record are written in two places that have to agree.
 */
#include "core/records.h"

#include <cstddef>

namespace orlay {

// The layout of every record is part of the interface.
#define ORLAY_ASSERT_FIELD(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "." #field " moved")

// The offsets below count 8 bytes for a pointer: prefix starts at 96 in orlay_run_params and the
// record ends at 104, which a 4-byte pointer would not give.
static_assert(sizeof(void*) == 8, "the record layouts assume 64-bit pointers");

// Offset 8 is the first one checked in each block because struct_size fills the first 8 bytes. A
// changed size or a moved field stops the build here, before a caller built against the old layout
// could be misread.
static_assert(sizeof(orlay_model_params) == 24);
ORLAY_ASSERT_FIELD(orlay_model_params, backend_request, 8);
ORLAY_ASSERT_FIELD(orlay_model_params, device, 16);

// The flags from 28 to 31 take one byte each. kCapabilitiesMin is 31, so a caller may state a size
// that ends just before extra_flag; write_record then fills bytes 8 to 30 and leaves that flag
// alone.
static_assert(sizeof(orlay_capabilities) == 56);
ORLAY_ASSERT_FIELD(orlay_capabilities, sample_rate, 8);
ORLAY_ASSERT_FIELD(orlay_capabilities, n_languages, 12);
ORLAY_ASSERT_FIELD(orlay_capabilities, languages, 16);
ORLAY_ASSERT_FIELD(orlay_capabilities, timestamps, 24);
ORLAY_ASSERT_FIELD(orlay_capabilities, lang_detect, 28);
ORLAY_ASSERT_FIELD(orlay_capabilities, translate, 29);
ORLAY_ASSERT_FIELD(orlay_capabilities, streaming, 30);
ORLAY_ASSERT_FIELD(orlay_capabilities, extra_flag, 31);
ORLAY_ASSERT_FIELD(orlay_capabilities, max_audio_ms, 32);
ORLAY_ASSERT_FIELD(orlay_capabilities, n_target_languages, 40);
ORLAY_ASSERT_FIELD(orlay_capabilities, target_languages, 48);

// The minimum of 16 ends before n_ctx. A record of that size is accepted and n_ctx keeps the value
// the defaults gave it.
static_assert(sizeof(orlay_session_params) == 24);
ORLAY_ASSERT_FIELD(orlay_session_params, n_threads, 8);
ORLAY_ASSERT_FIELD(orlay_session_params, kv_type, 12);
ORLAY_ASSERT_FIELD(orlay_session_params, n_ctx, 16);

// kRunParamsMin is 68, the end of the four bytes of speculative_tokens at 64. The vocabulary,
// prompt and prefix fields lie past it, so a shorter record leaves them at their defaults.
static_assert(sizeof(orlay_run_params) == 104);
ORLAY_ASSERT_FIELD(orlay_run_params, task, 8);
ORLAY_ASSERT_FIELD(orlay_run_params, timestamps, 12);
ORLAY_ASSERT_FIELD(orlay_run_params, pnc, 16);
ORLAY_ASSERT_FIELD(orlay_run_params, itn, 20);
ORLAY_ASSERT_FIELD(orlay_run_params, diarize, 24);
ORLAY_ASSERT_FIELD(orlay_run_params, language, 32);
ORLAY_ASSERT_FIELD(orlay_run_params, target_language, 40);
ORLAY_ASSERT_FIELD(orlay_run_params, keep_special_tokens, 48);
ORLAY_ASSERT_FIELD(orlay_run_params, ext, 56);
ORLAY_ASSERT_FIELD(orlay_run_params, speculative_tokens, 64);
ORLAY_ASSERT_FIELD(orlay_run_params, vocabulary, 72);
ORLAY_ASSERT_FIELD(orlay_run_params, n_vocabulary, 80);
ORLAY_ASSERT_FIELD(orlay_run_params, prompt, 88);
ORLAY_ASSERT_FIELD(orlay_run_params, prefix, 96);

// kSegmentMin is 48, exactly where speaker starts, so a caller with the shorter record gets the
// segment without its speaker.
static_assert(sizeof(orlay_segment) == 56);
ORLAY_ASSERT_FIELD(orlay_segment, t0_ms, 8);
ORLAY_ASSERT_FIELD(orlay_segment, t1_ms, 16);
ORLAY_ASSERT_FIELD(orlay_segment, first_word, 24);
ORLAY_ASSERT_FIELD(orlay_segment, n_words, 28);
ORLAY_ASSERT_FIELD(orlay_segment, first_token, 32);
ORLAY_ASSERT_FIELD(orlay_segment, n_tokens, 36);
ORLAY_ASSERT_FIELD(orlay_segment, text, 40);
ORLAY_ASSERT_FIELD(orlay_segment, speaker, 48);

static_assert(sizeof(orlay_word) == 48);
ORLAY_ASSERT_FIELD(orlay_word, t0_ms, 8);
ORLAY_ASSERT_FIELD(orlay_word, t1_ms, 16);
ORLAY_ASSERT_FIELD(orlay_word, segment, 24);
ORLAY_ASSERT_FIELD(orlay_word, first_token, 28);
ORLAY_ASSERT_FIELD(orlay_word, n_tokens, 32);
ORLAY_ASSERT_FIELD(orlay_word, text, 40);

static_assert(sizeof(orlay_token) == 48);
ORLAY_ASSERT_FIELD(orlay_token, id, 8);
ORLAY_ASSERT_FIELD(orlay_token, p, 12);
ORLAY_ASSERT_FIELD(orlay_token, t0_ms, 16);
ORLAY_ASSERT_FIELD(orlay_token, t1_ms, 24);
ORLAY_ASSERT_FIELD(orlay_token, segment, 32);
ORLAY_ASSERT_FIELD(orlay_token, word, 36);
ORLAY_ASSERT_FIELD(orlay_token, text, 40);

static_assert(sizeof(orlay_speaker_turn) == 32);
ORLAY_ASSERT_FIELD(orlay_speaker_turn, t0_ms, 8);
ORLAY_ASSERT_FIELD(orlay_speaker_turn, t1_ms, 16);
ORLAY_ASSERT_FIELD(orlay_speaker_turn, speaker, 24);

static_assert(sizeof(orlay_timings) == 24);
ORLAY_ASSERT_FIELD(orlay_timings, load_ms, 8);
ORLAY_ASSERT_FIELD(orlay_timings, features_ms, 12);
ORLAY_ASSERT_FIELD(orlay_timings, encode_ms, 16);
ORLAY_ASSERT_FIELD(orlay_timings, decode_ms, 20);

static_assert(sizeof(orlay_stream_params) == 24);
ORLAY_ASSERT_FIELD(orlay_stream_params, ext, 8);
ORLAY_ASSERT_FIELD(orlay_stream_params, commit_policy, 16);
ORLAY_ASSERT_FIELD(orlay_stream_params, history, 20);

// kFeedResultMin is 40, so the two flags at 40 and 41 reach just those callers whose struct_size
// covers them.
static_assert(sizeof(orlay_feed_result) == 48);
ORLAY_ASSERT_FIELD(orlay_feed_result, changed, 8);
ORLAY_ASSERT_FIELD(orlay_feed_result, final, 9);
ORLAY_ASSERT_FIELD(orlay_feed_result, revision, 12);
ORLAY_ASSERT_FIELD(orlay_feed_result, audio_ms, 16);
ORLAY_ASSERT_FIELD(orlay_feed_result, decoded_ms, 24);
ORLAY_ASSERT_FIELD(orlay_feed_result, lag_ms, 32);
ORLAY_ASSERT_FIELD(orlay_feed_result, committed_changed, 40);
ORLAY_ASSERT_FIELD(orlay_feed_result, tentative_changed, 41);

static_assert(sizeof(orlay_stream_partial) == 64);
ORLAY_ASSERT_FIELD(orlay_stream_partial, text, 8);
ORLAY_ASSERT_FIELD(orlay_stream_partial, text_len, 16);
ORLAY_ASSERT_FIELD(orlay_stream_partial, committed, 24);
ORLAY_ASSERT_FIELD(orlay_stream_partial, committed_len, 32);
ORLAY_ASSERT_FIELD(orlay_stream_partial, tentative, 40);
ORLAY_ASSERT_FIELD(orlay_stream_partial, tentative_len, 48);
ORLAY_ASSERT_FIELD(orlay_stream_partial, committed_prefix, 56);

static_assert(sizeof(orlay_langid_session_params) == 16);
ORLAY_ASSERT_FIELD(orlay_langid_session_params, n_threads, 8);

static_assert(sizeof(orlay_langid_run_params) == 24);
ORLAY_ASSERT_FIELD(orlay_langid_run_params, allowed, 8);
ORLAY_ASSERT_FIELD(orlay_langid_run_params, n_allowed, 16);

static_assert(sizeof(orlay_langid_summary) == 16);
ORLAY_ASSERT_FIELD(orlay_langid_summary, n_results, 8);
ORLAY_ASSERT_FIELD(orlay_langid_summary, allowed_mass, 12);

static_assert(sizeof(orlay_langid_label) == 40);
ORLAY_ASSERT_FIELD(orlay_langid_label, label, 8);
ORLAY_ASSERT_FIELD(orlay_langid_label, code, 16);
ORLAY_ASSERT_FIELD(orlay_langid_label, name, 24);
ORLAY_ASSERT_FIELD(orlay_langid_label, prob, 32);
ORLAY_ASSERT_FIELD(orlay_langid_label, logit, 36);

// The common start of an extension record. check_ext_struct reads the tag at offset 8 before it
// knows the record's type, so an extension record has to keep its tag there.
static_assert(sizeof(orlay_ext_header) == kExtHeaderSize);
ORLAY_ASSERT_FIELD(orlay_ext_header, tag, 8);

static_assert(sizeof(orlay_whisper_run_ext) == 80);
ORLAY_ASSERT_FIELD(orlay_whisper_run_ext, tag, 8);
ORLAY_ASSERT_FIELD(orlay_whisper_run_ext, initial_prompt, 16);
ORLAY_ASSERT_FIELD(orlay_whisper_run_ext, prompt_tokens, 24);
ORLAY_ASSERT_FIELD(orlay_whisper_run_ext, n_prompt_tokens, 32);
ORLAY_ASSERT_FIELD(orlay_whisper_run_ext, prompt_condition, 40);
ORLAY_ASSERT_FIELD(orlay_whisper_run_ext, condition_on_prev_tokens, 44);
ORLAY_ASSERT_FIELD(orlay_whisper_run_ext, max_prompt_tokens, 48);
ORLAY_ASSERT_FIELD(orlay_whisper_run_ext, temperature, 52);
ORLAY_ASSERT_FIELD(orlay_whisper_run_ext, temperature_inc, 56);
ORLAY_ASSERT_FIELD(orlay_whisper_run_ext, compression_ratio_threshold, 60);
ORLAY_ASSERT_FIELD(orlay_whisper_run_ext, logprob_threshold, 64);
ORLAY_ASSERT_FIELD(orlay_whisper_run_ext, no_speech_threshold, 68);
ORLAY_ASSERT_FIELD(orlay_whisper_run_ext, seed, 72);
ORLAY_ASSERT_FIELD(orlay_whisper_run_ext, max_initial_timestamp, 76);

#undef ORLAY_ASSERT_FIELD

// The order of the checks decides the status. The header size comes first, so that the tag lies
// within the bytes the caller stated; the tag comes before the family's minimum, so a record of
// another family is reported as a wrong tag. With a minimum of 80, size 16 and a foreign tag give
// ORLAY_ERR_INVALID_ARGUMENT, while size 79 and the right tag give ORLAY_ERR_BAD_STRUCT_SIZE.
orlay_status check_ext_struct(const void* record, uint32_t expected_tag, uint64_t minimum_size) {
  if (record == nullptr) return ORLAY_OK;
  const uint64_t size = record_size(record);
  if (size < kExtHeaderSize) return ORLAY_ERR_BAD_STRUCT_SIZE;
  uint32_t tag = 0;
  // Copying the bytes avoids a cast to a record type and needs no alignment of the caller's
  // memory.
  std::memcpy(&tag, static_cast<const unsigned char*>(record) + 8, sizeof tag);
  if (tag != expected_tag) return ORLAY_ERR_INVALID_ARGUMENT;
  if (size < minimum_size) return ORLAY_ERR_BAD_STRUCT_SIZE;
  return ORLAY_OK;
}

namespace {

// Zeroes a record and sets its full size.
template <typename Record>
Record zeroed() {
  Record r;
  std::memset(static_cast<void*>(&r), 0, sizeof r);
  r.struct_size = sizeof r;
  return r;
}

// Zeroes the caller's record in place, padding included (a copied value
// may leave padding bytes as they were), and sets its full size.
template <typename Record>
void init_zeroed(Record* record) {
  // The exported functions that do nothing but forward here get their NULL handling from this
  // line.
  if (record == nullptr) return;
  std::memset(static_cast<void*>(record), 0, sizeof(Record));
  record->struct_size = sizeof(Record);
}

}  // namespace

// These values are meant as the starting content of read_record's `inout`: what the caller's
// record does not cover stays as set here.
orlay_model_params default_model_params() { return zeroed<orlay_model_params>(); }
orlay_session_params default_session_params() { return zeroed<orlay_session_params>(); }
orlay_stream_params default_stream_params() { return zeroed<orlay_stream_params>(); }
orlay_langid_session_params default_langid_session_params() { return zeroed<orlay_langid_session_params>(); }
orlay_langid_run_params default_langid_run_params() { return zeroed<orlay_langid_run_params>(); }

orlay_run_params default_run_params() {
  orlay_run_params p = zeroed<orlay_run_params>();
  // The same two values are set in orlay_run_params_init. If one place changes alone, a caller who
  // passes NULL and one who passes an initialised record get different runs.
  p.timestamps = ORLAY_TIMESTAMPS_AUTO;
  p.speculative_tokens = -1;
  return p;
}

}  // namespace orlay

using orlay::init_zeroed;

extern "C" {

// The init functions write the full record whatever struct_size held before, so the caller's
// memory must have room for sizeof the record.
void orlay_model_params_init(orlay_model_params* p) { init_zeroed(p); }
void orlay_capabilities_init(orlay_capabilities* p) { init_zeroed(p); }
void orlay_session_params_init(orlay_session_params* p) { init_zeroed(p); }
void orlay_segment_init(orlay_segment* p) { init_zeroed(p); }
void orlay_word_init(orlay_word* p) { init_zeroed(p); }
void orlay_token_init(orlay_token* p) { init_zeroed(p); }
void orlay_speaker_turn_init(orlay_speaker_turn* p) { init_zeroed(p); }
void orlay_timings_init(orlay_timings* p) { init_zeroed(p); }
void orlay_stream_params_init(orlay_stream_params* p) { init_zeroed(p); }
void orlay_feed_result_init(orlay_feed_result* p) { init_zeroed(p); }
void orlay_stream_partial_init(orlay_stream_partial* p) { init_zeroed(p); }
void orlay_langid_params_init(orlay_langid_session_params* p) { init_zeroed(p); }
void orlay_langid_run_params_init(orlay_langid_run_params* p) { init_zeroed(p); }
void orlay_langid_summary_init(orlay_langid_summary* p) { init_zeroed(p); }
void orlay_langid_label_init(orlay_langid_label* p) { init_zeroed(p); }

void orlay_run_params_init(orlay_run_params* p) {
  // init_zeroed would accept NULL, but the assignments after it would not, so the check is needed
  // here as well.
  if (p == nullptr) return;
  init_zeroed(p);
  p->timestamps = ORLAY_TIMESTAMPS_AUTO;
  p->speculative_tokens = -1;
}

void orlay_whisper_run_ext_init(orlay_whisper_run_ext* ext) {
  if (ext == nullptr) return;
  // Has to come before the assignments, which it would wipe. It also leaves the prompt pointer,
  // the prompt tokens and their count empty.
  init_zeroed(ext);
  orlay_whisper_run_ext& e = *ext;
  // Without the tag, check_ext_struct would refuse the record with ORLAY_ERR_INVALID_ARGUMENT.
  e.tag = orlay::kWhisperRunExtTag;
  e.max_prompt_tokens = 223;
  e.temperature = 0.0f;
  e.temperature_inc = 0.2f;
  e.compression_ratio_threshold = 2.4f;
  e.logprob_threshold = -1.0f;
  e.no_speech_threshold = 0.6f;
  e.seed = 0;
  e.max_initial_timestamp = 1.0f;
}

}  // extern "C"
