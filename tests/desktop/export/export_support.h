// What the export host tests share: a vault, unlocked in one zuvo_headless,
// with notes and attachments made through its commands, and small file
// helpers.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/vault_registry.h"
#include "core/unlock/vault_writer.h"
#include "tests/desktop/headless_driver.h"

namespace zuvo::export_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using headless_test::HeadlessProcess;

// A file that cannot be opened reads as an empty string, with no failure raised, so an empty
// result does not prove that the file exists.
inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
inline void put(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}
// Uses EXPECT because ASSERT would need a void function; after a failed stat the zeroed struct
// makes the result 0.
inline int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mtim.tv_sec;
}
// Sorted because directory order is unspecified. A missing folder gives an empty list through the
// error code, so an empty result covers both absent and empty folders.
inline std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}
inline json bytes_json(const std::string& s) {
  json a = json::array();
  // Reading through unsigned char keeps a byte such as 0xE9 as 233 instead of a negative number.
  for (unsigned char c : s) a.push_back(c);
  return a;
}
inline bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A vault of sealed Markdown notes (no keyring needed), unlocked in one
// running zuvo_headless; `out` is a folder outside the program's folders.
class UnlockedHost : public ::testing::Test {
 protected:
  // tag() and env() are called here, not in a constructor, so a derived fixture's overrides take
  // effect. The vault must be on disk before the host starts and unlocks it.
  void SetUp() override {
    root_ = headless_test::make_root(tag());
    id_ = vault_id_to_string(*new_uuid_v7());
    vault_ = headless_test::add_vault(root_, id_, unlock_test::write_vault(unlock_test::Gen::ZUV1, "pw"));
    out_ = root_ / "out";
    fs::create_directories(out_);
    host_ = std::make_unique<HeadlessProcess>(root_, env());
    json opened = host_->call("vault-unlock|unlock", {{"vaultId", id_}, {"password", "pw"}});
    ASSERT_TRUE(opened.contains("ok")) << opened.dump() << headless_test::read_log(root_);
  }
  void TearDown() override {
    // The host goes before the folder it was started in; reset does nothing if SetUp stopped
    // early.
    host_.reset();
    headless_test::remove_root(root_);
  }
  virtual std::string tag() const { return "export"; }
  // An override replaces this whole list, the debug log setting included.
  virtual std::vector<std::string> env() const { return {"ZUVO_LOG=debug"}; }

  json call(const std::string& cmd, json args = json::object()) { return host_->call(cmd, std::move(args)); }
  std::string note(const std::string& text) {
    json r = call("notes|note_create", {{"plaintext", text}});
    EXPECT_TRUE(r.contains("ok") && r["ok"].is_string()) << r.dump();
    return r.value("ok", std::string());
  }
  // A refused read has no "ok", so the subscript gives null and get throws, which fails the test.
  std::string read_note(const std::string& id) { return call("notes|note_read", {{"noteId", id}})["ok"].get<std::string>(); }
  std::string attachment(const std::string& filename, const std::string& bytes) {
    json r = call("attachments|attachment_import",
                  {{"source", {{"kind", "bytes"}, {"bytes", bytes_json(bytes)}, {"filename", filename}}}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    return r["ok"].value("id", std::string());
  }
  fs::path app_dir() const { return root_ / "data" / "quvant.desktop"; }
  fs::path state_dir() const { return root_ / "state" / "quvant.desktop"; }

  fs::path root_, vault_, out_;
  std::string id_;
  std::unique_ptr<HeadlessProcess> host_;
};

// Equality with this covers the whole answer, so an error carrying a "detail" member does not
// match.
inline json error_kind(const std::string& kind) { return json{{"error", {{"kind", kind}}}}; }

}  // namespace zuvo::export_test
