#pragma once
// The program's real event payloads, command answers and error records for
// sample state, as JSON lines {"kind", "name", "sample", "payload"}; settings
// answers come from a real settings store in scratch_folder (which must exist).
// Throws std::runtime_error when a sample cannot be made.

#include <filesystem>
#include <ostream>

namespace quillora::ipc {

void write_payload_samples(std::ostream& out, const std::filesystem::path& scratch_folder);

}  // namespace quillora::ipc
