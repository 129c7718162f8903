// OCR through zuvo_headless with generated tiny models: images read at
// import, by the composer's read and by the backlog after a restart, found
// by note search; nothing recognised lies in the clear on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugins/attachments/blob.h"
#include "core/plugins/attachments/text_cache.h"
#include "core/session/slots.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_meta_identity.h"
#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::byte_array;
using headless_test::call;
using headless_test::slurp;

// The script's first argument picks what it makes: "models", "image", "pdf" or "blanks". Its path
// is built from ZUVO_SOURCE_DIR, so the tests do not depend on the folder they are started in.
std::string script() { return std::string(ZUVO_SOURCE_DIR) + "/tests/core/extraction/make_ocr_models.py"; }

// The models and two images, outside the program's folders.
struct Fixtures {
  // Holds the "models" folder, the two pictures and whatever PDFs or blanks a test adds. Each test
  // removes it as its last step.
  fs::path dir;
  // The bytes of the two PNG files: `upright` reads as "zuvo ocr", `turned` as "scan dev".
  std::string upright, turned;
};

// The folder name carries the tag and the process id, so tests running side by side do not share
// files; a leftover of the same name is cleared first. The checks are EXPECT because gtest's fatal
// assertions cannot be used in a function that returns a value.
Fixtures make_fixtures(const std::string& tag) {
  Fixtures f;
  f.dir = fs::temp_directory_path() / ("zuvo-ocr-fixtures-" + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(f.dir);
  fs::create_directories(f.dir);
  EXPECT_EQ(std::system(("/usr/bin/python3 " + script() + " models " + (f.dir / "models").string()).c_str()), 0);
  EXPECT_EQ(std::system(("/usr/bin/python3 " + script() + " image " + (f.dir / "a.png").string() + " 'zuvo ocr'").c_str()), 0);
  EXPECT_EQ(
      std::system(("/usr/bin/python3 " + script() + " image " + (f.dir / "b.png").string() + " 'scan dev' turned").c_str()),
      0);
  f.upright = slurp(f.dir / "a.png");
  f.turned = slurp(f.dir / "b.png");
  return f;
}

// The key tier the program unlocks the vault with.
KeyTier tier_of(const WrittenVault& written) {
  // A group key, where the vault has one, comes before the root key. The keys are copied, so
  // `written` stays usable for later calls.
  if (written.group_key) return KeyTier{KeyTier::Kind::Group, written.group_key->copy()};
  return KeyTier{KeyTier::Kind::Owner, written.root_key.copy()};
}

// This just builds the request. It takes effect when the caller passes it to app.send() or
// run_calls().
json import_bytes(const std::string& bytes, const std::string& name) {
  return call("attachments|attachment_import",
              {{"source", {{"kind", "bytes"}, {"bytes", byte_array(bytes)}, {"filename", name}}}});
}

// The engine loads on a worker after start; the composer's read (which
// needs no vault) answers "unsupported" until it is there.
void wait_for_engine(headless_test::HeadlessProcess& app, const std::string& png) {
  // Kept outside the loop so that the failure message can show the last answer.
  json r;
  // A hundred tries with 50 ms between them give the engine at least five seconds, plus the time
  // the calls themselves take.
  for (int i = 0; i < 100; ++i) {
    r = app.call("attachments|attachment_extract_ephemeral",
                 {{"source", {{"kind", "bytes"}, {"bytes", byte_array(png)}, {"filename", "probe.png"}}}});
    if (r["ok"]["status"] == "ok") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // FAIL returns from this helper and not from the test, so the caller carries on to its own
  // checks.
  FAIL() << "the engine never became ready: " << r.dump();
}

void expect_no_recognised_text(const fs::path& root) {
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string bytes = slurp(e.path());
    for (const char* phrase : {"zuvo ocr", "scan dev"})
      EXPECT_EQ(bytes.find(phrase), std::string::npos) << phrase << " in " << e.path();
  }
}

// Collects progress payloads into `seen` until `want` is among them. It gives up quietly after ten
// rounds, so the caller must check `seen` itself.
void progress_until(headless_test::HeadlessProcess& app, std::vector<json>& seen, const json& want) {
  auto take = [&](const json& events) {
    for (const auto& e : events)
      if (e["event"] == "ocr-backlog-progress") seen.push_back(e["payload"]);
  };
  take(json(app.take_line_events()));
  for (int round = 0; round < 10 && std::find(seen.begin(), seen.end(), want) == seen.end(); ++round) {
    // Progress events can come on their own or together with an answer, so each round asks for
    // both; taking one kind alone could miss the payload waited for.
    take(app.events("ocr-backlog-progress", 10000));
    take(json(app.take_line_events()));
  }
}

TEST(OcrHost, ImportedImagesAreReadAndFoundBySearch) {
  // The tag keeps these fixtures apart from those of the other tests in the same process.
  const Fixtures fx = make_fixtures("import");
  const fs::path root = headless_test::make_root("ocr-import");
  const std::string id_text = vault_id_to_string(*new_uuid_v7());
  const fs::path vault = headless_test::add_vault(root, id_text, write_vault(Gen::ZUV8, "correct horse"));
  // The variable points the program at the generated models; a run without it has no engine, which
  // the backlog test relies on.
  headless_test::HeadlessProcess app(root, {"ZUVO_TEST_OCR_MODELS=" + (fx.dir / "models").string()});
  // The engine must be up before the imports below, or they would store no text and the reads
  // would come back empty.
  wait_for_engine(app, fx.upright);
  const json e = app.call("attachments|attachment_extract_ephemeral",
                          {{"source", {{"kind", "bytes"}, {"bytes", byte_array(fx.turned)}, {"filename", "b.png"}}}});
  // The vault is still locked at this point, so this shows both that the composer's read needs no
  // vault and that a turned picture is read.
  EXPECT_EQ(e["ok"]["text"], "scan dev") << e.dump();

  ASSERT_TRUE(app.call("vault-unlock|unlock", {{"vaultId", id_text}, {"password", "correct horse"}}).contains("ok"));
  const json a = app.send(import_bytes(fx.upright, "shot.png"));
  const json b = app.send(import_bytes(fx.turned, "turned.png"));
  ASSERT_TRUE(a.contains("ok") && b.contains("ok")) << a.dump() << b.dump();
  const std::string ida = a["ok"]["id"], idb = b["ok"]["id"];
  // Read straight after the import, without waiting for a pass: the text was recognised and cached
  // as part of the import.
  const json ra = app.call("attachments|attachment_read_extracted_text", {{"id", ida}});
  const json rb = app.call("attachments|attachment_read_extracted_text", {{"id", idb}});
  EXPECT_EQ(ra["ok"]["text"], "zuvo ocr") << ra.dump();
  EXPECT_EQ(ra["ok"]["source_format"], "image");
  EXPECT_EQ(rb["ok"]["text"], "scan dev") << rb.dump();
  // The note's own words are just "Shots" and the embeds, so the hits below can come from nowhere
  // but the pictures.
  const json note = app.call("notes|note_create", {{"plaintext", "# Shots\n![[att:" + ida + "]]\n![[att:" + idb + "]]\n"}});
  ASSERT_TRUE(note.contains("ok")) << note.dump();
  // Two words come from each picture and both pictures sit in one note, so each query must give
  // exactly one hit.
  for (const char* word : {"zuvo", "ocr", "scan", "dev"}) {
    const json hits = app.call("notes|note_search", {{"query", word}});
    ASSERT_EQ(hits["ok"].size(), 1u) << word << hits.dump();
    EXPECT_EQ(hits["ok"][0]["note_id"], note["ok"]);
  }
  EXPECT_EQ(app.finish(), 0);
  expect_no_recognised_text(root);
  headless_test::remove_root(root);
  fs::remove_all(fx.dir);
}

// A dictionary the engine cannot use leaves the program up without OCR, and
// says so once in the log.
TEST(OcrHost, AnUnusableDictionaryLeavesOcrUnavailable) {
  const Fixtures fx = make_fixtures("dictionary");
  const fs::path dict = fx.dir / "models" / "ppocrv5_dict.txt";
  // The cases change the same dictionary file in turn, so their order matters: the second starts
  // from the folder that the first has left.
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a folder",
       [&] {
         // A folder under the dictionary's name exists but cannot be read as a file.
         fs::remove(dict);
         fs::create_directory(dict);
       }},
      {"not UTF-8",
       [&] {
         // By now the dictionary is a folder, hence remove_all.
         fs::remove_all(dict);
         // The byte 0xff occurs in no valid UTF-8 text, so the second line cannot be decoded.
         std::ofstream(dict, std::ios::binary) << "a\r\nc\xff\r\nd\r\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    // A fresh root for each case gives it a log of its own; otherwise the message from the first
    // case would satisfy the second.
    const fs::path root = headless_test::make_root("ocr-dictionary");
    headless_test::HeadlessProcess app(root, {"ZUVO_TEST_OCR_MODELS=" + (fx.dir / "models").string()});
    // The program must have started in spite of the bad dictionary.
    ASSERT_TRUE(app.running());
    // The engine loads in the background, so the log is polled for up to a minute. The loop ends
    // on the message or on the deadline, and the check after it tells which.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (headless_test::read_log(root).find("OCR weights unavailable") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(headless_test::read_log(root).find("OCR weights unavailable"), std::string::npos);
    // Asked after the log line has appeared, so "unsupported" here means that OCR is out for good
    // and not that the engine is still loading.
    const json read = app.call("attachments|attachment_extract_ephemeral",
                               {{"source", {{"kind", "bytes"}, {"bytes", byte_array(fx.upright)}, {"filename", "a.png"}}}});
    EXPECT_EQ(read["ok"]["status"], "unsupported") << read.dump();
    EXPECT_EQ(app.finish(), 0);
    headless_test::remove_root(root);
  }
  fs::remove_all(fx.dir);
}

TEST(OcrHost, TheBacklogReadsImagesImportedWithoutAnEngine) {
  const Fixtures fx = make_fixtures("backlog");
  const fs::path root = headless_test::make_root("ocr-backlog-read");
  const std::string id_text = vault_id_to_string(*new_uuid_v7());
  // Kept in a variable because the test needs the vault's keys later, to write a record of its
  // own.
  const WrittenVault written = write_vault(Gen::ZUV8, "correct horse");
  const fs::path vault = headless_test::add_vault(root, id_text, written);
  const json unlock = call("vault-unlock|unlock", {{"vaultId", id_text}, {"password", "correct horse"}});
  // Without models: nothing is read, nothing stored.
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script() + " pdf " + (fx.dir / "scan.pdf").string() + " 'g:zuvo ocr'").c_str()), 0);
  // This run gets no models, so the two pictures and the scan are imported with their text still
  // to be read.
  auto made = headless_test::run_calls(root, {unlock, import_bytes(fx.upright, "shot.png"), import_bytes(fx.turned, "turned.png"),
                                              import_bytes(slurp(fx.dir / "scan.pdf"), "scan.pdf")});
  ASSERT_EQ(made.size(), 4u);
  for (size_t i = 1; i < 4; ++i) ASSERT_TRUE(made[i].contains("ok")) << made[i].dump();
  const std::string ida = made[1]["ok"]["id"], idb = made[2]["ok"]["id"], idscan = made[3]["ok"]["id"];
  for (const std::string& id : {ida, idb, idscan}) EXPECT_FALSE(fs::exists(vault / "attachments-text" / id));
  // An older import stored an "unsupported" record for one of them.
  {
    // The record is sealed the way the program does it: the subkey for attachment text is derived
    // from the vault's key tier and the family in vault.meta, and the account goes in as well.
    // With another key or account the program could not open it.
    auto identity = read_vault_meta_identity(vault / "vault.meta");
    ASSERT_TRUE(identity);
    const KeyTier tier = tier_of(written);
    const Key32 text_key = singleton_subkey(tier, identity->v2_family, subkey_label::kAttachmentText);
    attachments::ExtractedTextRecord rec;
    // The pass must take this old "unsupported" record as work still to do and replace it: the
    // second picture reads as "scan dev" further down.
    rec.status = attachments::ExtractedTextStatus::Unsupported;
    rec.source_format = attachments::SourceFormat::Image;
    ASSERT_TRUE(attachments::write_text_cache(vault, text_key.span(), identity->account.span(),
                                              *attachments::parse_attachment_id_hex(idb), rec));
  }
  // The notes are written while the attachments have no text, so the pass has to bring its
  // findings into the search index for notes that already exist.
  auto noted = headless_test::run_calls(
      root, {unlock, call("notes|note_create", {{"plaintext", "# Shots\n![[att:" + ida + "]]\n![[att:" + idb + "]]\n"}}),
             call("notes|note_create", {{"plaintext", "# Scan\n![[att:" + idscan + "]]\n"}}),
             call("notes|note_search", {{"query", "zuvo"}})});
  ASSERT_EQ(noted.size(), 4u);
  ASSERT_TRUE(noted[1].contains("ok") && noted[2].contains("ok")) << noted[1].dump() << noted[2].dump();
  // The empty result proves that "zuvo" does not come from the note itself.
  EXPECT_TRUE(noted[3]["ok"].empty()) << noted[3].dump();

  // After a restart with models, the unlock's pass reads both.
  headless_test::HeadlessProcess app(root, {"ZUVO_TEST_OCR_MODELS=" + (fx.dir / "models").string()});
  // The unlock starts the pass, so the engine has to be ready first; a pass without it would leave
  // the pictures unread.
  wait_for_engine(app, fx.upright);
  ASSERT_TRUE(app.send(unlock).contains("ok"));
  std::vector<json> progress;
  progress_until(app, progress, json::parse(R"({"remaining":0,"done":3})"));
  // Three items are pending, among them the one with the old record, and in each payload the two
  // numbers add up to three: 3 and 0 at the start, 1 and 2 on the way, 0 and 3 at the end.
  for (const char* p : {R"({"remaining":3,"done":0})", R"({"remaining":1,"done":2})", R"({"remaining":0,"done":3})"})
    EXPECT_NE(std::find(progress.begin(), progress.end(), json::parse(p)), progress.end()) << p << json(progress).dump();
  EXPECT_EQ(app.call("attachments|attachment_read_extracted_text", {{"id", ida}})["ok"]["text"], "zuvo ocr");
  EXPECT_EQ(app.call("attachments|attachment_read_extracted_text", {{"id", idb}})["ok"]["text"], "scan dev");
  const json scan = app.call("attachments|attachment_read_extracted_text", {{"id", idscan}});
  EXPECT_EQ(scan["ok"]["text"], "zuvo ocr") << scan.dump();
  EXPECT_EQ(scan["ok"]["source_format"], "pdf");
  // "dev" is in the turned picture alone, so the hit must be the first note. That picture is the
  // one whose old record had to be replaced.
  const json dev = app.call("notes|note_search", {{"query", "dev"}});
  ASSERT_EQ(dev["ok"].size(), 1u) << dev.dump();
  EXPECT_EQ(dev["ok"][0]["note_id"], noted[1]["ok"]);
  // "ocr" is in the upright picture and in the scan, which are embedded in different notes, so
  // both notes are found.
  const json both = app.call("notes|note_search", {{"query", "ocr"}});
  EXPECT_EQ(both["ok"].size(), 2u) << "the shot and the scan" << both.dump();
  EXPECT_EQ(app.finish(), 0);
  expect_no_recognised_text(root);
  headless_test::remove_root(root);
  fs::remove_all(fx.dir);
}

