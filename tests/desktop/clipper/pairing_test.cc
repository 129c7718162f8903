// The pairing registry, the dispatch registries and the pairing commands
// in-process, on an application with no vault unlocked.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "desktop/clipper/dispatch.h"
#include "desktop/clipper/install.h"
#include "desktop/clipper/messages.h"
#include "desktop/clipper/pairing_registry.h"
#include "desktop/services/window_services_support.h"
#include "protocol/secure.h"

namespace zuvo::desktop {
namespace {

using testing::LogCapture;
using testing::TempFolder;
using testing::TestApp;

// Only lowercase digits pass, so a token written with A to F would fail here as well as one of the
// wrong length.
bool hex64(const std::string& t) {
  return t.size() == 64 && std::all_of(t.begin(), t.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); });
}

// One registry runs through the whole test, so each block starts from the records the one before
// it left behind.
TEST(ClipperPairingRegistry, AcceptanceRevocationAndLoading) {
  ClipperPairingRegistry r;
  EXPECT_EQ(r.accept_pending_pairing().error(), ClipperPairingError::NoPendingPairing);
  EXPECT_FALSE(r.reject_pending_pairing());
  EXPECT_TRUE(r.snapshot_pairing_state().empty());

  // The same extension accepted twice: two records, two tokens, one live id.
  ASSERT_TRUE(r.offer_pending({"ext", "r1", 7}));
  // The refused offer must also leave the first one in place: revoking "ext" further down returns
  // 2, which holds only if this acceptance went to "ext" and not to "other".
  EXPECT_FALSE(r.offer_pending({"other", "r2", 8})) << "one pending pairing at a time";
  auto first = r.accept_pending_pairing();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(r.offer_pending({"ext", "r3", 9}));
  auto second = r.accept_pending_pairing();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(hex64(first->token) && hex64(second->token));
  EXPECT_NE(first->token, second->token);
  auto list = r.snapshot_pairing_state();
  ASSERT_EQ(list.size(), 2u);
  // live_pairings counts distinct ids with a live record, not records: the two records of "ext"
  // give 1.
  EXPECT_EQ(live_pairings(list), 1u);
  EXPECT_TRUE(list[0].paired_at.has_value());
  EXPECT_TRUE(r.holds_live_token("ext", second->token));
  EXPECT_FALSE(r.holds_live_token("EXT", second->token));
  // Dropping the first character leaves 63 of 64, so a match on part of a token is not enough.
  EXPECT_FALSE(r.holds_live_token("ext", second->token.substr(1)));

  EXPECT_EQ(r.revoke_pairing("EXT"), 0u) << "ids compare byte for byte";
  // The result is the number of records changed by this call, not the number of ids. Both records
  // of "ext" give 2, and the repeated call gives 0 because records already revoked are not counted
  // again.
  EXPECT_EQ(r.revoke_pairing("ext"), 2u);
  EXPECT_EQ(r.revoke_pairing("ext"), 0u);
  EXPECT_EQ(r.snapshot_pairing_state().size(), 2u) << "revoked records stay";
  EXPECT_FALSE(r.holds_live_token("ext", first->token));

  // Loading replaces the list and leaves a pending pairing alone.
  ASSERT_TRUE(r.offer_pending({"waiting", "r4", 42}));
  // The third field marks a record as revoked. Both loaded records carry it, so none is live while
  // the snapshot still has two, and the "ext" records from before the load are gone.
  r.load_pairing_registry(std::nullopt, {{"a", "t", true, 1}, {"a", "u", true, 2}});
  EXPECT_EQ(live_pairings(r.snapshot_pairing_state()), 0u);
  EXPECT_EQ(r.snapshot_pairing_state().size(), 2u);
  EXPECT_EQ(r.pending_pairing()->extension_id, "waiting");
  r.withdraw_pending("r-other");
  EXPECT_TRUE(r.pending_pairing().has_value()) << "only its own request withdraws it";
  r.withdraw_pending("r4");
  EXPECT_FALSE(r.pending_pairing().has_value());
}

