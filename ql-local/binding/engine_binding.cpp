/*
 * Folds the binding's detailed error kinds into the coarser codes sent over the wire. Several
 * kinds share one code, so the receiver cannot recover the kind from the code alone.
 */
#include "binding/engine_binding.h"

namespace ql::local {

LocalError wire_error_code(BindingErrorKind kind) {
  switch (kind) {
    case BindingErrorKind::InvalidArgument:
    case BindingErrorKind::AudioTooLong:
    case BindingErrorKind::AudioTooShort:
      return LocalError::BadAudio;
    case BindingErrorKind::NotImplemented:
    case BindingErrorKind::ModelLoad:
    case BindingErrorKind::Unsupported:
    case BindingErrorKind::WrongRole:
      return LocalError::ModelInvalid;
    case BindingErrorKind::FileNotFound:
      return LocalError::ModelMissing;
    case BindingErrorKind::OutOfMemory:
      return LocalError::Oom;
    case BindingErrorKind::Backend:
    case BindingErrorKind::BadStruct:
    case BindingErrorKind::VersionMismatch:
      return LocalError::RuntimeMissing;
    case BindingErrorKind::Aborted:
      return LocalError::Cancelled;
    case BindingErrorKind::Truncated:
    case BindingErrorKind::Repetition:
    case BindingErrorKind::InteriorNul:
    case BindingErrorKind::StreamActive:
    case BindingErrorKind::OtherStatus:
      return LocalError::Protocol;
  }
  // Reached only by a value outside the listed enumerators. With no default label above, compilers
  // can warn when a new kind lacks a case.
  return LocalError::Protocol;
}

}  // namespace ql::local
