// The agent's setting writes against a real vault's "vault.prefs": one
// setter per target, the two clears, the undo's unchecked template values,
// the earlier value read under the write lock, and the refusals.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "../prefs/prefs_fixture.h"
#include "core/plugins/agent/vault/setting_writer.h"

namespace zuvo::agent {
namespace {

using prefs::HostSetting;
using prefs::PrefsWriteErrorKind;
using prefs::test::LogCapture;
using prefs::test::PrefsVault;
using prefs::test::run;
using K = HostSetting::Kind;

// The two empty strings are the period and the field, which only the PeriodicNote targets further
// down fill in.
const HostSetting kDailyFolder{K::DailyFolder, "", ""};
const HostSetting kDailyFormat{K::DailyDateFormat, "", ""};
const HostSetting kLocation{K::NewNoteLocation, "", ""};
const HostSetting kTime{K::TimeFormat, "", ""};

// Blocks until the write has finished, so v.stored() read right after it shows the outcome. A
// missing value asks for a clear; the value and folder in a successful result are the ones stored
// before the call. restoring selects the undo's looser value check.
auto write(PrefsVault& v, const HostSetting& t, std::optional<std::string> value,
           std::optional<std::string> folder = std::nullopt, bool restoring = false) {
  return run(write_agent_setting(v.ctx, t, std::move(value), std::move(folder), restoring));
}

// The comparison is exact and case-sensitive, which is why callers try both "journal/" and
// "Journal" and accept either spelling.
bool deliberate(const Prefs& p, const std::string& f) {
  return std::find(p.deliberate_folders.begin(), p.deliberate_folders.end(), f) != p.deliberate_folders.end();
}

TEST(AgentSettingWriter, DailyFolderAndItsClear) {
  PrefsVault v;
  LogCapture logs;
  auto first = write(v, kDailyFolder, "Journal");
  ASSERT_TRUE(first);
  // The write succeeded but nothing was stored before it, so the earlier value inside the result
  // is empty.
  EXPECT_FALSE(first->value);
  auto s = v.stored();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->daily_folder, "Journal");
  EXPECT_TRUE(deliberate(*s, "journal/") || deliberate(*s, "Journal"));
  // at() throws when the clock is absent, so this demands that the write stamped the field as well
  // as setting it.
  EXPECT_GT(s->field_clocks.at("daily_folder"), 0u);

  auto cleared = write(v, kDailyFolder, std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->value, "Journal");
  s = v.stored();
  EXPECT_FALSE(s->daily_folder);
  EXPECT_TRUE(deliberate(*s, "journal/") || deliberate(*s, "Journal"));  // the folder stays known
  // The capture has run since before the first write, so back() is needed to get the clear's own
  // record.
  EXPECT_EQ(logs.with_event("prefs_written").back().field("field"), "daily_folder");

  ASSERT_TRUE(write(v, kDailyFormat, "YYYY-MM-DD"));
  auto fmt = write(v, kDailyFormat, std::nullopt);
  ASSERT_TRUE(fmt);
  EXPECT_EQ(fmt->value, "YYYY-MM-DD");
  EXPECT_FALSE(v.stored()->daily_date_format);
  EXPECT_EQ(logs.with_event("prefs_written").back().field("field"), "daily_date_format");
  // The folder was already cleared above; clearing it again through the direct call still counts
  // as success.
  EXPECT_TRUE(run(clear_daily_folder(v.ctx)));
}

TEST(AgentSettingWriter, LocationWritesItsFolderToo) {
  PrefsVault v;
  ASSERT_TRUE(write(v, kLocation, "specific", "Inbox"));
  auto s = v.stored();
  EXPECT_EQ(s->new_note_location, "specific");
  EXPECT_EQ(s->new_note_location_folder, "Inbox");
  EXPECT_TRUE(deliberate(*s, "inbox/") || deliberate(*s, "Inbox"));
  // No folder is passed here, so the stored one must go with the old location. The result has to
  // carry both earlier values, "specific" and "Inbox", or the pair could not be put back.
  auto back = write(v, kLocation, "root");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->value, "specific");
  EXPECT_EQ(back->folder, "Inbox");
  s = v.stored();
  EXPECT_EQ(s->new_note_location, "root");
  EXPECT_FALSE(s->new_note_location_folder);
}

TEST(AgentSettingWriter, PeriodicEntriesAndTemplateChecks) {
  PrefsVault v;
  const HostSetting weekly_folder{K::PeriodicNote, "weekly", "folder"};
  const HostSetting weekly_template{K::PeriodicNote, "weekly", "template"};
  ASSERT_TRUE(write(v, weekly_folder, "Weeks"));
  // Periodic settings share one map, keyed by period, a dot and field: "weekly" and "folder" give
  // "weekly.folder".
  EXPECT_EQ(v.stored()->periodic_notes.at("weekly.folder"), "Weeks");
  ASSERT_TRUE(write(v, weekly_folder, std::nullopt));
  // A clear erases the key itself; an empty string left under it would fail here.
  EXPECT_FALSE(v.stored()->periodic_notes.contains("weekly.folder"));
  EXPECT_TRUE(deliberate(*v.stored(), "weeks/") || deliberate(*v.stored(), "Weeks"));

  // A title is no note id: refused on the apply path, stored trimmed by an undo.
  const Bytes before = v.file_bytes();
  auto refused = write(v, weekly_template, "My template");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PrefsWriteErrorKind::InvalidValue);
  // Even a rewrite of the same value changes the file's bytes, as a later test shows, so equal
  // bytes mean that no write took place.
  EXPECT_EQ(v.file_bytes(), before);
  ASSERT_TRUE(write(v, weekly_template, " My template ", std::nullopt, true));
  EXPECT_EQ(v.stored()->periodic_notes.at("weekly.template"), "My template");
  EXPECT_EQ(v.stored()->periodic_notes.size(), 1u);  // only the template field of the weekly entry

  ASSERT_FALSE(write(v, HostSetting{K::DailyTemplate, "", ""}, "Daily", std::nullopt, false));
  ASSERT_TRUE(write(v, HostSetting{K::DailyTemplate, "", ""}, "Daily ", std::nullopt, true));
  EXPECT_EQ(v.stored()->daily_template, "Daily");

  // restoring loosens the check on the value, not on the target. "daily" is no period here,
  // "Weekly" fails on its capital and "title" is no field, so both modes refuse all three.
  for (bool restoring : {false, true}) {
    for (auto t : {HostSetting{K::PeriodicNote, "daily", "folder"}, HostSetting{K::PeriodicNote, "Weekly", "folder"},
                   HostSetting{K::PeriodicNote, "weekly", "title"}}) {
      auto r = write(v, t, "x", std::nullopt, restoring);
      ASSERT_FALSE(r) << t.period << "." << t.field;
      EXPECT_EQ(r.error().kind, PrefsWriteErrorKind::InvalidValue);
    }
  }
}