TEST(ClipperPairingRegistry, UndoKeepsChangesMadeMeanwhileAndRandomFailureDropsThePending) {
  ClipperPairingRegistry r;
  ASSERT_TRUE(r.offer_pending({"ext", "r1", 1}));
  // Copied before the acceptance, which empties the pending slot; undo_acceptance needs the
  // request in order to put it back.
  const auto pending = *r.pending_pairing();
  auto accepted = r.accept_pending_pairing();
  ASSERT_TRUE(accepted.has_value());
  // Meanwhile: another extension is paired and a new request arrives.
  ASSERT_TRUE(r.offer_pending({"late", "r2", 2}));
  ASSERT_TRUE(r.accept_pending_pairing().has_value());
  ASSERT_TRUE(r.offer_pending({"newest", "r3", 3}));
  // The token picks the record to remove, so "late" survives. The request is put back only into a
  // free slot, and here "newest" already holds it.
  r.undo_acceptance(pending, accepted->token);
  auto list = r.snapshot_pairing_state();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].extension_id, "late");
  EXPECT_EQ(r.pending_pairing()->extension_id, "newest") << "the newer request is not overwritten";

  set_random_source_for_testing([](std::span<uint8_t>) { return false; });
  auto failed = r.accept_pending_pairing();
  // Reset straight after the one call. The source is set through a free function and not on this
  // registry, so a failing one left in place would also break acceptances in later tests of this
  // process.
  set_random_source_for_testing(nullptr);
  EXPECT_EQ(failed.error(), ClipperPairingError::CsprngUnavailable);
  // A random failure uses up the request, unlike a failed save, after which the pairing_accept
  // command leaves it pending again.
  EXPECT_FALSE(r.pending_pairing().has_value());
  EXPECT_EQ(r.snapshot_pairing_state().size(), 1u);
}

TEST(ClipperDispatch, OutcomeTextsAndSingleDelivery) {
  EXPECT_TRUE(std::holds_alternative<ClipAccepted>(clip_outcome_from("accepted")));
  EXPECT_TRUE(std::holds_alternative<ClipLocked>(clip_outcome_from("locked")));
  // Matching is exact, without trimming or case folding, and unknown text is carried along
  // unchanged, the empty string included.
  for (const char* t : {"Accepted", " accepted", "accepted ", ""})
    EXPECT_EQ(std::get<ClipOther>(clip_outcome_from(t)).text, t);
  EXPECT_EQ(std::get<PairingAccepted>(pairing_outcome_from("accepted", "x")).token, "x");
  // An acceptance counts only with a token to hand over. A missing and an empty one both fall to
  // PairingOther, while a rejection ignores the token it is given.
  EXPECT_TRUE(std::holds_alternative<PairingOther>(pairing_outcome_from("accepted", std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<PairingOther>(pairing_outcome_from("accepted", "")));
  EXPECT_TRUE(std::holds_alternative<PairingRejected>(pairing_outcome_from("rejected", "t")));

  ClipDispatchRegistry reg;
  auto channel = reg.register_pending("id");
  ASSERT_TRUE(channel);
  EXPECT_FALSE(reg.register_pending("id")) << "an id is pending once";
  // Taking removes the entry and hands its channel to the caller, so of two completions for one id
  // only the first can deliver.
  auto taken = reg.take_pending("id");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(reg.take_pending("id")) << "a second completion finds nothing";
  // Sent from a second thread because await_dispatch blocks this one. The entry is already taken
  // by then, so the answer must arrive through the channel and not through the registry. The
  // lambda uses taken by reference, which holds until the join.
  std::thread sender([&] { taken->send(ClipAccepted{}); });
  auto got = await_dispatch(reg, "id", channel, std::chrono::seconds(30));
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::holds_alternative<ClipAccepted>(*got));

  // Out of time: the entry is removed, so a late completion finds nothing.
  auto slow = reg.register_pending("slow");
  EXPECT_FALSE(await_dispatch(reg, "slow", slow, std::chrono::milliseconds(1)).has_value());
  EXPECT_FALSE(reg.take_pending("slow"));
  // Closing ends a wait at once, and takes nothing new until reopened.
  auto open = reg.register_pending("open");
  reg.close_all();
  EXPECT_FALSE(open->wait_for(std::chrono::seconds(30)).has_value());
  EXPECT_FALSE(reg.register_pending("later"));
  reg.reopen();
  EXPECT_TRUE(reg.register_pending("later"));
}

TEST(ClipperMessages, FolderIsANoteFolderNeverAPath) {
  for (const char* ok : {"", "Inbox", "Web/Clips", "Notes \xc3\xa9t\xc3\xa9/2026"}) EXPECT_TRUE(valid_clip_folder(ok)) << ok;
  // Refused are absolute and home paths, "." and ".." parts, empty parts as in "a//b" and "a/",
  // backslashes, a drive prefix and control characters including DEL.
  for (const char* bad : {"/etc", "~/x", "../up", "a/../b", "a/./b", "a//b", "a/", "a\\b", "C:x", "a\nb", "a\x7f"})
    EXPECT_FALSE(valid_clip_folder(bad)) << bad;
  // Every character here is acceptable, so the length alone refuses it.
  EXPECT_FALSE(valid_clip_folder(std::string(1025, 'a')));
}

TEST(ClipperInstall, CandidatesNeedAnAbsoluteHome) {
  EXPECT_TRUE(browser_candidates("").empty()) << "never manifests relative to the working folder";
  EXPECT_TRUE(browser_candidates("home").empty());
  auto c = browser_candidates("/h");
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[2].manifests, "/h/.config/chromium/NativeMessagingHosts");
  EXPECT_STREQ(browser_name(c[2].kind), "chrome");
}

