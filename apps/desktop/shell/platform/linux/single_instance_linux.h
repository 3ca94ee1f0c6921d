#pragma once
// Single instance on Linux: flock on "<identifier>.lock" plus a Unix socket
// "<identifier>.sock" in $XDG_RUNTIME_DIR (or a private folder
// /tmp/<identifier>-<uid> when that is unset). The first instance listens on
// the socket on thread "ql-instance"; a second one connects, sends "show"
// and waits for "ok". Only peers of the same user are heard.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "runtime/clock.h"
#include "shell/single_instance.h"

namespace quillora::shell {

// The folder holding the lock and the socket; created (mode 0700) when it
// is the private fallback. nullopt when no safe folder can be had.
std::optional<std::filesystem::path> instance_runtime_folder(std::string_view identifier);

// Claims the instance. In the first instance on_second_launch runs on
// thread "ql-instance" each time a later launch asks to be shown. A second
// instance waits up to 2 s (on clock) for the first to listen.
InstanceClaim claim_single_instance(std::string_view identifier, std::function<void()> on_second_launch,
                                    const ql::rt::Clock& clock = ql::rt::system_clock(),
                                    std::optional<std::filesystem::path> folder = std::nullopt);

}  // namespace quillora::shell
