#pragma once
// An I/O failure of a data-file operation, named by its class ("PermissionDenied",
// "StorageFull", ...). The class name travels in "kind" of storage_failed answers
// and of "store" log records.

#include <optional>
#include <string>
#include <utility>

namespace quillora::store {

struct IoFailure {
  std::string kind;     // class name in upper camel case
  std::string message;  // human-readable cause, for logs
};

// Success, or the failure of an I/O operation.
class [[nodiscard]] IoResult {
 public:
  IoResult() = default;
  IoResult(IoFailure failure) : failure_(std::move(failure)) {}  // NOLINT: implicit on purpose

  bool ok() const { return !failure_.has_value(); }
  const IoFailure& failure() const { return *failure_; }

 private:
  std::optional<IoFailure> failure_;
};

// The failure class of a system error number (ENOENT gives "NotFound", ENOSPC
// "StorageFull", EACCES and EPERM "PermissionDenied"; unknown ones "Uncategorized").
IoFailure io_failure_from_errno(int error_number);

}  // namespace quillora::store
