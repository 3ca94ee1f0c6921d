/* The public header compiles as C, with the same record layout as in C++. */
#include <stddef.h>
#include <string.h>

#include "orlay/orlay.h"

/* Pins the C view of the engine's public records at compile time, then makes a few library calls
   at run time. The assertions cover total sizes and some field offsets, so a change to a record
   that moves any of them stops the build before there is a program to run. Once built, main
   returns a different nonzero number for each check that fails, so the exit status alone says
   which one broke. */
_Static_assert(sizeof(orlay_model_params) == 24, "orlay_model_params");
_Static_assert(sizeof(orlay_capabilities) == 56, "orlay_capabilities");
/* An offset is pinned beside the size because swapping two fields of equal width leaves sizeof
   unchanged. */
_Static_assert(offsetof(orlay_capabilities, max_audio_ms) == 32, "orlay_capabilities.max_audio_ms");
_Static_assert(sizeof(orlay_session_params) == 24, "orlay_session_params");
_Static_assert(sizeof(orlay_run_params) == 104, "orlay_run_params");
_Static_assert(offsetof(orlay_run_params, speculative_tokens) == 64, "orlay_run_params.speculative_tokens");
_Static_assert(offsetof(orlay_run_params, prefix) == 96, "orlay_run_params.prefix");
_Static_assert(sizeof(orlay_segment) == 56, "orlay_segment");
_Static_assert(sizeof(orlay_word) == 48, "orlay_word");
_Static_assert(sizeof(orlay_token) == 48, "orlay_token");
_Static_assert(sizeof(orlay_speaker_turn) == 32, "orlay_speaker_turn");
_Static_assert(sizeof(orlay_timings) == 24, "orlay_timings");
_Static_assert(sizeof(orlay_stream_params) == 24, "orlay_stream_params");
_Static_assert(sizeof(orlay_feed_result) == 48, "orlay_feed_result");
_Static_assert(offsetof(orlay_feed_result, committed_changed) == 40, "orlay_feed_result.committed_changed");
_Static_assert(sizeof(orlay_stream_partial) == 64, "orlay_stream_partial");
_Static_assert(sizeof(orlay_langid_session_params) == 16, "orlay_langid_session_params");
_Static_assert(sizeof(orlay_langid_run_params) == 24, "orlay_langid_run_params");
_Static_assert(sizeof(orlay_langid_summary) == 16, "orlay_langid_summary");
_Static_assert(sizeof(orlay_langid_label) == 40, "orlay_langid_label");
_Static_assert(sizeof(orlay_whisper_run_ext) == 80, "orlay_whisper_run_ext");
/* The field starts at 76 of 80 bytes, so it can take at most the last four. */
_Static_assert(offsetof(orlay_whisper_run_ext, max_initial_timestamp) == 76, "orlay_whisper_run_ext.max_initial_timestamp");

int main(void) {
  orlay_run_params params;
  orlay_run_params_init(&params);
  /* The initializer has to report the same 104 bytes that the assertion above fixes at compile
     time. */
  if (params.struct_size != 104 || params.timestamps != ORLAY_TIMESTAMPS_AUTO) return 1;
  if (strcmp(orlay_status_string(ORLAY_ERR_ROLE_NOT_SERVED), "model does not serve the requested role") != 0) return 2;
  /* Three characters are compared, so any 0.4.x release passes whatever its last number. */
  if (strncmp(orlay_version(), "0.4", 3) != 0) return 3;
  return 0;
}
