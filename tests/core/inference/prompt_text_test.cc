// Chat-marker removal: one pass leaves markers that its own removals join,
// the sanitiser leaves none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/inference/prompt_text.h"

namespace zuvo::inference {
namespace {

TEST(InferencePromptText, StripAndSanitize) {
  struct Case {
    std::string in, stripped, sanitized;
  };
  for (const auto& c : std::vector<Case>{
           {"", "", ""},
           {"plain text", "plain text", "plain text"},
           {"<|im_start|>user\nhi<|im_end|>", "user\nhi", "user\nhi"},
           {"a<|endoftext|>b<|endoftext|>", "ab", "ab"},
           // Removing the inner end marker joins "<|im_" and "start|>".
           {"<|im_<|im_end|>start|>x", "<|im_start|>x", "x"},
           // The order matters: an end-of-text marker split by a start
           // marker is joined by the first removal and removed by the third.
           {"<|endof<|im_start|>text|>", "", ""},
           // A start marker split by end-of-text is joined only after the
           // start markers were removed: one pass keeps it.
           {"<|im_st<|endoftext|>art|>", "<|im_start|>", ""},
           {"<|im_start", "<|im_start", "<|im_start"},
           {"\xC3\xA9<|im_end|>\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80",
            "\xC3\xA9\xF0\x9F\x98\x80"},
       }) {
    EXPECT_EQ(strip_chat_markers(c.in), c.stripped) << c.in;
    EXPECT_EQ(sanitize_prompt_text(c.in), c.sanitized) << c.in;
  }
}

}  // namespace
}  // namespace zuvo::inference
