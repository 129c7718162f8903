// The "prefs" command table: dispatch by exact name, argument decoding that
// stops before anything is read or written, the answers of the commands, and
// the preferences that post-unlock applies.
#include <gtest/gtest.h>

#include "core/plugins/prefs/commands.h"
#include "core/plugins/prefs/unlock_prefs.h"
#include "prefs_fixture.h"

namespace zuvo::prefs::test {
namespace {

using J = nlohmann::json;

// Folds success, error and payload into one string, so that a single comparison covers which side
// came back and its exact JSON.
std::string call(PrefsVault& v, std::string_view command, const J& args = J::object()) {
  auto r = run(invoke_prefs(v.ctx, command, args));
  return r ? "ok:" + r->dump() : "err:" + r.error().dump();
}

TEST(PrefsCommands, NamesMatchExactly) {
  EXPECT_TRUE(prefs_handles("prefs_read"));
  // Another case, a trailing blank, a shortened name and a lengthened one are all unknown, since
  // names are matched whole and not by prefix.
  for (auto name : {"Prefs_read", "prefs_read ", "prefs", "", "set_theme_x"}) EXPECT_FALSE(prefs_handles(name)) << name;
  PrefsVault v;
  // Arguments the command does not know are ignored and cause no error.
  EXPECT_EQ(call(v, "device_platform", J{{"unexpected", 1}}), R"(ok:"linux")");
}

TEST(PrefsCommands, ReadAnswersTheViewOrTheErrorRecord) {
  PrefsVault v;
  Prefs p;
  p.ai_provider_key = "sk-unique-secret";
  p.label = "L";
  v.store(p);
  const std::string read = call(v, "prefs_read");
  ASSERT_TRUE(read.starts_with(R"(ok:{"screen_capture_protection":true,)")) << read;
  EXPECT_NE(read.find(R"("label":"L")"), std::string::npos);
  // The secret was stored, yet its text must not appear anywhere in the answer. The interface
  // learns only that a key exists, through the separate question below.
  EXPECT_EQ(read.find("sk-unique-secret"), std::string::npos);
  EXPECT_EQ(call(v, "ai_provider_has_key"), "ok:true");
  fs::remove(v.root() / "vault.meta");
  EXPECT_EQ(call(v, "prefs_read"), R"(err:{"detail":{"io_error_kind":"NotFound"},"kind":"Io"})");
  // vault.meta is still missing at this point, but the answer changes from Io to SlotNotUnlocked.
  // The lock is therefore checked before any file is touched.
  v.lock();
  EXPECT_EQ(call(v, "prefs_read"), R"(err:{"kind":"SlotNotUnlocked"})");
  // With the vault locked this question answers false and gives no error, unlike prefs_read.
  EXPECT_EQ(call(v, "ai_provider_has_key"), "ok:false");
}

TEST(PrefsCommands, BadArgumentsStopBeforeAnyWork) {
  PrefsVault v;
  struct Case {
    std::string command;
    J args;
    std::string reason;  // after "invalid args `key` for command `command`: "
    std::string key;
  };
  // Each case spoils one argument and names the key that has to be blamed. A wrong type and an
  // absent key give different reasons, and a null for a required key counts as absent, as the last
  // case shows.
  const std::vector<Case> cases = {
      {"set_mcp_connection_grant",
       J{{"name", "c"}, {"excludedFolders", "a"}, {"writeFolders", J::array()}, {"disabledVerbs", J::array()}},
       "invalid type: expected a sequence", "excludedFolders"},
      {"set_mcp_connection_grant", J{{"name", "c"}, {"excludedFolders", J::array()}, {"writeFolders", J::array()}},
       "command set_mcp_connection_grant missing required key disabledVerbs", "disabledVerbs"},
      {"set_device_name", J{{"deviceIdHex", std::string(32, 'a')}, {"name", "n"}},
       "command set_device_name missing required key selfName", "selfName"},
      {"set_device_name", J{{"deviceIdHex", std::string(32, 'a')}, {"name", 5}, {"selfName", true}},
       "invalid type: expected a string", "name"},
      {"set_daily_folder", J::object(), "command set_daily_folder missing required key folder", "folder"},
      {"set_daily_template", J{{"templateId", 3}}, "invalid type: expected a string", "templateId"},
      {"set_periodic_note_setting", J{{"period", "weekly"}, {"value", "x"}},
       "command set_periodic_note_setting missing required key setting", "setting"},
      {"set_daily_date_format", J{{"format", nullptr}}, "command set_daily_date_format missing required key format",
       "format"},
  };
  for (const auto& c : cases) {
    // The whole message is rebuilt and compared, since the error is a plain JSON string and not a
    // record with a kind.
    const std::string text = "invalid args `" + c.key + "` for command `" + c.command + "`: " + c.reason;
    EXPECT_EQ(call(v, c.command, c.args), "err:" + J(text).dump());
  }
  // The counters and the absent file show that decoding finishes before the vault is used. A
  // command that read first and decoded later would fail here even with the right message.
  EXPECT_EQ(v.io.reads.load(), 0);
  EXPECT_EQ(v.io.writes.load(), 0);
  EXPECT_FALSE(fs::exists(v.prefs_file()));
}

TEST(PrefsCommands, WritersAnswerTheirResults) {
  PrefsVault v;
  EXPECT_EQ(call(v, "set_daily_folder", J{{"folder", "Daily"}}), "ok:null");
  // A null is valid for this argument and leaves the format unset, unlike the daily date format,
  // where null counts as a missing key.
  EXPECT_EQ(call(v, "set_date_format", J{{"value", nullptr}}), "ok:null");
  EXPECT_EQ(call(v, "set_time_format", J{{"value", "HH"}}), "ok:null");
  EXPECT_EQ(call(v, "set_daily_date_format", J{{"format", "Y"}}), "ok:null");
  EXPECT_EQ(call(v, "set_new_note_location", J{{"location", "folder"}, {"folder", "In"}}), "ok:null");
  EXPECT_EQ(call(v, "set_periodic_note_setting", J{{"period", "weekly"}, {"setting", "format"}, {"value", "W"}}),
            "ok:null");
  // The argument decodes well, but its value is refused. Such an error is a record with a kind,
  // unlike the text given for arguments that cannot be decoded.
  EXPECT_EQ(call(v, "set_daily_template", J{{"templateId", "nope"}}), R"(err:{"kind":"InvalidValue"})");
  EXPECT_EQ(call(v, "set_device_name",
                 J{{"deviceIdHex", std::string(32, 'b')}, {"name", "Desk"}, {"selfName", false}}),
            "ok:true");
  EXPECT_EQ(call(v, "set_mcp_connection_grant",
                 J{{"name", "claude"}, {"excludedFolders", J::array({"p"})}, {"writeFolders", J::array()},
                   {"disabledVerbs", J::array()}}),
            "ok:true");
  EXPECT_EQ(call(v, "set_mcp_connection_grant",
                 J{{"name", ""}, {"excludedFolders", J::array()}, {"writeFolders", J::array()},
                   {"disabledVerbs", J::array()}}),
            R"(err:{"kind":"InvalidValue"})");
  // All commands wrote to the same vault, so this one read shows that later writes kept the
  // earlier ones and that the refused calls in between undid nothing.
  auto s = v.stored();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->daily_folder, "Daily");
  EXPECT_FALSE(s->date_format);
  EXPECT_EQ(s->time_format, "HH");
  EXPECT_EQ(s->periodic_notes.at("weekly.format"), "W");
  EXPECT_EQ(s->device_names.at(std::string(32, 'b')), "Desk");
  EXPECT_TRUE(s->mcp_connections.contains("claude"));
}

TEST(PrefsUnlockApply, ReadsTheStoredRuntimeSettings) {
  PrefsVault v;
  Prefs p;
  // The values differ from the defaults where that matters: capture protection is on by default,
  // so reading false proves that the stored record was used.
  p.auto_lock_seconds = 600;
  p.screen_capture_protection = false;
  p.label = "Work";
  p.icon = "star";
  p.paired_extensions = {{"ext", "tok", true, std::nullopt}};
  v.store(p);
  zuvo::PrefsReadError unused = zuvo::PrefsReadError::Io;
  auto u = read_unlock_prefs(v.root(), v.state, &unused);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->auto_lock_seconds, 600u);
  EXPECT_FALSE(u->screen_capture_protection);
  EXPECT_EQ(u->label, "Work");
  EXPECT_EQ(u->icon, "star");
  EXPECT_EQ(u->paired_extensions.dump(),
            R"([{"extension_id":"ext","paired_at":null,"revoked":true,"token_value":"tok"}])");

