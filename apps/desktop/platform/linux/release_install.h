#pragma once
// Installing a release on Linux. Versions sit side by side under one root:
// <root>/versions/<version>/ with a symbolic link <root>/current naming the
// one in use; launchers start <root>/current/bin/Quillora. A package is a tar
// archive (optionally compressed) of one version folder's contents.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillora::platform {

// The program inside a version folder.
inline constexpr std::string_view kProgramInVersion = "bin/Quillora";

// The root that holds the running program, found from its executable's real
// path (<root>/versions/<v>/bin/Quillora with <root>/current a link), or why
// the program cannot update itself.
std::variant<std::filesystem::path, std::string> find_install_root(const std::filesystem::path& executable);

// Unpacks a tar package into dest (which must exist and be empty). Refuses
// absolute paths, "..", links leaving dest, devices, fifos, sockets and
// set-id bits; answers why, or nothing on success.
std::optional<std::string> extract_package(std::string_view package, const std::filesystem::path& dest);

// Replaces the running process image; returns only on failure, with why.
using ExecFunction = std::function<std::string(const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments)>;
std::string exec_program(const std::filesystem::path& program, const std::vector<std::string>& arguments);

struct InstallOptions {
  std::filesystem::path root;
  std::string version;
  std::vector<std::string> arguments;  // for the new program, after its name
  ExecFunction exec = exec_program;
};

// Unpacks into versions/<v>.partial, flushes it to disk, renames it to
// versions/<v>, switches current to it by renaming a new link over it and
// starts <root>/current/bin/Quillora in place of this process. A failure
// before the switch removes the partial folder; a failed start switches
// back. The previous version is kept. Returns only on failure, with why.
std::string install_release(std::string_view package, const InstallOptions& options);

}  // namespace quillora::platform