// A page scanned at 600 dpi is within the image decoder's limits: its image
// is read beside the next page's, and the scan is not cached without it.
TEST(OcrHost, APageScannedAt600DpiIsReadAtImport) {
  const Fixtures fx = make_fixtures("600dpi");
  const fs::path root = headless_test::make_root("ocr-600dpi");
  const std::string id_text = vault_id_to_string(*new_uuid_v7());
  headless_test::add_vault(root, id_text, write_vault(Gen::ZUV8, "correct horse"));
  const fs::path pdf = fx.dir / "a4.pdf";
  // Each argument after the file name makes one page: a black one first, then a grey one with
  // words.
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script() + " pdf " + pdf.string() + " 'b:' 'g:zuvo ocr'").c_str()), 0);
  headless_test::HeadlessProcess app(root, {"ZUVO_TEST_OCR_MODELS=" + (fx.dir / "models").string()});
  wait_for_engine(app, fx.upright);
  ASSERT_TRUE(app.call("vault-unlock|unlock", {{"vaultId", id_text}, {"password", "correct horse"}}).contains("ok"));
  const json made = app.send(import_bytes(slurp(pdf), "a4.pdf"));
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  const json extracted = app.call("attachments|attachment_read_extracted_text", {{"id", made["ok"]["id"]}});
  // A scan left uncached would answer null here, and indexing that for its text would hide the
  // cause.
  ASSERT_TRUE(extracted["ok"].is_object()) << extracted.dump();
  // The test recogniser reads the black page as one letter.
  const std::string text = extracted["ok"]["text"];
  // Page texts are joined by a single newline: one letter, the newline, then "zuvo ocr". Were the
  // first page skipped, there would be no newline and this check and the next would fail.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_TRUE(text.ends_with("\nzuvo ocr")) << text;
  EXPECT_EQ(app.finish(), 0);
  headless_test::remove_root(root);
  fs::remove_all(fx.dir);
}

