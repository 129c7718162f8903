// The live commands' error on the wire, and what each document code becomes.
#include <gtest/gtest.h>

#include "core/plugins/live/session/errors.h"

namespace zuvo::live {
namespace {

// Compares the exact JSON of live errors, both those converted from a document code and those
// built from a kind.
TEST(LiveErrors, DocumentCodesBecomeTheirKindsWithDetailOnlyForIo) {
  const struct {
    uint8_t code;
    const char* wire;
  } cases[] = {
      {kDocCannotDecrypt, R"({"kind":"CannotDecrypt"})"},
      {kDocMalformed, R"({"kind":"Malformed"})"},
      {kDocTooLarge, R"({"kind":"PlaintextTooLarge"})"},
      {kDocCsprng, R"({"kind":"Csprng"})"},
      {kDocIo, R"({"kind":"Io","detail":{"io_error_kind":"Other"}})"},
  };
  // The cast prints the code as a number; a uint8_t would be streamed as a character.
  for (const auto& c : cases) EXPECT_EQ(to_json(from_doc_code(c.code)).dump(), c.wire) << int(c.code);
  EXPECT_EQ(to_json(live_error(LiveErrorKind::NotOpen)).dump(), R"({"kind":"NotOpen"})");
  // A document code for Io carries no cause and becomes Other, while an error built directly keeps
  // the one it is given.
  EXPECT_EQ(to_json(live_error(LiveErrorKind::Io, IoFailureKind::PermissionDenied)).dump(),
            R"({"kind":"Io","detail":{"io_error_kind":"PermissionDenied"}})");
  EXPECT_STREQ(log_code(LiveErrorKind::DrawingNotApplicable), "drawing_not_applicable");
}

}  // namespace
}  // namespace zuvo::live
