// The text of an approved append: below the body, one blank line between,
// the frontmatter untouched.
#include <gtest/gtest.h>

#include "core/plugins/agent/vault/note_writes.h"

namespace zuvo::agent {
namespace {

TEST(AgentAppendBody, GoesBelowTheBodyAndNeverAddsAFrontmatter) {
  const struct {
    std::string old_text, appended, want;
  } cases[] = {
      {"", "x", "x\n"},
      {"---\ntitle: t\n---\n", "x\n\n", "---\ntitle: t\n---\nx\n"},
      {"# T\n\nbody\n\n\n", "more", "# T\n\nbody\n\nmore\n"},
      {"# T\n\nbody", " indented\r", "# T\n\nbody\n\n indented\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(append_note_body(c.old_text, c.appended), c.want) << c.old_text;
  EXPECT_EQ(append_note_body("# T\n", " \n\t"), std::unexpected(AppendRefusal::AppendEmpty));
  EXPECT_EQ(append_note_body("", "---\ntitle: x\n---\nbody"),
            std::unexpected(AppendRefusal::AppendWouldWriteFrontmatter));
}

}  // namespace
}  // namespace zuvo::agent
