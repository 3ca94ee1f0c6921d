/*
 * Builds the widget's menu from the voice settings and turns a chosen entry's id back into an
 * action. The ids are put together from the shared prefixes in widget_menu_items and taken apart
 * again in menu_voice_patch, so both must agree on their form. Opening the main window and hiding
 * the widget go straight to callbacks, while an engine or language choice becomes a small JSON
 * patch. The remaining functions write such a patch to the settings store, either on the calling
 * thread or on a new one.
 */
#include "widget/widget_menu.h"

#include <array>
#include <string>
#include <system_error>
#include <utility>

#include "runtime/thread_name.h"
#include "store/dictation_language.h"

namespace quillora::widget {

namespace {

// The languages in menu order, with their English names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kLanguages{{
    {"en", "English"},   {"bg", "Bulgarian"},  {"hr", "Croatian"}, {"cs", "Czech"},      {"da", "Danish"},
    {"nl", "Dutch"},     {"et", "Estonian"},   {"fi", "Finnish"},  {"fr", "French"},     {"de", "German"},
    {"el", "Greek"},     {"hu", "Hungarian"},  {"it", "Italian"},  {"lv", "Latvian"},    {"lt", "Lithuanian"},
    {"mt", "Maltese"},   {"pl", "Polish"},     {"pt", "Portuguese"}, {"ro", "Romanian"}, {"ru", "Russian"},
    {"sk", "Slovak"},    {"sl", "Slovenian"},  {"es", "Spanish"},  {"sv", "Swedish"},    {"uk", "Ukrainian"},
}};

shell::MenuItem check(std::string id, std::string label, bool checked) {
  shell::MenuItem item;
  item.kind = shell::MenuItem::Kind::Check;
  item.id = std::move(id);
  item.label = std::move(label);
  item.checked = checked;
  return item;
}

}  // namespace

std::vector<shell::MenuItem> widget_menu_items(const store::Voice& voice) {
  using Kind = shell::MenuItem::Kind;
  shell::MenuItem engine{Kind::Submenu, "", "Engine", false, {}};
  // The suffixes "cloud" and "local" are matched literally in menu_voice_patch, so a renamed or
  // added engine has to be changed there too.
  engine.children.push_back(check(std::string(kMenuEnginePrefix) + "cloud", "Cloud",
                                  voice.engine == store::EngineChoice::Cloud));
  engine.children.push_back(check(std::string(kMenuEnginePrefix) + "local", "Local",
                                  voice.engine == store::EngineChoice::Local));

  shell::MenuItem language{Kind::Submenu, "", "Language", false, {}};
  language.children.push_back(
      check(std::string(kMenuLanguagePrefix) + "auto", "Auto-detect", voice.language.is_auto()));
  for (const auto& [code, name] : kLanguages) {
    const auto accepted = store::normalize_dictation_language(code);
    // A code the store does not accept is left out of the menu, so no entry is offered for it. The
    // id is built from the normalized form, not from the table's spelling.
    if (!accepted) continue;
    // The automatic setting is ruled out first, so "Auto-detect" and a language are never ticked
    // together.
    language.children.push_back(check(std::string(kMenuLanguagePrefix) + std::string(*accepted), std::string(name),
                                      !voice.language.is_auto() && voice.language.text() == *accepted));
  }

  std::vector<shell::MenuItem> items;
  items.push_back(std::move(engine));
  items.push_back(std::move(language));
  items.push_back(shell::MenuItem{Kind::Separator, "", "", false, {}});
  items.push_back(shell::MenuItem{Kind::Item, std::string(kMenuOpen), "Open Quillora", false, {}});
  items.push_back(shell::MenuItem{Kind::Item, std::string(kMenuHide), "Hide widget", false, {}});
  return items;
}

std::optional<std::string> show_widget_menu(shell::Shell& shell, const store::Voice& voice) {
  const shell::Status shown = shell.pop_up_menu("widget", widget_menu_items(voice));
  if (!shown.ok()) return shown.error;
  return std::nullopt;
}

