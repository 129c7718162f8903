// The settings planes between two zuvo_headless devices of one account and
// zuvo_test_server: preferences edited on both sides merge by their clocks
// (device-local keys stay where they were set, excluded folders are a plain
// union, a cleared AI provider key stays cleared), dictionary additions and
// removals made on different devices both survive, and the server never
// holds a preference value or a dictionary word in the clear. A served
// record that does not open is refused without touching the local file or
// the server, and a device killed in the middle of the stage recovers.
#include "desktop/synccycle/two_devices.h"
#include "protocol/base64.h"

#include <chrono>
#include <thread>

#include "core/plugins/dictionary/payload.h"
#include "core/plugins/prefs/blob.h"
#include "core/plugins/prefs/document.h"
#include "core/plugins/prefs/view.h"
#include "core/plugins/sync/enrolment/scram.h"
#include "core/plugins/sync/state/sync_files.h"
#include "core/plugins/themes/store.h"
#include "core/session/slots.h"
#include "core/vault_registry.h"
#include "protocol/account_number.h"
#include "protocol/hex.h"
#include "protocol/personal_dictionary_blob.h"

namespace zuvo::syncplanes_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using synccycle_test::Device;
using synccycle_test::kPassword;

uint64_t now_ms() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void write_bytes(const fs::path& p, const Bytes& b) {
  const fs::path tmp = p.string() + ".test-tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  fs::rename(tmp, p);
}

// The vault's settings stores, opened and sealed the way the devices do.
struct Codecs {
  KeyTier tier;
  AccountHash account;

  Key32 key(size_t label) const { return singleton_subkey(tier, true, label); }

  std::optional<Prefs> prefs(const fs::path& vault) const {
    if (!fs::exists(vault / "vault.prefs")) return std::nullopt;
    auto p = prefs::open_prefs_blob(key(subkey_label::kPreferences).span(), account, read_bytes(vault / "vault.prefs"));
    if (!p) return std::nullopt;
    return std::move(*p);
  }
  // A preference setter's read-modify-write, clocks stamped now.
  template <typename F>
  void edit_prefs(const fs::path& vault, F change) const {
    Prefs before = prefs(vault).value_or(prefs::default_prefs());
    Prefs after = prefs::clone_prefs(before);
    change(after);
    prefs::stamp_field_clocks(before, after, now_ms());
    write_bytes(vault / "vault.prefs", *prefs::seal_prefs_blob(true, key(subkey_label::kPreferences).span(), account, after));
  }

  std::optional<dictionary::DictionaryPayload> dictionary(const fs::path& vault) const {
    const Bytes record = read_bytes(vault / "vault.dictionary");
    auto plain = open_personal_dictionary_blob(true, key(subkey_label::kPersonalDictionary).span(),
                                               account.span(), record);
    if (!plain || record.size() < 6) return std::nullopt;
    return dictionary::decode_dictionary_payload(record[5], plain->view());
  }
  std::optional<themes::CustomThemes> themes(const fs::path& vault) const {
    if (!fs::exists(vault / "vault.themes")) return std::nullopt;
    auto plain = themes::open_custom_themes_blob(key(subkey_label::kCustomThemes).span(), account.span(),
                                                 read_bytes(vault / "vault.themes"));
    if (!plain) return std::nullopt;
    return themes::read_custom_themes(plain->view());
  }
  void write_themes(const fs::path& vault, const themes::CustomThemes& catalog) const {
    write_bytes(vault / "vault.themes",
                *themes::encode_custom_themes(true, key(subkey_label::kCustomThemes).span(), account.span(), catalog));
  }

