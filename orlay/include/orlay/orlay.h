/* orlay: speech recognition engine. The only header callers include.
 *
 * Conventions:
 * - Handles (orlay_model, orlay_session, orlay_langid_session) are opaque;
 *   the caller frees each with its own free function.
 * - Every record that crosses the interface is owned by the caller and begins
 *   with a 64-bit struct_size. Set it with the record's init function. A size
 *   below the record's minimum is refused with ORLAY_ERR_BAD_STRUCT_SIZE; a
 *   larger record is read and written only up to the size this library knows.
 * - Every entry point that can fail returns an orlay_status; no exception
 *   ever leaves the library.
 *
 * Limits of the engine itself (beyond what each model file states):
 * - Thread counts: at most 256 worker threads, whatever a session asks for;
 *   0 means automatic (at most 8 for graph computation).
 * - Text handed to a tokenizer (vocabulary terms, prompts, prefixes): at most
 *   1 MiB (1048576 bytes) per text; a longer text is refused with
 *   ORLAY_ERR_INVALID_ARGUMENT.
 * - Language identification uses the first 30 s (480000 samples) of audio and
 *   needs at least 0.5 s (8000 samples), else ORLAY_ERR_AUDIO_TOO_SHORT.
 * - Model files: every tensor must lie inside the file; the voice-activity
 *   model's hyper-parameters may not derive more than 16777216 encoder values
 *   or 32768 STFT window values per frame (ORLAY_ERR_GGUF_LOAD).
 * - Model files of every family are refused at load (ORLAY_ERR_GGUF_LOAD,
 *   one error line naming the size) beyond these sizes:
 *     layers of one stack                      128
 *     attention heads                          128
 *     encoder (audio) positions                8192
 *     decoder (text) positions                 131072
 *     vocabulary, classes or labels            1048576
 *     mel bands                                512
 *     FFT length and analysis window           4096 samples
 *     hop length                               4096 samples
 *     samples of one decoding window           2097152
 *     front-end frames per second of audio     1000
 *     convolution kernel taps                  256
 *     front-end frames a streaming chunk
 *     encodes again (pre-encode cache)         128
 *   and beyond these sizes derived from them: 67108864 values of one
 *   activation (attention scores, the spectrum of one window, the front
 *   convolutions of one encoder chunk) and 268435456 values of a cache sized
 *   by the file's positions.
 * - Log lines reach the callback cut to 1023 characters.
 */
#ifndef ORLAY_H
#define ORLAY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- handles ------------------------------------------------------------ */

typedef struct orlay_model orlay_model;
typedef struct orlay_session orlay_session;
typedef struct orlay_langid_session orlay_langid_session;
struct ggml_backend_device; /* a ggml device handle, for orlay_model_params.device */

/* ---- status ------------------------------------------------------------- */

typedef int32_t orlay_status;
enum {
  ORLAY_OK = 0,
  ORLAY_ERR_INVALID_ARGUMENT = 1,
  ORLAY_ERR_NOT_IMPLEMENTED = 2,
  ORLAY_ERR_FILE_NOT_FOUND = 3,
  ORLAY_ERR_GGUF_LOAD = 4,
  ORLAY_ERR_UNSUPPORTED_ARCH = 5,
  ORLAY_ERR_UNSUPPORTED_VARIANT = 6,
  ORLAY_ERR_OUT_OF_MEMORY = 7,
  ORLAY_ERR_BACKEND = 8,
  ORLAY_ERR_SAMPLE_RATE_MISMATCH = 9,
  ORLAY_ERR_UNSUPPORTED_LANGUAGE = 10,
  ORLAY_ERR_UNSUPPORTED_TASK = 11,
  ORLAY_ERR_UNSUPPORTED_TIMESTAMPS = 12,
  ORLAY_ERR_ABORTED = 13,
  ORLAY_ERR_BAD_STRUCT_SIZE = 14,
  ORLAY_ERR_NO_PNC_CONTROL = 15, /* reserved; never returned */
  ORLAY_ERR_NO_ITN_CONTROL = 16, /* reserved; never returned */
  ORLAY_ERR_AUDIO_TOO_LONG = 17,
  ORLAY_ERR_OUTPUT_TRUNCATED = 18,  /* a usable result stays in the session */
  ORLAY_ERR_OUTPUT_REPETITION = 19, /* a usable result stays in the session */
  ORLAY_ERR_ROLE_NOT_SERVED = 20,
  ORLAY_ERR_AUDIO_TOO_SHORT = 21
};

/* ---- enumerations (all 32-bit) ------------------------------------------ */

