// The fuzz targets' entry functions. libFuzzer calls them through the
// programs in libfuzzer/ (scripts/fuzz.sh); the regression test calls them on
// every file under tests/fuzz-regressions/<target>/ in the ordinary build. An
// input that breaks a rule of its target aborts with a line saying which.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ql::fuzz {

// A take's WAV file as bytes: read, and the samples checked.
void wav_input(const uint8_t* data, size_t size);

// Bytes on the service's standard input: assembled into lines and handled as
// the main loop does; every event line written is one JSON object within the
// line limit. Each parsed request's texts also go out in events.
void request_input(const uint8_t* data, size_t size);

// A recipe of edits on `family`'s fixture file (gguf_edits.h), loaded and,
// when it loads, run on a short clip with one thread (streamed as well when
// the model streams; language identification for a language model).
void model_input(const std::string& family, const uint8_t* data, size_t size);

// Stops the process with "fuzz: <what>" on standard error when `ok` is false.
void require(bool ok, const char* what);

}  // namespace ql::fuzz
