// The writers of this plug-in on a real vault folder: note settings, device
// names, the agent's folder recorder, paired extensions, the MCP grant and
// the AI-key presence query.
// GCC 12 reports the optional<string> members of a test document as maybe
// uninitialized (a false positive inside <optional>).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <thread>

#include "core/plugins/prefs/writers.h"
#include "prefs_fixture.h"

namespace zuvo::prefs::test {
namespace {

// Runs the writers to completion on a PrefsVault, then compares what they return with the document
// reopened from disk, the captured log events and the io counters. Refusals are shown by a counter
// or the raw file bytes staying the same, so those are sampled right before the refused call,
// after the setup has done its own reads and writes. Some writers report refusal as an error,
// others as a plain false or a pair of flags, and the tests pin down which. The last test runs
// writers from several threads on one vault to show that no change is lost.
const std::string kNoteId = "018f1020-3040-7011-8001-020304050607";
const std::string kDevice = "0123456789abcdef0123456789abcdef";

// Flattens a result to one string, so a single comparison covers both success and the exact shape
// of the error. In the dumped text "detail" comes before "kind".
std::string error_of(const WriteResult& r) { return r ? "ok" : serialize_prefs_write_error(r.error()).dump(); }

TEST(PrefsNoteWriters, DailyTemplate) {
  PrefsVault v;
  LogCapture logs;
  // The space and the newline are trimmed before the note id is checked, so the stored value is
  // the bare id.
  EXPECT_EQ(error_of(run(set_daily_template_shell(v.ctx, " " + kNoteId + "\n"))), "ok");
  EXPECT_EQ(v.stored()->daily_template, kNoteId);
  EXPECT_EQ(logs.with_event("prefs_written").back().field("cleared"), "false");
  EXPECT_EQ(v.stored()->field_clocks.at("daily_template"), 1'700'000'000'000u);

  // Taken after the successful write above; the refused call below must not add to it.
  const int writes = v.io.writes.load();
  EXPECT_EQ(error_of(run(set_daily_template_shell(v.ctx, std::string("not a note")))), R"({"kind":"InvalidValue"})");
  EXPECT_EQ(v.io.writes.load(), writes);
  // The lower-level writer trims as well but accepts text that is not a note id, which the shell
  // refuses.
  EXPECT_EQ(error_of(run(write_daily_template(v.ctx, std::string(" free text "), false, v.root()))), "ok");
  EXPECT_EQ(v.stored()->daily_template, "free text");

  // A missing value clears the setting, and the log tells this apart from a write through
  // "cleared".
  EXPECT_EQ(error_of(run(set_daily_template_shell(v.ctx, std::nullopt))), "ok");
  EXPECT_FALSE(v.stored()->daily_template);
  EXPECT_EQ(logs.with_event("prefs_written").back().field("cleared"), "true");
}

TEST(PrefsNoteWriters, PeriodicNoteSettings) {
  PrefsVault v;
  EXPECT_EQ(error_of(run(set_periodic_note_setting_shell(v.ctx, "weekly", "folder", std::string("Journal/Weekly")))),
            "ok");
  auto s = v.stored();
  EXPECT_EQ(s->periodic_notes.at("weekly.folder"), "Journal/Weekly");
  // Setting a folder also records it as deliberate. The list keeps the spelling given, while the
  // clock key uses the folded form: "Journal/Weekly" becomes "journal/weekly/".
  EXPECT_EQ(s->deliberate_folders, (std::vector<std::string>{"Journal/Weekly"}));
  EXPECT_TRUE(s->field_clocks.contains("periodic_notes/weekly.folder"));
  EXPECT_TRUE(s->field_clocks.contains("deliberate_folders/journal/weekly/"));

  LogCapture logs;
  EXPECT_EQ(error_of(run(set_periodic_note_setting_shell(v.ctx, "weekly", "folder", std::nullopt))), "ok");
  s = v.stored();
  EXPECT_FALSE(s->periodic_notes.contains("weekly.folder"));
  // Clearing the setting leaves the recorded folder in place; the two are independent once
  // written.
  EXPECT_EQ(s->deliberate_folders.size(), 1u);
  auto e = logs.with_event("prefs_written").back();
  EXPECT_EQ(e.field("entry"), "weekly.folder");
  EXPECT_EQ(e.field("cleared"), "true");

  // Spaces in a format are significant and kept, whereas the template below is trimmed because it
  // must be a note id.
  EXPECT_EQ(error_of(run(set_periodic_note_setting_shell(v.ctx, "monthly", "format", std::string(" MM ")))), "ok");
  EXPECT_EQ(v.stored()->periodic_notes.at("monthly.format"), " MM ");
  EXPECT_EQ(error_of(run(set_periodic_note_setting_shell(v.ctx, "monthly", "template", " " + kNoteId + " "))), "ok");
  EXPECT_EQ(v.stored()->periodic_notes.at("monthly.template"), kNoteId);

  // A period is made of lowercase letters, so the empty, capitalized, digit and hyphen forms fail,
  // and "daily" is refused although it fits that pattern. Setting names are case-sensitive. The
  // last pair is valid by name and fails on its value, since "x" is not a note id.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"daily", "folder"}, {"", "folder"},       {"Weekly", "folder"}, {"week1", "folder"},
      {"we-ek", "folder"}, {"weekly", "Folder"}, {"weekly", "title"},  {"weekly", "template"},
  };
  const int writes = v.io.writes.load();
  for (const auto& [period, setting] : refused)
    EXPECT_EQ(error_of(run(set_periodic_note_setting_shell(v.ctx, period, setting, std::string("x")))),
              R"({"kind":"InvalidValue"})")
        << period << "/" << setting;
  EXPECT_EQ(v.io.writes.load(), writes);
}

TEST(PrefsNoteWriters, TextSettingsFolderAndLocation) {
  PrefsVault v;
  // An empty string is a value of its own and is stored, not treated as clearing.
  EXPECT_EQ(error_of(run(write_date_format(v.ctx, std::string()))), "ok");
  EXPECT_EQ(v.stored()->date_format, std::string());
  EXPECT_EQ(error_of(run(write_time_format(v.ctx, std::string(" HH:mm ")))), "ok");
  EXPECT_EQ(v.stored()->time_format, " HH:mm ");
  EXPECT_EQ(error_of(run(write_daily_date_format(v.ctx, "YYYY"))), "ok");
  EXPECT_EQ(v.stored()->daily_date_format, "YYYY");

  EXPECT_EQ(error_of(run(write_daily_folder(v.ctx, "Daily"))), "ok");
  // "daily/" folds to the same folder as "Daily", so the recorded list keeps its first spelling
  // and stays at one entry, while daily_folder takes the newest text as given.
  EXPECT_EQ(error_of(run(write_daily_folder(v.ctx, "daily/"))), "ok");
  auto s = v.stored();
  EXPECT_EQ(s->daily_folder, "daily/");
  EXPECT_EQ(s->deliberate_folders, (std::vector<std::string>{"Daily"}));

  EXPECT_EQ(error_of(run(write_new_note_location(v.ctx, std::string("folder"), std::string("Inbox")))), "ok");
  s = v.stored();
  EXPECT_EQ(s->new_note_location_folder, "Inbox");
  EXPECT_EQ(s->deliberate_folders.size(), 2u);
  // Moving to the root drops the folder setting, yet "Inbox" stays recorded, so the count remains
  // two.
  EXPECT_EQ(error_of(run(write_new_note_location(v.ctx, std::string("root"), std::nullopt))), "ok");
  s = v.stored();
  EXPECT_FALSE(s->new_note_location_folder);
  EXPECT_EQ(s->deliberate_folders.size(), 2u);

  v.lock();
  EXPECT_EQ(error_of(run(write_date_format(v.ctx, std::string("x")))), R"({"kind":"SlotNotUnlocked"})");
  // Arguments are checked before the slot: "daily" is an invalid period, and that is reported even
  // though the vault is locked.
  EXPECT_EQ(error_of(run(set_periodic_note_setting_shell(v.ctx, "daily", "folder", std::string("x")))),
            R"({"kind":"InvalidValue"})");
  // The slot is still locked here, so getting Io instead of SlotNotUnlocked shows that the base
  // folder is looked up first.
  v.clock.no_base = true;
  EXPECT_EQ(error_of(run(write_date_format(v.ctx, std::string("x")))),
            R"({"detail":{"io_error_kind":"Other"},"kind":"Io"})");
}

TEST(PrefsDeviceNames, SelfModeNamesOnceAndRenameReplaces) {
  PrefsVault v;
  // No stored document: self mode creates nothing.
  auto none = run(write_device_name(v.ctx, kDevice, "Laptop", true));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(v.prefs_file()));
  // Rename mode creates the file, stamped.
  auto renamed = run(write_device_name(v.ctx, kDevice, "  Laptop  ", false));
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(*renamed);
  auto s = v.stored();
  EXPECT_EQ(s->device_names.at(kDevice), "Laptop");
  EXPECT_TRUE(s->field_clocks.contains("device_names/" + kDevice));
  // Self mode keeps an existing name.
  auto kept = run(write_device_name(v.ctx, kDevice, "Phone", true));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  EXPECT_EQ(v.stored()->device_names.at(kDevice), "Laptop");
  // Self mode names a new device without a clock.
  const std::string other(32, 'e');
  v.clock.now_ms = 5;
  auto fresh = run(write_device_name(v.ctx, other, "Desk", true));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(*fresh);
  s = v.stored();
  EXPECT_EQ(s->device_names.at(other), "Desk");
  // Neither the entry nor the map as a whole may carry a clock after a self-given name, in
  // contrast to the stamped rename above.
  EXPECT_FALSE(s->field_clocks.contains("device_names/" + other));
  EXPECT_FALSE(s->field_clocks.contains("device_names"));
  // Invalid arguments: false, nothing read.
  const int reads = v.io.reads.load();
  // An id is exactly 32 lowercase hex digits: one short, one long and a mixed-case one fail. The
  // last row has a valid id but a name that is blank after trimming.
  for (auto [id, name] : std::vector<std::pair<std::string, std::string>>{
           {std::string(31, 'a'), "x"}, {std::string(33, 'a'), "x"}, {"0123456789ABCDEF0123456789abcdef", "x"},
           {kDevice, "   "}}) {
    auto r = run(write_device_name(v.ctx, id, name, false));
    // Bad arguments come back as a successful result holding false, not as an error.
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(v.io.reads.load(), reads);
}

TEST(PrefsDeviceNames, SelfModeStaysOutOfAPersonAccountVault) {
  PrefsVault v;
  v.lock();
  // Without an owner key, the fixture's stored() cannot open what is written through this slot, so
  // the checks below compare raw bytes.
  UnlockedSlot member;  // held through the group key only
  member.items_key = key_from(150);
  member.group_key = key_from(151);
  block_on(v.state.install_unlocked_slot(v.ids[0], std::move(member)));
  auto renamed = run(write_device_name(v.ctx, kDevice, "Laptop", false));
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(*renamed);
  const Bytes before = v.file_bytes();
  const int reads = v.io.reads.load();
  LogCapture logs;
  auto self = run(write_device_name(v.ctx, std::string(32, 'e'), "Desk", true));
  ASSERT_TRUE(self);
  EXPECT_FALSE(*self);
  EXPECT_EQ(v.file_bytes(), before);
  // Unchanged reads show that self mode is turned away before the file is opened, not after
  // finding a name in it.
  EXPECT_EQ(v.io.reads.load(), reads);
  auto refused = logs.with_event("prefs_write_refused");
  ASSERT_EQ(refused.size(), 1u);
  // An expected refusal, logged as information and with its reason, not as a failure.
  EXPECT_EQ(refused[0].level, LogLevel::Info);
  EXPECT_EQ(refused[0].field("field"), "device_names");
  EXPECT_EQ(refused[0].field("reason"), "person_plane");
  EXPECT_TRUE(logs.with_event("prefs_written").empty());
}

TEST(PrefsFolderRecorder, RecordsRespectsRemovalsAndRefusesUnreadable) {
  PrefsVault v;
  Prefs p;
  p.deliberate_folders = {"Projects"};
  // A clock whose folder is missing from the list marks a removal. The recorder has to respect it
  // and not bring "Gone" back.
  p.field_clocks["deliberate_folders/gone/"] = 3;
  v.store(p);
  LogCapture logs;
  // "projects//" folds to "projects/", the same as "Projects", so it counts as recorded without
  // adding a second entry.
  auto same = run(record_deliberate_folder(v.ctx, "projects//"));
  EXPECT_TRUE(same.written);
  EXPECT_TRUE(same.recorded);
  EXPECT_EQ(v.stored()->deliberate_folders.size(), 1u);
  EXPECT_EQ(logs.with_event("prefs_written").back().field("field"), "deliberate_folders");

  auto gone = run(record_deliberate_folder(v.ctx, "Gone"));
  // written and recorded answer different questions: the document was saved, but the folder was
  // not put into it.
  EXPECT_TRUE(gone.written);
  EXPECT_FALSE(gone.recorded);
  EXPECT_EQ(v.stored()->deliberate_folders.size(), 1u);

  auto fresh = run(record_deliberate_folder(v.ctx, "Areas/Health"));
  EXPECT_TRUE(fresh.recorded);
  EXPECT_EQ(v.stored()->deliberate_folders.size(), 2u);

  Prefs full;
  // The label is set to an empty string before measuring, and the filler then makes up the
  // difference to 61'430, which leaves too little room for one more folder.
  full.label = "";
  full.label = std::string(61'430 - encoded_prefs_len(full), 'x');
  v.store(full);
  auto no_room = run(record_deliberate_folder(v.ctx, "a-folder-with-a-long-name"));
  EXPECT_TRUE(no_room.written);
  EXPECT_FALSE(no_room.recorded);

  // These bytes do not open as a document. The recorder must leave them alone, since starting from
  // an empty document would overwrite whatever was there.
  v.put_bytes(Bytes(50, 0x33));
  auto unreadable = run(record_deliberate_folder(v.ctx, "x"));
  EXPECT_FALSE(unreadable.written);
  EXPECT_EQ(v.file_bytes(), Bytes(50, 0x33));
  v.lock();
  EXPECT_FALSE(run(record_deliberate_folder(v.ctx, "x")).written);
}

TEST(PrefsPairedExtensions, ListIsReplacedWholesale) {
  PrefsVault v;
  LogCapture logs;
  // The second entry has no pairing time; the JSON check below requires the member to be left out
  // instead of written as null.
  std::vector<PairedExtension> registry = {{"ext", "t1", true, 10}, {"ext", "t2", false, std::nullopt}};
  EXPECT_TRUE(run(persist_paired_extensions(v.ctx, [&] { return registry; })));
  auto s = v.stored();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->paired_extensions, registry);
  // Unlike the settings writers, this one stamps no clock and does not bump the change counter.
  EXPECT_TRUE(s->field_clocks.empty());
  EXPECT_EQ(v.hooks->bumps.load(), 0);
  EXPECT_EQ(logs.with_event("prefs_written").back().field("count"), "2");
  EXPECT_EQ(write_prefs_canonical_json(*s).find("\"paired_at\":null"), std::string::npos);

  // An empty list is a real replacement: it clears the stored entries and is logged with a count
  // of 0.
  EXPECT_TRUE(run(persist_paired_extensions(v.ctx, [] { return std::vector<PairedExtension>{}; })));
  EXPECT_TRUE(v.stored()->paired_extensions.empty());
  EXPECT_EQ(logs.with_event("prefs_written").back().field("count"), "0");

  v.put_bytes(Bytes(40, 0x01));
  EXPECT_FALSE(run(persist_paired_extensions(v.ctx, [&] { return registry; })));
  EXPECT_EQ(v.file_bytes(), Bytes(40, 0x01));
  v.lock();
  EXPECT_FALSE(run(persist_paired_extensions(v.ctx, [&] { return registry; })));
}

TEST(PrefsAiKey, PresenceOnly) {
  PrefsVault v;
  EXPECT_FALSE(run(ai_provider_has_key(v.ctx)));  // no file
  Prefs p;
  // An empty key still counts as present, because the query asks whether the field is set, not
  // whether it has text. A missing file and a locked vault answer false.
  p.ai_provider_key = "";
  v.store(p);
  EXPECT_TRUE(run(ai_provider_has_key(v.ctx)));
  v.store(default_prefs());
  EXPECT_FALSE(run(ai_provider_has_key(v.ctx)));
  v.lock();
  EXPECT_FALSE(run(ai_provider_has_key(v.ctx)));
}

TEST(PrefsMcpGrant, StoresExcludeGrantsWithinHeadroom) {
  PrefsVault v;
  Prefs p;
  McpConnectionGrant old;
  old.model = McpScopeModel::Exclude;
  // Must survive the new grant: the writer replaces the folder lists but carries this value over.
  old.last_used_at = 99;
  p.mcp_connections["claude"] = old;
  p.ai_excluded_folders = {"Private"};
  v.store(p);
  auto ok = run(write_mcp_connection_grant(v.ctx, "claude", {"secret"}, {"Inbox"}, {"note_edit"}));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  auto s = v.stored();
  // Refers into the document held by s and is used again at the end of the test, so s must not be
  // reassigned.
  const auto& g = s->mcp_connections.at("claude");
  EXPECT_EQ(g.model, McpScopeModel::Exclude);
  EXPECT_EQ(g.excluded_folders, (std::vector<std::string>{"secret/"}));
  EXPECT_EQ(g.write_folders, (std::vector<std::string>{"inbox/"}));
  EXPECT_EQ(g.last_used_at, 99u);

  // "private/" is the folded form of the excluded "Private", and a folder kept from the AI cannot
  // be granted for writing.
  auto clash = run(write_mcp_connection_grant(v.ctx, "claude", {}, {"private/"}, {}));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind, PrefsWriteErrorKind::InvalidValue);
  auto empty = run(write_mcp_connection_grant(v.ctx, "", {}, {}, {}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, PrefsWriteErrorKind::InvalidValue);

  Prefs full;
  full.label = "";
  // Fills the document to 61'400, so a grant with a 200-character folder no longer fits. That
  // yields a successful result holding false, and nothing is stored.
  full.label = std::string(61'400 - encoded_prefs_len(full), 'x');
  v.store(full);
  auto too_big = run(write_mcp_connection_grant(v.ctx, "big", {std::string(200, 'f')}, {}, {}));
  ASSERT_TRUE(too_big);
  EXPECT_FALSE(*too_big);
  EXPECT_FALSE(v.stored()->mcp_connections.contains("big"));

  EXPECT_EQ(mcp_grant_mode_for_folder(nullptr, "x", true), McpGrantMode::NoConnection);
  McpConnectionGrant folders;
  // A default grant uses the folder model, where the last argument does not matter here. For an
  // exclude grant it decides: true gives ExcludeNotHeld, false gives ExcludeHeld.
  EXPECT_EQ(mcp_grant_mode_for_folder(&folders, "x", true), McpGrantMode::FolderModel);
  EXPECT_EQ(mcp_grant_mode_for_folder(&g, "x", true), McpGrantMode::ExcludeNotHeld);
  EXPECT_EQ(mcp_grant_mode_for_folder(&g, "x", false), McpGrantMode::ExcludeHeld);
}

TEST(PrefsWriters, DifferentWritersAtOnceKeepEveryChange) {
  PrefsVault v;
  std::atomic<int> failures{0};
  auto check = [&](bool ok) {
    if (!ok) ++failures;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const std::string n = std::to_string(i);
      // 31 letters plus one digit make the 32 hex digits that an id needs, with a different id for
      // each thread.
      check(run(write_device_name(v.ctx, std::string(31, 'a') + n, "Device " + n, false)).has_value());
      check(run(record_deliberate_folder(v.ctx, "Agent/" + n)).recorded);
      // The suffix is a letter, "perioda" to "periodd", because a digit in the period would be
      // refused.
      check(run(set_periodic_note_setting_shell(v.ctx, "period" + std::string(1, char('a' + i)), "format", n))
                .has_value());
    });
  }
  threads.emplace_back([&] { check(run(write_daily_folder(v.ctx, "Daily")).has_value()); });
  threads.emplace_back([&] { check(run(write_date_format(v.ctx, std::string("D"))).has_value()); });
  threads.emplace_back([&] {
    check(run(persist_paired_extensions(v.ctx, [] { return std::vector<PairedExtension>{{"e", "t", false, 1}}; })));
  });
  // Joined before the document is read, so the checks see the outcome of all 15 writes.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto s = v.stored();
  ASSERT_TRUE(s);
  // A writer that saved over a document it had read before another writer's save would lose an
  // entry, and one of these counts or values would be off.
  EXPECT_EQ(s->device_names.size(), 4u);
  EXPECT_EQ(s->periodic_notes.size(), 4u);
  EXPECT_EQ(s->deliberate_folders.size(), 5u);  // four agent folders and Daily
  EXPECT_EQ(s->daily_folder, "Daily");
  EXPECT_EQ(s->date_format, "D");
  EXPECT_EQ(s->paired_extensions.size(), 1u);
}

}  // namespace
}  // namespace zuvo::prefs::test