enum orlay_log_level {
  ORLAY_LOG_NONE = 0,
  ORLAY_LOG_INFO = 1,
  ORLAY_LOG_WARN = 2,
  ORLAY_LOG_ERROR = 3,
  ORLAY_LOG_DEBUG = 4,
  ORLAY_LOG_CONT = 5 /* continuation of the previous line (ggml only) */
};

enum orlay_backend_request {
  ORLAY_BACKEND_AUTO = 0,
  ORLAY_BACKEND_CPU = 1,
  ORLAY_BACKEND_METAL = 2,
  ORLAY_BACKEND_VULKAN = 3,
  ORLAY_BACKEND_CPU_ACCEL = 4,
  ORLAY_BACKEND_CUDA = 5,
  ORLAY_BACKEND_ROCM = 6
};

enum orlay_timestamps {
  ORLAY_TIMESTAMPS_NONE = 0,
  ORLAY_TIMESTAMPS_AUTO = 1,
  ORLAY_TIMESTAMPS_SEGMENT = 2,
  ORLAY_TIMESTAMPS_WORD = 3,
  ORLAY_TIMESTAMPS_TOKEN = 4
};

/* Bit numbers in a model's feature mask (orlay_model_supports). */
enum orlay_feature {
  ORLAY_FEATURE_PNC = 4,
  ORLAY_FEATURE_ITN = 5,
  ORLAY_FEATURE_DIARIZATION = 6,
  ORLAY_FEATURE_VOCABULARY = 7,
  ORLAY_FEATURE_CONTEXT_PROMPT = 8,
  ORLAY_FEATURE_INSTRUCT = 9,
  ORLAY_FEATURE_TRANSCRIPT_PREFIX = 10
};

/* Role bits of a model. */
enum orlay_role {
  ORLAY_ROLE_ASR = 1,
  ORLAY_ROLE_DIARIZE = 2,
  ORLAY_ROLE_LANGID = 4,
  ORLAY_ROLE_VAD = 8
};

enum orlay_task {
  ORLAY_TASK_TRANSCRIBE = 0,
  ORLAY_TASK_TRANSLATE = 1,
  ORLAY_TASK_INSTRUCT = 2
};

enum orlay_toggle {
  ORLAY_TOGGLE_DEFAULT = 0,
  ORLAY_TOGGLE_OFF = 1,
  ORLAY_TOGGLE_ON = 2
};

enum orlay_stream_state {
  ORLAY_STREAM_IDLE = 0,
  ORLAY_STREAM_STREAMING = 1,
  ORLAY_STREAM_FINALIZED = 2,
  ORLAY_STREAM_FAILED = 3
};

/* ---- callbacks ---------------------------------------------------------- */

typedef void (*orlay_log_callback)(int level, const char* text, void* user_data);
/* Returns true to stop the current run. */
typedef bool (*orlay_abort_callback)(void* user_data);

/* ---- caller-owned records ----------------------------------------------- */

/* 24 bytes, minimum 24. */
typedef struct orlay_model_params {
  uint64_t struct_size;
  int32_t backend_request; /* enum orlay_backend_request */
  struct ggml_backend_device* device; /* a device chosen by the caller, or NULL */
} orlay_model_params;

/* 56 bytes, minimum 31. Language arrays are owned by the model. */
typedef struct orlay_capabilities {
  uint64_t struct_size;
  int32_t sample_rate;
  int32_t n_languages;
  const char* const* languages;
  int32_t timestamps; /* finest enum orlay_timestamps the model produces */
  uint8_t lang_detect;
  uint8_t translate;
  uint8_t streaming;
  uint8_t extra_flag; /* set by one family; read by no code of the engine */
  int64_t max_audio_ms; /* 0: no limit */
  int32_t n_target_languages;
  const char* const* target_languages;
} orlay_capabilities;

/* 24 bytes, minimum 16. */
typedef struct orlay_session_params {
  uint64_t struct_size;
  int32_t n_threads; /* 0: automatic */
  int32_t kv_type;   /* 0 default, 1 F32, 2 F16 */
  int32_t n_ctx;     /* read when struct_size >= 20; 0: the model's own */
} orlay_session_params;

/* 104 bytes, minimum 68. */
typedef struct orlay_run_params {
  uint64_t struct_size;
  int32_t task;       /* enum orlay_task */
  int32_t timestamps; /* enum orlay_timestamps; default AUTO */
  int32_t pnc;        /* enum orlay_toggle */
  int32_t itn;        /* enum orlay_toggle */
  int32_t diarize;    /* enum orlay_toggle */
  const char* language;
  const char* target_language;
  uint8_t keep_special_tokens;
  const void* ext; /* a family extension record, or NULL */
  int32_t speculative_tokens; /* -1: the family's default */
  const char* const* vocabulary;
  int32_t n_vocabulary;
  const char* prompt;
  const char* prefix;
} orlay_run_params;

