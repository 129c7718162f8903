/*
 * Builds the fixed table of settings a model may propose and decides for an id whether the
 * proposal is acceptable. The id is looked up in the table first, then the document key behind it
 * is looked up in the preferences classification, so a listed intent can still be refused because
 * of how its key is classified. Results point into the table, which is constant and lives until
 * the program ends.
 */
#include "core/plugins/agent/prompt/setting_intents.h"

#include "core/plugins/prefs/document.h"

namespace zuvo::agent {

namespace {

SettingIntent key_intent(std::string_view id, IntentValueKind kind, std::string_view key) {
  return SettingIntent{id, kind, {}, std::nullopt, IntentTarget{IntentTarget::Kind::PrefsKey, key, {}, {}}};
}
SettingIntent periodic_intent(std::string_view id, IntentValueKind kind, std::string_view cadence,
                              std::string_view field) {
  // The key stays empty because prefs_key() answers "periodic_notes" for this kind, so weekly and
  // monthly targets share one classification row.
  return SettingIntent{id, kind, {}, std::nullopt, IntentTarget{IntentTarget::Kind::PeriodicNotes, {}, cadence, field}};
}

std::vector<SettingIntent> build_table() {
  using K = IntentValueKind;
  std::vector<SettingIntent> t;
  t.push_back(key_intent("editor.daily-notes-folder", K::Folder, "daily_folder"));
  t.push_back(periodic_intent("editor.weekly-notes-folder", K::Folder, "weekly", "folder"));
  t.push_back(periodic_intent("editor.monthly-notes-folder", K::Folder, "monthly", "folder"));
  t.push_back(key_intent("editor.daily-notes-template", K::Template, "daily_template"));
  t.push_back(periodic_intent("editor.weekly-notes-template", K::Template, "weekly", "template"));
  t.push_back(periodic_intent("editor.monthly-notes-template", K::Template, "monthly", "template"));
  t.push_back(key_intent("editor.daily-notes-date-format", K::Format, "daily_date_format"));
  t.push_back(periodic_intent("editor.weekly-notes-date-format", K::Format, "weekly", "format"));
  t.push_back(periodic_intent("editor.monthly-notes-date-format", K::Format, "monthly", "format"));
  auto location = key_intent("files.new-note-location", K::ChoiceWithFolder, "new_note_location");
  location.choices = {"root", "current", "specific"};
  // Must be one of the choices listed above.
  location.folder_choice = "specific";
  t.push_back(location);
  auto date = key_intent("editor.date-format", K::Choice, "date_format");
  date.choices = {"system", "iso", "dmy", "mdy", "dmmmy"};
  t.push_back(date);
  auto time = key_intent("editor.time-format", K::Choice, "time_format");
  time.choices = {"system", "24h", "12h"};
  t.push_back(time);
  return t;
}

}  // namespace

// Filled by dynamic initialisation, so static initialisers in other translation units must not
// rely on its content.
const std::vector<SettingIntent> SETTING_INTENTS = build_table();

bool SettingIntent::clearable() const {
  return !(target.kind == IntentTarget::Kind::PrefsKey &&
           (target.key == "daily_folder" || target.key == "daily_date_format"));
}

const SettingIntent* find_setting_intent(std::string_view id) {
  for (const auto& intent : SETTING_INTENTS)
    if (intent.id == id) return &intent;
  return nullptr;
}

IntentClass classify_setting_intent(std::string_view id) {
  namespace pc = prefs::prefs_classification;
  const SettingIntent* intent = find_setting_intent(id);
  if (!intent) return {nullptr, IntentRefusal::UnknownIntent};
  const pc::ClassRow* row = pc::find_row(intent->target.prefs_key());
  // A key without a classification row is accepted.
  if (!row) return {intent, std::nullopt};
  if (row->klass.kind == pc::KeyClassKind::DeviceLocal) return {nullptr, IntentRefusal::DeviceLocal};
  // A set union is refused only when its removals do not propagate. As with the other refusals,
  // the intent pointer stays null.
  if (pc::is_set_union(row->klass) && !row->klass.strategy.removals_propagate)
    return {nullptr, IntentRefusal::EgressControl};
  return {intent, std::nullopt};
}

}  // namespace zuvo::agent
