// The voice-activity role: its session base (the family keeps its stream
// state in its own session class).
#pragma once

#include "session/session_core.h"

// Base of every voice-activity family's session class.
struct orlay_vad_session : orlay::SessionCore {};
