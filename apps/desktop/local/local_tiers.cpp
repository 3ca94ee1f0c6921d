/*
 * Holds the fixed tables of model files and tier names and answers questions about them, and
 * checks on disk whether a tier's files are there. It keeps no state, so a disk answer is true
 * just for the moment of the call. model_file_status judges one file by type and exact size, and
 * check_tier_files combines those answers over the tier's own file and its auxiliary files.
 */
#include "local/local_tiers.h"

#include <sys/stat.h>

#include <array>
#include <string>

#include "store/dictation_language.h"

namespace quillora::local {

namespace fs = std::filesystem;

namespace {

struct ModelFileEntry {
  std::string_view name;
  uint64_t size;
};

// Indexed by the numeric value of ModelFileId, so the rows must stay in that enum's order and an
// id must be below 7. Sizes are compared exactly: a model file that changes length needs its
// number changed here, or it reads as WrongSize.
constexpr std::array<ModelFileEntry, 7> kModelFiles = {{
    {"ql-local-english-v1.bin", 540795264},
    {"ql-local-live-v1.bin", 559647200},
    {"ql-local-lite-v1.bin", 485425504},
    {"ql-local-standard-v1.bin", 836664032},
    {"ql-local-pro-v1.bin", 1144290016},
    {"ql-lid-v1.bin", 26693632},
    {"ql-vad-v1.bin", 885098},
}};

// Has static storage, so the span that tier_aux_files returns stays valid after the call.
constexpr ModelFileId kLidOnly[] = {ModelFileId::LidV1};

// The codes that have a locale form, in the locale table's order (el, lt, lv,
// mt and sl have none).
constexpr std::array<std::string_view, 20> kLocaleCodes = {"bg", "cs", "da", "de", "en", "es", "et",
                                                           "fi", "fr", "hr", "hu", "it", "nl", "pl",
                                                           "pt", "ro", "ru", "sk", "sv", "uk"};

struct TierNames {
  LocalTier tier;
  store::LocalTier store_tier;
  store::TierId id;
};

// A new tier needs a row here. Without one, names_of would give it English's names and
// from_tier_id would not find it.
constexpr std::array<TierNames, 5> kTierNames = {{
    {LocalTier::English, store::LocalTier::LocalEnglish, store::TierId::LocalEnglish},
    {LocalTier::Live, store::LocalTier::LocalLive, store::TierId::LocalLive},
    {LocalTier::Lite, store::LocalTier::LocalLite, store::TierId::LocalLite},
    {LocalTier::Standard, store::LocalTier::LocalStandard, store::TierId::LocalStandard},
    {LocalTier::Pro, store::LocalTier::LocalPro, store::TierId::LocalPro},
}};

const TierNames& names_of(LocalTier tier) {
  for (const TierNames& n : kTierNames)
    if (n.tier == tier) return n;
  // The first row is English, the same fallback that from_store_tier uses.
  return kTierNames[0];
}

}  // namespace

store::LocalTier to_store_tier(LocalTier tier) { return names_of(tier).store_tier; }

LocalTier from_store_tier(store::LocalTier tier) {
  for (const TierNames& n : kTierNames)
    if (n.store_tier == tier) return n.tier;
  return LocalTier::English;
}

store::TierId to_tier_id(LocalTier tier) { return names_of(tier).id; }

// Unlike the settings conversion this has no fallback, because an id without a local tier must not
// turn into English.
std::optional<LocalTier> from_tier_id(store::TierId id) {
  for (const TierNames& n : kTierNames)
    if (n.id == id) return n.tier;
  return std::nullopt;
}

std::string_view model_file_name(ModelFileId id) { return kModelFiles[static_cast<size_t>(id)].name; }
uint64_t model_file_size(ModelFileId id) { return kModelFiles[static_cast<size_t>(id)].size; }

std::span<const ModelFileId> tier_aux_files(LocalTier tier) {
  if (tier == LocalTier::Standard || tier == LocalTier::Pro) return kLidOnly;
  return {};
}

bool tier_can_stream(LocalTier tier) { return tier == LocalTier::English || tier == LocalTier::Live; }

fs::path model_file_path(const fs::path& models_folder, ModelFileId id) {
  return models_folder / std::string(model_file_name(id));
}

// stat follows symbolic links, so a link to a regular file counts as that file. A failing stat,
// whatever its cause, and a folder of the right name both give Missing.
ModelFileStatus model_file_status(const fs::path& models_folder, ModelFileId id) {
  struct stat st {};
  if (::stat(model_file_path(models_folder, id).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return ModelFileStatus::Missing;
  return static_cast<uint64_t>(st.st_size) == model_file_size(id) ? ModelFileStatus::Ok : ModelFileStatus::WrongSize;
}

// For Standard this is 836664032 + 26693632 = 863357664 bytes. The language file is counted for
// Pro as well, so adding up both tiers counts it twice.
uint64_t tier_download_bytes(LocalTier tier) {
  uint64_t total = model_file_size(tier_model_file(tier));
  for (ModelFileId aux : tier_aux_files(tier)) total += model_file_size(aux);
  return total;
}

std::error_code remove_model_file(const fs::path& models_folder, ModelFileId id) {
  // Unlinking needs no write permission on the file itself, so a read-only file goes too.
  std::error_code ec;
  fs::remove(model_file_path(models_folder, id), ec);
  // Only "not there" is turned into success; other errors, such as a folder that may not be
  // written, reach the caller.
  if (ec == std::errc::no_such_file_or_directory) ec.clear();
  return ec;
}

// The quotes are part of the result, so it goes into JSON as it stands; null is written without
// them.
std::string error_code_name(LocalError code) {
  if (code == kServiceGone) return "null";
  return std::string(1, '"').append(ql::local::local_error_text(code)).append(1, '"');
}

std::vector<std::string_view> tier_languages(LocalTier tier) {
  std::vector<std::string_view> out;
  switch (tier) {
    case LocalTier::English:
      out.push_back("en");
      break;
    case LocalTier::Live:
      // A locale code that normalize_dictation_language does not know is left out of the list.
      for (std::string_view code : kLocaleCodes)
        if (auto known = store::normalize_dictation_language(code)) out.push_back(*known);
      break;
    default:
      out.assign(store::kDictationLanguageCodes.begin(), store::kDictationLanguageCodes.end());
      break;
  }
  return out;
}

bool tier_supports_language(LocalTier tier, std::optional<std::string_view> code) {
  // Auto needs a tier with more than one language. English lists one, so it refuses auto and
  // resolve_usable_tier moves on to the fallback order.
  if (!code) return tier_languages(tier).size() > 1;
  if (tier == LocalTier::Live || tier == LocalTier::Lite) return true;
  for (std::string_view known : tier_languages(tier))
    if (known == *code) return true;
  return false;
}

}  // namespace quillora::local

namespace quillora::sidecar {

// Looks at every file before deciding, because a wrong size outranks a missing file: Standard
// without its own model but with a language file of the wrong length is Invalid, not Missing.
// tier_row shows the first as an integrity failure and the second as not installed.
TierFileState check_tier_files(const std::filesystem::path& models_folder, local::LocalTier tier) {
  using local::ModelFileStatus;
  bool missing = false;
  bool wrong_size = false;
  auto note = [&](local::ModelFileId id) {
    const ModelFileStatus s = local::model_file_status(models_folder, id);
    missing = missing || s == ModelFileStatus::Missing;
    wrong_size = wrong_size || s == ModelFileStatus::WrongSize;
  };
  note(local::tier_model_file(tier));
  for (local::ModelFileId aux : local::tier_aux_files(tier)) note(aux);
  if (wrong_size) return TierFileState::Invalid;
  return missing ? TierFileState::Missing : TierFileState::Installed;
}

}  // namespace quillora::sidecar