/* 56 bytes, minimum 48. */
typedef struct orlay_segment {
  uint64_t struct_size;
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t first_word;
  int32_t n_words;
  int32_t first_token;
  int32_t n_tokens;
  const char* text;
  int32_t speaker;
  uint32_t reserved;
} orlay_segment;

/* 48 bytes, minimum 48. */
typedef struct orlay_word {
  uint64_t struct_size;
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t segment;
  int32_t first_token;
  int32_t n_tokens;
  uint32_t reserved;
  const char* text;
} orlay_word;

/* 48 bytes, minimum 48. */
typedef struct orlay_token {
  uint64_t struct_size;
  uint32_t id;
  float p;
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t segment;
  int32_t word; /* -1: the token belongs to no word */
  const char* text;
} orlay_token;

/* 32 bytes, minimum 32. */
typedef struct orlay_speaker_turn {
  uint64_t struct_size;
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t speaker;
  uint32_t reserved;
} orlay_speaker_turn;

/* 24 bytes, minimum 24. */
typedef struct orlay_timings {
  uint64_t struct_size;
  float load_ms;
  float features_ms;
  float encode_ms;
  float decode_ms;
} orlay_timings;

/* 24 bytes, minimum 16. */
typedef struct orlay_stream_params {
  uint64_t struct_size;
  const void* ext;       /* a family stream extension record, or NULL */
  int32_t commit_policy; /* read when struct_size >= 20; 0..2 */
  int32_t history;       /* read when struct_size >= 24; 0..32 */
} orlay_stream_params;

/* 48 bytes, minimum 40. */
typedef struct orlay_feed_result {
  uint64_t struct_size;
  uint8_t changed;
  uint8_t final;
  int32_t revision;
  int64_t audio_ms;
  int64_t decoded_ms;
  int64_t lag_ms;
  uint8_t committed_changed; /* written when struct_size > 40 */
  uint8_t tentative_changed; /* written when struct_size > 41 */
} orlay_feed_result;

/* 64 bytes, minimum 64. Texts stay valid until the next stream call. */
typedef struct orlay_stream_partial {
  uint64_t struct_size;
  const char* text;
  uint64_t text_len;
  const char* committed;
  uint64_t committed_len;
  const char* tentative;
  uint64_t tentative_len;
  uint64_t committed_prefix;
} orlay_stream_partial;

/* 16 bytes, minimum 12. */
typedef struct orlay_langid_session_params {
  uint64_t struct_size;
  int32_t n_threads;
} orlay_langid_session_params;

/* 24 bytes, minimum 20. */
typedef struct orlay_langid_run_params {
  uint64_t struct_size;
  const char* const* allowed; /* language codes, or NULL for every label */
  int32_t n_allowed;
} orlay_langid_run_params;

/* 16 bytes, minimum 16. */
typedef struct orlay_langid_summary {
  uint64_t struct_size;
  int32_t n_results;
  float allowed_mass;
} orlay_langid_summary;

/* 40 bytes, minimum 40. */
typedef struct orlay_langid_label {
  uint64_t struct_size;
  int32_t label;
  const char* code;
  const char* name;
  float prob;
  float logit;
} orlay_langid_label;

/* Head of every versioned extension record (16 bytes). The tag holds four
 * ASCII characters, the first in the lowest byte. */
typedef struct orlay_ext_header {
  uint64_t struct_size;
  uint32_t tag;
} orlay_ext_header;

/* The whisper run extension, tag "WHRN", 80 bytes. */
typedef struct orlay_whisper_run_ext {
  uint64_t struct_size;
  uint32_t tag;
  uint32_t reserved;
  const char* initial_prompt;
  const int32_t* prompt_tokens;
  uint64_t n_prompt_tokens;
  int32_t prompt_condition; /* 0 first segment, 1 all segments */
  uint8_t condition_on_prev_tokens;
  int32_t max_prompt_tokens;
  float temperature;
  float temperature_inc;
  float compression_ratio_threshold;
  float logprob_threshold;
  float no_speech_threshold;
  uint32_t seed; /* 0: a random seed */
  float max_initial_timestamp;
} orlay_whisper_run_ext;

/* ---- library ------------------------------------------------------------ */

/* The library's version text, "0.4.0". */
const char* orlay_version(void);
/* The fixed text of a status; "unknown status" for any other value. */
const char* orlay_status_string(orlay_status status);
/* One-time back-end initialisation; loading a model also performs it. */
orlay_status orlay_init_backends_default(void);
/* Routes the engine's and ggml's log lines to the callback; NULL silences both. */
void orlay_log_set(orlay_log_callback callback, void* user_data);

