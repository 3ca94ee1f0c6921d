#pragma once
// Whether the desktop asks programs for dark colours: the appearance
// portal's color-scheme when a portal answers, else GNOME's setting.

#include <optional>

namespace quillora::platform {

// color-scheme 1 (prefer dark) is true, 2 (prefer light) false; 0 and an
// absent answer fall through to the next source. None when no source says.
std::optional<bool> desktop_prefers_dark();

// The portal's color-scheme value read as above; for tests.
std::optional<bool> prefers_dark_from_color_scheme(unsigned value);
// GNOME's org.gnome.desktop.interface color-scheme text read as above.
std::optional<bool> prefers_dark_from_gnome_scheme(const char* value);

}  // namespace quillora::platform
