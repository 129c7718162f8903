// A temporary application folder with the vault session, the creation state
// and helpers that create, unlock and read vaults through the commands, at
// the smallest accepted Argon2id cost.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/account/key.h"
#include "core/lifecycle.h"
#include "core/log.h"
#include "core/plugins/vault_creation/commands.h"
#include "core/plugins/vault_unlock/lifecycle_context.h"
#include "core/support/unlock_roles.h"
#include "core/unlock/unlock_fixtures.h"
#include "core/unlock/unlock_harness.h"
#include "core/vault_registry.h"
#include "protocol/hex.h"

namespace zuvo::lifecycle_test {

namespace fs = std::filesystem;

// A label keychain in memory; `available = false` makes every call fail as
// unavailable.
class MemoryKeychain final : public HostKeychain {
 public:
  bool available = true;
  // Public so that tests can inspect what was stored, plant entries of the wrong length or count
  // what is left.
  std::map<std::string, Bytes> entries;
  // There are three answers to tell apart: an error when unavailable, a successful empty optional
  // when there is no entry, and the stored bytes. Callers treat the first two differently, so they
  // must not be merged.
  Result<std::optional<SecretBytes>, KeychainFailure> get(std::string_view e) override {
    if (!available) return std::unexpected(KeychainFailure::unavailable());
    auto it = entries.find(std::string(e));
    if (it == entries.end()) return std::optional<SecretBytes>{};
    return std::optional<SecretBytes>(SecretBytes(ByteView(it->second)));
  }
  Result<void, KeychainFailure> set(std::string_view e, ByteView v) override {
    if (!available) return std::unexpected(KeychainFailure::unavailable());
    entries[std::string(e)] = Bytes(v.begin(), v.end());
    return {};
  }
  Result<void, KeychainFailure> remove(std::string_view e) override {
    if (!available) return std::unexpected(KeychainFailure::unavailable());
    // Erasing an entry that does not exist still succeeds.
    entries.erase(std::string(e));
    return {};
  }
};
using unlock_test::run;

inline KdfParams small_kdf() { return KdfParams{kKdfMinMemoryKib, 1, 1, 0x13}; }

// Collects core log events of one target prefix while alive.
class LogCapture {
 public:
  // The sink is a plain function without a context argument, so the live object is reached through
  // a static pointer. The pointer is set before the sink is installed, and the destructor undoes
  // both in reverse. Only one capture can be active at a time, since a second would take over the
  // pointer.
  LogCapture() {
    instance() = this;
    set_log_sink(&LogCapture::sink);
  }
  ~LogCapture() {
    set_log_sink(nullptr);
    instance() = nullptr;
  }
  // Returns copies of the events whose field equals the value exactly, so the caller can use them
  // while logging goes on.
  std::vector<LogEvent> with(std::string_view field, std::string_view value) const {
    std::lock_guard l(mu_);
    std::vector<LogEvent> out;
    for (const auto& e : events_)
      if (e.field(field) == value) out.push_back(e);
    return out;
  }
  std::vector<LogEvent> events() const {
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  // Defined inside the class and therefore inline, so all source files that include this header
  // share one pointer.
  static LogCapture*& instance() {
    static LogCapture* p = nullptr;
    return p;
  }
  // Keeps every event it is given, with no filtering by target; narrowing down is left to with().
  static void sink(const LogEvent& e) {
    if (auto* self = instance()) {
      std::lock_guard l(self->mu_);
      self->events_.push_back(e);
    }
  }
  mutable std::mutex mu_;
  std::vector<LogEvent> events_;
};

// What create() hands back. An empty id_text means that creation failed.
struct CreatedVault {
  VaultId id;
  std::string id_text;
  std::vector<std::string> phrase;
  std::string account_number;
  fs::path root;
};

// Each test gets its own folder and its own session state. The contexts built below are
// short-lived views onto these members, so what one command leaves in state_ is seen by the next.
class LifecycleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/zuvo-lifecycle-XXXXXX";
    base_ = mkdtemp(tmpl);
    paths_ = std::make_unique<unlock_test::TestPaths>(base_);
    hooks_ = std::make_shared<unlock_test::RecordingHooks>();
  }
  void TearDown() override {
    std::error_code ec;
    // Write permission is restored first in case a test took it away, and the error_code forms
    // keep cleanup from throwing.
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
  }

  lifecycle::LifecycleContext ctx() {
    return lifecycle::LifecycleContext{state_, hooks_, *paths_, io_, core_unlock_services()};
  }
  vault_creation::CreationContext creation_ctx() {
    vault_creation::CreationContext c{creation_, state_, *paths_, io_};
    c.services.kdf = small_kdf();
    // Returns an empty optional for every vault, so creation goes on without an account record
    // identifier.
    c.services.write_account_record = [](const VaultId&) { return std::optional<std::array<uint8_t, 16>>{}; };
    c.services.sealers = sealers_;
    return c;
  }

  // Runs both creation steps on one context: begin returns the ticket with phrase and account
  // number, and commit redeems its session token for the vault id. A failed step is recorded and
  // gives an empty CreatedVault.
  CreatedVault create(const std::string& password = "correct horse battery") {
    auto c = creation_ctx();
    auto ticket = run(vault_creation::begin(c, SecretBytes(std::string_view(password))));
    EXPECT_TRUE(ticket.has_value());
    if (!ticket) return {};
    auto id_text = run(vault_creation::commit(c, ticket->session_token, std::nullopt));
    EXPECT_TRUE(id_text.has_value());
    if (!id_text) return {};
    CreatedVault v;
    v.id = *parse_vault_id(std::string_view(*id_text));
    v.id_text = *id_text;
    v.phrase = ticket->phrase->words();
    v.account_number = ticket->account_number;
    v.root = base_ / "vaults" / *id_text;
    return v;
  }

  Result<void, VaultUnlockError> unlock(const CreatedVault& v, const std::string& password) {
    auto c = ctx();
    auto u = c.unlock_context();
    // The qualifier is needed: inside the class, the member named unlock hides the free function.
    // The same goes for lock below.
    return run(zuvo::unlock(u, v.id_text, SecretBytes(std::string_view(password))));
  }
  void lock() {
    auto c = ctx();
    auto u = c.unlock_context();
    run(zuvo::lock(u));
  }

  // The separator precedes each word but the first, so {"a", "b"} gives "a b" and an empty list
  // gives an empty string.
  static std::string join(const std::vector<std::string>& words, const std::string& sep = " ") {
    std::string s;
    for (size_t i = 0; i < words.size(); ++i) s += (i ? sep : "") + words[i];
    return s;
  }
  // A missing file reads as empty, just like a file of zero length; where the difference matters,
  // test with fs::exists.
  static Bytes read_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  static void write_bytes(const fs::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }

  fs::path base_;
  std::unique_ptr<unlock_test::TestPaths> paths_;
  std::shared_ptr<unlock_test::RecordingHooks> hooks_;
  VaultRuntimeState state_;
  vault_creation::VaultCreationState creation_;
  LocalVaultIo io_;
  vault_creation::CreationSealers sealers_;
};

}  // namespace zuvo::lifecycle_test