  // The stored dictionary sealed again with its words in another order.
  void reseal_dictionary_shuffled(const fs::path& vault) const {
    auto d = dictionary(vault).value();
    std::reverse(d.personal_words.begin(), d.personal_words.end());
    d.personal_words.push_back(d.personal_words.front());
    Bytes plain;
    // The encoder writes the normal form; write the shuffled lists as they are.
    auto put = [&](uint64_t v) {
      do {
        uint8_t b = v & 0x7f;
        v >>= 7;
        plain.push_back(uint8_t(b | (v ? 0x80 : 0)));
      } while (v);
    };
    auto text = [&](const std::string& t) {
      put(t.size());
      plain.insert(plain.end(), t.begin(), t.end());
    };
    put(d.personal_words.size());
    for (const auto& w : d.personal_words) text(w);
    put(d.ignore_words.size());
    for (const auto& w : d.ignore_words) text(w);
    put(d.entry_clocks.size());
    for (const auto& [k, v] : d.entry_clocks) {
      text(k);
      put(v);
    }
    write_bytes(vault / "vault.dictionary",
                *seal_dictionary_blob(true, key(subkey_label::kPersonalDictionary).span(), account.span(), plain));
  }

  // A removal as the spell commands would stamp it.
  void remove_word(const fs::path& vault, const std::string& word) const {
    auto d = dictionary(vault).value();
    std::erase(d.personal_words, word);
    d.entry_clocks[dictionary::dictionary_entry_key(dictionary::kPersonalWordsList, word)] = now_ms();
    auto plain = dictionary::encode_dictionary_payload(d).value();
    write_bytes(vault / "vault.dictionary",
                *seal_dictionary_blob(true, key(subkey_label::kPersonalDictionary).span(), account.span(), plain.view()));
  }
};

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

class SettingsPlanes : public synccycle_test::TwoDevices {
 protected:
  // A's vault is written here, so the test knows its keys.
  void enrol_written() {
    const AccountNumber number = format_account_number(0x2345, 0x0123456789abcdefULL);
    auto written = unlock_test::write_vault(unlock_test::Gen::ZUV5, kPassword, unlock_test::smallest_kdf(), 3,
                                            number.hash.bytes);
    codecs_.emplace(Codecs{KeyTier{KeyTier::Kind::Owner, written.root_key.copy()}, number.hash});
    TwoDevices::enrol_written(written, number);
  }
  fs::path va() const { return dir_ / "a" / "data" / "quvant.desktop" / "vaults" / id_a_; }
  fs::path vb() const { return dir_ / "b" / "data" / "quvant.desktop" / "vaults" / id_b_; }
  std::string store_hex(SubkeyLabel label) const {
    auto id = sync::shared_singleton_sync_id(codecs_->tier, label);
    return hex_lower(ByteView(id.data(), id.size()));
  }
  // The server's stored bytes of one blob, base64 as kept on its disk.
  std::string stored_blob(const std::string& id_hex) {
    json account = server_->control(sync::HttpMethod::Get, "/account/" + account_hex());
    if (!account.contains("blobs") || !account["blobs"].contains(id_hex)) return {};
    const uint64_t version = account["blobs"][id_hex]["version"];
    return sync_test::read_text(dir_ / "server-data" / "blobs" /
                                (account_hex() + "-" + id_hex + "-" + std::to_string(version)));
  }
  // Serves the stored record of a store with its tag spoiled: the listed
  // nonce, bytes that do not open.
  std::string spoil_served(const std::string& id_hex) {
    auto bytes = base64_decode_strict(stored_blob(id_hex));
    EXPECT_TRUE(bytes && bytes->size() > 40);
    if (!bytes) return {};
    bytes->back() ^= 0x55;
    json r = server_->control(sync::HttpMethod::Post, "/faults",
                              {{"method", "GET"}, {"path", "/sync/blob"}, {"query_contains", id_hex}, {"count", -1},
                               {"status", 200}, {"body_json", {{"ciphertext_b64", base64_encode(*bytes)}}}});
    return r.value("id", json()).dump();
  }
  std::optional<Codecs> codecs_;
};

bool saw_event(synccycle_test::Device& d, std::string_view name) {
  bool seen = false;
  for (const auto& e : d.all_events()) seen = seen || e.value("event", "") == name;
  return seen;
}

// The spell checker's verdict on one word, once the dictionary it loads
// in the background has caught up with `want` (a bounded wait, no timing).
bool misspelled_settles(synccycle_test::Device& d, const std::string& word, bool want) {
  bool verdict = !want;
  for (int i = 0; i < 300 && verdict != want; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    json r = d.ok("spell|spell_check", {{"words", {word}}, {"langs", json::array()}});
    if (!r.is_array() || r.empty()) return !want;
    verdict = r[0].value("misspelled", !want);
  }
  return verdict;
}

