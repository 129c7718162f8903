// The seed-memory job over a scripted engine and an in-memory vault: the
// prompts and phases of a full run, reply parsing and the repair request,
// the excerpt budget, every cancel checkpoint, and a settings change during
// the run that must not move vault text to a remote slot without consent.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/plugins/local_inference/seed_job.h"
#include "core/support/test_support.h"
#include "core/task.h"

namespace zuvo::local_inference {
namespace {

using inference::BackendClass;
using inference::InferenceErrorCode;
using inference::InferResult;
using inference::AiSettingsSnapshot;

// Answers from a script, one a request, recording the prompts; `on_call`
// runs before each answer.
class ScriptedEngine : public inference::InferenceEngine {
 public:
  std::vector<InferResult<std::string>> replies;
  std::vector<std::string> prompts;
  std::function<void(size_t)> on_call;
  std::mutex mutex;
  // A request without a prompt is refused before it is recorded, so `prompts` holds only requests
  // that carried text. The prompt is stored before anything can fail, which lets a test count
  // requests that ended in an error.
  InferResult<inference::GenerateReply> generate(const inference::GenerateRequest& request) override {
    if (!request.prompt) return std::unexpected(InferenceErrorCode::NotReady);
    // The lock is held while `on_call` runs, so a hook must not send another request to the same
    // engine: the mutex is not recursive.
    std::lock_guard lock(mutex);
    prompts.push_back(*request.prompt);
    if (on_call) on_call(prompts.size() - 1);
    // Running past the end of the script is an engine failure, not a wait or a repeat of the last
    // answer. One request too many therefore shows up as a failed run.
    if (prompts.size() > replies.size()) return std::unexpected(InferenceErrorCode::InferenceFailed);
    auto reply = replies[prompts.size() - 1];
    if (!reply) return std::unexpected(reply.error());
    return inference::GenerateReply{*reply};
  }
};

// The settings snapshots and the source of the active vault both use this id, so the settings
// belong to the vault that is open.
VaultId vault_one() {
  VaultId id{};
  id.bytes.fill(1);
  return id;
}

// These preferences carry the provider's own consent, which is separate from the consent given to
// a single run: a run started with them but without the latter is still refused.
Prefs remote_prefs() {
  Prefs p;
  p.ai_enabled = true;
  p.ai_provider = "openrouter";
  p.ai_provider_consent = "openrouter@device";
  p.ai_provider_key = "sk-test";
  p.ai_provider_model = "some/model";
  return p;
}

// What the job can see of a vault. `rows` describes the memory entries and `memory` holds their
// text by id, so a row may exist without text. `table` and `notes` are split in the same way.
struct Vault {
  bool ai = true;
  std::vector<std::string> excluded;
  std::vector<OutlineInput> table;
  std::vector<SeedMemoryRow> rows;
  std::map<std::string, std::string> memory, notes;
  std::function<void(const std::string&)> on_read;
  // A coroutine rather than a plain function, so that a hook can await the settings refresh in the
  // middle of a run.
  std::function<asio::awaitable<void>()> on_memory;
};

// The engine sources and the job's closures capture `this`, so a fixture must stay where it was
// built and outlive the run. A copy would still read the first object's vault and settings.
struct Fixture {
  Vault vault;
  std::shared_ptr<ScriptedEngine> local = std::make_shared<ScriptedEngine>();
  std::shared_ptr<ScriptedEngine> remote = std::make_shared<ScriptedEngine>();
  // While this is empty the onboard slot serves; a snapshot of `remote_prefs()` selects the remote
  // one.
  std::optional<AiSettingsSnapshot> settings;
  std::shared_ptr<inference::InferenceState> engines;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> progress;

