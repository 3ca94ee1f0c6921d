// The older single-file whisper format: header, mel filters, vocabulary and
// tensor records back to back up to the end of the file.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "arch/whisper/whisper.h"

namespace orlay::whisper {

// Describes an older-format whisper model in memory and declares the steps that turn it into the
// engine's own structures. A LegacyWhisperBin is filled from a path first, since the
// hyper-parameter, special-token, language and tensor steps all take it as input. The tensor
// import then fills a plan of slots, each pairing a ggml tensor with a byte range, and the data
// reader takes that same plan with the bin.
inline constexpr uint32_t kLegacyMagic = 0x67676D6Cu;

struct LegacyTensorRecord {
  std::string name;
  int32_t type = 0;
  int32_t n_dims = 0;
  // Unused dimensions stay 1, so the product of all four is still the element count: a 2-D record
  // of 512 x 2048 gives 512 * 2048 * 1 * 1 = 1048576.
  int64_t ne[4] = {1, 1, 1, 1};
  uint64_t offset = 0;  // absolute position of the payload
  uint64_t nbytes = 0;
};

struct LegacyWhisperBin {
  std::string path;
  int32_t n_vocab = 0;
  int32_t n_audio_ctx = 0;
  int32_t n_audio_state = 0;
  int32_t n_audio_head = 0;
  int32_t n_audio_layer = 0;
  int32_t n_text_ctx = 0;
  int32_t n_text_state = 0;
  int32_t n_text_head = 0;
  int32_t n_text_layer = 0;
  int32_t n_mels = 0;
  int32_t weight_format = 0;
  bool multilingual = false;
  int32_t language_count = 0;
  int32_t n_mel = 0;
  int32_t n_fft = 0;
  std::vector<float> mel_filters;
  std::vector<std::string> vocab;
  std::vector<LegacyTensorRecord> tensors;
};

struct LegacyLoadSlot {
  ggml_tensor* tensor = nullptr;
  uint64_t offset = 0;
  uint64_t nbytes = 0;
};

struct LegacyTensorName {
  std::string file_name;
  std::string name;
  bool flatten = false;
};

struct LegacyImport {
  // The values are borrowed pointers, so the records must outlive the map, and a vector that holds
  // them must not grow while it is in use.
  std::unordered_map<std::string, const LegacyTensorRecord*> index;
  ggml_context* ctx = nullptr;
  std::vector<LegacyLoadSlot>* plan = nullptr;
  std::unordered_set<std::string> taken;
};

// The special ids of a vocabulary size.
struct LegacySpecialIds {
  int32_t eot, sot, translate, transcribe, unnamed, prev_sot, no_speech, no_timestamps, first_timestamp;
};
LegacySpecialIds legacy_special_ids(int32_t n_vocab);
const std::vector<std::string>& whisper_language_codes();

orlay_status read_legacy_bin(const char* path, LegacyWhisperBin& bin);
void legacy_hparams(const LegacyWhisperBin& bin, WhisperHparams& hp);
orlay_status legacy_special_tokens(WhisperModel& model, const LegacyWhisperBin& bin);
void legacy_languages(WhisperModel& model, const LegacyWhisperBin& bin);
orlay_status import_legacy_tensors(const LegacyWhisperBin& bin, const WhisperHparams& hp, ggml_context* ctx,
                                   std::vector<LegacyLoadSlot>& plan);
orlay_status take_legacy_tensor(LegacyImport& import, const LegacyTensorName& name);
orlay_status read_legacy_tensor_data(const LegacyWhisperBin& bin, const std::vector<LegacyLoadSlot>& plan,
                                     const char* who);

}  // namespace orlay::whisper