TEST_F(SettingsPlanes, PreferencesAndDictionaryEditedOnBothDevicesConverge) {
  enrol_written();
  ASSERT_FALSE(HasFatalFailure());
  const Codecs& c = *codecs_;

  (void)b_->all_events();
  // Round one: A and B each change their own shared setting; A keeps a
  // device-local one, a provider key and two excluded folders.
  a_->ok("prefs|set_date_format", {{"value", "yyyy-MM-dd"}});
  a_->ok("prefs|set_ai_excluded_folders", {{"mutation", {{"add", {"Private", "Work"}}}}});
  a_->ok("prefs|set_ai_provider_key", {{"key", "sk-first-key"}});
  a_->ok("prefs|set_editor_vim_mode", {{"enabled", true}});
  a_->ok("spell|add_to_personal_dictionary", {{"word", "oldword"}});
  b_->ok("prefs|set_time_format", {{"value", "HH:mm"}});
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  // B's cycle rewrote its preferences and dictionary: the interface hears
  // of it, and the spell checker knows A's word.
  EXPECT_TRUE(saw_event(*b_, "zuvo://prefs-changed"));
  EXPECT_FALSE(misspelled_settles(*b_, "oldword", false));
  EXPECT_EQ(a_->sync()["state"], "idle");
  for (const fs::path& v : {va(), vb()}) {
    auto p = c.prefs(v);
    ASSERT_TRUE(p) << v;
    EXPECT_EQ(p->date_format, "yyyy-MM-dd") << v;
    EXPECT_EQ(p->time_format, "HH:mm") << v;
    EXPECT_EQ(p->ai_excluded_folders, (std::vector<std::string>{"Private", "Work"})) << v;
    EXPECT_EQ(p->ai_provider_key, "sk-first-key") << v;
    ASSERT_TRUE(c.dictionary(v)) << v;
    EXPECT_TRUE(has(c.dictionary(v)->personal_words, "oldword")) << v;
  }
  EXPECT_EQ(c.prefs(va())->editor_vim_mode, true);
  EXPECT_FALSE(c.prefs(vb())->editor_vim_mode);
  EXPECT_EQ(b_->ok("prefs|ai_provider_has_key"), true);
  EXPECT_EQ(b_->ok("prefs|prefs_read").dump().find("sk-first-key"), std::string::npos);

  // Round two, on both before either syncs: A adds a folder and a word; B
  // removes a folder and a word and clears the provider key.
  a_->ok("prefs|set_ai_excluded_folders", {{"mutation", {{"add", {"Journal"}}}}});
  a_->ok("spell|add_to_personal_dictionary", {{"word", "newword"}});
  b_->ok("prefs|set_ai_excluded_folders", {{"mutation", {{"remove", {"Private"}}}}});
  b_->ok("prefs|set_ai_provider_key", {{"key", nullptr}});
  // No command removes a word yet: B's removal is written as the spell
  // commands stamp it.
  c.remove_word(vb(), "oldword");
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  for (const fs::path& v : {va(), vb()}) {
    auto p = c.prefs(v);
    ASSERT_TRUE(p) << v;
    // A folder removed on one side only is back: these sets are unions.
    EXPECT_EQ(p->ai_excluded_folders, (std::vector<std::string>{"Journal", "Private", "Work"})) << v;
    EXPECT_FALSE(p->ai_provider_key) << v;
    EXPECT_EQ(p->time_format, "HH:mm") << v;
    auto d = c.dictionary(v);
    ASSERT_TRUE(d) << v;
    EXPECT_TRUE(has(d->personal_words, "newword")) << v;
    EXPECT_FALSE(has(d->personal_words, "oldword")) << v;
  }
  EXPECT_EQ(a_->ok("prefs|ai_provider_has_key"), false);
  // The word B removed is unknown again to A's spell checker.
  EXPECT_TRUE(misspelled_settles(*a_, "oldword", true));
  EXPECT_EQ(c.prefs(va())->editor_vim_mode, true);
  EXPECT_FALSE(c.prefs(vb())->editor_vim_mode);
  // A third cycle on each side moves nothing: the stores settled.
  const Bytes prefs_a = read_bytes(va() / "vault.prefs"), dict_b = read_bytes(vb() / "vault.dictionary");
  server_->clear_log();
  a_->sync();
  b_->sync();
  for (const auto& path : server_->logged_paths()) EXPECT_NE(path, "/sync/push") << "nothing left to push";
  EXPECT_EQ(read_bytes(va() / "vault.prefs"), prefs_a);
  EXPECT_EQ(read_bytes(vb() / "vault.dictionary"), dict_b);

  // The server's store holds none of it in the clear.
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "server-data")) {
    if (!entry.is_regular_file()) continue;
    std::string text = sync_test::read_text(entry.path());
    if (auto decoded = base64_decode_strict(text)) text += std::string(decoded->begin(), decoded->end());
    for (const char* secret : {"yyyy-MM-dd", "HH:mm", "Private", "Journal", "sk-first-key", "oldword", "newword"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << entry.path();
  }
}

themes::ThemeEntry theme(uint64_t version, uint64_t updated, std::string bg, std::optional<uint64_t> deleted = {}) {
  themes::ThemeEntry e;
  e.version = version;
  e.created_at = 1;
  e.updated_at = updated;
  e.deleted_at = deleted;
  if (!deleted) e.palette = {{"--background", std::move(bg)}};
  return e;
}

TEST_F(SettingsPlanes, ThemesMadeOnBothDevicesMergeAndADeletionTravels) {
  enrol_written();
  ASSERT_FALSE(HasFatalFailure());
  const Codecs& c = *codecs_;
  (void)b_->all_events();
  c.write_themes(va(), {{"Ocean", theme(1, 10, "#003")}});
  c.write_themes(vb(), {{"Forest", theme(1, 10, "#030")}});
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_TRUE(saw_event(*b_, "zuvo://themes-changed"));
  EXPECT_EQ(a_->sync()["state"], "idle");
  const themes::CustomThemes both = {{"Forest", theme(1, 10, "#030")}, {"Ocean", theme(1, 10, "#003")}};
  EXPECT_EQ(c.themes(va()), both);
  EXPECT_EQ(c.themes(vb()), both);

  // Same version: A deletes Ocean while B recolours it; the deletion wins.
  auto on_a = both, on_b = both;
  on_a["Ocean"] = theme(1, 10, "", 50);
  on_b["Ocean"] = theme(1, 60, "#300");
  c.write_themes(va(), on_a);
  c.write_themes(vb(), on_b);
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(c.themes(va()), on_a);
  EXPECT_EQ(c.themes(vb()), on_a);
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "server-data"))
    if (entry.is_regular_file()) {
      std::string text = sync_test::read_text(entry.path());
      if (auto decoded = base64_decode_strict(text)) text += std::string(decoded->begin(), decoded->end());
      EXPECT_EQ(text.find("--background"), std::string::npos) << entry.path();
    }
}

