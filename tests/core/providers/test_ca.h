// A test CA made with openssl at test time, and a server certificate it
// signs for the three provider hosts; a second CA signs an untrusted one.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace zuvo::providers_test {

struct TestCertificates {
  std::filesystem::path ca, cert, key;        // trusted chain
  std::filesystem::path other_cert, other_key;  // signed by a CA nobody trusts
};

inline bool make_ca_and_leaf(const std::filesystem::path& dir, const std::string& tag) {
  const std::string d = dir.string() + "/" + tag;
  const std::string cmd =
      "cd " + dir.string() + " && printf 'subjectAltName=DNS:ollama.com,DNS:openrouter.ai,DNS:opencode.ai,DNS:models.zuvo.test\\n' > " +
      tag + ".ext && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + tag +
      "-ca -keyout " + d + "-ca.key -out " + d + "-ca.pem 2>/dev/null && openssl req -newkey ec -pkeyopt " +
      "ec_paramgen_curve:P-256 -nodes -subj /CN=provider -keyout " + d + ".key -out " + d +
      ".csr 2>/dev/null && openssl x509 -req -in " + d + ".csr -CA " + d + "-ca.pem -CAkey " + d +
      "-ca.key -CAcreateserial -days 2 -extfile " + tag + ".ext -out " + d + ".pem 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

inline TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  make_ca_and_leaf(dir, "trusted");
  make_ca_and_leaf(dir, "other");
  return {dir / "trusted-ca.pem", dir / "trusted.pem", dir / "trusted.key", dir / "other.pem", dir / "other.key"};
}

}  // namespace zuvo::providers_test
