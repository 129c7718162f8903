// A person-born vault as the readers of its bearer token find it: one
// temporary folder as base and account folder, holding "sync-config.json"
// with the endpoint, the vault's folder with its "vault.meta" and no sync
// token, and "person-auth.json" as the test writes it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/synctransport/process_peer.h"
#include "protocol/secure.h"

namespace zuvo::sync_test {

class PersonVaultFolder final : public VaultPathProvider {
 public:
  PersonVaultFolder(const std::string& endpoint_url, const Bytes& meta) : dir_(make_temp_dir("personvault")) {
    std::ofstream(dir_ / "sync-config.json") << nlohmann::json{{"endpoint_url", endpoint_url}}.dump();
    fs::create_directories(vault());
    std::ofstream(vault() / "vault.meta", std::ios::binary)
        .write(reinterpret_cast<const char*>(meta.data()), std::streamsize(meta.size()));
  }
  ~PersonVaultFolder() override { fs::remove_all(dir_); }
  PersonVaultFolder(const PersonVaultFolder&) = delete;
  PersonVaultFolder& operator=(const PersonVaultFolder&) = delete;

  std::optional<Path> base_dir() const override { return dir_; }
  std::optional<Path> account_dir() const override { return dir_; }
  void emit_event(std::string_view, const nlohmann::json&) const override {}

  Path vault() const { return dir_ / "vault"; }
  void put_person_auth(const std::string& text) const {
    std::ofstream(dir_ / "person-auth.json", std::ios::trunc) << text;
  }

 private:
  fs::path dir_;
};

// "person-auth.json" texts that all carry the token "ab12": one the record's
// reader takes, and those it refuses.
inline const std::string kPersonAuthWithToken =
    R"({"person_id_hex":"11111111111111111111111111111111","device_id_hex":"","token_hex":"ab12"})";
struct RefusedPersonAuth {
  const char* name;
  std::string text;
};
inline const std::vector<RefusedPersonAuth> kRefusedPersonAuth = {
    {"no person_id_hex", R"({"device_id_hex":"","token_hex":"ab12"})"},
    {"a member given twice",
     R"({"person_id_hex":"11111111111111111111111111111111","device_id_hex":"","token_hex":"ab12","token_hex":"ab12"})"},
};

}  // namespace zuvo::sync_test