bool pushed(const std::vector<std::string>& paths) {
  return std::find(paths.begin(), paths.end(), "/sync/push") != paths.end();
}

TEST_F(SettingsPlanes, RewritesThatChangeNothingSharedStayHomeAlsoAfterARestart) {
  enrol_written();
  ASSERT_FALSE(HasFatalFailure());
  const Codecs& c = *codecs_;
  a_->ok("prefs|set_date_format", {{"value", "yyyy-MM-dd"}});
  a_->ok("spell|add_to_personal_dictionary", {{"word", "alpha"}});
  a_->ok("spell|add_to_personal_dictionary", {{"word", "beta"}});
  EXPECT_EQ(a_->sync()["state"], "idle");
  const std::string prefs_id = store_hex(SubkeyLabel::PrefsSyncId);
  // The nonce of the preferences record the server holds.
  auto served = [&] {
    json account = server_->control(sync::HttpMethod::Get, "/account/" + account_hex());
    return account["blobs"][prefs_id].value("nonce_hex", std::string());
  };
  const std::string published = served();
  ASSERT_FALSE(published.empty());

  // A device-local rewrite and a re-sorted dictionary: new nonces, nothing
  // the other devices see.
  c.edit_prefs(va(), [](Prefs& p) { p.editor_vim_mode = true; });
  c.reseal_dictionary_shuffled(va());
  server_->clear_log();
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_FALSE(pushed(server_->logged_paths()));

  // After a restart the gates are empty: the copies the server holds, the
  // ones last synced, tell that nothing shared changed, so such rewrites
  // still stay home.
  a_.reset();
  a_ = std::make_unique<Device>(dir_ / "a");
  a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});
  c.edit_prefs(va(), [](Prefs& p) { p.editor_vim_mode = false; });
  c.reseal_dictionary_shuffled(va());
  server_->clear_log();
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_FALSE(pushed(server_->logged_paths()));
  EXPECT_EQ(served(), published);
  c.edit_prefs(va(), [](Prefs& p) { p.editor_vim_mode = true; });
  server_->clear_log();
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_FALSE(pushed(server_->logged_paths()));
  EXPECT_EQ(served(), published);

  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(c.prefs(vb())->date_format, "yyyy-MM-dd");
  EXPECT_EQ(dictionary::dictionary_normal_form(*c.dictionary(vb())).personal_words,
            (std::vector<std::string>{"alpha", "beta"}));
}

