// libFuzzer: a take's WAV file.
#include "fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ql::fuzz::wav_input(data, size);
  return 0;
}
