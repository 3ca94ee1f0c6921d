// The diarization role: its session base (the family keeps its stream state
// in its own session class) and the parameters of one run.
#pragma once

#include <cstdint>

#include "session/session_core.h"

// Base of every diarization family's session class.
struct orlay_diarize_session : orlay::SessionCore {};

// One diarization run's parameters: the record's size, then an optional
// family extension record (u64 struct_size, u32 tag, ...).
struct orlay_diarize_params {
  uint64_t struct_size = sizeof(orlay_diarize_params);
  const void* extension = nullptr;
};
