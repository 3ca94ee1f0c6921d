#pragma once
// Real widget snapshots for the page's tests: a view over a window that goes
// nowhere, driven through the phases the page draws, each snapshot written
// by write_widget_snapshot.

#include <functional>

#include "platform/screen_layout.h"
#include <string>
#include <string_view>

namespace quillora::widget {

// One 1920 x 1080 display with a 40 px dock at the bottom.
platform::ScreenLayout sample_display_layout();

// Calls put(sample name, snapshot JSON) once per sample.
void write_widget_snapshot_samples(const std::function<void(std::string_view, const std::string&)>& put);

}  // namespace quillora::widget
