// The attachment token of an "attachment" URL: the last non-empty path
// segment unless it is "localhost", else the host without ".localhost".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/shell/core_runtime.h"

namespace zuvo::desktop {
namespace {

TEST(AttachmentToken, TheLastSegmentOrTheHostNamesTheAttachment) {
  struct Case {
    const char* uri;
    const char* token;  // "" for none
  };
  const std::vector<Case> cases = {
      {"attachment://localhost/abc", "abc"},
      {"attachment://localhost/a/b", "b"},
      {"attachment://localhost/a/b/", "b"},
      {"attachment://localhost/abc?download=1", "abc"},
      {"attachment://attachment.localhost/abc", "abc"},
      {"attachment://abc/", "abc"},
      {"attachment://abc.localhost/", "abc"},
      {"attachment://attachment.localhost/", "attachment"},
      {"attachment://localhost/", ""},
      {"attachment://localhost/abc/localhost", ""},
      {"attachment://.localhost/", ""},
      {"attachment://.localhost", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(scheme_attachment_id(c.uri), c.token) << c.uri;
}

}  // namespace
}  // namespace zuvo::desktop
