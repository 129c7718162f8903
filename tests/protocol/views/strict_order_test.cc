// The saved-views array keeps an element whose first failing step meets an
// unknown tag and fails on one whose first failure is a missing or mistyped
// member, whatever follows in the element.
#include <gtest/gtest.h>

#include <string>

#include "protocol/saved_view.h"

namespace zuvo {
namespace {

TEST(ViewStrictReading, PreservedOrFatalByTheFirstFailingStep) {
  using E = EmbeddedReadError;
  struct Case {
    std::string element;
    std::optional<E> fatal;  // none: preserved
    std::string id;
  } cases[] = {
      {R"({"filters":{"kind":"zz"},"id":"p","name":"n","view_type":"list"})", std::nullopt, "p"},
      {R"({"filters":{"kind":"not","child":{"kind":"all","op":1}},"id":"q","name":"n","view_type":"later"})", std::nullopt, "q"},
      {R"({"card_size":-1,"view_type":"timeline","id":7})", std::nullopt, ""},
      {R"({"sort":{"direction":"sideways"},"view_type":"list"})", std::nullopt, ""},
      {R"({"filters":{"kind":"property","key":"k","op":"~","value":"v"},"id":"o","name":"n","view_type":"list"})",
       std::nullopt, "o"},
      {R"({"filters":{"kind":"zz"},"name":"n","view_type":"list"})", E::MissingField, ""},
      {R"({"view_type":"list","card_size":-1,"filters":{"kind":"zz"}})", E::WrongType, ""},
      {R"({"view_type":"list","sort":{"key":"k"},"filters":{"kind":"zz"}})", E::MissingField, ""},
      {R"({"filters":{"kind":"property","op":"~"},"id":"i","name":"n","view_type":"list"})", E::MissingField, ""},
  };
  for (const auto& c : cases) {
    const std::string text = "[" + c.element + "]";
    auto r = parse_saved_views(text);
    if (c.fatal) {
      ASSERT_FALSE(r) << c.element;
      EXPECT_EQ(r.error(), *c.fatal) << c.element;
      continue;
    }
    ASSERT_TRUE(r) << c.element;
    ASSERT_EQ(r->value.unknown_views.size(), 1u) << c.element;
    EXPECT_EQ(r->value.unknown_views[0].id, c.id);
    EXPECT_EQ(r->value.unknown_views[0].raw_text, c.element);
  }
}

}  // namespace
}  // namespace zuvo
