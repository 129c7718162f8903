// A vault deleted while work of its own still runs, through zuvo_headless:
// the work is held just before it writes into the vault's folder, the vault
// is deleted (open, or locked first), then the work goes on. The deletion
// answers success, the folder stays gone and the vault list does not name
// the vault again; the work fails quietly or skips its write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/core/extraction/fixtures.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::byte_array;
using headless_test::call;
using headless_test::HeadlessProcess;
using headless_test::wait_for;

const std::string kPassword = "correct horse";

json async_call(const std::string& cmd, json args, const std::string& tag) {
  json line = call(cmd, std::move(args));
  line["async"] = tag;
  return line;
}

json import_bytes(const std::string& bytes, const std::string& name) {
  return call("attachments|attachment_import",
              {{"source", {{"kind", "bytes"}, {"bytes", byte_array(bytes)}, {"filename", name}}}});
}

enum class Writer { DictionaryMerge, OcrItem, ChatWrite };

struct Case {
  const char* name;
  Writer writer;
  bool locked_first;  // the vault is locked before it is deleted
};

class DeletionBesideWork : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("delete-beside-work");
    id_ = vault_id_to_string(*new_uuid_v7());
    vault_ = headless_test::add_vault(root_, id_, write_vault(Gen::ZUV8, kPassword));
  }
  void TearDown() override {
    if (!HasFailure()) headless_test::remove_root(root_);
    else std::cerr << "kept " << root_ << "\n";
  }
  json unlock_line(const std::string& id) const {
    return call("vault-unlock|unlock", {{"vaultId", id}, {"password", kPassword}});
  }
  fs::path gate(const char* name) const { return root_ / name; }
  static bool held(const fs::path& g) {
    return wait_for([&] { return fs::exists(g.string() + ".held"); });
  }
  static void open(const fs::path& g) { std::ofstream(g) << "open\n"; }
  // The answers of the async lines named in `tags`, read as they come.
  static std::map<std::string, json> answers(HeadlessProcess& app, std::vector<std::string> tags) {
    std::map<std::string, json> out;
    auto all = [&] {
      for (const auto& t : tags)
        if (!out.contains(t)) return false;
      return true;
    };
    while (!all()) {
      json line = app.receive();
      if (line.is_null()) break;
      EXPECT_TRUE(line.contains("async")) << line.dump();
      if (line.contains("async")) out[line["async"]] = line;
    }
    return out;
  }
  void expect_gone(HeadlessProcess& app) {
    EXPECT_FALSE(fs::exists(vault_)) << "the deleted vault's folder came back";
    const json list = app.call("vault-unlock|vault_list");
    ASSERT_TRUE(list.contains("ok")) << list.dump();
    for (const auto& v : list["ok"]) EXPECT_NE(v["id"], id_) << list.dump();
  }

  fs::path root_, vault_;
  std::string id_;
};

