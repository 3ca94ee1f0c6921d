// libFuzzer: bytes on the service's standard input.
#include "fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ql::fuzz::request_input(data, size);
  return 0;
}