// Each image form a scan may hold, imported through the host: the forms the
// reader decodes give their words to the cache and to search, the others
// leave the scan empty. Each page's words are its own, so a hit names its form.
TEST(OcrHost, ScanImageFormsAreReadOrSkippedAtImport) {
  const Fixtures fx = make_fixtures("forms");
  const fs::path root = headless_test::make_root("ocr-scan-forms");
  const std::string id_text = vault_id_to_string(*new_uuid_v7());
  const fs::path vault = headless_test::add_vault(root, id_text, write_vault(Gen::ZUV8, "correct horse"));
  struct Case {
    // Put in front of the words in the script's page argument, so "g:" and "scan dev" become
    // 'g:scan dev'. The empty mode is the script's default form.
    const char* mode;
    // Two words with one space, the first exactly four letters long: the search at the end cuts
    // them at fixed places. No word may be used in two rows, or a hit would no longer name its
    // form.
    const char* words;
    // Whether the reader decodes this form, and so whether text and search hits are expected.
    bool read;
  };
  const Case cases[] = {
      {"", "zuvo ocr", true},    // RGB behind Flate
      {"g:", "scan dev", true},  // grey behind Flate
      {"j:", "dune sea", true},  // a JPEG
      {"f:", "nova sun", false}, // Flate before DCT
      {"8:", "aces red", false}, // ASCII85 then Flate
      {"a:", "cone rod", false}, // ASCIIHex then Flate
      {"n:", "code urn", false}, // no filter
      {"k:", "cars nod", false}, // CMYK
      {"i:", "ruse cod", false}, // indexed
      {"w:", "dear ova", false}, // 16 bits a component
  };
  headless_test::HeadlessProcess app(root, {"ZUVO_TEST_OCR_MODELS=" + (fx.dir / "models").string()});
  wait_for_engine(app, fx.upright);
  ASSERT_TRUE(app.call("vault-unlock|unlock", {{"vaultId", id_text}, {"password", "correct horse"}}).contains("ok"));
  // Collects one embed for each form, so a single note leads to all ten scans. Its heading holds
  // none of the words.
  std::string note_text = "# Forms\n";
  for (const Case& c : cases) {
    // "zuvo ocr" becomes "zuvo-ocr.pdf": the path goes into the shell command unquoted and must
    // have no space, and the name differs from the phrase that the final walk over the disk looks
    // for.
    std::string name = c.words;
    std::replace(name.begin(), name.end(), ' ', '-');
    const fs::path pdf = fx.dir / (name + ".pdf");
    ASSERT_EQ(std::system(("/usr/bin/python3 " + script() + " pdf " + pdf.string() + " '" + c.mode + c.words + "'").c_str()), 0);
    const std::string bytes = slurp(pdf);
    const json made = app.send(import_bytes(bytes, pdf.filename().string()));
    ASSERT_TRUE(made.contains("ok")) << c.words << made.dump();
    const std::string id = made["ok"]["id"];
    note_text += "![[att:" + id + "]]\n";
    const json extracted = app.call("attachments|attachment_read_extracted_text", {{"id", id}});
    // A form that is not decoded is no error: the import succeeds and the text is null. That null
    // looks the same as for a scan still waiting, so the file check below is what tells the two
    // apart.
    if (c.read) {
      EXPECT_EQ(extracted["ok"]["text"], c.words) << c.mode << extracted.dump();
      EXPECT_EQ(extracted["ok"]["source_format"], "pdf") << c.mode;
    } else {
      EXPECT_EQ(extracted, json::parse(R"({"ok":null})")) << c.mode << extracted.dump();
    }
    // Read or found empty, the outcome is kept: the backlog does not try it again.
    EXPECT_TRUE(fs::exists(vault / "attachments-text" / id)) << c.mode;
    // The stored file reads back as it was imported.
    const json raw = app.call("attachments|attachment_read_text", {{"id", id}});
    ASSERT_TRUE(raw.contains("ok")) << c.mode << raw.dump();
    // The PDF is read as plain text here, so its header must come first, whatever the outcome of
    // the OCR was.
    EXPECT_TRUE(raw["ok"]["text"].get<std::string>().starts_with("%PDF-1.4\n")) << c.mode;
    EXPECT_EQ(raw["ok"]["truncated"], false) << c.mode;
  }
  const json note = app.call("notes|note_create", {{"plaintext", note_text}});
  ASSERT_TRUE(note.contains("ok")) << note.dump();
  for (const Case& c : cases) {
    const std::string words = c.words;
    // For "zuvo ocr" this gives "zuvo" from positions 0 to 3 and "ocr" from position 5 on,
    // skipping the space.
    for (const std::string& word : {words.substr(0, 4), words.substr(5)}) {
      const json hits = app.call("notes|note_search", {{"query", word}});
      ASSERT_TRUE(hits.contains("ok")) << hits.dump();
      // One hit is the note itself. A word from a form that was not decoded must find nothing,
      // although its scan is embedded in the same note.
      EXPECT_EQ(hits["ok"].size(), c.read ? 1u : 0u) << c.mode << word << hits.dump();
    }
  }
  EXPECT_EQ(app.finish(), 0);
  expect_no_recognised_text(root);
  headless_test::remove_root(root);
  fs::remove_all(fx.dir);
}