  Fixture() {
    engines = std::make_shared<inference::InferenceState>(
        std::vector<inference::EngineSlot>{{"onboard", local, BackendClass::InProcessLocal, 1},
                                           {"remote", remote, BackendClass::Remote, 0}},
        "onboard");
    // The closure copies `settings` each time it is asked, so a test may assign the field after
    // construction.
    engines->set_sources([this]() -> asio::awaitable<std::optional<AiSettingsSnapshot>> { co_return settings; },
                         [] { return std::optional<VaultId>(vault_one()); });
  }
  // Every source reads `vault` at the moment it is called, so a test can change the vault between
  // runs, or from a hook during one.
  SeedSources sources() {
    SeedSources s;
    s.prefs = [this]() -> asio::awaitable<Result<SeedPrefs, SeedErrorKind>> {
      co_return SeedPrefs{vault.ai, vault.excluded};
    };
    s.note_table = [this] { return vault.table; };
    s.memory_rows = [this]() -> asio::awaitable<Result<std::vector<SeedMemoryRow>, SeedErrorKind>> {
      co_return vault.rows;
    };
    s.memory_text = [this](std::string id) -> asio::awaitable<std::optional<std::string>> {
      if (vault.on_memory) co_await vault.on_memory();
      auto it = vault.memory.find(id);
      if (it == vault.memory.end()) co_return std::nullopt;
      co_return it->second;
    };
    s.notes_dir = []() -> asio::awaitable<bool> { co_return true; };
    s.read_note = [this](std::string id) -> asio::awaitable<std::optional<std::string>> {
      // The hook runs before the lookup, so a cancel set here does not stop the note being read;
      // the job can notice it only afterwards.
      if (vault.on_read) vault.on_read(id);
      auto it = vault.notes.find(id);
      if (it == vault.notes.end()) co_return std::nullopt;
      co_return it->second;
    };
    return s;
  }
  // Runs the whole job to its end before returning. The cancel flag and the progress list belong
  // to the fixture, so they carry over if one fixture runs twice.
  Result<SeedOutcome, SeedError> run(bool consent = false) {
    SeedJobContext ctx{engines, cancel, [this](std::string m) { progress.push_back(std::move(m)); }, consent,
                       sources()};
    return test_support::run(run_seed_memory_job(std::move(ctx)));
  }
  // The folder goes into the table only, while `text` is stored as given. A test can thus make the
  // table and the note's front matter disagree.
  void add_note(std::string id, std::string folder, std::string title, std::string text) {
    vault.table.push_back({id, true, folder, title, {}});
    vault.notes[id] = std::move(text);
  }
};

std::string note_text(const std::string& folder, const std::string& body) {
  return "---\nfolder: " + folder + "\n---\n" + body;
}

TEST(SeedJob, AFullRunAsksReadsAndRefines) {
  Fixture f;
  f.add_note("n1", "Projects/Alpha", "Kickoff", note_text("Projects/Alpha", "Alpha starts in May"));
  f.add_note("n2", "Private", "Diary", note_text("Private", "secret"));
  // The table still places this note in an allowed folder, but its own text says Private. The job
  // has to go by the text it has just read, so the note is opened and then left out.
  f.add_note("n3", "Projects/Alpha", "Later", note_text("Private", "moved away"));
  f.vault.excluded = {"Private"};
  // Each row tests one rule: m1 has its last field set and must stay out of the prompt, m2 is an
  // ordinary entry, and m3 has no text in `memory` and must add nothing.
  f.vault.rows = {{"m1", std::nullopt, 1, true}, {"m2", "seed", 2, false}, {"m3", std::nullopt, 3, false}};
  f.vault.memory = {{"m1", "quarantined text"}, {"m2", "Works mornings\nsecond line"}};
  // The first reply has no object and triggers the repair request. The second answers that repair
  // and wraps its object in prose and a code fence. Its folder matches in spite of the outer
  // slashes, and the unknown folder beside it is passed over. The third ends phase two.
  f.local->replies = {
      std::string("no object here"),
      std::string("Sure:\n```json\n{\"entries\":[{\"text\":\"  d  \"}],\"read\":[{\"folder\":\"/Projects/Alpha/\","
                  "\"reason\":\"r\"},{\"folder\":\"Nowhere\"}]}\n```\nDone."),
      std::string("{\"entries\":[{\"text\":\" Alpha starts in May \"},{\"text\":\"   \"}]}")};
  auto out = f.run();
  ASSERT_TRUE(out) << static_cast<int>(out.error().kind);
  // Once notes have been read, the candidates come from the last reply alone: the draft "d" is
  // gone. Texts are trimmed and the blank entry is dropped.
  EXPECT_EQ(out->candidates, std::vector<std::string>{"Alpha starts in May"});
  EXPECT_EQ(out->notes_read, 1u);
  EXPECT_EQ(out->folders_read, std::vector<std::string>{"Projects/Alpha"});
  EXPECT_EQ(seed_outcome_json(*out),
            R"({"candidates":["Alpha starts in May"],"notesRead":1,"foldersRead":["Projects/Alpha"]})");
  // The repair adds no progress record of its own. The reading total is 2 because n1 and n3 are
  // both on the list, although only n1 counts as read.
  EXPECT_EQ(f.progress, (std::vector<std::string>{
                            R"({"phase":"projecting","done":0,"total":1})", R"({"phase":"asking","done":0,"total":1})",
                            R"({"phase":"reading","done":0,"total":2})", R"({"phase":"reading","done":1,"total":2})",
                            R"({"phase":"finalizing","done":0,"total":1})"}));
  ASSERT_EQ(f.local->prompts.size(), 3u);
  const std::string& first = f.local->prompts[0];
  // Pins the length of the text that stands before the outline, so any edit that makes it longer
  // or shorter has to update this number.
  EXPECT_EQ(first.find("VAULT OUTLINE"), 843u);
  EXPECT_TRUE(first.ends_with("\nEXISTING MEMORY\n- Works mornings\nsecond line\n")) << first;
  EXPECT_EQ(first.find("quarantined"), std::string::npos);
  // The repair prompt is built from the unreadable reply alone, so the outline is not sent a
  // second time.
  EXPECT_EQ(f.local->prompts[1], build_repair_prompt("no object here"));
  EXPECT_TRUE(f.local->prompts[1].ends_with("\n\nPREVIOUS REPLY\nno object here\n"));
  const std::string& second = f.local->prompts[2];
  // Drafts are listed trimmed. An excerpt is headed by folder and title, and keeps the note's
  // front matter.
  EXPECT_TRUE(second.ends_with("DRAFT ENTRIES\n- d\n\nNOTE EXCERPTS\n### Projects/Alpha/Kickoff\n" +
                               note_text("Projects/Alpha", "Alpha starts in May") + "\n\n"))
      << second;
  // Covers two leaks at once: the note in the excluded folder, and n3, whose front matter names
  // that folder.
  EXPECT_EQ(second.find("Private"), std::string::npos);
  EXPECT_TRUE(f.remote->prompts.empty());
}

// No value means that the reply can't be parsed, while 0 means that it parsed and left no
// candidate. Unknown keys are ignored, but a repeated key, a wrong type or a second object makes
// the whole reply unparsable.
TEST(SeedJob, RepliesAndTheirCandidates) {
  struct Case {
    std::string reply;
    std::optional<size_t> entries;  // none: unparsable
  };
  // One blank entry and twelve real ones, of which ten are expected. Had the blank used up one of
  // the ten places, only nine would be left, so blanks must go before the cap is applied.
  std::string twelve = "{\"entries\":[{\"text\":\" \"}";
  for (int i = 0; i < 12; ++i) twelve += ",{\"text\":\"e" + std::to_string(i) + "\"}";
  twelve += "]}";
  // Nesting kept by a reply, and nesting deep enough to overflow the stack.
  auto nested = [](int n) {
    // Three levels are open before the first bracket: the object, the entries array and the entry.
    // So n = 61 reaches depth 64 and is accepted, and n = 62 reaches 65 and is refused.
    return "{\"entries\":[{\"text\":\"a\",\"x\":" + std::string(n, '[') + std::string(n, ']') + "}]}";
  };
  const Case cases[] = {
      {"{}", 0},
      {"text {\"entries\":[]} text", 0},
      {"} before {\"entries\":[{\"text\":\"a\"}]}", 1},
      {"} only before {", std::nullopt},
      {"}{", std::nullopt},
      {"{\"entries\":[],\"entries\":[]}", std::nullopt},
      {"{\"entries\":[{\"text\":\"a\",\"text\":\"b\"}]}", std::nullopt},
      {"{\"entries\":[]} {\"entries\":[]}", std::nullopt},
      {"{\"entries\":{}}", std::nullopt},
      {"{\"entries\":[{\"text\":1}]}", std::nullopt},
      {"{\"entries\":[{\"text\":\"a\",\"extra\":1}],\"other\":2}", 1},
      {"{\"entries\":[{}]}", 0},
      {twelve, 10},
      {nested(61), 1},
      {nested(62), std::nullopt},
      {nested(200000), std::nullopt},
  };
  for (const auto& c : cases) {
    auto two = parse_phase_two(c.reply);
    ASSERT_EQ(two.has_value(), c.entries.has_value()) << c.reply;
    if (two) {
      EXPECT_EQ(seed_candidates(two->entries).size(), *c.entries) << c.reply;
    }
  }
  EXPECT_FALSE(parse_phase_one("{\"read\":[{\"folder\":3}]}"));
  EXPECT_EQ(parse_phase_one("{\"read\":[{\"folder\":\"A\"}]}")->read.size(), 1u);
}

TEST(SeedJob, EndingsWithoutReadsAndFailures) {
  {  // the repair gives the empty object: an empty result
    Fixture f;
    // The repaired reply has no entries and no reading list. That is a successful empty result,
    // and the run stops after the projecting and asking phases.
    f.local->replies = {std::string("nothing"), std::string("{\"entries\":[]}")};
    auto out = f.run();
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->candidates.empty());
    EXPECT_EQ(f.progress.size(), 2u);
    EXPECT_TRUE(f.local->prompts[0].ends_with("EXISTING MEMORY\n(none)\n"));
  }
  {  // both unreadable
    Fixture f;
    // Only one repair is tried. A third request would run off the script and end as an engine
    // failure instead of malformed output.
    f.local->replies = {std::string("x"), std::string("y")};
    EXPECT_EQ(f.run().error().kind, SeedErrorKind::MalformedOutput);
  }
  {  // no folder matches
    Fixture f;
    // An unknown folder is harmless beside a known one, but a reading list that matches nothing is
    // an error.
    f.local->replies = {std::string("{\"read\":[{\"folder\":\"Nowhere\"}]}")};
    EXPECT_EQ(f.run().error().kind, SeedErrorKind::NoBodiesReadable);
  }
  {  // an engine failure names its code
    Fixture f;
    f.local->replies = {std::unexpected(InferenceErrorCode::NoModel)};
    auto out = f.run();
    EXPECT_EQ(out.error().kind, SeedErrorKind::Engine);
    EXPECT_EQ(seed_error_json(out.error()), R"({"kind":"Engine","detail":"no_model"})");
  }
  {
    Fixture f;
    f.vault.ai = false;
    EXPECT_EQ(f.run().error().kind, SeedErrorKind::AiDisabled);
  }
}

TEST(SeedJob, TheExcerptBudgetCutsANoteAndStopsReading) {
  Fixture f;
  // The bodies of A and B alone come to 60,000 characters. B is already cut at that size and C is
  // never opened. The cut note still counts as read, hence 2.
  f.add_note("a", "Big", "A", std::string(59900, 'x'));
  f.add_note("b", "Big", "B", std::string(100, 'y'));
  f.add_note("c", "Big", "C", "never read");
  f.local->replies = {std::string("{\"read\":[{\"folder\":\"Big\"}]}"), std::string("{\"entries\":[]}")};
  auto out = f.run();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->notes_read, 2u);
  const std::string& p = f.local->prompts[1];
  EXPECT_NE(p.find(std::string(10, 'y') + "\n[excerpt truncated at the run's character budget]\n\n"), std::string::npos);
  EXPECT_EQ(p.find("never read"), std::string::npos);
}