TEST_P(DeletionBesideWork, TheFolderStaysGoneAndTheWorkWritesNothing) {
  const Case c = GetParam();
  const fs::path writer_gate = gate("writer-gate"), sweep_gate = gate("sweep-gate");
  std::string source;  // the merge's import source
  std::vector<std::string> env;
  switch (c.writer) {
    case Writer::DictionaryMerge: {
      // A second vault with a word of its own, opened as the import source.
      {
        HeadlessProcess maker(root_);
        const json ticket = maker.call("vault-creation|begin", {{"password", kPassword}});
        ASSERT_TRUE(ticket.contains("ok")) << ticket.dump();
        const json made = maker.call("vault-creation|commit", {{"sessionToken", ticket["ok"]["session_token"]}});
        ASSERT_TRUE(made.contains("ok")) << made.dump();
        source = made["ok"];
        ASSERT_TRUE(maker.send(unlock_line(source)).contains("ok"));
        ASSERT_EQ(maker.call("spell|add_to_personal_dictionary", {{"word", "Quillwort"}}), json({{"ok", nullptr}}));
        EXPECT_EQ(maker.finish(), 0);
      }
      // The sweep is held once it has listed the folder: a file the merge
      // writes now is not among the names it removes.
      env.push_back("ZUVO_TEST_REMOVAL_STOP=hold:dictionary_merge_write:" + writer_gate.string() +
                    ",hold:vault_sweep_listed:" + sweep_gate.string());
      break;
    }
    case Writer::OcrItem: {
      // A PDF whose text record was lost: the next unlock's pass reads it.
      auto made = headless_test::run_calls(
          root_, {unlock_line(id_), import_bytes(extraction_test::pdf_of({"Salvage manifest sealed"}), "scan.pdf")});
      ASSERT_EQ(made.size(), 2u);
      ASSERT_TRUE(made[1].contains("ok")) << made[1].dump();
      fs::remove_all(vault_ / "attachments-text");
      env.push_back("ZUVO_TEST_REMOVAL_STOP=hold:ocr_text_write:" + writer_gate.string());
      break;
    }
    case Writer::ChatWrite:
      env.push_back("ZUVO_TEST_REMOVAL_STOP=hold:ai_record_write:" + writer_gate.string());
      break;
  }

  HeadlessProcess app(root_, env);
  std::vector<std::string> pending;
  switch (c.writer) {
    case Writer::DictionaryMerge:
      ASSERT_TRUE(app.send(unlock_line(id_)).contains("ok"));
      ASSERT_FALSE(fs::exists(vault_ / "vault.dictionary"));
      ASSERT_EQ(app.call("importer|import_source_open", {{"sourceVaultId", source}, {"password", kPassword}}),
                json({{"ok", nullptr}}));
      app.post(async_call("importer|import_source_merge_dictionary", {{"sourceVaultId", source}}, "writer"));
      pending.push_back("writer");
      break;
    case Writer::OcrItem:
      ASSERT_TRUE(app.send(unlock_line(id_)).contains("ok"));
      break;
    case Writer::ChatWrite: {
      ASSERT_TRUE(app.send(unlock_line(id_)).contains("ok"));
      const std::string turns = json{{"turns", {{{"role", "user"}, {"text", "a chat of the vault"}}}}}.dump();
      app.post(async_call("chats|chats_create", {{"firstTurnPayload", turns}}, "writer"));
      pending.push_back("writer");
      break;
    }
  }
  ASSERT_TRUE(held(writer_gate)) << headless_test::read_log(root_);

  const json delete_line = async_call("vault-delete|vault_delete", {{"vaultId", id_}}, "delete");
  std::map<std::string, json> got;
  if (c.locked_first) {
    // A merge holds the vault until it has written: the lock waits for it.
    app.post(async_call("vault-unlock|lock", {{"vaultId", id_}}, "lock"));
    if (c.writer == Writer::DictionaryMerge) {
      open(writer_gate);
      pending.push_back("lock");
      got = answers(app, pending);
      pending.clear();
      app.post(delete_line);
      ASSERT_TRUE(held(sweep_gate));
      open(sweep_gate);
      pending.push_back("delete");
    } else {
      got = answers(app, {"lock"});
      app.post(delete_line);
      got.merge(answers(app, {"delete"}));
      open(writer_gate);
    }
  } else if (c.writer == Writer::DictionaryMerge) {
    app.post(delete_line);
    pending.push_back("delete");
    open(writer_gate);
    ASSERT_TRUE(held(sweep_gate));
    open(sweep_gate);
  } else {
    // The deletion does not wait for these writers: it is over before they go on.
    app.post(delete_line);
    got = answers(app, {"delete"});
    open(writer_gate);
  }
  got.merge(answers(app, pending));
  ASSERT_TRUE(got.contains("delete"));
  EXPECT_EQ(got["delete"], (json{{"async", "delete"}, {"ok", nullptr}})) << got["delete"].dump();
  if (c.writer == Writer::OcrItem) {
    // The pass ends at its item: it stops, or finishes before the deletion.
    ASSERT_TRUE(wait_for([&] {
      const std::string log = headless_test::read_log(root_);
      return log.find("ocr_backlog_stopped") != std::string::npos ||
             log.find("ocr_backlog_done") != std::string::npos;
    }));
  }
  if (c.writer == Writer::ChatWrite) {
    // The chat answers an error of its own, or was written before the sweep.
    ASSERT_TRUE(got.contains("writer"));
    EXPECT_TRUE(got["writer"].contains("ok") || got["writer"].contains("error")) << got["writer"].dump();
  }
  expect_gone(app);
  EXPECT_EQ(app.finish(), 0);
  EXPECT_FALSE(fs::exists(vault_));
}