/* ---- models ------------------------------------------------------------- */

void orlay_model_params_init(orlay_model_params* params);
orlay_status orlay_model_load_file(const char* path_utf8, const orlay_model_params* params,
                                   orlay_model** out_model);
void orlay_model_free(orlay_model* model);
/* ggml's name of the back end the weights live on; "" for NULL. */
const char* orlay_model_backend(const orlay_model* model);
/* Tests one bit (enum orlay_feature) of the model's feature mask. */
bool orlay_model_supports(const orlay_model* model, unsigned int feature_bit);
void orlay_capabilities_init(orlay_capabilities* caps);
orlay_status orlay_model_get_capabilities(const orlay_model* model, orlay_capabilities* caps);

/* ---- sessions, runs and results ----------------------------------------- */

void orlay_session_params_init(orlay_session_params* params);
orlay_status orlay_session_init(orlay_model* model, const orlay_session_params* params,
                                orlay_session** out_session);
/* Takes either kind of session (orlay_session or orlay_langid_session). */
void orlay_set_abort_callback(void* session, orlay_abort_callback callback, void* user_data);
void orlay_session_free(orlay_session* session);

void orlay_run_params_init(orlay_run_params* params);
/* samples: 32-bit floats at the model's sample rate. */
orlay_status orlay_run(orlay_session* session, const float* samples, int n_samples,
                       const orlay_run_params* params);

const char* orlay_result_text(const orlay_session* session);
const char* orlay_result_raw_text(const orlay_session* session);
const char* orlay_result_detected_language(const orlay_session* session);
int orlay_result_timestamps(const orlay_session* session);
uint64_t orlay_result_n_segments(const orlay_session* session);
uint64_t orlay_result_n_words(const orlay_session* session);
uint64_t orlay_result_n_tokens(const orlay_session* session);
uint64_t orlay_result_n_speaker_turns(const orlay_session* session);
void orlay_segment_init(orlay_segment* segment);
void orlay_word_init(orlay_word* word);
void orlay_token_init(orlay_token* token);
void orlay_speaker_turn_init(orlay_speaker_turn* turn);
void orlay_timings_init(orlay_timings* timings);
orlay_status orlay_result_get_segment(const orlay_session* session, int32_t index, orlay_segment* out);
orlay_status orlay_result_get_word(const orlay_session* session, int32_t index, orlay_word* out);
orlay_status orlay_result_get_token(const orlay_session* session, int32_t index, orlay_token* out);
orlay_status orlay_result_get_speaker_turn(const orlay_session* session, int32_t index,
                                           orlay_speaker_turn* out);
orlay_status orlay_result_get_timings(const orlay_session* session, orlay_timings* out);

/* ---- streaming ---------------------------------------------------------- */

void orlay_stream_params_init(orlay_stream_params* params);
orlay_status orlay_stream_begin(orlay_session* session, const orlay_run_params* run_params,
                                const orlay_stream_params* stream_params);
void orlay_feed_result_init(orlay_feed_result* result);
orlay_status orlay_stream_feed(orlay_session* session, const float* samples, int n_samples,
                               orlay_feed_result* result);
void orlay_stream_partial_init(orlay_stream_partial* partial);
orlay_status orlay_stream_get_partial(orlay_session* session, orlay_stream_partial* partial);
int orlay_stream_state(const orlay_session* session);
orlay_status orlay_stream_finalize(orlay_session* session, orlay_feed_result* result);
void orlay_stream_reset(orlay_session* session);

/* ---- language identification -------------------------------------------- */

void orlay_langid_params_init(orlay_langid_session_params* params);
orlay_status orlay_langid_session_init(orlay_model* model, const orlay_langid_session_params* params,
                                       orlay_langid_session** out_session);
void orlay_langid_run_params_init(orlay_langid_run_params* params);
orlay_status orlay_langid_run(orlay_langid_session* session, const float* samples, int n_samples,
                              const orlay_langid_run_params* params);
void orlay_langid_summary_init(orlay_langid_summary* summary);
orlay_status orlay_langid_result(const orlay_langid_session* session, orlay_langid_summary* summary);
void orlay_langid_label_init(orlay_langid_label* label);
orlay_status orlay_langid_result_get(const orlay_langid_session* session, int32_t index,
                                     orlay_langid_label* label);
void orlay_langid_session_free(orlay_langid_session* session);

/* ---- extension records -------------------------------------------------- */

void orlay_whisper_run_ext_init(orlay_whisper_run_ext* ext);

#ifdef __cplusplus
}
#endif

#endif /* ORLAY_H */
