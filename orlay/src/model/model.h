// The model base class every family's model derives from.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "orlay/orlay.h"

namespace orlay {
struct ArchDescriptor;
class Tokenizer;
}  // namespace orlay

struct orlay_model {
  orlay_model();
  orlay_model(const orlay_model&) = delete;
  orlay_model& operator=(const orlay_model&) = delete;
  virtual ~orlay_model();
  // The model's tokenizer, or NULL; every recognition family returns its own.
  virtual const orlay::Tokenizer* tokenizer() const { return nullptr; }

  const orlay::ArchDescriptor* descriptor = nullptr;
  uint32_t roles = 0;  // ORLAY_ROLE_* bits; 0 until the family sets them
  std::string variant;
  std::map<std::string, std::string> metadata;  // string keys of the model file
  std::string backend_name;                     // ggml's name of the primary back end
  ggml_backend_t primary_backend = nullptr;     // owned by the family's BackendSet
  orlay_capabilities caps{};                    // struct_size unused
  uint64_t features = 0;                        // bit n: orlay_feature n
  double frame_ms = 0.0;                        // one encoder output frame
  int64_t load_time_us = 0;
  std::vector<std::string> languages;
  std::vector<const char*> language_ptrs;
  std::vector<std::string> target_languages;
  std::vector<const char*> target_language_ptrs;
  std::vector<std::string> translation_pairs;  // "src>dst"

  // How an audio-language-model family's decoder positions are shared out.
  struct ContextBudget {
    bool present = false;
    int32_t max_positions = 0;
    int32_t prompt_reserve = 0;
    int32_t generation_reserve = 0;
    double audio_ms_per_position = 0.0;
    int64_t kv_elements_per_position = 0;
  };
  ContextBudget context_budget;

  // Store a list and point the capability block at it (NULL when empty).
  void set_languages(std::vector<std::string> codes);
  void set_translation_targets(std::vector<std::string> codes);
  void set_translation_pairs(std::vector<std::string> pairs);
  // Sample rate 16000, no timestamps, no translation, feature bit 3.
  void init_caps_plain();
  // init_caps_plain, and the vocabulary and context-prompt features.
  void init_caps_vocab_context();
};

namespace orlay {

// True when the model lists no pairs, or lists "source>target".
bool model_supports_translation_pair(const orlay_model* model, const char* source, const char* target);

}  // namespace orlay