// Cancel set at each checkpoint ends the run there.
TEST(SeedJob, CancelAtEachCheckpoint) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arm;
    size_t requests;  // model requests made before the run ended
  };
  // Builds a setup step that cancels while request n is being answered. `n` is captured by value
  // because the returned function outlives this call. The reply is still delivered, so the job
  // must notice the flag afterwards.
  auto on_request = [](size_t n) {
    return [n](Fixture& f) {
      f.local->on_call = [&f, n](size_t i) {
        if (i == n) f.cancel->store(true);
      };
    };
  };
  const Case cases[] = {
      {"before the outline", [](Fixture& f) { f.cancel->store(true); }, 0},
      {"after the phase-one reply", on_request(0), 1},
      {"after the phase-two reply", on_request(1), 2},
      {"before a reading-list item",
       [](Fixture& f) { f.vault.on_read = [&f](const std::string&) { f.cancel->store(true); }; }, 1},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Two notes are needed: the read hook sets the flag during the first, and the check before the
    // second ends the run.
    f.add_note("a", "F", "A", "a");
    f.add_note("b", "F", "B", "b");
    f.local->replies = {std::string("{\"read\":[{\"folder\":\"F\"}]}"), std::string("{\"entries\":[]}")};
    c.arm(f);
    auto out = f.run();
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().kind, SeedErrorKind::Cancelled) << c.name;
    // Every case ends with the same error, so the request count is what shows how far the run got.
    EXPECT_EQ(f.local->prompts.size(), c.requests) << c.name;
  }
  {  // after phase one with no folders to read
    Fixture f;
    f.local->replies = {std::string("{\"entries\":[{\"text\":\"a\"}]}")};
    // With nothing to read this reply would complete the run, yet the cancel wins over the
    // finished candidates.
    f.local->on_call = [&f](size_t) { f.cancel->store(true); };
    EXPECT_EQ(f.run().error().kind, SeedErrorKind::Cancelled);
  }
}

