#pragma once
// The program's icon, as PNG images built from its one SVG source.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace quillora::icons {

struct IconImage {
  int size;  // width and height in pixels
  std::span<const uint8_t> png;
};

// 32, 128 and 256 pixels, smallest first.
std::span<const IconImage> program_icons();

// The image closest to size pixels, not smaller when there is a larger one.
const IconImage& icon_for_size(int size);

// Writes the notification-area icon "<folder>/quillora.png" (the 128-pixel
// image) unless it is already there with the same bytes, and returns its path;
// nullopt when the folder cannot be made or written.
std::optional<std::filesystem::path> write_tray_icon(const std::filesystem::path& folder);

}  // namespace quillora::icons
