// Through zuvo_headless: the note search answers at most 50 hits ranked
// best first when more notes match, and a file of several sealing chunks,
// large enough for its content id to be worked out beside its read, imported
// by path has the content's id and exports back byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/plugins/attachments/blob.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;

TEST(SearchAndImportHost, SearchKeepsTheBestFiftyAndAPathImportRoundTrips) {
  const fs::path root = headless_test::make_root("perf-host");
  const std::string id_text = vault_id_to_string(*new_uuid_v7());
  const WrittenVault written = write_vault(Gen::ZUV5, "correct horse");
  headless_test::add_vault(root, id_text, written);

  // 5 MB and a little: the id is worked out on a thread beside the read, and
  // the seal streams in several chunks.
  std::string content(5'000'003, '\0');
  uint32_t x = 7;
  for (auto& c : content) {
    x = x * 1664525 + 1013904223;
    c = static_cast<char>(x >> 24);
  }
  const fs::path src = root / "big.bin", dest = root / "exported.bin";
  std::ofstream(src, std::ios::binary) << content;

  std::vector<json> calls = {call("vault-unlock|unlock", {{"vaultId", id_text}, {"password", "correct horse"}})};
  // Sixty notes name the harbour, ever more often; the last ranks first.
  for (int i = 0; i < 60; ++i) {
    std::string body = "# Note " + std::to_string(i) + "\n\n";
    for (int k = 0; k <= i / 6 + (i == 59 ? 5 : 0); ++k) body += "harbour ";
    body += "cranes and timber.";
    calls.push_back(call("notes|note_create", {{"plaintext", body}}));
  }
  calls.push_back(call("notes|note_search", {{"query", "harbour"}}));
  calls.push_back(call("notes|note_search", {{"query", "harb"}}));
  calls.push_back(call("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", src.string()}}}}));
  const auto out = headless_test::run_calls(root, calls);
  ASSERT_EQ(out.size(), calls.size()) << headless_test::read_log(root);
  ASSERT_FALSE(out[0].contains("error")) << out[0].dump();

  const json& hits = out[61]["ok"];
  ASSERT_EQ(hits.size(), 50u) << out[61].dump();
  EXPECT_EQ(hits[0]["note_id"], out[60]["ok"]) << "the note naming it most often ranks first";
  for (size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1]["score"].get<double>(), hits[i]["score"].get<double>());
  EXPECT_EQ(out[62]["ok"].size(), 50u) << out[62].dump();

  ASSERT_TRUE(out[63]["ok"].is_object()) << out[63].dump();
  const std::string att = out[63]["ok"]["id"];
  EXPECT_EQ(out[63]["ok"]["size"], content.size());
  EXPECT_EQ(att, attachments::attachment_id_hex(attachments::attachment_content_id(
                     written.root_key.span(), attachments::text_bytes(content))));
  const auto exported = headless_test::run_calls(
      root, {call("vault-unlock|unlock", {{"vaultId", id_text}, {"password", "correct horse"}}),
             call("attachments|attachment_export", {{"id", att}, {"destination", dest.string()}, {"overwrite", false}})});
  ASSERT_EQ(exported.size(), 2u) << headless_test::read_log(root);
  ASSERT_FALSE(exported[1].contains("error")) << exported[1].dump();
  std::ifstream in(dest, std::ios::binary);
  const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(back == content) << "exported " << back.size() << " bytes";
  fs::remove_all(root);
}

}  // namespace
}  // namespace zuvo::unlock_test
