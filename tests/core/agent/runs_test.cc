/*
 * Tests the table of agent runs, the sessions that hold a run's proposals, and the error records.
 * A run is inserted with its scope and yields a shared cancel flag, which eviction, cancel and
 * clear all raise. A session is checked out for a step and checked in afterwards; in between, its
 * proposals cannot be matched. Both tables are keyed by run id, and opening a session takes the
 * list of live runs from the caller.
 */
#include "core/plugins/agent/run/runs.h"

#include <gtest/gtest.h>

#include "core/plugins/agent/run/sessions.h"

namespace zuvo::agent {
namespace {

TEST(AgentRunTable, NinthRunEvictsTheOldestAndSetsItsFlag) {
  AgentRuns runs;
  std::vector<std::string> ids;
  std::vector<CancelFlag> flags;
  // Eight runs fit, so the ninth insert drops `ids[0]` and raises its flag. The other eight stay
  // live with their flags down.
  for (int i = 0; i < 9; ++i) {
    ids.push_back(*new_run_id());
    flags.push_back(runs.runs_insert(ids.back(), {"n" + std::to_string(i)}));
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_TRUE(flags[0]->load());
  EXPECT_EQ(runs.runs_get_handle(ids[0]).error(), AgentError::NoSuchRun);
  EXPECT_EQ(runs.runs_live_ids().size(), 8u);
  for (int i = 1; i < 9; ++i) EXPECT_FALSE(flags[i]->load());
  auto header = runs.runs_get_handle(ids[1]);
  ASSERT_TRUE(header);
  // The starting scope of one note counts as one user grant.
  EXPECT_EQ(*header, (RunHeader{ids[1], 1, 1, 0, false}));
  EXPECT_EQ(ids[1].size(), 36u);
  // Position 14 is the version digit of the UUID text, after 8 + 1 + 4 + 1 characters. Version 7
  // begins with a timestamp, which lets ids sort by age.
  EXPECT_EQ(ids[1][14], '7');

  // The same id again replaces its entry and leaves the old flag alone.
  AgentRuns small;
  auto first = small.runs_insert("r", {"a"});
  auto again = small.runs_insert("r", {});
  EXPECT_FALSE(first->load());
  EXPECT_NE(again, first);
  EXPECT_EQ(small.runs_get_handle("r")->scope_total, 0u);
}

TEST(AgentRunTable, ApprovalCountsEveryGrantAndCancelledRunsRefuse) {
  AgentRuns runs;
  auto flag = runs.runs_insert("r", {"a", "b"});
  // `true` marks the grant as the model's, `false` as the user's. Approving `a` again or an empty
  // list adds no note but still counts, which gives 3 notes, 2 user grants (the insert and one
  // approval) and 2 model grants.
  EXPECT_EQ(*runs.runs_approve_scope("r", {"a"}, true), 2u);
  EXPECT_EQ(*runs.runs_approve_scope("r", {}, false), 2u);
  EXPECT_EQ(*runs.runs_approve_scope("r", {"c"}, true), 3u);
  EXPECT_EQ(*runs.runs_get_handle("r"), (RunHeader{"r", 3, 2, 2, false}));
  EXPECT_EQ(*runs.runs_scope_flags("r", {"c", "z", "a"}), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(runs.runs_scope_flags("R", {}).error(), AgentError::NoSuchRun);
  EXPECT_FALSE(runs.runs_cancel(" r"));
  // Cancelling twice succeeds both times, because a cancelled run stays in the table until it is
  // removed. Later approvals are refused and the scope total stays at 3.
  EXPECT_TRUE(runs.runs_cancel("r"));
  EXPECT_TRUE(runs.runs_cancel("r"));
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(runs.runs_approve_scope("r", {"d"}, true).error(), AgentError::Cancelled);
  EXPECT_EQ(runs.runs_check_live("r").error(), AgentError::Cancelled);
  EXPECT_EQ(runs.runs_get_handle("r")->scope_total, 3u);
  EXPECT_TRUE(runs.runs_get_handle("r")->cancelled);
  runs.runs_remove("r");
  EXPECT_FALSE(runs.runs_cancel("r"));
}

TEST(AgentRunTable, AppliedSlotMergesOneRunAndReplacesForAnother) {
  AgentRuns runs;
  EXPECT_FALSE(runs.last_applied_get());
  runs.last_applied_set({"r", {{"n1", "s1"}}, 1, {SettingChange{"i1", "old", std::nullopt}}});
  // A note already held keeps its first restore point, so `s9` is dropped and `s1`, the older
  // text, remains. Both entries for `n2` stay, as that note was not held before this call. Created
  // counts add up, 1 + 2 = 3, and `i1` keeps its earliest value.
  runs.last_applied_set({"r", {{"n1", "s9"}, {"n2", "s2"}, {"n2", "s3"}}, 2,
                         {SettingChange{"i1", "x", std::nullopt}, SettingChange{"i2", std::nullopt, std::nullopt}}});
  auto held = runs.last_applied_get();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->restore_points,
            (std::vector<RestorePoint>{{"n1", "s1"}, {"n2", "s2"}, {"n2", "s3"}}));
  EXPECT_EQ(held->notes_created, 3u);
  ASSERT_EQ(held->settings.size(), 2u);
  EXPECT_EQ(held->settings[0].previous, "old");
  // A take under another run's id must leave the slot as it was.
  EXPECT_EQ(runs.last_applied_take("other").error(), AgentError::NoSuchRun);
  EXPECT_TRUE(runs.last_applied_get());
  runs.last_applied_set({"q", {}, 1, {}});
  EXPECT_EQ(runs.last_applied_get()->run_id, "q");
  EXPECT_TRUE(runs.last_applied_take("q"));
  EXPECT_FALSE(runs.last_applied_get());
}

AgentSession with_task(std::string task) {
  AgentSession s;
  s.task = std::move(task);
  return s;
}

TEST(AgentRunTable, ClearSetsEveryFlagAndEmptiesSlotAndSessions) {
  AgentRuns runs;
  AgentSessions sessions;
  auto a = runs.runs_insert("a", {});
  auto b = runs.runs_insert("b", {});
  sessions.sessions_open("a", with_task("t"), runs.runs_live_ids());
  runs.last_applied_set({"a", {{"n", "s"}}, 0, {}});
  // Runs and sessions are cleared by separate calls; this one also empties the applied slot.
  runs.runs_clear();
  sessions.sessions_clear();
  EXPECT_TRUE(a->load());
  EXPECT_TRUE(b->load());
  EXPECT_FALSE(runs.runs_cancel("a"));
  EXPECT_FALSE(runs.last_applied_get());
  EXPECT_FALSE(sessions.has_session("a"));
  EXPECT_EQ(sessions.session_check_out("a").error(), AgentError::NoSuchRun);
}

AgentSession with_proposals() {
  AgentSession s;
  s.task = "task";
  return s;
}

TEST(AgentSessionTable, FiltersMatchProposalsExactly) {
  AgentSessions sessions;
  sessions.sessions_open("r", with_proposals(), {"r"});
  auto worked = sessions.session_check_out("r");
  ASSERT_TRUE(worked);
  EXPECT_EQ(sessions.session_check_out("r").error(), AgentError::StepAlreadyRunning);
  worked->edits = {{"n", EditKind::Replace, "a", "b"}};
  for (int i = 0; i < 5; ++i) worked->new_notes.push_back({"t" + std::to_string(i), "b", std::nullopt});
  worked->setting_proposals = {{"i", std::nullopt, std::nullopt}, {"j", "v", "f"}};
  worked->notes_seen = {"n"};
  sessions.session_check_in("r", std::move(*worked));

  // While a step runs, its proposals are out of the session: an apply then
  // matches nothing and creates nothing the check-in would bring back. The
  // step hands them back with the already-read set.
  auto step = sessions.session_check_out("r");
  ASSERT_TRUE(step);
  EXPECT_EQ(step->edits.size(), 1u);
  EXPECT_EQ(step->new_notes.size(), 5u);
  EXPECT_EQ(step->notes_seen, NoteIdSet{"n"});
  EXPECT_TRUE(sessions.session_filter_edits("r", {{"n", EditKind::Replace, "a", "b"}}).first.empty());
  EXPECT_TRUE(sessions.session_new_notes_at("r", {0}).empty());
  EXPECT_TRUE(sessions.session_filter_settings("r", {{"j", "v", "f"}}).first.empty());
  sessions.session_take_new_notes("r", {0});
  step->notes_seen.insert("m");
  sessions.session_check_in("r", std::move(*step));
  auto again = sessions.session_check_out("r");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->notes_seen, (NoteIdSet{"m", "n"}));
  sessions.session_check_in("r", std::move(*again));

  // An edit matches on its kind too: the same note and texts with `Append` are refused, at
  // position 0.
  auto [kept, refused] =
      sessions.session_filter_edits("r", {{"n", EditKind::Append, "a", "b"}, {"n", EditKind::Replace, "a", "b"}});
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(refused, (std::vector<uint64_t>{0}));
  // Positions come back sorted, without the repeated 2 and without 9, which is past the end.
  auto notes = sessions.session_new_notes_at("r", {2, 0, 2, 9});
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].first, 0u);
  EXPECT_EQ(notes[1].second.title, "t2");
  // An empty text is not the same as no value, so `i` is refused. `index` is the position in the
  // approved list.
  auto [skept, srefused] = sessions.session_filter_settings("r", {{"i", "", std::nullopt}, {"j", "v", "f"}});
  ASSERT_EQ(skept.size(), 1u);
  EXPECT_EQ(skept[0].index, 1u);
  EXPECT_EQ(srefused, (std::vector<uint64_t>{0}));
  // Removing 0 and 2 closes the gaps: t1, t3 and t4 move to positions 0 to 2, and position 3 no
  // longer exists.
  sessions.session_take_new_notes("r", {0, 2});
  auto left = sessions.session_new_notes_at("r", {0, 1, 2, 3});
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].second.title, "t1");
  EXPECT_EQ(left[1].second.title, "t3");
  EXPECT_EQ(left[2].second.title, "t4");
  EXPECT_TRUE(sessions.session_filter_edits("gone", {{"n", EditKind::Replace, "a", "b"}}).first.empty());
  sessions.sessions_prune({});
  EXPECT_FALSE(sessions.has_session("r"));
}

