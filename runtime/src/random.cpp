/*
 * Fills a buffer with random bytes from the kernel.
 */
#include "runtime/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace ql::rt {

bool random_bytes(std::span<unsigned char> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      // A signal interrupted the call; bytes already filled are kept, and the loop asks for the
      // rest.
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace ql::rt