// Progress payloads until one with nothing remaining (or `stop` says so).
std::vector<json> progress_while(headless_test::HeadlessProcess& app, const std::function<bool(const json&)>& stop) {
  // Starts empty on each call, so payloads that an earlier call has already taken are not seen
  // again.
  std::vector<json> seen;
  auto take = [&](const json& events) {
    for (const auto& e : events)
      if (e["event"] == "ocr-backlog-progress") seen.push_back(e["payload"]);
  };
  // If no payload satisfies `stop` in 200 rounds, what has come so far is returned without a
  // failure.
  for (int round = 0; round < 200; ++round) {
    take(json(app.take_line_events()));
    take(app.events("ocr-backlog-progress", 10000));
    take(json(app.take_line_events()));
    // The test runs after a whole round has been taken in, so payloads behind the matching one are
    // returned as well and back() is the latest to arrive.
    for (const json& p : seen)
      if (stop(p)) return seen;
  }
  return seen;
}

// Each record a pass has stored opens under the vault's key.
size_t open_records(const fs::path& vault, const WrittenVault& written) {
  // The key is derived from vault.meta and the written keys, without the program's help, so
  // records can be checked while it is not running.
  auto identity = read_vault_meta_identity(vault / "vault.meta");
  EXPECT_TRUE(identity);
  const KeyTier tier = tier_of(written);
  const Key32 text_key = singleton_subkey(tier, identity->v2_family, subkey_label::kAttachmentText);
  size_t n = 0;
  // With the error code a missing folder gives an empty range and a count of zero instead of an
  // exception, which covers a vault where no text has been stored yet.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(vault / "attachments-text", ec)) {
    auto id = attachments::parse_attachment_id_hex(e.path().filename().string());
    if (!id) continue;  // a staging file of the crash-safe write is not a record
    // Opening the record is the real check: a file cut short by the kill would still exist under
    // its id, but would not open.
    EXPECT_TRUE(attachments::read_text_cache(vault, text_key.span(), identity->account.span(), *id))
        << e.path() << " does not open";
    ++n;
  }
  return n;
}