TEST(AgentErrors, RecordsCarryDetailOnlyWhereTheyHaveData) {
  // Without data the `detail` key is left out, not written as null.
  EXPECT_EQ(agent_error_json(AgentError::NoSuchRun), R"({"kind":"NoSuchRun"})");
  EXPECT_EQ(agent_error_json(AgentError::out_of_scope("n1")), R"({"detail":{"note_id":"n1"},"kind":"OutOfScope"})");
  EXPECT_EQ(agent_error_json(AgentError::gate_refused("feature_off")),
            R"({"detail":{"cause":"feature_off"},"kind":"GateRefused"})");
  EXPECT_EQ(agent_error_json(AgentError::event_write_refused("start-missing")),
            R"({"detail":{"reason":"start-missing"},"kind":"EventWriteRefused"})");
  EXPECT_EQ(agent_error_code(AgentError::StepAlreadyRunning), "step_already_running");
  EXPECT_EQ(agent_error_name(AgentError::GateRefused), "GateRefused");

  Prefs a, b;
  // The order of excluded folders does not affect the match, but a changed provider does.
  a.ai_excluded_folders = {"b/", "a/"};
  b.ai_excluded_folders = {"a/", "b/"};
  EXPECT_TRUE(session_matches(session_fingerprint(a), b));
  b.ai_provider = "remote";
  EXPECT_FALSE(session_matches(session_fingerprint(a), b));
}

}  // namespace
}  // namespace zuvo::agent
