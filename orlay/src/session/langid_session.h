// The language-identification role: its session base with the ranked
// labels of the last run.
#pragma once

#include <cstdint>
#include <vector>

#include "session/session_core.h"

// Base of the language-identification family's session class.
struct orlay_langid_session : orlay::SessionCore {
  struct Entry {
    int32_t label = 0;
    float prob = 0.0f;
    float logit = 0.0f;
  };
  std::vector<Entry> results;  // in result order
  float allowed_mass = 0.0f;
};
