// zuvo_test_server as a real peer of the client tests: started per test on
// loopback ports, driven through its control port, with an account and a
// device token made by a SCRAM login of the test's own.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "core/plugins/sync/transport/transport.h"
#include "core/synctransport/process_peer.h"

namespace zuvo::sync_test {

// Starts the server binary, reads its ports from the JSON it prints and steers it over a second,
// plain transport to the control port. The login helper works on whatever transport the test
// passes in, registers an account there and then runs the two SCRAM steps. Raw bytes travel
// between the helpers in std::string and become hex or base64 when they go into a message. A test
// checks ready() before calling control(), requests() or connections(), because these use the
// control transport without testing it.
inline std::string to_hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}
inline std::string b64(const std::string& b) {
  // Four characters for every started group of three bytes, plus one for the null EVP_EncodeBlock
  // appends: 32 bytes need 44 + 1. The resize below drops that null.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(b.data()),
                          static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}
// Returns the 32 raw bytes, not hex, so that results can serve as keys or be XORed.
inline std::string hmac(const std::string& key, const std::string& msg) {
  unsigned char out[32];
  unsigned int len = 32;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), 32);
}
inline std::string sha256(const std::string& m) {
  unsigned char out[32];
  SHA256(reinterpret_cast<const unsigned char*>(m.data()), m.size(), out);
  return std::string(reinterpret_cast<char*>(out), 32);
}
// The length counts bytes, so random_hex(16) gives 32 characters.
inline std::string random_hex(size_t bytes) {
  std::string b(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(bytes));
  return to_hex(b);
}

// A view without ownership: the string has to outlive the request, which is why the callers keep
// their bodies in named variables.
inline ByteView body_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline nlohmann::json json_of(const Bytes& b) {
  // With exceptions off, text that is not JSON gives a discarded value instead of a throw.
  return nlohmann::json::parse(b.begin(), b.end(), nullptr, false);
}

class SyncServerPeer {
 public:
  // `tls_dir` (optional) holds server.pem and server.key.
  explicit SyncServerPeer(const fs::path& dir, const char* host = "127.0.0.1",
                          std::optional<fs::path> tls_dir = std::nullopt)
      : host_(host) {
    // Port 0 lets the system choose, so servers running side by side do not collide. Ending at the
    // end of input ties the server to the pipe held by ChildProcess, which also closes if the test
    // process dies.
    std::vector<std::string> argv{std::string(ZUVO_BIN_DIR) + "/zuvo_test_server", "--host", host, "--port", "0",
                                  "--control-port", "0", "--exit-on-stdin-eof", "--keepalive-ms", "500"};
    if (tls_dir) {
      // Without `tls_dir` no TLS port is asked for, and tls_port_ stays 0 in https_url().
      argv.insert(argv.end(), {"--tls-port", "0", "--tls-cert", (*tls_dir / "server.pem").string(), "--tls-key",
                               (*tls_dir / "server.key").string()});
    }
    child_.emplace(argv, dir / ("server-" + random_hex(4) + ".log"));
    // Leaving here keeps control_ null, which is what ready() reports; output() then still shows
    // the server's log.
    if (!child_->wait_for("control_port")) return;
    std::string out = child_->output();
    // Cuts from the first opening brace to the first closing one, both included, so this relies on
    // the object being flat and on no brace in text before it.
    auto line = out.substr(out.find('{'), out.find('}') - out.find('{') + 1);
    auto j = nlohmann::json::parse(line);
    port_ = j["port"].get<uint16_t>();
    control_port_ = j["control_port"].get<uint16_t>();
    if (j.contains("tls_port")) tls_port_ = j["tls_port"].get<uint16_t>();
    // Set last, so ready() being true means the ports have been read as well.
    control_ = std::move(*sync::build_sync_transport("http://127.0.0.1:" + std::to_string(control_port_)));
  }
  bool ready() const { return control_ != nullptr; }
  std::string http_url() const { return "http://" + std::string(host_) + ":" + std::to_string(port_); }
  std::string https_url() const { return "https://" + std::string(host_) + ":" + std::to_string(tls_port_); }
  uint16_t port() const { return port_; }
  std::string output() const { return child_ ? child_->output() : ""; }

  // A null body is sent as an empty one. A failed request gives a null value; the HTTP status is
  // not looked at, so an error answer comes back as its parsed body.
  nlohmann::json control(sync::HttpMethod method, const std::string& path, const nlohmann::json& body = nullptr) {
    std::string text = body.is_null() ? "" : body.dump();
    auto r = control_->request(method, path, body_of(text), std::nullopt);
    if (!r) return nullptr;
    return json_of(r->body);
  }
  // The request log entries since the start.
  nlohmann::json requests() { return control(sync::HttpMethod::Get, "/log?since=0")["requests"]; }
  nlohmann::json connections() { return control(sync::HttpMethod::Get, "/log?since=0")["connections"]; }

