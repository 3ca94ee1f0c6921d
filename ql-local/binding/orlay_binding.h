#pragma once
// The engine on orlay's C interface: handles owned by reference-counted
// holders, one lock per model serialising runs and streams, results copied
// out into owned records, every status turned into a BindingError.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "binding/engine_binding.h"

namespace ql::local::binding {

// The engine version this binding was written for.
inline constexpr std::string_view kBindingVersion = "0.4.0";

// Leading digits and dots, without trailing dots ("0.4.0-rc1" -> "0.4.0").
std::string base_version(std::string_view version);
// nullopt when the base versions match; otherwise the mismatch message.
std::optional<std::string> version_mismatch(std::string_view engine_version);

// An orlay status as a binding error ("context: name (status N)").
BindingError status_error(int status, std::string_view context);
BindingErrorKind status_kind(int status);

// A count as i32, or InvalidArgument "length N exceeds i32::MAX".
BindingResult<int32_t> checked_len_i32(uint64_t count);

// The abort callback: true when the flag exists and is set.
bool abort_requested(void* user_data);

// Silences the engine's and ggml's logging for the whole process.
void silence_engine_log();

// A fatal error inside ggml becomes one line on standard error before the
// process aborts: no backtrace, nothing on standard output.
void quiet_engine_aborts();

// The engine on orlay, loading on the processor only.
std::unique_ptr<Engine> make_orlay_engine();

}  // namespace ql::local::binding
