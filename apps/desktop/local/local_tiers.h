#pragma once
// The local tiers, their model files with built-in names and sizes, the
// dictation languages each tier accepts, and the client's error codes.
// The enumerations and their texts are the protocol's own (wire_types.h).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "protocol/wire_types.h"
#include "store/enum_text.h"

namespace quillora::local {

using ql::local::Device;
using ql::local::LoadDevice;
using ql::local::LocalError;
using ql::local::LocalTier;
using ql::local::LogLevel;
using ql::local::ModelFileId;

// The client's own code beside the nine of the service: the process died or its
// pipe broke. Never shown; retried once and then reported as local_runtime_missing.
inline constexpr LocalError kServiceGone = static_cast<LocalError>(9);

inline constexpr LocalTier kAllTiers[] = {LocalTier::English, LocalTier::Live, LocalTier::Lite,
                                          LocalTier::Standard, LocalTier::Pro};

// Conversions between the protocol's tier, the settings' tier and the catalog's
// tier id. A cloud id has no local tier.
store::LocalTier to_store_tier(LocalTier tier);
LocalTier from_store_tier(store::LocalTier tier);
store::TierId to_tier_id(LocalTier tier);
std::optional<LocalTier> from_tier_id(store::TierId id);

// The file name and the exact size of a model file.
std::string_view model_file_name(ModelFileId id);
uint64_t model_file_size(ModelFileId id);

// The tier's own model file and its auxiliary files (lid-v1 for local-standard and local-pro).
using ql::local::tier_model_file;
std::span<const ModelFileId> tier_aux_files(LocalTier tier);
// Only local-english and local-live can be streamed.
bool tier_can_stream(LocalTier tier);

enum class ModelFileStatus : uint8_t { Missing, Ok, WrongSize };

std::filesystem::path model_file_path(const std::filesystem::path& models_folder, ModelFileId id);
// Missing for anything but a regular file; nothing is read from the file.
ModelFileStatus model_file_status(const std::filesystem::path& models_folder, ModelFileId id);
// Own file plus auxiliary files, in bytes.
uint64_t tier_download_bytes(LocalTier tier);
// Deletes the file (read-only too); a file already gone is success.
std::error_code remove_model_file(const std::filesystem::path& models_folder, ModelFileId id);

// The code's text as a JSON string value, for the "code" member of log data
// (null for the client-only code).
std::string error_code_name(LocalError code);

// The codes a tier accepts, in table order; local-live lists the codes of the locale table.
std::vector<std::string_view> tier_languages(LocalTier tier);
// code absent means the setting is auto.
bool tier_supports_language(LocalTier tier, std::optional<std::string_view> code);

}  // namespace quillora::local

namespace quillora::sidecar {

enum class TierFileState : uint8_t { Missing, Installed, Invalid };

// Installed when every file of the tier is Ok; Invalid when any has a wrong size; else Missing.
TierFileState check_tier_files(const std::filesystem::path& models_folder, local::LocalTier tier);

}  // namespace quillora::sidecar
