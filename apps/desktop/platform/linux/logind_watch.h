#pragma once
// Thread "ql-logind": the display events that come from logind on the
// system bus: "resume" when the machine wakes from sleep (PrepareForSleep
// false) and "unlock" when this process's session stops being locked
// (its LockedHint turns false). Without a system bus there is nothing to
// watch: the spawner answers an error and the program runs without these.

#include <optional>
#include <string>

#include "platform/watchers.h"

namespace quillora::platform::logind {

// bus_address: a D-Bus address to use instead of the system bus (tests).
WatcherStart spawn_logind_watch(DisplaySender sender, std::optional<std::string> bus_address = std::nullopt);

}  // namespace quillora::platform::logind
