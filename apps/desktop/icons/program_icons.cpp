/*
 * Picks a program icon by pixel size and keeps the 128-pixel one on disk as the notification-area
 * file, writing it when the bytes already there differ or cannot be read.
 */
#include "icons/program_icons.h"

#include <string>
#include <system_error>

#include "store/json_file.h"

namespace quillora::icons {

namespace fs = std::filesystem;

const IconImage& icon_for_size(int size) {
  const auto icons = program_icons();
  for (const IconImage& icon : icons)
    if (icon.size >= size) return icon;
  // Reached when size exceeds the largest image: 512 gives the 256-pixel one. The list must not be
  // empty.
  return icons.back();
}

std::optional<fs::path> write_tray_icon(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::nullopt;
  const fs::path path = folder / "quillora.png";
  const IconImage& icon = icon_for_size(128);
  const std::string_view bytes(reinterpret_cast<const char*>(icon.png.data()), icon.png.size());
  if (store::ReadOutcome current = store::read_whole_file(path, bytes.size()); current.error == 0 && current.bytes == bytes)
    return path;
  if (!store::write_text_atomically(path, bytes, 0644).ok()) return std::nullopt;
  return path;
}

}  // namespace quillora::icons
