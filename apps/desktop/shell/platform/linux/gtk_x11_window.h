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

// The shape as scanlines in the shell's units (the physical box divided by
// scale), exactly the box's size. The caller destroys the region.
cairo_region_t* window_shape_region(const WindowShape& shape, int scale);

}  // namespace quillora::shell