bool handle_widget_menu_item(std::string_view id, const WidgetMenuActions& actions) {
  if (id == kMenuOpen) {
    // Calling an empty std::function throws, so each action is tested first. The id still counts
    // as handled when its action is not set.
    if (actions.show_main_window) actions.show_main_window();
    return true;
  }
  if (id == kMenuHide) {
    if (actions.hide_widget) actions.hide_widget();
    return true;
  }
  // The fixed ids are dealt with above, so what remains is a voice choice or an id this menu does
  // not handle.
  auto patch = menu_voice_patch(id);
  if (!patch) return false;
  // The callback takes the patch by value, so it owns the data and may keep it after this function
  // returns.
  if (actions.apply_voice_patch) actions.apply_voice_patch(std::move(*patch));
  return true;
}

std::optional<nlohmann::json> menu_voice_patch(std::string_view id) {
  // Engine ids must match in full; an unknown engine suffix falls through to the empty result at
  // the end.
  if (id == std::string(kMenuEnginePrefix) + "cloud") return nlohmann::json{{"engine", "cloud"}};
  if (id == std::string(kMenuEnginePrefix) + "local") return nlohmann::json{{"engine", "local"}};
  if (id.starts_with(kMenuLanguagePrefix)) {
    // For "widget-menu:lang:de" the parser receives "de".
    const auto language = store::parse_dictation_language(id.substr(kMenuLanguagePrefix.size()));
    if (!language) return std::nullopt;
    // The patch carries the parser's own text and not the tail of the id. It is copied into a
    // string, so the JSON does not depend on the local language value.
    return nlohmann::json{{"language", std::string(language->text())}};
  }
  return std::nullopt;
}

void submit_menu_settings_patch(settings::SettingsStore& store, settings::SettingsPushTargets& targets,
                                const store::StoreContext& ctx, const nlohmann::json& voice_patch,
                                uint32_t expected_revision) {
  // The patch is nested under "voice", so callers pass only the voice fields they want changed.
  auto result =
      settings::update_settings(store, targets, nlohmann::json{{"voice", voice_patch}}, expected_revision, ctx);
  if (!result.ok()) {
    // The code is converted to a plain string for the log entry; get expects the JSON value to be
    // a string.
    const std::string code = store::ipc_error_code_json(result.error().code).get<std::string>();
    log::log_event(ctx.log, "settings", "menuPatchFailed", {{"code", code}}, *ctx.clock);
  }
}

void apply_menu_settings_patch(settings::SettingsStore& store, settings::SettingsPushTargets& targets,
                               const store::StoreContext& ctx, const nlohmann::json& voice_patch) {
  // The revision is read when this runs, not when the menu was opened or the entry chosen, so
  // settings saved before this point do not refuse the patch. Only a save between this read and
  // the update can.
  submit_menu_settings_patch(store, targets, ctx, voice_patch, store.view().revision);
}

std::jthread spawn_menu_settings_patch(settings::SettingsStore& store, settings::SettingsPushTargets& targets,
                                       store::StoreContext ctx, nlohmann::json voice_patch) {
  try {
    // The store and the targets are captured by reference and must outlive the thread, also when
    // the caller detaches it. The context and the patch are moved in, because the parameters end
    // when this function returns. A caller that simply drops the returned jthread waits for the
    // patch to finish, since its destructor joins.
    return ql::rt::spawn_named("ql-menu-settings", [&store, &targets, ctx = std::move(ctx),
                                                    patch = std::move(voice_patch)] {
      apply_menu_settings_patch(store, targets, ctx, patch);
    });
  } catch (const std::system_error&) {
    // A thread that cannot be started raises std::system_error. The patch has already been moved
    // into the lambda by then, so nothing is left here to apply directly.
    return {};
  }
}

}  // namespace quillora::widget