  // Sixty bytes of 0x11 are long enough for a header but carry no known magic. Unlocking goes on
  // with defaults, so capture protection is on again, and the unreadable file is left byte for
  // byte as it was.
  v.put_bytes(Bytes(60, 0x11));
  auto degraded = read_unlock_prefs(v.root(), v.state, &unused);
  ASSERT_TRUE(degraded);
  EXPECT_TRUE(degraded->screen_capture_protection);
  EXPECT_EQ(v.file_bytes(), Bytes(60, 0x11));

  fs::remove(v.root() / "vault.meta");
  // The variable starts with a different error than the expected one, so the check passes only if
  // the call really sets it.
  zuvo::PrefsReadError err = zuvo::PrefsReadError::SlotNotUnlocked;
  EXPECT_FALSE(read_unlock_prefs(v.root(), v.state, &err));
  EXPECT_EQ(err, zuvo::PrefsReadError::Io);
  // The metadata file is still gone, and err still holds Io from the previous call. The locked
  // state has to be reported ahead of the missing file.
  v.lock();
  EXPECT_FALSE(read_unlock_prefs(v.root(), v.state, &err));
  EXPECT_EQ(err, zuvo::PrefsReadError::SlotNotUnlocked);
}

}  // namespace
}  // namespace zuvo::prefs::test