class ClipperPairingCommands : public ::testing::Test {
 protected:
  // Wraps success as "ok" and failure as "error", so one comparison checks both which way a
  // command ended and its value. A command that returns nothing gives {"ok": null}.
  Json invoke(const std::string& command, Json args = Json::object()) {
    InvokeRequest req;
    req.identifier = "plugin:clipper-pairing|" + command;
    req.args = std::move(args);
    auto r = t_.app->invoke(req);
    return r ? Json{{"ok", *r}} : Json{{"error", r.error()}};
  }
  // The instance held by the application, the same one the commands work on, so a test can prepare
  // state here and read it back through a command.
  ClipperPairingRegistry& registry() { return *t_.app->state<ClipperPairingRegistry>(); }
  // Must stay above t_: members are built in this order and t_ takes its path from here, and on
  // destruction the application goes before its folder.
  TempFolder dir_;
  TestApp t_{dir_.path};
};

TEST_F(ClipperPairingCommands, PendingViewAndList) {
  EXPECT_EQ(invoke("pairing_pending"), Json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("pairing_list_paired"), Json({{"ok", Json::array()}}));
  // The challenge is padded to at least six digits and never cut: 42 becomes "000042", and 1234567
  // keeps all seven.
  for (auto [code, text] : {std::pair{42u, "000042"}, {1234567u, "1234567"}, {0u, "000000"}}) {
    ASSERT_TRUE(registry().offer_pending({"ext", std::nullopt, code}));
    Json view = invoke("pairing_pending")["ok"];
    EXPECT_EQ(view.dump(), Json({{"extension_id", "ext"}, {"challenge", text}, {"request_id", nullptr}}).dump());
    // Frees the slot, since the next round's offer is refused while one is pending.
    registry().reject_pending_pairing();
  }
  // Six records become three rows. "a" shows 20 out of its live 20 and 10, its revoked record
  // being ignored; "gone" has no live record and drops out; "B" and "b" stay apart, with "B" first
  // in byte order and null for its missing time.
  registry().replace_paired_extensions({{"b", "t1", false, 30},
                                        {"a", "t2", true, 1},
                                        {"a", "t3", false, 20},
                                        {"B", "t4", false, std::nullopt},
                                        {"a", "t5", false, 10},
                                        {"gone", "t6", true, 5}});
  Json listed = invoke("pairing_list_paired")["ok"];
  EXPECT_EQ(listed.dump(), Json::parse(R"([{"extension_id":"B","paired_at":null},{"extension_id":"a","paired_at":20},)"
                                       R"({"extension_id":"b","paired_at":30}])")
                               .dump());
  EXPECT_EQ(listed.dump().find("t1"), std::string::npos) << "no token leaves by the list";
}

