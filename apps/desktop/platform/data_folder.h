#pragma once
// Where the desktop program keeps its files on Linux.

#include <filesystem>
#include <optional>
#include <string_view>

namespace quillora::platform {

// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier> when
// XDG_DATA_HOME is unset or not absolute. nullopt when no home is known.
std::optional<std::filesystem::path> data_folder(std::string_view identifier);

}  // namespace quillora::platform
