// The vault outline shown to a model before it seeds memory: its layout,
// the caps of 40 titles a folder and 800 in all, the title order, excluded
// folders; and the seed error records and job registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/plugins/local_inference/seed_outline.h"

namespace zuvo::local_inference {
namespace {

OutlineInput note(std::string id, std::optional<std::string> folder, std::optional<std::string> title,
                  std::vector<std::string> tags = {}, bool live = true) {
  return {std::move(id), live, std::move(folder), std::move(title), std::move(tags)};
}

// Zero padding makes the text order of the ids equal to their numeric order, up to 99999.
std::string id_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "n%05d", i);
  return buf;
}

// Four notes are live and allowed: a, b, c and e. The outer slashes of c are dropped, so it shares
// a folder with b. The exclusion ignores case and matches whole path segments: it takes
// Private/2024 but leaves Private2. Tags of excluded or dead notes are not listed.
TEST(SeedOutline, LayoutOfTheExample) {
  auto o = build_seed_payload({note("a", std::nullopt, "Inbox", {"idea"}), note("b", "Projects/Alpha", "Kickoff", {"Work"}),
                               note("c", "/Projects/Alpha/", "   "), note("d", "Private/2024", "secret", {"hidden"}),
                               note("e", "Private2", "kept"), note("f", "x", "gone", {"dead"}, false)},
                              {"private/"});
  EXPECT_EQ(o.text,
            "VAULT OUTLINE\nLive notes: 4\nFolders: 3\nNotes omitted because their folder is excluded from AI: 1\n"
            "Tags: Work, idea\n\n"
            "- (vault root) (1 notes)\n  - Inbox\n"
            "- Private2/ (1 notes)\n  - kept\n"
            "- Projects/Alpha/ (2 notes)\n  - (untitled)\n  - Kickoff\n");
  EXPECT_EQ(o.excluded_notes, 1u);
  // Map keys are lower case with a trailing slash. The blank title was replaced before sorting,
  // which puts it ahead of Kickoff.
  EXPECT_EQ(o.folder_map.at("projects/alpha/").notes.front(), (OutlineNote{"c", "(untitled)"}));
}

TEST(SeedOutline, EmptyVaultAndPayloadRecord) {
  auto o = build_seed_payload({}, {});
  EXPECT_EQ(o.text, "VAULT OUTLINE\nLive notes: 0\nFolders: 0\nTags: (none)\n\n");
  EXPECT_EQ(seed_payload_json(o),
            R"({"notes":0,"folders":0,"tags":0,"excludedNotes":0,"titlesOmitted":0,"payload":"VAULT OUTLINE\nLive notes: 0\nFolders: 0\nTags: (none)\n\n","chars":53})");
}

TEST(SeedOutline, CapsAndTitleOrder) {
  std::vector<OutlineInput> notes;
  // Starting at 100 keeps the titles at three digits, so they sort in creation order. Of the 45
  // titles, 40 are kept and 5 omitted.
  for (int i = 0; i < 45; ++i) notes.push_back(note(id_of(i), "big", "t" + std::to_string(100 + i)));
  auto o = build_seed_payload(notes, {});
  EXPECT_NE(o.text.find("- big/ (45 notes, 5 titles omitted)\n"), std::string::npos);
  EXPECT_EQ(o.folder_map.at("big/").notes.size(), 40u);

  notes.clear();
  // 25 folders of 40 notes make 1000 titles. The first 20 folders, f10 to f29, use up the 800, so
  // f30 to f34 lose all 200 of theirs but keep their heading and note count.
  for (int f = 0; f < 25; ++f)
    for (int i = 0; i < 40; ++i) notes.push_back(note(id_of(f * 40 + i), "f" + std::to_string(10 + f), "t"));
  o = build_seed_payload(notes, {});
  EXPECT_EQ(o.titles_omitted, 200u);
  EXPECT_EQ(o.folder_map.at("f29/").notes.size(), 40u);
  EXPECT_TRUE(o.folder_map.at("f30/").notes.empty());
  EXPECT_NE(o.text.find("- f34/ (40 notes, 40 titles omitted)\n"), std::string::npos);

  // Titles compare without case, so three of them tie and fall back to their ids. Beta has the
  // lowest id and still comes last.
  o = build_seed_payload({note("1", "", "beta"), note("2", "", "alpha"), note("3", "", "Alpha"), note("4", "", "ALPHA")}, {});
  std::vector<std::string> order;
  for (const auto& n : o.folder_map.at("").notes) order.push_back(n.note_id);
  EXPECT_EQ(order, (std::vector<std::string>{"2", "3", "4", "1"})) << "equal titles keep note id order";
}

TEST(SeedOutline, ErrorsAndJobs) {
  EXPECT_EQ(seed_error_json({SeedErrorKind::AiDisabled, {}}), R"({"kind":"AiDisabled"})");
  EXPECT_EQ(seed_error_json({SeedErrorKind::Engine, "no_model"}), R"({"kind":"Engine","detail":"no_model"})");
  SeedJobs jobs;
  // Cancelling an unknown job must do nothing.
  jobs.cancel_seed_job("never");
  auto flag = jobs.register_seed_job("j");
  ASSERT_TRUE(flag);
  // An id in use gives a null pointer, so two runs can't share a flag.
  EXPECT_EQ(jobs.register_seed_job("j"), nullptr);
  jobs.cancel_seed_job("j");
  EXPECT_TRUE(flag->load());
  jobs.unregister_seed_job("j");
  // A new registration gets a fresh flag; the earlier cancel must not end the next run.
  auto again = jobs.register_seed_job("j");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->load());
}

}  // namespace
}  // namespace zuvo::local_inference