TEST_F(ClipperPairingCommands, DecisionsWithoutAnUnlockedVault) {
  LogCapture log;
  EXPECT_EQ(invoke("pairing_reject"), Json({{"error", {{"kind", "NoPendingPairing"}}}}));
  EXPECT_EQ(invoke("pairing_accept"), Json({{"error", {{"kind", "NoPendingPairing"}}}}));
  ASSERT_TRUE(registry().offer_pending({"ext", "req", 5}));
  registry().replace_paired_extensions({{"kept", "t", false, 1}});
  // The acceptance takes effect in memory before it is stored. Storing fails without an unlocked
  // vault, so the new record is removed again, leaving only "kept", and the request returns to
  // pending.
  EXPECT_EQ(invoke("pairing_accept"), Json({{"error", {{"kind", "PersistFailed"}}}}));
  EXPECT_EQ(invoke("pairing_pending")["ok"]["extension_id"], "ext") << "the failed acceptance is undone";
  EXPECT_EQ(registry().snapshot_pairing_state().size(), 1u);
  EXPECT_EQ(invoke("pairing_reject"), Json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("pairing_reject"), Json({{"error", {{"kind", "NoPendingPairing"}}}}));

  // Failure is handled the other way round from an acceptance: the error is reported but the
  // change in memory is not rolled back, so the extension does not become live again.
  EXPECT_EQ(invoke("pairing_revoke", {{"extensionId", "kept"}}), Json({{"error", {{"kind", "PersistFailed"}}}}));
  EXPECT_EQ(invoke("pairing_list_paired")["ok"], Json::array()) << "the revocation stays although nothing was stored";
  // Argument errors are plain strings, while errors from the command body are objects with a
  // "kind".
  EXPECT_TRUE(invoke("pairing_revoke")["error"].is_string()) << "the argument is refused before the body";
  EXPECT_TRUE(log.has("accept_persist_failed"));
  EXPECT_TRUE(log.has("reject_no_session"));
}

TEST_F(ClipperPairingCommands, CompletionsFindOnlyWhatIsPending) {
  LogCapture log;
  // A completion for an unknown id still answers ok to the caller; only the log tells it from a
  // delivered one.
  EXPECT_EQ(invoke("clip_dispatch_complete", {{"requestId", "none"}, {"outcome", "accepted"}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("pairing_dispatch_complete", {{"requestId", "none"}, {"outcome", "accepted"}, {"token", nullptr}}),
            Json({{"ok", nullptr}}));
  EXPECT_EQ(log.count("no_pending"), 2);
  auto pairings = t_.app->state<PairingDispatchRegistry>();
  auto channel = pairings->register_pending("p1");
  // The completion runs before anyone waits, so the channel has to keep the value until wait_for
  // collects it.
  EXPECT_EQ(invoke("pairing_dispatch_complete", {{"requestId", "p1"}, {"outcome", "accepted"}, {"token", "k"}}),
            Json({{"ok", nullptr}}));
  auto got = channel->wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<PairingAccepted>(*got).token, "k");
  EXPECT_TRUE(log.has("delivered"));
  EXPECT_TRUE(invoke("clip_dispatch_complete", {{"requestId", "x"}})["error"].is_string());
  EXPECT_EQ(invoke("clipper_install_status")["ok"]["enabled"], false);
}

}  // namespace
}  // namespace zuvo::desktop
