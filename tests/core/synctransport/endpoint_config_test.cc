// The file form of "sync-config.json" and the store with its invite-code
// carry-over.
#include <gtest/gtest.h>

#include <fstream>

#include "core/plugins/sync/transport/endpoint_config.h"
#include "core/support/test_support.h"
#include "core/synctransport/process_peer.h"

namespace zuvo::sync {
namespace {

using K = SyncConfigError::Kind;

// The scheme is matched with its case, so an upper-case HTTPS does not count, and both slashes are
// needed.
TEST(SyncEndpointConfig, HttpsUrls) {
  EXPECT_TRUE(is_https_url("https://x"));
  EXPECT_FALSE(is_https_url("HTTPS://x"));
  EXPECT_FALSE(is_https_url("https:/"));
}

TEST(SyncEndpointConfig, FileFormAndReader) {
  // An unset URL is written as null, while an unset pin or invite code is left out altogether.
  EXPECT_EQ(encode_sync_config_file({}), "{\n  \"endpoint_url\": null\n}");
  EXPECT_EQ(encode_sync_config_file({"https://s", "ab", "inv"}),
            "{\n  \"endpoint_url\": \"https://s\",\n  \"cert_pin_hex\": \"ab\",\n  \"invite_code\": \"inv\"\n}");
  auto b = [](std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  // The order of keys is free and unknown keys are skipped, whatever their value.
  EXPECT_EQ(*decode_sync_config(b(R"({"invite_code":"i","other":{"x":[1]},"endpoint_url":"u"})")),
            (SyncEndpointConfig{"u", std::nullopt, "i"}));
  EXPECT_EQ(*decode_sync_config(b(R"({"endpoint_url":null,"cert_pin_hex":null})")), SyncEndpointConfig{});
  // A repeated key, a value of the wrong type, text after the object, a top-level value that is
  // not an object and empty input are all refused rather than partly read.
  for (std::string_view bad : {R"({"endpoint_url":"a","endpoint_url":"b"})", R"({"endpoint_url":1})",
                               R"({"invite_code":["x"]})", R"({"endpoint_url":"a"} x)", "[]", "\"x\"", ""}) {
    EXPECT_FALSE(decode_sync_config(b(bad))) << bad;
  }
  // The detail object appears for the Io kind, which carries a cause; TlsFailure below is written
  // without it.
  EXPECT_EQ(sync_config_error_json({K::Io, IoFailureKind::NoSpace}).dump(),
            R"({"kind":"Io","detail":{"io_error_kind":"NoSpace"}})");
  EXPECT_EQ(sync_config_error_json({K::TlsFailure}).dump(), R"({"kind":"TlsFailure"})");
}

// Hands out one folder for both paths and drops events. Left unset, it stands for a system without
// a configuration folder.
struct DirProvider final : VaultPathProvider {
  std::optional<Path> base_dir() const override { return dir; }
  std::optional<Path> account_dir() const override { return dir; }
  void emit_event(std::string_view, const nlohmann::json&) const override {}
  std::optional<Path> dir;
};

TEST(SyncEndpointConfig, StoreCarriesTheInviteCodeOnlyForTheSameUrl) {
  DirProvider p;
  p.dir = sync_test::make_temp_dir("syncconfig") / "config";
  auto& io = local_vault_io();
  // The invite argument has three meanings: nullopt keeps the stored code if the URL is unchanged,
  // an empty string clears it, and other text replaces it.
  auto store = [&](std::optional<std::string> url, std::optional<std::string> invite) {
    return test_support::run(store_sync_endpoint(p, io, url, invite));
  };
  auto read_file = [&] { return sync_test::read_text(*p.dir / "sync-config.json"); };
  ASSERT_TRUE(store("https://a.example", "inv1"));  // creates the folder
  // A stored pin never survives a store; the same URL keeps the code.
  std::ofstream(*p.dir / "sync-config.json")
      << R"({"endpoint_url":"https://a.example","cert_pin_hex":"ff","invite_code":"inv1","extra":1})";
  // The temporary file stream above is closed at the end of its statement, so the store reads the
  // complete text. The unknown key "extra" is lost in the rewrite along with the pin.
  auto same = store("https://a.example", std::nullopt);
  ASSERT_TRUE(same);
  EXPECT_EQ(endpoint_pin_json(*same).dump(), R"({"fingerprint":null,"pin_source":"platform_trust_store"})");
  EXPECT_EQ(read_file(), "{\n  \"endpoint_url\": \"https://a.example\",\n  \"invite_code\": \"inv1\"\n}");
  ASSERT_TRUE(store("https://a.example/", std::nullopt));  // another URL, byte for byte
  EXPECT_EQ(read_file(), "{\n  \"endpoint_url\": \"https://a.example/\"\n}");
  ASSERT_TRUE(store("https://a.example/", "inv2"));
  ASSERT_TRUE(store("https://a.example/", ""));  // an empty code clears it
  EXPECT_EQ(read_file(), "{\n  \"endpoint_url\": \"https://a.example/\"\n}");
  // Plain http is accepted for this loopback address. There is no TLS, hence no pin source.
  auto plain = store("http://[::1]:8080", "x");
  ASSERT_TRUE(plain);
  EXPECT_EQ(endpoint_pin_json(*plain).dump(), R"({"fingerprint":null,"pin_source":null})");
  // A corrupt file refuses every store with a URL, but not a clear.
  std::ofstream(*p.dir / "sync-config.json") << "{corrupt";
  // The old file is read before anything is written, so a refusal leaves its text as it was.
  EXPECT_EQ(store("https://b.example", std::nullopt).error().kind, K::Parse);
  EXPECT_EQ(read_file(), "{corrupt");
  // The scheme is judged before the file is read; otherwise the corrupt text would give Parse here
  // as well.
  EXPECT_EQ(store("http://example.com:1", std::nullopt).error().kind, K::InsecureScheme);
  // Clearing needs nothing from the old file, which makes it the way out of a corrupt one. An
  // invite code without a URL is not stored.
  ASSERT_TRUE(store(std::nullopt, "ignored"));
  EXPECT_EQ(read_file(), "{\n  \"endpoint_url\": null\n}");
  auto view = test_support::run(read_sync_endpoint(p, io));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->dump(), R"({"endpoint_url":null,"cert_pin_hex":null,"pin_source":null,"invite_code":null})");
  // No configuration folder: Io with Other.
  DirProvider none;
  EXPECT_EQ(test_support::run(store_sync_endpoint(none, io, "https://x", std::nullopt)).error(),
            (SyncConfigError{K::Io, IoFailureKind::Other}));
  // The provider's folder is a subfolder of the temporary one, so its parent is what has to be
  // removed.
  std::filesystem::remove_all(p.dir->parent_path());
}

}  // namespace
}  // namespace zuvo::sync
