#include "store/ipc_error.h"

namespace quillora::store {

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

IpcError ipc_error_storage(const IoFailure& failure) {
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  details["kind"] = failure.kind;
  return IpcError{IpcErrorCode::StorageFailed, "could not write the data file", std::move(details)};
}

std::string write_ipc_error(const IpcError& error) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = enum_text(error.code);
  out["message"] = error.message;
  if (!error.details.is_null()) out["details"] = error.details;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quillora::store
