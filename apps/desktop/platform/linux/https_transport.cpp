/*
 * Gives failures their text names and finds response headers without regard to case.
 */
#include "platform/linux/https_transport.h"

#include <array>
#include <cctype>

namespace quillora::platform {

std::string_view http_failure_name(HttpFailure failure) {
  // Indexed by the enum's number, so the order must match HttpFailure: Timeout is 3 and gives
  // "timeout".
  static constexpr std::array<std::string_view, 10> names{
      "none", "connect", "tls", "timeout", "send", "receive", "bodyTooLarge", "aborted", "badRequest", "other"};
  return names[static_cast<size_t>(failure)];
}

std::string_view HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(h.name[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    // The view points into this response's headers and lasts only while they stay unchanged.
    if (same) return h.value;
  }
  return {};
}

}  // namespace quillora::platform
