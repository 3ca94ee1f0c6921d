#pragma once
// The error record of every command: the command layer answers it to the
// pages as {code, message, details}; the same code names travel as
// "errorCode" members of event payloads and in log data.

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/engine_records.h"
#include "store/enum_text.h"
#include "store/io_failure.h"

namespace quillora::store {

enum class IpcErrorCode : uint8_t {
  InvalidArgument,
  Internal,
  NotFound,
  Conflict,
  Busy,
  Unsupported,
  HookUnavailable,
  MicUnavailable,
  StorageFailed,
  AudioMissing,
  TakeNotRetryable,
  TakeActive,
  EngineUnavailable,
  ModelNotInstalled,
  IntegrityFailed,
  LocalTimeout,
  Cancelled,
  RateLimited,
  NetworkOffline,
  ServiceUnavailable,
  DiskFull,
  ModelDownloadFailed,
};

// The names on the wire, in the enumeration's value order.
template <>
struct EnumTexts<IpcErrorCode> {
  static constexpr std::array<std::string_view, 22> texts{
      "invalid_argument",   "internal",         "not_found",           "conflict",
      "busy",               "unsupported",      "hook_unavailable",    "mic_unavailable",
      "storage_failed",     "audio_missing",    "take_not_retryable",  "take_active",
      "engine_unavailable", "model_not_installed", "integrity_failed", "local_timeout",
      "cancelled",          "rate_limited",     "network_offline",     "service_unavailable",
      "disk_full",          "model_download_failed"};
};

struct IpcError {
  IpcErrorCode code = IpcErrorCode::Internal;
  std::string message;             // short English text, no final full stop
  nlohmann::ordered_json details;  // an object, or null when there are none

  bool operator==(const IpcError&) const = default;
};

// A value, or the error record that refused it.
template <typename T>
class [[nodiscard]] IpcResult {
 public:
  IpcResult(T value) : v_(std::move(value)) {}         // NOLINT: implicit on purpose
  IpcResult(IpcError error) : v_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool ok() const { return v_.index() == 0; }
  const T& value() const { return std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const IpcError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, IpcError> v_;
};

// code with a copy of message, without details.
IpcError ipc_error(IpcErrorCode code, std::string_view message);
// invalid_argument with {"field": path}.
IpcError ipc_error_for_field(std::string_view message, std::string_view path);
// invalid_argument "value out of range" with {"field": path, "limit": limit}.
IpcError ipc_error_out_of_range(std::string_view path, std::string_view limit);
// storage_failed "could not write the data file" with {"kind": failure class}.
IpcError ipc_error_storage(const IoFailure& failure);
// internal "the application state is not ready": a command ran before start-up registered the state.
IpcError ipc_error_not_ready();

// "engine error" with {"engineCode": the engine code's own name}; the three
// microphone codes give mic_unavailable, clipboard_busy gives busy, the
// others their namesake.
IpcError engine_error_to_ipc(ql::engine::EngineErrorCode code);

// The code's name as a JSON string value ("storage_failed").
nlohmann::ordered_json ipc_error_code_json(IpcErrorCode code);

// The command's error answer as compact JSON text: "code", "message" and,
// only when there are details, "details".
std::string serialize_ipc_error(IpcError error);

}  // namespace quillora::store
