// The order in which a set mutation tries its additions when the size
// budget lets only some of them in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/plugins/prefs/blob.h"
#include "core/plugins/prefs/set_mutation.h"

namespace zuvo::prefs::test {
namespace {

// A document padded (through a key outside every set) so that `first` and
// `second` each fit under the budget alone but not together.
std::optional<Prefs> padded_for(std::string_view key, const std::string& first, const std::string& second) {
  auto refused = [&](Prefs p, std::vector<std::string> add) {
    SetMutation m;
    m.add = std::move(add);
    return apply_set_mutation(p, key, m);
  };
  const size_t base = encoded_prefs_len(Prefs{});
  for (size_t pad = kPrefsHeadroomLimit - base - 400; pad < kPrefsHeadroomLimit - base; ++pad) {
    Prefs p;
    p.editor_font_family = std::string(pad, 'x');
    if (refused(p, {first}) == 0 && refused(p, {second}) == 0 && refused(p, {first, second}) == 1) return p;
  }
  return std::nullopt;
}

TEST(SetMutationBudget, AdditionsAreTriedInTheKeysOrder) {
  struct Case {
    const char* key;
    std::string kept;  // of the two additions, the one tried first
  };
  const std::string deep = "a/" + std::string(40, 'b'), shallow = "zz";
  // Spelling languages are plain texts, tried in byte order; folders go
  // shallowest first, so a batch that meets the budget keeps the parents.
  for (const Case& c : {Case{"spell_languages", deep}, Case{"deliberate_folders", shallow}}) {
    SCOPED_TRACE(c.key);
    auto doc = padded_for(c.key, deep, shallow);
    ASSERT_TRUE(doc.has_value());
    SetMutation m;
    m.add = {shallow, deep};
    EXPECT_EQ(apply_set_mutation(*doc, c.key, m), 1u);
    const auto& members = set_members(*doc, c.key);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(canonical_member(c.key, members[0]), canonical_member(c.key, c.kept));
  }
}

}  // namespace
}  // namespace zuvo::prefs::test