TEST(OcrHost, ALockStopsThePassAndAKillLeavesEveryRecordWhole) {
  const Fixtures fx = make_fixtures("stop");
  // There must be enough large pictures that the pass is still busy when the lock or the kill
  // arrives; the checks for fewer than kImages fail if it finishes first.
  constexpr int kImages = 24;
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script() + " blanks " + fx.dir.string() + " " +
                         std::to_string(kImages) + " 1920 1080").c_str()), 0);
  const fs::path root = headless_test::make_root("ocr-backlog-stop");
  const std::string id_text = vault_id_to_string(*new_uuid_v7());
  const WrittenVault written = write_vault(Gen::ZUV8, "correct horse");
  const fs::path vault = headless_test::add_vault(root, id_text, written);
  const json unlock = call("vault-unlock|unlock", {{"vaultId", id_text}, {"password", "correct horse"}});
  std::vector<json> lines{unlock};
  for (int i = 0; i < kImages; ++i)
    lines.push_back(import_bytes(slurp(fx.dir / ("blank" + std::to_string(i) + ".png")), "blank" + std::to_string(i) + ".png"));
  // Imported without models, so all 24 pictures are left for the backlog and no record exists yet.
  auto made = headless_test::run_calls(root, lines);
  ASSERT_EQ(made.size(), lines.size());
  for (const auto& m : made) ASSERT_TRUE(m.contains("ok")) << m.dump();
  EXPECT_EQ(open_records(vault, written), 0u);
  const std::vector<std::string> env{"ZUVO_TEST_OCR_MODELS=" + (fx.dir / "models").string()};

  {
    // A lock once the first item is stored ends the pass early.
    headless_test::HeadlessProcess app(root, env);
    wait_for_engine(app, fx.upright);
    ASSERT_TRUE(app.send(unlock).contains("ok"));
    // Waiting for the first stored item makes sure that the lock meets a pass at work and not one
    // that has yet to begin.
    auto first = progress_while(app, [](const json& p) { return p["done"] >= 1; });
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(app.call("vault-unlock|lock").contains("ok"));
    // A stopped pass still ends with a payload that has nothing remaining, so "remaining" cannot
    // show that it was cut short. The count in "done" does: it must stay below 24.
    auto rest = progress_while(app, [](const json& p) { return p["remaining"] == 0; });
    ASSERT_FALSE(rest.empty());
    EXPECT_LT(rest.back()["done"].get<int>(), kImages) << json(rest).dump();
    EXPECT_EQ(app.finish(), 0) << headless_test::read_log(root);
    // The log gives the lock as the reason, which rules out that the pass ended early for some
    // other cause.
    EXPECT_NE(headless_test::read_log(root).find("event=\"ocr_backlog_stopped\" reason=\"locked\""), std::string::npos);
  }
  // Counted from the files after the program has ended. At least one record must be there, since
  // the lock came after the first was stored, but not all of them.
  const size_t after_lock = open_records(vault, written);
  EXPECT_GE(after_lock, 1u);
  EXPECT_LT(after_lock, size_t(kImages));
  {
    // Killed in the middle of the next pass: each record opens or is absent.
    headless_test::HeadlessProcess app(root, env);
    wait_for_engine(app, fx.upright);
    ASSERT_TRUE(app.send(unlock).contains("ok"));
    auto first = progress_while(app, [](const json& p) { return p["done"] >= 1; });
    ASSERT_FALSE(first.empty());
    // The program gets no chance to tidy up, so what is on disk is whatever the pass had written
    // at that moment.
    EXPECT_TRUE(app.kill_program());
    // The exit code is not checked, since a killed program need not end with zero.
    app.finish();
  }
  // Records from before the lock must survive the kill, so the count may not drop; open_records()
  // also fails the test for a record that does not open.
  EXPECT_GE(open_records(vault, written), after_lock);
  {
    // The pass after that finishes the rest.
    headless_test::HeadlessProcess app(root, env);
    wait_for_engine(app, fx.upright);
    ASSERT_TRUE(app.send(unlock).contains("ok"));
    auto all = progress_while(app, [](const json& p) { return p["remaining"] == 0; });
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(app.finish(), 0);
    // All 24 records are there after two broken passes, so neither the lock nor the kill left an
    // item that later passes overlook.
    EXPECT_EQ(open_records(vault, written), size_t(kImages)) << json(all).dump() << headless_test::read_log(root);
  }
  headless_test::remove_root(root);
  fs::remove_all(fx.dir);
}

}  // namespace
}  // namespace zuvo::unlock_test
