/*
 * Builds the error records that commands answer with and turns them into JSON text. The helpers
 * differ in the details they attach, an object or null, and serialising leaves a null out. Engine
 * codes are first mapped to the smaller set of codes used here, with their own name kept in the
 * details.
 */
#include "store/ipc_error.h"

namespace quillora::store {

IpcError ipc_error(IpcErrorCode code, std::string_view message) {
  // The nullptr becomes a JSON null, the mark for "no details" that serialize_ipc_error tests.
  return IpcError{code, std::string(message), nullptr};
}

IpcError ipc_error_for_field(std::string_view message, std::string_view path) {
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  details["field"] = path;
  return IpcError{IpcErrorCode::InvalidArgument, std::string(message), std::move(details)};
}

IpcError ipc_error_out_of_range(std::string_view path, std::string_view limit) {
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  details["field"] = path;
  details["limit"] = limit;
  return IpcError{IpcErrorCode::InvalidArgument, "value out of range", std::move(details)};
}

IpcError ipc_error_not_ready() { return ipc_error(IpcErrorCode::Internal, "the application state is not ready"); }

IpcError ipc_error_storage(const IoFailure& failure) {
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  // Just the class name goes into the answer; failure.message is left out.
  details["kind"] = failure.kind;
  return IpcError{IpcErrorCode::StorageFailed, "could not write the data file", std::move(details)};
}

IpcError engine_error_to_ipc(ql::engine::EngineErrorCode code) {
  using ql::engine::EngineErrorCode;
  // Indexed by the engine code's ordinal, so the order must match that enumeration: clipboard_busy
  // is at index 5 and gives Busy. A code inserted in the middle shifts those after it.
  static constexpr std::array<IpcErrorCode, 9> kMapped{
      IpcErrorCode::MicUnavailable,   // mic_open_failed
      IpcErrorCode::MicUnavailable,   // mic_device_lost
      IpcErrorCode::MicUnavailable,   // mic_permission_denied
      IpcErrorCode::StorageFailed,    // storage_failed
      IpcErrorCode::HookUnavailable,  // hook_unavailable
      IpcErrorCode::Busy,             // clipboard_busy
      IpcErrorCode::Unsupported,      // unsupported
      IpcErrorCode::Busy,             // busy
      IpcErrorCode::Internal,         // internal
  };
  const auto index = static_cast<size_t>(code);
  // A byte outside the enumeration never comes from the engine; treat it as its internal failure.
  if (index >= kMapped.size()) code = EngineErrorCode::Internal;
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  // Several engine codes share one result, such as the three microphone ones; this name still
  // tells them apart.
  details["engineCode"] = ql::engine::engine_error_code_name(code);
  return IpcError{kMapped[static_cast<size_t>(code)], "engine error", std::move(details)};
}

nlohmann::ordered_json ipc_error_code_json(IpcErrorCode code) { return std::string(enum_text(code)); }

// Joins the members by hand around separately dumped values. ipc_error_not_ready gives
// {"code":"internal","message":"the application state is not ready"}, without a "details" key.
std::string serialize_ipc_error(IpcError error) {
  constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;
  std::string out = R"({"code":)";
  out += ipc_error_code_json(error.code).dump();
  out += R"(,"message":)";
  // Messages and details may hold any bytes, so invalid UTF-8 is replaced rather than making dump
  // throw; the code names are plain ASCII and don't need that.
  out += nlohmann::ordered_json(std::move(error.message)).dump(-1, ' ', false, kReplace);
  if (!error.details.is_null()) {
    out += R"(,"details":)";
    out += error.details.dump(-1, ' ', false, kReplace);
  }
  out += '}';
  return out;
}

}  // namespace quillora::store
