/*
 * Translates system error numbers into a class name for programs and a message for people. The
 * switch holds the whole mapping, and the one public function pairs its result with the system's
 * own text.
 */
#include "store/io_failure.h"

#include <cerrno>
#include <cstring>

namespace quillora::store {

namespace {

// The names are data, not just log text: ipc_error_storage copies them into the "kind" of its
// answer, so renaming one changes what receivers see.
const char* class_name(int e) {
  switch (e) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ENOSPC: return "StorageFull";
    case EDQUOT: return "QuotaExceeded";
    case EBUSY: return "ResourceBusy";
    case ETXTBSY: return "ExecutableFileBusy";
    case EROFS: return "ReadOnlyFilesystem";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EEXIST: return "AlreadyExists";
    case EXDEV: return "CrossesDevices";
    case EINVAL: return "InvalidInput";
    case ENAMETOOLONG: return "InvalidFilename";
    case ELOOP: return "FilesystemLoop";
    case EMLINK: return "TooManyLinks";
    case EFBIG: return "FileTooLarge";
    case ENOMEM: return "OutOfMemory";
    case EINTR: return "Interrupted";
    // EWOULDBLOCK has the same value as EAGAIN on Linux, so a case of its own would be a duplicate
    // label there.
    case EAGAIN: return "WouldBlock";
    case ETIMEDOUT: return "TimedOut";
    case ESTALE: return "StaleNetworkFileHandle";
    case ENOSYS:
    case EOPNOTSUPP: return "Unsupported";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETDOWN: return "NetworkDown";
    case EPIPE: return "BrokenPipe";
    case ESPIPE: return "NotSeekable";
    case EDEADLK: return "Deadlock";
    case E2BIG: return "ArgumentListTooLong";
    case EINPROGRESS: return "InProgress";
    // EIO, for one, has no case: it gives "Uncategorized", and the message still tells the cause.
    default: return "Uncategorized";
  }
}

}  // namespace

// Takes the number as an argument, so callers should save errno before another call can change it.
// The text from strerror is copied at once, as a later call may overwrite its buffer.
IoFailure io_failure_from_errno(int error_number) {
  return IoFailure{class_name(error_number), std::strerror(error_number)};
}

}  // namespace quillora::store
