#pragma once
// Where a saved settings change goes in the running program: the engine, the
// widget, start at login, the history, the service's model and the windows.

#include <memory>

#include "app/app_state.h"
#include "program/program_parts.h"
#include "settings/settings_pushes.h"

namespace quillora::program {

// Where a saved settings change goes (the engine, the widget, the windows).
std::shared_ptr<settings::SettingsPushTargets> make_push_targets(app::App& app, std::shared_ptr<ProgramParts> parts);

}  // namespace quillora::program
