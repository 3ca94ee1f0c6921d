// The record through which the engine core reaches a model family.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "orlay/orlay.h"

namespace orlay {

class GgufLoader;

// Language labels of a language-identification model.
struct LabelTable {
  std::vector<std::string> codes;  // by label index
  std::vector<std::string> names;  // display names, by label index
  std::map<std::string, int32_t> index;  // every code and alias -> label index
  // Label index of a code or alias (exact bytes); -1 when unknown.
  int32_t find(const char* text) const;
  virtual ~LabelTable() = default;
};

struct LangidOps {
  const LabelTable* (*labels)(const orlay_model* model);
  orlay_langid_session* (*session_new)();
  orlay_status (*run)(orlay_langid_session* session, const float* samples, int32_t n_samples,
                      std::vector<float>& logits);
};

// Only their presence is required of the core.
struct VadOps;
struct DiarizeOps;

// Kinds of extension record a family may accept.
inline constexpr int32_t kExtKindRun = 0;
inline constexpr int32_t kExtKindStream = 1;
inline constexpr int32_t kExtKindDiarize = 2;

// One static record per family; a NULL hook means the family lacks it.
struct ArchDescriptor {
  const char* name = nullptr;  // the general.architecture value served
  orlay_status (*load)(GgufLoader& loader, const orlay_model_params& params, orlay_model** out) = nullptr;
  orlay_status (*init_context)(orlay_model* model, const orlay_session_params& params, orlay_session** out) = nullptr;
  orlay_status (*run)(orlay_session* session, const float* samples, int32_t n_samples,
                      const orlay_run_params& params) = nullptr;
  orlay_status (*run_batch)(orlay_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n_utterances, const orlay_run_params& params) = nullptr;
  orlay_status (*stream_validate)(orlay_session* session, const orlay_run_params& run_params,
                                  const orlay_stream_params& stream_params) = nullptr;
  orlay_status (*stream_begin)(orlay_session* session, const orlay_run_params& run_params,
                               const orlay_stream_params& stream_params) = nullptr;
  orlay_status (*stream_feed)(orlay_session* session, const float* samples, int32_t n_samples,
                              orlay_feed_result* result) = nullptr;
  orlay_status (*stream_finalize)(orlay_session* session, orlay_feed_result* result) = nullptr;
  void (*stream_reset)(orlay_session* session) = nullptr;
  bool (*ext_supported)(const orlay_model* model, int32_t kind, uint32_t tag) = nullptr;
  orlay_status (*check_prompt)(orlay_session* session, const orlay_run_params& params) = nullptr;
  const DiarizeOps* diarize_ops = nullptr;
  const LangidOps* langid_ops = nullptr;
  const VadOps* vad_ops = nullptr;
};

}  // namespace orlay
