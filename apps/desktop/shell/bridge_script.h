#pragma once
// The page side of the command bridge, injected into the program's own
// pages as a user script at document start (never as an inline page
// script, which the content-security policy forbids). It defines the
// read-only global __QL_BRIDGE__:
//   invoke(cmd, args?) -> Promise of the result; rejects with the IpcError
//                         object {code, message[, details]}
//   listen(event, handler) -> Promise of an unlisten function; handler
//                         receives {event, payload}
// settle() and dispatch() are the shell's entry points (see bridge.h).

#include <string_view>

namespace quillora::shell {

// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kMessageHandlerName = "ql";

std::string_view bridge_script();

}  // namespace quillora::shell
