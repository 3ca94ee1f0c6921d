/*
 * Turns a path into a loaded, role-checked model. load_body validates the arguments and sniffs the
 * first bytes of the file; the two legacy formats go straight to their family's own loader, while
 * everything else is opened as GGUF and matched to a family by architecture. load_model wraps
 * this, so that every route passes the same role check and the same cleanup on failure.
 */
#include "model/model_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backend/devices.h"
#include "core/log.h"
#include "core/records.h"
#include "model/gguf_loader.h"
#include "model/registry.h"

namespace orlay {

namespace whisper {
orlay_status load_legacy_bin(const char* path, const orlay_model_params& params, orlay_model** out);
}
namespace silero_vad {
orlay_status load_legacy_bin(const char* path, const orlay_model_params& params, orlay_model** out);
}

namespace {

// le32 puts the first byte lowest, so a file starting 6C 6D 67 67 gives 0x67676D6C.
constexpr uint32_t kLegacyMagic = 0x67676D6Cu;  // the bytes "lmgg"

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // A copy would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to `n` bytes; fewer only at the end of the file or on an error.
size_t read_head(int fd, unsigned char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, buf + done, n - done);
    // A signal can interrupt read before any data arrives; that is retried, not taken as the end
    // of the file.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

uint32_t le32(const unsigned char* b) {
  // Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would
  // overflow a signed int.
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

orlay_status load_body(const char* path, const orlay_model_params* params, orlay_model** out,
                       std::span<const ArchDescriptor* const> registry) {
  init_backends_once();
  // From here on *out is null until a family's loader sets it, so load_model can tell whether
  // there is a model to free.
  if (out == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (path == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  orlay_model_params p = default_model_params();
  if (const orlay_status s = read_record(params, kModelParamsMin, true, p); s != ORLAY_OK) return s;
  if (p.backend_request < ORLAY_BACKEND_AUTO || p.backend_request > ORLAY_BACKEND_ROCM) {
    engine_log(ORLAY_LOG_ERROR, "orlay_model_load_file: invalid backend request %d", p.backend_request);
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  // The sniffing descriptor is already closed when this returns; the chosen loader opens the path
  // again.
  switch (sniff_model_file(path)) {
    case ModelFileKind::kMissing: return ORLAY_ERR_FILE_NOT_FOUND;
    case ModelFileKind::kUnreadable: return ORLAY_ERR_GGUF_LOAD;
    // Legacy files carry no GGUF metadata, so these loaders get the path instead of a GgufLoader
    // and return before the metadata copy below.
    case ModelFileKind::kLegacyWhisper: return whisper::load_legacy_bin(path, p, out);
    case ModelFileKind::kLegacySilero: return silero_vad::load_legacy_bin(path, p, out);
    case ModelFileKind::kGguf: break;
  }
  GgufLoader loader;
  if (const orlay_status s = loader.open(path); s != ORLAY_OK) return s;
  const ArchDescriptor* family = find_arch_in(registry, loader.architecture.c_str());
  if (family == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "orlay_model_load_file: unsupported architecture '%s'", loader.architecture.c_str());
    return ORLAY_ERR_UNSUPPORTED_ARCH;
  }
  if (family->load == nullptr) return ORLAY_ERR_NOT_IMPLEMENTED;
  if (const orlay_status s = family->load(loader, p, out); s != ORLAY_OK) return s;
  // Copied because the loader, and its map with it, is destroyed on return.
  if (*out != nullptr) (*out)->metadata = loader.metadata;
  return ORLAY_OK;
}

}  // namespace

ModelFileKind sniff_model_file(const char* path) {
  if (check_path_exists(path) != ORLAY_OK) return ModelFileKind::kMissing;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below,
  // as are folders and devices, before anything reads from them.
  const Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return ModelFileKind::kUnreadable;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    engine_log(ORLAY_LOG_ERROR, "orlay_model_load_file: %s is not a regular file", path);
    return ModelFileKind::kUnreadable;
  }
  // Room for the 4-byte magic, a 4-byte length and a 10-byte name, the longest prefix compared
  // below.
  unsigned char head[18];
  const size_t got = read_head(fd.get(), head, sizeof head);
  if (got < 4) return ModelFileKind::kUnreadable;
  // No GGUF magic is checked here; a file of another kind is refused later by GgufLoader::open.
  if (le32(head) != kLegacyMagic) return ModelFileKind::kGguf;
  // The silero file has 10 as its second word, then the ten characters "silero-16k". A shorter
  // file, or one with other bytes there, counts as whisper.
  if (got == sizeof head && le32(head + 4) == 10 && std::memcmp(head + 8, "silero-16k", 10) == 0) {
    return ModelFileKind::kLegacySilero;
  }
  return ModelFileKind::kLegacyWhisper;
}

orlay_status load_model(const char* path, const orlay_model_params* params, orlay_model** out,
                        std::span<const ArchDescriptor* const> registry) {
  orlay_status status = load_body(path, params, out, registry);
  // The check may also fill in the ASR role, so it must run before the model reaches the caller.
  if (status == ORLAY_OK && out != nullptr && *out != nullptr) status = check_model_roles(**out);
  if (status == ORLAY_OK && out != nullptr && *out == nullptr) {
    // A family that reports success must hand out its model.
    engine_log(ORLAY_LOG_ERROR, "orlay_model_load_file: the family's load returned no model");
    status = ORLAY_ERR_NOT_IMPLEMENTED;
  }
  // Covers both a family that failed after setting *out and a model whose roles were refused.
  if (status != ORLAY_OK && out != nullptr && *out != nullptr) {
    orlay_model_free(*out);
    *out = nullptr;
  }
  return status;
}

}  // namespace orlay
