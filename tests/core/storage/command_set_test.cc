// A plug-in's command set: the check and the names read the table in its
// order, a name runs its own handler with the caller's arguments (a handler
// may change them, as the secret readers wipe what they take), and a name the
// table does not take gets the set's unknown answer.
#include "core/command_set.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/support/test_support.h"
#include "protocol/result.h"

namespace zuvo {
namespace {

using J = nlohmann::ordered_json;
using Reply = Result<J, J>;

struct Counter {
  int calls = 0;
};

using Set = CommandSet<Reply, Counter, nlohmann::json&>;

asio::awaitable<Reply> take_word(Counter& c, nlohmann::json& args) {
  ++c.calls;
  J out = args.value("word", "");
  args.erase("word");
  co_return out;
}

asio::awaitable<Reply> count(Counter& c, nlohmann::json&) { co_return J(++c.calls); }

constexpr Set::Entry kTable[] = {{"take_word", take_word}, {"count", count}, {"count_again", count}};

Reply unknown_named(std::string_view command, nlohmann::json& args) {
  return std::unexpected(J{{"unknown", command}, {"args", args.size()}});
}

TEST(CommandSet, ChecksNamesAndDispatchReadOneTable) {
  static constexpr Set set{kTable};
  EXPECT_EQ(set.names(), (std::vector<std::string_view>{"take_word", "count", "count_again"}));
  for (auto name : {"take_word", "count", "count_again"}) EXPECT_TRUE(set.handles(name)) << name;
  for (auto name : {"", "Count", "count ", "take"}) EXPECT_FALSE(set.handles(name)) << name;

  Counter c;
  nlohmann::json args{{"word", "kept"}, {"other", 1}};
  auto taken = test_support::run(set.invoke(c, "take_word", args));
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, "kept");
  EXPECT_FALSE(args.contains("word"));  // the handler saw the caller's object
  EXPECT_EQ(*test_support::run(set.invoke(c, "count_again", args)), 2);
  EXPECT_EQ(c.calls, 2);
}

TEST(CommandSet, AnUnknownNameRunsNoHandler) {
  static constexpr Set plain{kTable};
  static constexpr Set named{kTable, unknown_named};
  Counter c;
  nlohmann::json args{{"a", 1}, {"b", 2}};
  auto r = test_support::run(plain.invoke(c, "missing", args));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().dump(), R"({"kind":"UnknownCommand"})");
  r = test_support::run(named.invoke(c, "missing", args));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().dump(), R"({"unknown":"missing","args":2})");
  EXPECT_EQ(c.calls, 0);
}

}  // namespace
}  // namespace zuvo