 private:
  // Kept as a pointer, so the caller's text must live as long as this object; the default literal
  // does.
  const char* host_;
  std::optional<ChildProcess> child_;
  uint16_t port_ = 0, control_port_ = 0, tls_port_ = 0;
  std::unique_ptr<sync::SyncTransport> control_;
};

struct TestAccount {
  std::string account_hash_hex;
  std::string device_id_hex;
  std::string token_hex;
};

// Registers a fresh account and logs a device in with SCRAM-SHA-256; over
// TLS the final message carries the tls-exporter binding of its connection.
inline std::optional<TestAccount> register_and_login(sync::SyncTransport& t, std::string account = random_hex(16),
                                                     std::string device = random_hex(16)) {
  // The default account and device are drawn anew for each call, so two logins do not share an
  // account unless the test passes one in.
  const std::string user = account, password = "correct horse", salt = random_hex(16);
  const uint32_t iterations = 4096;
  std::string salt_bytes;
  // Registration sends the salt as hex, but the key derivation needs its bytes: "0a" becomes the
  // single byte 10.
  for (size_t i = 0; i < salt.size(); i += 2) salt_bytes.push_back(static_cast<char>(std::stoi(salt.substr(i, 2), nullptr, 16)));
  unsigned char salted[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt_bytes.data()), static_cast<int>(salt_bytes.size()),
                    iterations, EVP_sha256(), 32, salted);
  std::string salted_s(reinterpret_cast<char*>(salted), 32);
  // Registration passes on the hash of the client key, not the key or the password. The client key
  // stays here until the proof is made from it.
  std::string client_key = hmac(salted_s, "Client Key"), stored = sha256(client_key);
  std::string server_key = hmac(salted_s, "Server Key");
  nlohmann::json reg{{"account_hash_hex", account}, {"username", user}, {"salt_hex", salt},
                     {"stored_key_hex", to_hex(stored)}, {"server_key_hex", to_hex(server_key)},
                     {"iterations", iterations}};
  std::string reg_text = reg.dump();
  auto r = t.request(sync::HttpMethod::Post, "/auth/register", body_of(reg_text), std::nullopt);
  if (!r || r->status != 200) return std::nullopt;
  const std::string cnonce = random_hex(12);
  std::string init_text = nlohmann::json{{"account_hash_hex", account}, {"username", user}, {"client_nonce", cnonce}}.dump();
  auto init = t.request(sync::HttpMethod::Post, "/auth/scram/init", body_of(init_text), std::nullopt);
  if (!init || init->status != 200) return std::nullopt;
  auto ij = json_of(init->body);
  std::string combined = ij["combined_nonce"], handshake = ij["handshake_id"];
  // The body is built in a callback because the exported value depends on the connection that will
  // carry the request.
  auto fin = t.request_with_channel_binding(
      sync::HttpMethod::Post, "/auth/scram/final", std::nullopt, "EXPORTER-Channel-Binding", 32,
      [&](ByteView exported) {
        // Exported bytes follow the header directly, before base64 encoding. Over plain HTTP they
        // are empty and the header stands alone.
        std::string cb = b64("p=tls-exporter,," + std::string(exported.begin(), exported.end()));
        std::string without_proof = "c=" + cb + ",r=" + combined;
        // Client first message, server first message and final message without proof, joined by
        // commas. The server's part is rebuilt from the known salt and iteration count, and it
        // must match the server's own text byte for byte or the proof fails.
        std::string auth_message = "n=" + user + ",r=" + cnonce + ",r=" + combined + ",s=" + b64(salt_bytes) +
                                   ",i=" + std::to_string(iterations) + "," + without_proof;
        std::string sig = hmac(stored, auth_message), proof(32, '\0');
        // XOR hides the client key under the signature. The server, able to compute the same
        // signature from the stored key, undoes the XOR and compares the hash of the result with
        // that stored key.
        for (size_t i = 0; i < 32; ++i) proof[i] = static_cast<char>(client_key[i] ^ sig[i]);
        std::string body = nlohmann::json{{"handshake_id", handshake},
                                          {"device_id_hex", device},
                                          {"client_final", without_proof + ",p=" + b64(proof)}}
                               .dump();
        return Bytes(body.begin(), body.end());
      });
  if (!fin || fin->status != 200) return std::nullopt;
  auto fj = json_of(fin->body);
  // A 200 answer without a token counts as a failed login as well.
  if (!fj.contains("token_hex")) return std::nullopt;
  return TestAccount{account, device, fj["token_hex"]};
}

}  // namespace zuvo::sync_test