INSTANTIATE_TEST_SUITE_P(
    Writers, DeletionBesideWork,
    ::testing::Values(Case{"DictionaryMerge", Writer::DictionaryMerge, false},
                      Case{"DictionaryMergeLocked", Writer::DictionaryMerge, true},
                      Case{"OcrItem", Writer::OcrItem, false}, Case{"OcrItemLocked", Writer::OcrItem, true},
                      Case{"ChatWrite", Writer::ChatWrite, false}, Case{"ChatWriteLocked", Writer::ChatWrite, true}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The case as a person meets it: an image imported while the program has no
// OCR models is read at the next unlock with the models; the vault is
// deleted while that read runs. When the read ends, the folder is gone.
TEST(DeletionBesideOcr, AVaultDeletedWhileItsImageIsReadStaysGone) {
  const fs::path kModels = fs::path(ZUVO_BIN_DIR) / "models" / "ocr";
  if (!fs::is_regular_file(kModels / "ppocrv5-mobile-rec.onnx")) GTEST_SKIP() << "the build installed no OCR models";
  const fs::path fx = headless_test::make_root("delete-beside-ocr-page");
  ASSERT_EQ(std::system(("/usr/bin/python3 " + std::string(ZUVO_SOURCE_DIR) + "/tests/desktop/shippedocr/make_page.py " +
                         fx.string()).c_str()),
            0);
  const std::string png = headless_test::slurp(fx / "page.png");
  const fs::path root = headless_test::make_root("delete-beside-ocr");
  const std::string id = vault_id_to_string(*new_uuid_v7());
  const fs::path vault = headless_test::add_vault(root, id, write_vault(Gen::ZUV8, kPassword));
  const json unlock = call("vault-unlock|unlock", {{"vaultId", id}, {"password", kPassword}});
  auto made = headless_test::run_calls(root, {unlock, import_bytes(png, "page.png")});
  ASSERT_EQ(made.size(), 2u);
  ASSERT_TRUE(made[1].contains("ok")) << made[1].dump();
  ASSERT_FALSE(fs::exists(vault / "attachments-text" / made[1]["ok"]["id"].get<std::string>()));

  // With the program's own models, once they are loaded.
  HeadlessProcess app(root, {"ZUVO_TEST_OCR_MODELS="});
  ASSERT_TRUE(wait_for([&] {
    const json probe = app.call("attachments|attachment_extract_ephemeral",
                                {{"source", {{"kind", "bytes"}, {"bytes", byte_array(png)}, {"filename", "p.png"}}}});
    return probe["ok"]["status"] != "unsupported";
  }));
  ASSERT_TRUE(app.send(unlock).contains("ok"));
  ASSERT_TRUE(wait_for([&] { return headless_test::read_log(root).find("ocr_backlog_start") != std::string::npos; }));
  EXPECT_EQ(app.call("vault-delete|vault_delete", {{"vaultId", id}}), (json{{"ok", nullptr}}));
  ASSERT_TRUE(wait_for([&] {
    const std::string log = headless_test::read_log(root);
    return log.find("ocr_backlog_stopped") != std::string::npos || log.find("ocr_backlog_done") != std::string::npos;
  }));
  EXPECT_FALSE(fs::exists(vault)) << "the deleted vault's folder came back";
  const json list = app.call("vault-unlock|vault_list");
  ASSERT_TRUE(list.contains("ok")) << list.dump();
  for (const auto& v : list["ok"]) EXPECT_NE(v["id"], id) << list.dump();
  EXPECT_EQ(app.finish(), 0);
  EXPECT_FALSE(fs::exists(vault));
  headless_test::remove_root(root);
  fs::remove_all(fx);
}

}  // namespace
}  // namespace zuvo::unlock_test
