// zuvo_migrate_driver: moves one vault into shared form, as the sync
// command will. It unlocks the vault with its password as the program does
// (folders from the XDG variables, the unlock path of the vault-unlock
// plug-in), makes a person key pair from a fresh person phrase, and runs
// the migration on the vault read once under its guard.
//
//   zuvo_migrate_driver <vault id> [<owner display name>]
//
// The password is the first line of standard input. One JSON line answers:
// {"ok": {"group_key_epoch", "singletons_migrated", "meta_digest",
// "owner_fingerprint", "file_operations", "migration_us"}} (exit 0), or {"error": {"kind",
// "detail"?}} (exit 1). Nothing secret is printed.
//
// Test hooks, for crash injection: with ZUVO_TEST_MIGRATION_KILL_AFTER_OPS=N
// the process kills itself (SIGKILL) right after the N-th operation that
// changes the vault folder (a write, removal, rename, folder creation or
// folder sync through the storage); with ZUVO_TEST_MIGRATION_KILL_AFTER_US=T
// it kills itself T microseconds after the migration started, wherever it
// is. "file_operations" counts those operations of a whole run and
// "migration_us" is how long the migration took.
#include <signal.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/account/person_identity.h"
#include "core/hooks.h"
#include "core/paths.h"
#include "core/plugins/sync/person/person_account.h"
#include "core/plugins/vault_migrate/migration.h"
#include "core/plugins/vault_unlock/commands.h"
#include "core/session/ids.h"
#include "core/vault_io.h"
#include "protocol/hex.h"

namespace zuvo {
namespace {

using json = nlohmann::ordered_json;

// The local file system, counting the operations that change a folder and
// stopping the process after the chosen one.
class CountingIo final : public VaultIo {
 public:
  explicit CountingIo(uint64_t kill_after) : kill_after_(kill_after) {}
  uint64_t count() const { return count_; }

  asio::awaitable<IoResult<Bytes>> read(Path p) override { co_return co_await local().read(p); }
  asio::awaitable<IoResult<Bytes>> read_prefix(Path p, size_t n) override { co_return co_await local().read_prefix(p, n); }
  asio::awaitable<IoResult<void>> write(Path p, Bytes b, WriteOptions o) override {
    co_return counted(co_await local().write(p, std::move(b), o));
  }
  asio::awaitable<IoResult<void>> write_streamed(Path p, ContentFill fill, WriteOptions o) override {
    co_return counted(co_await local().write_streamed(p, std::move(fill), o));
  }
  asio::awaitable<IoResult<void>> append(Path p, Bytes b) override {
    co_return counted(co_await local().append(p, std::move(b)));
  }
  asio::awaitable<IoResult<void>> set_len(Path p, uint64_t n) override { co_return counted(co_await local().set_len(p, n)); }
  asio::awaitable<IoResult<void>> remove_file(Path p) override { co_return counted(co_await local().remove_file(p)); }
  asio::awaitable<IoResult<void>> remove_dir_all(Path p) override {
    co_return counted(co_await local().remove_dir_all(p));
  }
  asio::awaitable<IoResult<void>> create_dir_all(Path p) override {
    co_return counted(co_await local().create_dir_all(p));
  }
  asio::awaitable<IoResult<void>> rename(Path a, Path b) override { co_return counted(co_await local().rename(a, b)); }
  asio::awaitable<IoResult<void>> sync_dir(Path p) override { co_return counted(co_await local().sync_dir(p)); }
  asio::awaitable<IoResult<std::vector<DirEntryInfo>>> list_dir(Path p) override { co_return co_await local().list_dir(p); }
  asio::awaitable<IoResult<bool>> exists(Path p) override { co_return co_await local().exists(p); }
  asio::awaitable<IoResult<bool>> is_dir(Path p) override { co_return co_await local().is_dir(p); }
  asio::awaitable<IoResult<ModifiedTime>> modified_ms(Path p) override { co_return co_await local().modified_ms(p); }

 private:
  static LocalVaultIo& local() { return local_vault_io(); }
  IoResult<void> counted(IoResult<void> r) {
    if (++count_ == kill_after_) ::kill(::getpid(), SIGKILL);
    return r;
  }
  uint64_t kill_after_;
  std::atomic<uint64_t> count_{0};
};

uint64_t env_number(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : 0;
}

int answer(const json& line, int code) {
  std::cout << line.dump() << std::endl;
  return code;
}

json error_line(std::string kind, json detail = nullptr) {
  json e = {{"kind", std::move(kind)}};
  if (!detail.is_null()) e["detail"] = std::move(detail);
  return json{{"error", std::move(e)}};
}

asio::awaitable<int> drive(std::string vault_text, SecretBytes password, std::string display_name) {
  VaultRuntimeState state;
  SystemPathProvider paths;
  auto hooks = std::make_shared<NoopHooks>();
  UnlockContext ctx{state, hooks, paths, local_vault_io(), default_unlock_services(), {}};
  auto unlocked = co_await unlock(ctx, vault_text, std::move(password));
  if (!unlocked) co_return answer(error_line("Unlock", {{"kind", unlocked.error().name()}}), 1);

  // The person who migrates, from the landed person-key code.
  sync::apply_person_kdf_test_switch();
  auto phrase = sync::generate_person_phrase();
  if (!phrase) co_return answer(error_line("Randomness"), 1);
  const PersonId person_id = derive_person_id(phrase->view());
  auto keypair = person_keypair_from_phrase(phrase->view(), person_id);
  if (!keypair) co_return answer(error_line("PersonKey"), 1);

  auto active = state.slots.active_vault_in(paths, GuardHold::Keep);
  if (!active) co_return answer(error_line("VaultNotUnlocked"), 1);

  CountingIo io(env_number("ZUVO_TEST_MIGRATION_KILL_AFTER_OPS"));
  if (uint64_t us = env_number("ZUVO_TEST_MIGRATION_KILL_AFTER_US"); us != 0)
    std::thread([us] {
      std::this_thread::sleep_for(std::chrono::microseconds(us));
      ::kill(::getpid(), SIGKILL);
    }).detach();
  vault_migrate::MigrationOwner owner{*keypair, person_id, std::move(display_name)};
  const auto started = std::chrono::steady_clock::now();
  auto out = co_await vault_migrate::run_b2b_migration(*active, io, owner);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  active->guard.reset();
  if (!out)
    co_return answer(error_line(std::string(vault_migrate::migration_step_error_name(out.error()))), 1);
  json ok = json::object();
  ok["group_key_epoch"] = uint64_t(vault_migrate::kMigratedGroupKeyEpoch);
  ok["singletons_migrated"] = int(out->stores_migrated);
  ok["meta_digest"] = hex_lower(out->meta_digest);
  ok["owner_fingerprint"] = hex_lower(keypair->fingerprint());
  ok["file_operations"] = uint64_t(io.count());
  ok["migration_us"] = uint64_t(took.count());
  co_return answer(json{{"ok", std::move(ok)}}, 0);
}

}  // namespace
}  // namespace zuvo

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: zuvo_migrate_driver <vault id> [<owner display name>] < password\n");
    return 2;
  }
  std::string line;
  std::getline(std::cin, line);
  zuvo::SecretBytes password(line);
  zuvo::secure_wipe(line.data(), line.size());
  asio::io_context io;
  auto done = asio::co_spawn(io, zuvo::drive(argv[1], std::move(password), argc == 3 ? argv[2] : "Owner"),
                             asio::use_future);
  io.run();
  return done.get();
}
