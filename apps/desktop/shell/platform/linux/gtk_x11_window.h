#pragma once
// Window helpers of the GTK shell: the X11 id (kept in a file of its own so
// that Xlib's macros stay out of the shell's names) and the shape region.

#include <cstdint>
#include <optional>

typedef struct _GtkWidget GtkWidget;
typedef struct _cairo_region cairo_region_t;

namespace quillora::shell {

struct WindowShape;

// The X window id of a realized GTK window; none elsewhere (Wayland, not realized).
std::optional<uint64_t> x11_window_id(GtkWidget* window);

// The window the window manager calls active (_NET_ACTIVE_WINDOW of the root
// window; 0 for none); none off X11 or when the property is absent.
std::optional<uint64_t> x11_active_window();

// Asks the window manager to activate window (a _NET_ACTIVE_WINDOW client
// message to the root window, as a pager sends it); false off X11.
bool x11_request_activation(uint64_t window);

// Whether an XEmbed tray manager owns the display's system-tray selection.
bool x11_tray_manager_present();

// The shape as scanlines in the shell's units (the physical box divided by
// scale), exactly the box's size. The caller destroys the region.
cairo_region_t* window_shape_region(const WindowShape& shape, int scale);

}  // namespace quillora::shell
