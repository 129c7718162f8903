// The two invite lists against replies the server is made to give: the
// records' reading rules (absent lists and "declined", unknown and repeated
// members, nesting), and each status.
#include <gtest/gtest.h>

#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

// Builds arrays nested `levels` deep with the innermost one empty, so nested(2) is "[[]]". The
// object wrapped round it in the cases adds a level: nested(126) under "x" makes 127 levels, which
// is still read, and nested(127) makes 128, which is refused.
std::string nested(int levels) {
  return std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
}

class InviteLists : public SharedVault {
 protected:
  // Runs one command while the server gives `reply` to a GET of `path`. Faults are cleared before
  // and after, so no case is answered by the reply of an earlier one.
  json answer(Device& d, const std::string& command, const std::string& path, const json& reply) {
    server_->clear_faults();
    // A case states only the status and the body; the method and path are added to a copy because
    // `reply` is const.
    json fault = reply;
    fault["method"] = "GET";
    fault["path"] = path;
    server_->fault(fault);
    // The whole answer comes back, with its "ok" or "error" member, since the cases expect both
    // kinds.
    json a = d.call(command);
    server_->clear_faults();
    return a;
  }
};

TEST_F(InviteLists, EachReplyIsAnsweredAsItsRecordAndStatusSay) {
  o_ = person("o");
  std::string ns;
  owner_vault(o_, ns);
  // A fatal assertion inside a helper returns only from that helper, so the test has to stop
  // itself here.
  ASSERT_FALSE(HasFatalFailure());
  Device& o = *o_.device;
  const json transport = {{"error", {{"kind", "Transport"}}}};
  const json entry = {{"invite_id_hex", "aa"}, {"vault_account_hash_hex", "bb"}, {"claimed", false}};
  // For the size cases, "{}" is 2 bytes: padding of (64 << 20) - 2 brings the body to exactly
  // 67108864 bytes, and one byte more goes over the cap.
  const struct {
    const char* name;
    json reply, want;
  } person_cases[] = {
      {"entries, unknown members skipped",
       {{"status", 200}, {"body", R"({"x":1,"invites":[{"claimed":false,"y":[1],"invite_id_hex":"aa","vault_account_hash_hex":"bb"}]})"}},
       {{"ok", json::array({entry})}}},
      {"no list", {{"status", 200}, {"body", "{}"}}, {{"ok", json::array()}}},
      {"a line feed after", {{"status", 200}, {"body", "{}\n"}}, {{"ok", json::array()}}},
      {"a second value after", {{"status", 200}, {"body", "{} {}"}}, transport},
      {"null list", {{"status", 200}, {"body", R"({"invites":null})"}}, transport},
      {"claimed missing", {{"status", 200}, {"body", R"({"invites":[{"invite_id_hex":"aa","vault_account_hash_hex":"bb"}]})"}}, transport},
      {"claimed a string", {{"status", 200}, {"body", R"({"invites":[{"invite_id_hex":"aa","vault_account_hash_hex":"bb","claimed":"true"}]})"}}, transport},
      {"a repeated member", {{"status", 200}, {"body", R"({"invites":[],"invites":[]})"}}, transport},
      {"127 levels", {{"status", 200}, {"body", "{\"x\":" + nested(126) + "}"}}, {{"ok", json::array()}}},
      {"128 levels", {{"status", 200}, {"body", "{\"x\":" + nested(127) + "}"}}, transport},
      {"a body at the 64 MiB cap", {{"status", 200}, {"body", "{}"}, {"pad_body", (64 << 20) - 2}}, {{"ok", json::array()}}},
      {"a body over 64 MiB", {{"status", 200}, {"body", "{}"}, {"pad_body", (64 << 20) - 1}}, transport},
      {"204", {{"status", 204}}, transport},
      {"401", {{"status", 401}, {"body", "{}"}}, {{"error", {{"kind", "Unauthenticated"}}}}},
      {"403", {{"status", 403}}, transport},
      {"500", {{"status", 500}}, transport},
  };
  for (const auto& c : person_cases)
    EXPECT_EQ(answer(o, "sync|sync_person_list_invites", "/b2b/invites", c.reply), c.want) << c.name;

  // Status 403 differs between the lists: here it reads as an empty list, while the person's list
  // above answers Transport.
  const struct {
    const char* name;
    json reply, want;
  } vault_cases[] = {
      {"declined absent reads false",
       {{"status", 200}, {"body", R"({"invites":[{"invite_id_hex":"aa","recipient_person_id_hex":"cc","claimed":true}]})"}},
       {{"ok", json::array({{{"invite_id_hex", "aa"}, {"recipient_person_id_hex", "cc"}, {"claimed", true}, {"declined", false}}})}}},
      {"no list", {{"status", 200}, {"body", "{}"}}, {{"ok", json::array()}}},
      {"403: no list", {{"status", 403}}, {{"ok", json::array()}}},
      {"401", {{"status", 401}}, {{"error", {{"kind", "Unauthenticated"}}}}},
      {"500", {{"status", 500}}, transport},
  };
  for (const auto& c : vault_cases)
    EXPECT_EQ(answer(o, "sync|sync_list_vault_invites", "/b2b/vaults/*", c.reply), c.want) << c.name;
}

}  // namespace
}  // namespace zuvo::sharing_test
