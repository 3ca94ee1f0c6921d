/*
 * Holds the base state of a model: its capability block, feature bits and language lists. The list
 * setters keep owned strings and, beside them, an array of C pointers into those strings, which
 * caps then exposes. These pointers last only while the model lives and its list is unchanged, so
 * a list is replaced through its setter and not edited in place. Two lookups, for translation
 * pairs and language labels, complete it.
 */
#include "model/model.h"

#include <algorithm>

orlay_model::orlay_model() { caps.sample_rate = 16000; }

orlay_model::~orlay_model() = default;

namespace {

void point_at(const std::vector<std::string>& owners, std::vector<const char*>& ptrs, int32_t& count,
              const char* const*& array) {
  ptrs.clear();
  for (const std::string& s : owners) ptrs.push_back(s.c_str());
  count = static_cast<int32_t>(ptrs.size());
  array = ptrs.empty() ? nullptr : ptrs.data();
}

}  // namespace

void orlay_model::set_languages(std::vector<std::string> codes) {
  // The move comes first, because point_at takes its addresses from the member list.
  languages = std::move(codes);
  point_at(languages, language_ptrs, caps.n_languages, caps.languages);
}

void orlay_model::set_translation_targets(std::vector<std::string> codes) {
  target_languages = std::move(codes);
  point_at(target_languages, target_language_ptrs, caps.n_target_languages, caps.target_languages);
}

void orlay_model::set_translation_pairs(std::vector<std::string> pairs) { translation_pairs = std::move(pairs); }

void orlay_model::init_caps_plain() {
  caps.sample_rate = 16000;
  caps.timestamps = ORLAY_TIMESTAMPS_NONE;
  caps.translate = 0;
  // Or-ing keeps any feature bits that were set earlier.
  features |= 1ull << 3;
}

void orlay_model::init_caps_vocab_context() {
  init_caps_plain();
  features |= 1ull << ORLAY_FEATURE_VOCABULARY;
  features |= 1ull << ORLAY_FEATURE_CONTEXT_PROMPT;
}

namespace orlay {

bool model_supports_translation_pair(const orlay_model* model, const char* source, const char* target) {
  if (model == nullptr || model->translation_pairs.empty()) return true;
  if (source == nullptr || target == nullptr || source[0] == '\0' || target[0] == '\0') return false;
  // Pairs are directed and compared byte for byte: "en" and "de" look for "en>de", which a listed
  // "de>en" does not satisfy.
  const std::string pair = std::string(source) + ">" + target;
  return std::find(model->translation_pairs.begin(), model->translation_pairs.end(), pair) !=
         model->translation_pairs.end();
}

}  // namespace orlay

#include "model/arch_descriptor.h"

namespace orlay {

int32_t LabelTable::find(const char* text) const {
  if (text == nullptr) return -1;
  const auto it = index.find(text);
  return it != index.end() ? it->second : -1;
}

}  // namespace orlay