TEST(SeedJob, ARemoteSlotServesOnlyWithConsentEvenWhenSettingsChangeMidRun) {
  {  // remote from the start, no consent: nothing sent, no progress
    Fixture f;
    f.settings = AiSettingsSnapshot(remote_prefs(), vault_one());
    EXPECT_EQ(f.run().error().kind, SeedErrorKind::RemoteConsentRequired);
    EXPECT_TRUE(f.progress.empty());
    EXPECT_TRUE(f.remote->prompts.empty());
  }
  {  // with consent the remote engine serves every request
    Fixture f;
    f.settings = AiSettingsSnapshot(remote_prefs(), vault_one());
    // With no reading list, the entries of the first reply become the candidates and one request
    // is enough.
    f.remote->replies = {std::string("{\"entries\":[{\"text\":\"r\"}]}")};
    auto out = f.run(true);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->candidates, std::vector<std::string>{"r"});
    EXPECT_EQ(f.remote->prompts.size(), 1u);
    EXPECT_TRUE(f.local->prompts.empty());
  }
  {  // local when checked, remote by the time the engine is taken
    Fixture f;
    f.vault.rows = {{"m1", std::nullopt, 1, false}};
    f.vault.memory = {{"m1", "vault text"}};
    // Memory text is fetched while the first prompt is put together, after the consent check has
    // passed. Switching the slot here makes the engine taken later differ from the one that was
    // checked.
    f.vault.on_memory = [&f]() -> asio::awaitable<void> {
      f.settings = AiSettingsSnapshot(remote_prefs(), vault_one());
      co_await f.engines->refresh_settings();
    };
    // Both engines could answer, so a request to either would let the run succeed. The job must
    // refuse, and must not fall back to the local slot.
    f.remote->replies = {std::string("{}")};
    f.local->replies = {std::string("{}")};
    auto out = f.run();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, SeedErrorKind::RemoteConsentRequired);
    EXPECT_TRUE(f.remote->prompts.empty());
    EXPECT_TRUE(f.local->prompts.empty());
  }
}

