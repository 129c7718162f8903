// The run's attachment source over a real vault: what it lists, and which
// failures end a read as failed rather than as an attachment without text.
#include <gtest/gtest.h>

#include <fstream>

#include "core/plugins/agent/loop/vault_inputs.h"
#include "tests/core/attachments/attachments_fixture.h"

namespace zuvo::agent {
namespace {

using attachments::test::AttachmentVault;
using attachments::test::run;

// Little more than a PDF header: enough for the import to succeed, with no text to be had from it.
const Bytes kPdf = {'%', 'P', 'D', 'F', '-', '1', '.', '4', ' ', 'x'};

// The lambdas hold the vault by reference and fetch its contexts when they are called, so a lock
// or a spoiled file shows up in later reads. The vault must outlive this object; each test
// therefore declares it first.
struct Source {
  explicit Source(AttachmentVault& v)
      : att(AgentVault{v.state, v.paths, v.io, [&v] { return v.notes_ctx; }, [&v] { return v.ctx; }, std::nullopt}) {}
  RunAttachments att;
};

// Each entry breaks the form of 64 lower-case hex digits in one way: one digit short, one too
// many, upper case, a letter outside hex, and empty.
const std::vector<std::string> kMalformedIds = {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                                std::string(63, 'a') + "g", ""};

TEST(AgentAttachmentSource, ListsLiveVaultAttachmentsOnly) {
  AttachmentVault v;
  Source s(v);
  // No catalog yet: an empty list, not a failure.
  auto none = run(s.att.list_attachments());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto kept = v.import_bytes(kPdf, "report.pdf");
  ASSERT_TRUE(kept) << kept.error().dump();
  auto chat = v.import_bytes({'G', 'I', 'F', '8', '9', 'a'}, "photo.gif", {{"scope", "chat"}});
  ASSERT_TRUE(chat) << chat.error().dump();
  auto listed = run(s.att.list_attachments());
  ASSERT_TRUE(listed);
  // Two files were imported, but the one with chat scope is left out of the list.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, (*kept)["id"].get<std::string>());
  EXPECT_EQ((*listed)[0].filename, std::optional<std::string>("report.pdf"));

  // An attachment with no cached text has none; a malformed id reads nothing.
  auto text = run(s.att.attachment_text((*kept)["id"].get<std::string>()));
  // There are two levels here: the Result tells whether the read worked, the optional inside it
  // whether there is any text. Missing text is a successful read.
  ASSERT_TRUE(text);
  EXPECT_FALSE(*text);
  for (const auto& id : kMalformedIds) {
    auto r = run(s.att.attachment_text(id));
    ASSERT_TRUE(r) << id;
    EXPECT_FALSE(*r) << id;
  }
  auto found = run(s.att.search_attachments("report", 10));
  ASSERT_TRUE(found);
  // The word is part of the imported file's name, yet nothing matches: the name alone is no hit
  // for an attachment without cached text.
  EXPECT_TRUE(found->empty());
}

TEST(AgentAttachmentSource, AnUnreadableVaultFailsTheReadsOfWellFormedIds) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture and get the vault of
    // their own round as an argument.
    void (*spoil)(AttachmentVault&);
  };
  const Case cases[] = {
      {"vault locked", [](AttachmentVault& v) { v.lock(); }},
      {"vault.meta not a vault header",
       [](AttachmentVault& v) { std::ofstream(v.root / "vault.meta", std::ios::binary | std::ios::trunc) << "junk"; }},
      {"vault.meta missing", [](AttachmentVault& v) { std::filesystem::remove(v.root / "vault.meta"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachmentVault v;
    auto kept = v.import_bytes(kPdf, "report.pdf");
    ASSERT_TRUE(kept) << kept.error().dump();
    const std::string id = (*kept)["id"].get<std::string>();
    // The damage comes after the import, because the id has to belong to an attachment that was
    // really stored; otherwise a failed read would prove nothing about the vault.
    c.spoil(v);
    Source s(v);
    auto listed = run(s.att.list_attachments());
    // This must differ from the vault without a catalog in the test above, which answers with an
    // empty list and no error.
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, AgentError::ReadFailed);
    auto text = run(s.att.attachment_text(id));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, AgentError::ReadFailed);
    // A malformed id still reads nothing and answers no text.
    auto malformed = run(s.att.attachment_text(std::string(64, 'A')));
    ASSERT_TRUE(malformed);
    EXPECT_FALSE(*malformed);
    auto found = run(s.att.search_attachments("report", 10));
    // Search does not report the broken vault: it succeeds with no hits where listing and reading
    // fail with ReadFailed.
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());
  }
}

}  // namespace
}  // namespace zuvo::agent
