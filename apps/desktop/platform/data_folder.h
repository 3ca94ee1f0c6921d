#pragma once
// Where the desktop program keeps its files on Linux.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::platform {

// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier> when
// XDG_DATA_HOME is unset or not absolute. nullopt when no home is known.
std::optional<std::filesystem::path> data_folder(std::string_view identifier);

// The folders of takes and of the log under the data folder.
inline constexpr const char* kAudioFolderName = "audio";
inline constexpr const char* kLogsFolderName = "logs";

// Creates folder with its missing ancestors, private to the user (0700):
// the program's folders hold dictations. A folder made by an earlier version
// with wider rights is narrowed to 0700; a path that is not a folder, or a
// folder of another user, is left alone and reported. nullopt on success,
// else an error text naming the folder.
std::optional<std::string> make_private_folder_tree(const std::filesystem::path& folder);

}  // namespace quillora::platform