TEST(SeedJob, StatusCountsSeededRows) {
  Fixture f;
  f.add_note("a", "F", "A", "a");
  // The two seed rows are counted whatever their last field says, and the newest of them gives 9.
  // The time 20 belongs to a row that was not seeded and is ignored.
  f.vault.rows = {{"m1", "seed", 5, true}, {"m2", "seed", 9, false}, {"m3", std::nullopt, 20, false}};
  auto s = test_support::run(seed_memory_status(*f.engines, f.sources()));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, R"({"notes":1,"folders":1,"tags":0,"seedEntries":2,"seededAt":9,"provider":"onboard","remote":false})");
  // Without seeded rows the time is null, not 0. Reading the status needs no consent, even with
  // the remote slot chosen.
  f.vault.rows.clear();
  f.settings = AiSettingsSnapshot(remote_prefs(), vault_one());
  EXPECT_EQ(*test_support::run(seed_memory_status(*f.engines, f.sources())),
            R"({"notes":1,"folders":1,"tags":0,"seedEntries":0,"seededAt":null,"provider":"remote","remote":true})");
  f.vault.ai = false;
  EXPECT_EQ(test_support::run(seed_memory_status(*f.engines, f.sources())).error(), SeedErrorKind::AiDisabled);
}

}  // namespace
}  // namespace zuvo::local_inference