// Restarts of the program change nothing the server holds: after each, the
// next sync sends no preferences record, also when a device-local setting
// was changed meanwhile, until a shared preference changes.
TEST_F(SettingsPlanes, ARestartedDeviceSendsItsPreferencesOnlyOnceASharedOneChanges) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  a_->ok("prefs|set_date_format", {{"value", "yyyy-MM-dd"}});
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  const std::string prefs_id = blob_with_magic("ZUP5");
  ASSERT_FALSE(prefs_id.empty());
  const uint64_t published = server_version(prefs_id);
  ASSERT_GT(published, 0u);

  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart);
    a_.reset();
    a_ = std::make_unique<Device>(dir_ / "a");
    a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});
    EXPECT_EQ(a_->sync()["state"], "idle");
    EXPECT_EQ(server_version(prefs_id), published);
    a_->ok("prefs|set_editor_vim_mode", {{"enabled", restart == 0}});
    EXPECT_EQ(a_->sync()["state"], "idle");
    EXPECT_EQ(server_version(prefs_id), published);
  }

  a_->ok("prefs|set_time_format", {{"value", "HH:mm"}});
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_GT(server_version(prefs_id), published);
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(b_->ok("prefs|prefs_read").value("time_format", ""), "HH:mm");
}

TEST_F(SettingsPlanes, AServedRecordThatDoesNotOpenIsRefusedUntilAnHonestCycle) {
  enrol_written();
  ASSERT_FALSE(HasFatalFailure());
  const Codecs& c = *codecs_;
  a_->ok("prefs|set_date_format", {{"value", "dd.MM.yyyy"}});
  a_->ok("spell|add_to_personal_dictionary", {{"word", "firstword"}});
  c.write_themes(va(), {{"Ocean", theme(1, 10, "#003")}});
  b_->ok("prefs|set_time_format", {{"value", "HH:mm"}});
  a_->sync();
  b_->sync();
  a_->sync();
  // A changes the stores again while B is away; B then comes back to
  // spoiled copies of them (its own loop meets the same ones).
  b_.reset();
  a_->ok("prefs|set_date_format", {{"value", "yyyy/MM/dd"}});
  a_->ok("spell|add_to_personal_dictionary", {{"word", "secondword"}});
  c.write_themes(va(), {{"Ocean", theme(2, 20, "#004")}});
  a_->sync();
  const std::string prefs_id = store_hex(SubkeyLabel::PrefsSyncId);
  const std::string dict_id = store_hex(SubkeyLabel::PersonalDictionarySyncId);
  const std::string themes_id = store_hex(SubkeyLabel::ThemesSyncId);
  const std::string stored_prefs = stored_blob(prefs_id), stored_dict = stored_blob(dict_id),
                    stored_themes = stored_blob(themes_id);
  ASSERT_FALSE(stored_prefs.empty());
  ASSERT_FALSE(stored_dict.empty());
  ASSERT_FALSE(stored_themes.empty());
  spoil_served(prefs_id);
  spoil_served(dict_id);
  spoil_served(themes_id);
  b_ = std::make_unique<Device>(dir_ / "b");
  b_->ok("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", kPassword}});
  const Bytes local_prefs = read_bytes(vb() / "vault.prefs"), local_dict = read_bytes(vb() / "vault.dictionary"),
              local_themes = read_bytes(vb() / "vault.themes");
  const std::string state_before = sync_test::read_text(vb() / "sync-state.json");
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(read_bytes(vb() / "vault.prefs"), local_prefs);
  EXPECT_EQ(read_bytes(vb() / "vault.dictionary"), local_dict);
  EXPECT_EQ(stored_blob(prefs_id), stored_prefs);
  EXPECT_EQ(stored_blob(dict_id), stored_dict);
  EXPECT_EQ(read_bytes(vb() / "vault.themes"), local_themes);
  EXPECT_EQ(stored_blob(themes_id), stored_themes);
  auto blobs = [](const std::string& text) { return json::parse(text).value("blobs", json::object()); };
  const json blobs_after = blobs(sync_test::read_text(vb() / "sync-state.json"));
  for (const std::string& id : {prefs_id, dict_id, themes_id})
    EXPECT_EQ(blobs_after.value(id, json()), blobs(state_before).value(id, json())) << id;

  server_->clear_faults();
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(c.prefs(vb())->date_format, "yyyy/MM/dd");
  EXPECT_EQ(c.prefs(vb())->time_format, "HH:mm");
  EXPECT_TRUE(has(c.dictionary(vb())->personal_words, "secondword"));
  EXPECT_EQ(c.themes(vb())->at("Ocean"), theme(2, 20, "#004"));
  a_->sync();
  EXPECT_EQ(c.prefs(va())->time_format, "HH:mm");
}