TEST(AgentSettingWriter, RefusalsLeaveTheFile) {
  PrefsVault v;
  // Junk in place of the prefs must stop the write. Taking it for empty prefs would replace a file
  // whose contents are merely unreadable.
  v.put_bytes(Bytes(48, 0x5A));
  LogCapture logs;
  auto r = write(v, kDailyFolder, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PrefsWriteErrorKind::PrefsUnreadable);
  EXPECT_EQ(v.file_bytes(), Bytes(48, 0x5A));
  EXPECT_FALSE(logs.with_event("prefs_write_refused").empty());
  v.lock();
  auto locked = write(v, kTime, "24h");
  ASSERT_FALSE(locked);
}

TEST(AgentSettingWriter, SameValueRewritesWithoutSyncNotice) {
  PrefsVault v;
  ASSERT_TRUE(write(v, kTime, "24h"));
  const Bytes first = v.file_bytes();
  // Capturing starts after the first write, so the record checked below can only come from the
  // repeat.
  LogCapture logs;
  auto again = write(v, kTime, "24h");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->value, "24h");
  EXPECT_NE(v.file_bytes(), first);  // a fresh nonce
  EXPECT_EQ(logs.with_event("prefs_written").back().field("field"), "time_format");
}

// Two writes racing: each one's earlier value is what the other left, never
// the value both saw before either took the lock.
TEST(AgentSettingWriter, EarlierValueIsReadUnderTheLock) {
  PrefsVault v;
  ASSERT_TRUE(write(v, kTime, "system"));
  // Both writes are queued before the context runs, so they can interleave at their suspension
  // points. run() returns once both are done, and the two get() calls then have their results
  // ready.
  asio::io_context io;
  auto a = asio::co_spawn(io, write_agent_setting(v.ctx, kTime, "24h", std::nullopt, false), asio::use_future);
  auto b = asio::co_spawn(io, write_agent_setting(v.ctx, kTime, "12h", std::nullopt, false), asio::use_future);
  io.run();
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra);
  ASSERT_TRUE(rb);
  const auto final_value = v.stored()->time_format;
  // Either order is allowed, but the values must form a chain: system, 24h, 12h when the first
  // write wins, or system, 12h, 24h when the second does. Had both read before locking, both would
  // report "system" and either branch would fail.
  if (ra->value == "system") {
    EXPECT_EQ(rb->value, "24h");
    EXPECT_EQ(final_value, "12h");
  } else {
    EXPECT_EQ(ra->value, "12h");
    EXPECT_EQ(rb->value, "system");
    EXPECT_EQ(final_value, "24h");
  }
}

}  // namespace
}  // namespace zuvo::agent

#include "core/plugins/agent/apply/commands.h"

namespace zuvo::agent {
namespace {

TEST(AgentApplyVaultCheck, TheRunsVaultUnlockedWithAiOn) {
  PrefsVault v;
  // A new vault is unlocked but has AI off, so the full check fails where the undo's check passes.
  EXPECT_EQ(run(apply_vault_check(v.ctx)).error().kind, AgentError::AiDisabled);
  EXPECT_TRUE(apply_vault_unlocked(v.ctx, std::nullopt));  // undo asks no more
  Prefs p;
  p.ai_enabled = true;
  v.store(p);
  EXPECT_TRUE(run(apply_vault_check(v.ctx)));
  EXPECT_TRUE(run(apply_vault_check(v.ctx, v.ids[0])));
  // Another vault active: as if the run's vault were locked.
  const size_t other = v.add_vault(true, 0);  // a smaller id: it becomes the active one
  v.unlock(other);
  EXPECT_EQ(run(apply_vault_check(v.ctx, v.ids[0])).error().kind, AgentError::SlotNotUnlocked);
  EXPECT_FALSE(apply_vault_unlocked(v.ctx, v.ids[0]));
  v.lock(other);
  v.unlock(0);
  EXPECT_TRUE(run(apply_vault_check(v.ctx, v.ids[0])));
  // Prefs that cannot be read count as AI being off; they get no error kind of their own.
  v.put_bytes(Bytes(40, 0x11));
  EXPECT_EQ(run(apply_vault_check(v.ctx)).error().kind, AgentError::AiDisabled);
  // The prefs are still junk, yet the answer changes: the lock is tested before the AI switch.
  v.lock();
  EXPECT_EQ(run(apply_vault_check(v.ctx)).error().kind, AgentError::SlotNotUnlocked);
}

}  // namespace
}  // namespace zuvo::agent
