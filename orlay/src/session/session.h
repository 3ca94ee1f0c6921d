// Session base classes: one header per role (recognition, language
// identification, voice activity) over the base they share.
#pragma once

#include "session/langid_session.h"
#include "session/recognition_session.h"
#include "session/session_core.h"
#include "session/vad_session.h"
