// A spreadsheet whose text cells are inline strings (as many writers save
// them), one of them in rich-text runs, through zuvo_headless: its cells
// read as their text in the grid, and its words find the note that embeds
// it; the stored text record names the source "other".
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/core/extraction/fixtures.h"
#include "tests/desktop/headless_driver.h"

using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::byte_array;
using headless_test::call;

TEST(SpreadsheetCells, InlineStringsAndRunsAreTheCellsTextAndAreSearched) {
  const auto root = headless_test::make_root("sheet-cells");
  const std::string id_text = vault_id_to_string(*new_uuid_v7());
  headless_test::add_vault(root, id_text, write_vault(Gen::ZUV8, "correct horse"));
  // The first argument is the shared-string item and the second the sheet's rows. C1 has type "s",
  // so its value 0 is an index into the shared strings and stands for "gannet", while A1 and B1
  // carry their text in the cell itself.
  const std::string sheet = extraction_test::xlsx_of(
      "<si><t>gannet</t></si>",
      "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>kittiwake</t></is></c>"
      "<c r=\"B1\" t=\"inlineStr\"><is><r><rPr><b/></rPr><t xml:space=\"preserve\">storm </t></r>"
      "<r><t>petrel</t></r></is></c><c r=\"C1\" t=\"s\"><v>0</v></c></row>"
      "<row r=\"2\"><c r=\"A2\"><v>31</v></c></row>");
  // Both batches begin with this call, so its answer sits at index 0 and the calls under test
  // start at 1.
  const json unlock = call("vault-unlock|unlock", {{"vaultId", id_text}, {"password", "correct horse"}});
  auto made = headless_test::run_calls(
      root, {unlock, call("attachments|attachment_import",
                          {{"source", {{"kind", "bytes"}, {"bytes", byte_array(sheet)}, {"filename", "seabirds.xlsx"}}}})});
  ASSERT_EQ(made.size(), 2u);
  ASSERT_TRUE(made[1].contains("ok")) << made[1].dump();
  const std::string id = made[1]["ok"]["id"];
  // A second batch is needed because these calls use the id the import answered with.
  auto b = headless_test::run_calls(
      root, {unlock, call("attachments|attachment_read_structured", {{"id", id}, {"kind", "xlsx"}}),
             call("attachments|attachment_read_extracted_text", {{"id", id}}),
             call("notes|note_create", {{"plaintext", "# Colony\n![[att:" + id + "]]\n"}}),
             call("notes|note_search", {{"query", "kittiwake"}}), call("notes|note_search", {{"query", "petrel"}}),
             call("notes|note_search", {{"query", "gannet"}})});
  ASSERT_EQ(b.size(), 7u);
  // B1's two runs join without a separator: the space in "storm petrel" is the first run's own,
  // kept by xml:space. The number 31 reads as a string, and row 2 is not padded to the width of
  // row 1.
  EXPECT_EQ(b[1]["ok"], json({{"kind", "grid"}, {"rows", {{"kittiwake", "storm petrel", "gannet"}, {"31"}}}}))
      << b[1].dump();
  EXPECT_EQ(b[2]["ok"], json({{"text", "kittiwake\tstorm petrel\tgannet\n31\n"}, {"source_format", "other"},
                              {"truncated", false}}))
      << b[2].dump();
  ASSERT_TRUE(b[3].contains("ok")) << b[3].dump();
  // Answers 4 to 6 are the three searches. The note's own text holds none of the words, so a hit
  // has to come from the embedded sheet.
  for (size_t i = 4; i < 7; ++i) {
    ASSERT_EQ(b[i]["ok"].size(), 1u) << i << b[i].dump();
    EXPECT_EQ(b[i]["ok"][0]["note_id"], b[3]["ok"]);
  }
  headless_test::remove_root(root);
}

}  // namespace
}  // namespace zuvo::unlock_test