TEST_F(SettingsPlanes, ADeviceKilledWhileItWritesTheSettingsRecoversWholeStores) {
  enrol_written();
  ASSERT_FALSE(HasFatalFailure());
  const Codecs& c = *codecs_;
  b_->ok("prefs|set_time_format", {{"value", "HH:mm"}});
  b_->ok("spell|add_to_personal_dictionary", {{"word", "bword"}});
  a_->ok("prefs|set_date_format", {{"value", "yyyy-MM-dd"}});
  a_->ok("spell|add_to_personal_dictionary", {{"word", "aword"}});
  a_->sync();
  // B's fetch of the dictionary is held back; B dies while its stage runs.
  const std::string dict_id = store_hex(SubkeyLabel::PersonalDictionarySyncId);
  server_->clear_log();
  server_->fault({{"method", "GET"}, {"path", "/sync/blob"}, {"query_contains", dict_id}, {"delay_ms", 60000},
                  {"count", 1}});
  b_->post("sync|sync_now");
  bool fetching = false;
  for (int i = 0; i < 300 && !fetching; ++i) {
    for (const auto& p : server_->logged_paths()) fetching = fetching || p == "/sync/blob";
    if (!fetching) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fetching) << "B never fetched";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(b_->kill9());
  b_.reset();
  server_->clear_faults();
  // Whatever B had written is whole: each store opens.
  EXPECT_TRUE(c.prefs(vb()));
  EXPECT_TRUE(c.dictionary(vb()));

  b_ = std::make_unique<Device>(dir_ / "b");
  b_->ok("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", kPassword}});
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(a_->sync()["state"], "idle");
  for (const fs::path& v : {va(), vb()}) {
    EXPECT_EQ(c.prefs(v)->date_format, "yyyy-MM-dd") << v;
    EXPECT_EQ(c.prefs(v)->time_format, "HH:mm") << v;
    EXPECT_TRUE(has(c.dictionary(v)->personal_words, "aword")) << v;
    EXPECT_TRUE(has(c.dictionary(v)->personal_words, "bword")) << v;
  }
}

}  // namespace
}  // namespace zuvo::syncplanes_test
