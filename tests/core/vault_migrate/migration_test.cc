// The move of an unlocked single-owner vault into shared form: the "ZUV6"
// record and its roster read back with the landed codecs, the unlock's key
// derivation and the hybrid verification; carried-over members open their
// packages; every store opens under the group tier and nothing readable is
// left on disk; refusals and failures leave the vault as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "core/plugins/sync/membership/member_vault.h"
#include "protocol/group_package.h"
#include "protocol/vault_meta_generation.h"
#include "tests/core/vault_migrate/migration_fixture.h"

namespace zuvo::migration_test {
namespace {

// The local file system, with a log of the operations that change the
// folder and failures on chosen ones.
class OrderIo final : public VaultIo {
 public:
  // An entry is added before the failure check, so an operation that is made to fail still
  // appears. Only write, remove_file and sync_dir add entries.
  std::vector<std::string> log;
  // Each predicate picks by path which calls fail; an empty one lets all of them through. A chosen
  // call returns its error without reaching the disk, so the folder stays as it was before that
  // call.
  std::function<bool(const Path&)> fail_write, fail_remove;
  bool fail_sync = false;

  asio::awaitable<IoResult<Bytes>> read(Path p) override { co_return co_await local().read(p); }
  asio::awaitable<IoResult<Bytes>> read_prefix(Path p, size_t n) override { co_return co_await local().read_prefix(p, n); }
  asio::awaitable<IoResult<void>> write(Path p, Bytes b, WriteOptions o) override {
    log.push_back("write " + p.filename().string());
    if (fail_write && fail_write(p)) co_return std::unexpected(IoFailureKind::NoSpace);
    co_return co_await local().write(p, std::move(b), o);
  }
  asio::awaitable<IoResult<void>> remove_file(Path p) override {
    log.push_back("remove " + p.filename().string());
    if (fail_remove && fail_remove(p)) co_return std::unexpected(IoFailureKind::PermissionDenied);
    co_return co_await local().remove_file(p);
  }
  asio::awaitable<IoResult<void>> sync_dir(Path p) override {
    log.push_back("sync " + p.filename().string());
    if (fail_sync) co_return std::unexpected(IoFailureKind::Other);
    co_return co_await local().sync_dir(p);
  }
  // These operations are forwarded without a log entry, so a test that compares the whole log says
  // nothing about renames or folder creation.
  asio::awaitable<IoResult<void>> remove_dir_all(Path p) override { co_return co_await local().remove_dir_all(p); }
  asio::awaitable<IoResult<void>> create_dir_all(Path p) override { co_return co_await local().create_dir_all(p); }
  asio::awaitable<IoResult<std::vector<DirEntryInfo>>> list_dir(Path p) override { co_return co_await local().list_dir(p); }
  asio::awaitable<IoResult<bool>> exists(Path p) override { co_return co_await local().exists(p); }
  asio::awaitable<IoResult<bool>> is_dir(Path p) override { co_return co_await local().is_dir(p); }
  asio::awaitable<IoResult<void>> rename(Path a, Path b) override { co_return co_await local().rename(a, b); }

 private:
  static LocalVaultIo& local() { return local_vault_io(); }
};

// Gives the first match, or log.size() when the entry is absent. Tests use that second result both
// ways: a smaller index proves that an operation ran, and equality with the size proves that it
// did not.
size_t index_of(const std::vector<std::string>& log, const std::string& entry) {
  auto it = std::find(log.begin(), log.end(), entry);
  return it == log.end() ? log.size() : size_t(it - log.begin());
}

class B2bMigration : public MigrationFixture {
 protected:
  // Three other members: one live, one deleted, one re-keyed with a
  // transition, one re-keyed without; and the owner's own row.
  PersonKeypair live = person_of(2), deleted = person_of(3), changed = person_of(4), confirmed = person_of(5);

  void fill_members() {
    // The owner's row gets a name other than the one the test hands to the migration, so the
    // result shows which of the two was kept.
    RosterMemberEntry own = roster_entry(owner_person, "Owner in roster");
    own.role = GroupRosterRole::Owner;
    RosterMemberEntry gone = roster_entry(deleted, "Gone");
    gone.deleted = true;
    RosterMemberEntry with_transition = roster_entry(changed, "Changed");
    // The two re-keyed rows differ only in the transition. A previous fingerprint with a
    // transition is expected to become Changed, and one without it OwnerConfirmed.
    with_transition.previous_fingerprint_hex = std::string(64, 'c');
    with_transition.transition_hex = "abcd";
    RosterMemberEntry without_transition = roster_entry(confirmed, "Confirmed");
    without_transition.previous_fingerprint_hex = std::string(64, 'd');
    put_membership_roster({own, roster_entry(live, "Live"), gone, with_transition, without_transition});
  }

  // The order matters: the roster has to be in the record before it is written, and the record has
  // to be on disk before the unlock reads it.
  void prepare_vault(bool members) {
    if (members) fill_members();
    write_meta();
    write_stores();
    unlock_vault();
  }

  // The roster of the migrated vault, verified under the owner's keys.
  GroupRosterPayload verified_roster(const Key32& group_key) {
    // Reads the record back from disk instead of using anything the migration returned except the
    // group key. The checks are EXPECT with an early return because ASSERT cannot be used in a
    // function that returns a value; the empty payload then fails the caller's comparisons.
    auto ext = decode_meta_gen6(read_all(root / "vault.meta"));
    EXPECT_TRUE(ext);
    if (!ext) return {};
    auto record = open_group_roster(group_key.span(), id(), 1, ext->roster_extension);
    EXPECT_TRUE(record) << "the sealed roster opens under the group key at epoch 1";
    if (!record) return {};
    RosterOwnerTrust trust{owner_person.public_keys(), {}};
    auto payload = verify_group_roster(trust, *record, id());
    EXPECT_TRUE(payload) << "the roster verifies under the owner's person keys";
    return payload ? *payload : GroupRosterPayload{};
  }
};

TEST_F(B2bMigration, WritesAZuv6RecordThatTheUnlockOpensAndARosterThatVerifies) {
  prepare_vault(true);
  // Has to be read now, since the migration replaces vault.meta and the old fields and bytes are
  // compared below.
  const Bytes before = read_all(root / "vault.meta");
  auto out = migrate(io, owner_person, "Ada");
  ASSERT_TRUE(out) << int(out.error());
  EXPECT_EQ(out->stores_migrated, 8);

  const Bytes after = read_all(root / "vault.meta");
  // The digest covers the exact bytes of the file, so it also shows that what was returned
  // describes what reached the disk.
  EXPECT_EQ(out->meta_digest, sha256_digest(after));
  ASSERT_EQ(read_vault_meta_generation(after), VaultMetaGeneration::Zuv6);
  auto ext = decode_meta_gen6(after);
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->group_key_epoch, 1u);
  // Only the items-key wrap of the base changed; the membership block
  // stayed behind in the old generation.
  auto old = *parse_vault_meta_v2(before);
  EXPECT_EQ(ext->base.vault_id, old.vault_id);
  EXPECT_EQ(ext->base.kdf, old.kdf);
  EXPECT_EQ(ext->base.password_salt, old.password_salt);
  EXPECT_EQ(ext->base.password_wrap, old.password_wrap);
  EXPECT_EQ(ext->base.recovery_wrap, old.recovery_wrap);
  EXPECT_EQ(ext->base.items_key_id, old.items_key_id);
  // The items key itself stays the same, as checked below, but it is now wrapped under the group
  // key, so its wrap must differ.
  EXPECT_NE(ext->base.items_key_wrap, old.items_key_wrap);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(ext->base.membership));
  // Compares the raw bytes too, which catches a change of encoding that the parsed fields would
  // hide. The end bound is exclusive: offsets 22 to 256, 235 bytes in all.
  EXPECT_EQ(Bytes(after.begin() + 22, after.begin() + 257), Bytes(before.begin() + 22, before.begin() + 257));

  // The unlock's own derivation opens every key of the new record.
  auto keys = unlock_kdf_task_ext(after, SecretBytes(kPassword));
  ASSERT_TRUE(keys);
  // Both keys are optional in the result, so their presence is settled before the comparisons
  // dereference them.
  ASSERT_TRUE(keys->group_key && keys->owner_key);
  EXPECT_TRUE(*keys->group_key == out->group_key);
  EXPECT_TRUE(*keys->owner_key == written.root_key);
  EXPECT_TRUE(keys->items_key == written.items_key);
  // A second way to the items key: straight from the group key, with neither password nor owner
  // key involved.
  auto items = sync::unwrap_items_key(*ext, out->group_key);
  ASSERT_TRUE(items);
  EXPECT_TRUE(*items == written.items_key);

  GroupRosterPayload roster = verified_roster(out->group_key);
  EXPECT_EQ(roster.account_number_hash_hex, hex_lower(id()));
  EXPECT_EQ(roster.group_key_epoch, 1u);
  EXPECT_EQ(roster.owner_fingerprint_hex, hex_lower(owner_person.fingerprint()));
  std::map<std::string, GroupRosterMember> rows;
  for (const auto& m : roster.members) rows[m.fingerprint_hex] = m;
  // Five rows went in. The deleted one is dropped and the owner's old row becomes the new owner
  // row, which leaves the owner and three members.
  ASSERT_EQ(rows.size(), 4u) << "the owner once, three live members, no deleted row";
  EXPECT_FALSE(rows.contains(hex_lower(deleted.fingerprint())));

  const GroupRosterMember& o = rows.at(hex_lower(owner_person.fingerprint()));
  EXPECT_EQ(o.role, GroupRosterRole::Owner);
  // The name passed to the migration wins over "Owner in roster" from the old row.
  EXPECT_EQ(o.display_name, "Ada");
  EXPECT_EQ(o.person_id_hex, hex_lower(person_id));
  // The owner needs no package, because the owner key already opens the group key from the record.
  EXPECT_FALSE(o.wrapped_group_key_hex);
  // Two hex digits stand for one byte, so 2368 digits are the 1184 bytes of an ML-KEM-768
  // encapsulation key, and the 3904 below are the 1952 bytes of an ML-DSA-65 verifying key.
  EXPECT_EQ(o.member_kem_ek_hex.size(), 2368u);
  EXPECT_EQ(o.member_ed_pk_hex, hex_lower(owner_person.ed25519_public_key()));
  EXPECT_EQ(o.member_mldsa_vk_hex.size(), 3904u);
  EXPECT_EQ(o.continuity, RosterContinuity::Current);

  // One expected row for each kind of carried-over member. The last two flags say whether a
  // previous fingerprint and a transition must have survived, and the three combinations used
  // match the three continuity values.
  struct Expect {
    const PersonKeypair* kp;
    const char* name;
    RosterContinuity continuity;
    bool previous, transition;
  };
  for (const Expect& e : {Expect{&live, "Live", RosterContinuity::Current, false, false},
                          Expect{&changed, "Changed", RosterContinuity::Changed, true, true},
                          Expect{&confirmed, "Confirmed", RosterContinuity::OwnerConfirmed, true, false}}) {
    SCOPED_TRACE(e.name);
    const GroupRosterMember& m = rows.at(hex_lower(e.kp->fingerprint()));
    EXPECT_EQ(m.role, GroupRosterRole::Member);
    EXPECT_EQ(m.display_name, e.name);
    // The migration is told only the owner's person id, so a carried-over member has none.
    EXPECT_FALSE(m.person_id_hex);
    EXPECT_EQ(m.continuity, e.continuity);
    EXPECT_EQ(m.previous_fingerprint_hex.has_value(), e.previous);
    EXPECT_EQ(m.transition_hex.has_value(), e.transition);
    EXPECT_EQ(m.member_ed_pk_hex, hex_lower(e.kp->ed25519_public_key()));
    // The member opens the group key with its own keys.
    ASSERT_TRUE(m.wrapped_group_key_hex);
    auto wrap = decode_person_wrap_hex(*m.wrapped_group_key_hex);
    ASSERT_TRUE(wrap);
    // The associated data binds the package to this member's fingerprint and this vault, so it
    // must be rebuilt from the same two values to open. The helper is named for the items key, but
    // the content here is the group key.
    auto opened = open_from_person(*e.kp, *wrap, person_wrap_items_key_aad(e.kp->fingerprint(), account()));
    ASSERT_TRUE(opened);
    EXPECT_EQ(as_text(opened->view()), as_text(out->group_key.view()));
    // Someone else's keys do not open it.
    EXPECT_FALSE(open_from_person(e.kp == &live ? changed : live, *wrap,
                                  person_wrap_items_key_aad(e.kp->fingerprint(), account())));
  }
}

TEST_F(B2bMigration, EveryStoreOpensUnderTheGroupTierAndNothingReadableStaysOnDisk) {
  prepare_vault(false);
  // What the stores hold before, through the owner tier.
  auto prefs_before = prefs::open_prefs_record(true, owner_sub(SubkeyLabel::Prefs).span(), account(),
                                               read_all(root / "vault.prefs"));
  ASSERT_TRUE(prefs_before);
  auto out = migrate(io, owner_person);
  ASSERT_TRUE(out) << int(out.error());
  // A reference into out, so out has to stay alive for as long as g is used.
  const Key32& g = out->group_key;

  auto prefs_after = prefs::open_prefs_record(true, group_sub(g, group_subkey::kPrefs).span(), account(),
                                              read_all(root / "vault.prefs"));
  ASSERT_TRUE(prefs_after);
  // Preferences are compared as decoded values, with what the owner tier opened before the move as
  // the reference.
  EXPECT_TRUE(prefs::prefs_eq(*prefs_after, *prefs_before));
  auto cat = attachments::open_attachments_catalog_blob(true, group_sub(g, group_subkey::kAttachmentsCatalog).span(),
                                                        id(), read_all(root / "vault.attachments"));
  ASSERT_TRUE(cat);
  EXPECT_EQ(*cat, catalog());
  // Turns a failed open into a visible text, so the comparison fails with a readable message and
  // an empty result is never dereferenced. The auto parameter lets one lambda serve the different
  // open functions.
  auto text_of = [](auto opened) { return opened ? as_text(opened->view()) : std::string("<does not open>"); };
  EXPECT_EQ(text_of(search::open_search_index_blob(group_sub(g, group_subkey::kSearchIndex).span(), account(),
                                                   read_all(root / "vault.search"))),
            kSearchText);
  EXPECT_EQ(text_of(vault_indices::open_vault_indices_blob(group_sub(g, group_subkey::kVaultIndices).span(), account(),
                                                           read_all(root / "vault.indices"))),
            kIndicesText);
  EXPECT_EQ(text_of(open_sealed_text_blob(kWorkspaceTextKind, group_sub(g, group_subkey::kSessionState).span(), id(),
                                          read_all(root / "vault.workspace"))),
            kWorkspaceText);
  EXPECT_EQ(text_of(open_sealed_text_blob(kGraphLayoutTextKind, group_sub(g, group_subkey::kGraphLayout).span(), id(),
                                          read_all(root / "vault.graph"))),
            kGraphText);
  EXPECT_EQ(text_of(themes::open_custom_themes_blob(group_sub(g, group_subkey::kCustomThemes).span(), id(),
                                                    read_all(root / "vault.themes"))),
            kThemesText);
  EXPECT_EQ(text_of(open_personal_dictionary_blob(true, group_sub(g, group_subkey::kPersonalDictionary).span(), id(),
                                                  read_all(root / "vault.dictionary"))),
            kDictionaryText);
  // The old tier no longer opens anything.
  EXPECT_FALSE(search::open_search_index_blob(owner_sub(SubkeyLabel::SearchIndex).span(), account(),
                                              read_all(root / "vault.search")));

  // No staging name, no journal, no temporary left behind.
  for (const auto& [name, bytes] : folder_files(root)) {
    // The names are searched for the marker anywhere, because staging files carry it after the
    // store's own name, as in vault.graph.b2btmp.
    EXPECT_EQ(name.find(".b2btmp"), std::string::npos) << name;
    EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
    EXPECT_NE(name, ".b2b-migration-journal");
  }
  // No plaintext and no key, nor any store subkey of either tier, in any file.
  for (std::string_view t : {kSearchText, kIndicesText, kWorkspaceText, kGraphText, kThemesText, kDictionaryText,
                             kAttachmentName, std::string_view("workspace-ibis")})
    EXPECT_EQ(files_holding(base, text_bytes(t)), std::vector<std::string>{}) << t;
  // The list owns its keys, so each one still held elsewhere is duplicated with copy().
  std::vector<Key32> keys;
  keys.push_back(written.root_key.copy());
  keys.push_back(written.items_key.copy());
  keys.push_back(g.copy());
  // Goes over the whole table instead of naming indices, so a subkey added to the table is
  // searched for without a change here.
  for (size_t i = 0; i < labels::kSubkeyTableB.size(); ++i) keys.push_back(group_sub(g, i));
  for (auto l : {SubkeyLabel::Prefs, SubkeyLabel::SearchIndex, SubkeyLabel::CustomThemes, SubkeyLabel::GraphLayout})
    keys.push_back(owner_sub(l));
  keys.push_back(derive_wrap_subkey(written.root_key.span(), WrapSubkeyLabel::GroupKeyWrap));
  // The search is for the raw key bytes; the hex form only labels a failure.
  for (const Key32& k : keys) EXPECT_EQ(files_holding(base, k.view()), std::vector<std::string>{}) << hex_lower(k.view());
}

TEST_F(B2bMigration, KeyCopiesAreWipedAndTheSessionKeepsItsOwn) {
  prepare_vault(false);
  // Calls the migration directly instead of through migrate(), because the ActiveVault must still
  // be at hand afterwards to see what was done to its keys.
  ActiveVault av = active();
  ASSERT_TRUE(av.owner_key);
  // Shows that a real key was there beforehand; otherwise the checks for a wiped key below would
  // prove nothing.
  EXPECT_TRUE(*av.owner_key == written.root_key);
  MigrationOwner owner{owner_person, person_id, "Owner"};
  auto out = run(run_b2b_migration(av, io, owner));
  ASSERT_TRUE(out);
  EXPECT_TRUE(av.items_key == Key32{});
  EXPECT_TRUE(*av.owner_key == Key32{});
  EXPECT_TRUE(av.tier.key == Key32{});
  EXPECT_TRUE(av.guard && av.guard->held()) << "the guard is the caller's to release";
  // Released before the vault is read again, and before active() asks for a guard of its own
  // further down.
  av.guard.reset();
  // The slot itself still holds the vault's keys.
  auto again = state.slots.active_vault();
  ASSERT_TRUE(again && again->owner_key);
  EXPECT_TRUE(*again->owner_key == written.root_key);
  EXPECT_TRUE(again->items_key == written.items_key);

  // A refusal wipes them too.
  ActiveVault second = active();
  // The vault is in shared form by now, so this second attempt is refused before any work, and the
  // keys must be wiped on that path as well.
  auto refused = run(run_b2b_migration(second, io, owner));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(second.items_key == Key32{});
  EXPECT_TRUE(*second.owner_key == Key32{});
}

TEST_F(B2bMigration, ASecondMigrationAnswersAlreadySharedAndChangesNothing) {
  prepare_vault(true);
  ASSERT_TRUE(migrate(io, owner_person));
  // Taken after the first migration, so the comparison at the end covers the new record and each
  // resealed store, by name and by content.
  const auto files = folder_files(root);
  auto again = migrate(io, owner_person);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), MigrationStepError::AlreadyShared);
  EXPECT_EQ(folder_files(root), files);
}

TEST_F(B2bMigration, OtherGenerationsAndForeignRecordsAreRefusedBeforeAnyRandomDraw) {
  // The session is opened on a good record, and only the file is swapped afterwards. Each case is
  // thus an unlocked vault whose record on disk no longer fits it.
  write_meta();
  unlock_vault();
  // Static, so that the lambda can count without capturing anything.
  static std::atomic<int> draws{0};
  set_random_source_for_testing([](std::span<uint8_t> out) {
    ++draws;
    std::fill(out.begin(), out.end(), 0x42);
    return true;
  });
  auto zuv1 = unlock_test::write_vault(unlock_test::Gen::ZUV1, kPassword);
  Bytes other_items_id = written.meta;
  // One flipped bit keeps the length and the generation but makes the record differ from the one
  // that was unlocked.
  other_items_id[241] ^= 1;
  struct Case {
    const char* what;
    Bytes meta;
  };
  for (const Case& c : {Case{"ZUV1", zuv1.meta}, Case{"short", Bytes{'Z', 'U', 'V'}}, Case{"unknown", Bytes(400, 'x')},
                        Case{"ZUV5 that does not parse", Bytes(written.meta.begin(), written.meta.begin() + 300)},
                        Case{"another vault's record", other_items_id}}) {
    SCOPED_TRACE(c.what);
    write_all(root / "vault.meta", c.meta);
    // Reset for each case, so that bytes drawn while the ZUV1 vault was built, or by an earlier
    // case, are not counted.
    draws = 0;
    auto out = migrate(io, owner_person);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), MigrationStepError::InvalidRecord);
    EXPECT_EQ(draws.load(), 0);
    EXPECT_EQ(read_all(root / "vault.meta"), c.meta);
  }
  // The source is shared by the whole process, so it is put back before the test goes on; later
  // draws would otherwise all be the same fixed byte.
  set_random_source_for_testing(nullptr);
  std::filesystem::remove(root / "vault.meta");
  auto missing = migrate(io, owner_person);
  ASSERT_FALSE(missing);
  // A record that cannot be read is an Io failure, in contrast to the cases above, where it was
  // read and its content refused.
  EXPECT_EQ(missing.error(), MigrationStepError::Io);
}

TEST_F(B2bMigration, ARandomSourceThatFailsIsRandomness) {
  write_meta();
  unlock_vault();
  // Installed only after the unlock, so that the failure hits the migration's own draws.
  set_random_source_for_testing(
      [](std::span<uint8_t>) { return false; });
  auto out = migrate(io, owner_person);
  // Restored before the first ASSERT, which would leave the function on failure and keep the
  // failing source in place for later tests.
  set_random_source_for_testing(nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), MigrationStepError::Randomness);
  EXPECT_EQ(read_all(root / "vault.meta"), written.meta);
}

TEST_F(B2bMigration, AVaultWithoutStoresMigratesThroughAnEmptyJournal) {
  write_meta();
  unlock_vault();
  OrderIo order;
  auto out = migrate(order, owner_person);
  ASSERT_TRUE(out) << int(out.error());
  EXPECT_EQ(out->stores_migrated, 0);
  EXPECT_EQ(read_vault_meta_generation(read_all(root / "vault.meta")), VaultMetaGeneration::Zuv6);
  // Compares the complete log. Even with nothing staged, the folder is synced, the journal is
  // written before vault.meta, and its removal comes last.
  EXPECT_EQ(order.log, (std::vector<std::string>{"sync " + root.filename().string(), "write .b2b-migration-journal",
                                                 "write vault.meta", "remove .b2b-migration-journal"}));
}

TEST_F(B2bMigration, TheFolderIsSyncedAfterTheStagingWritesAndBeforeTheJournal) {
  prepare_vault(false);
  OrderIo order;
  ASSERT_TRUE(migrate(order, owner_person));
  const std::string sync = "sync " + root.filename().string();
  const size_t synced = index_of(order.log, sync);
  // index_of gives the size for an absent entry, so the sync has to be shown to exist before its
  // neighbours are compared.
  ASSERT_LT(synced, order.log.size());
  // The graph store is the last to be staged, so its write comes directly before the sync and the
  // journal directly after. The journal refers to the staged files, and a crash could leave it
  // pointing at names that never became durable if it were written before the sync.
  EXPECT_EQ(index_of(order.log, "write vault.graph.b2btmp") + 1, synced);
  EXPECT_EQ(index_of(order.log, "write .b2b-migration-journal"), synced + 1);
  // Staging in the fixed store order, then the moves, vault.meta, the journal's removal.
  std::vector<std::string> staged;
  // substr(6) cuts off "write ", which is six characters long, and leaves the file name.
  for (const auto& e : order.log)
    if (e.ends_with(".b2btmp") && e.starts_with("write ")) staged.push_back(e.substr(6));
  std::vector<std::string> expected;
  for (auto name : kMigratedStores) expected.push_back(std::string(name) + ".b2btmp");
  EXPECT_EQ(staged, expected);
  // While the journal exists, an interrupted move can be completed from it. Removing it before
  // vault.meta was written could leave moved stores beside the old record with nothing to finish
  // from.
  EXPECT_EQ(order.log.back(), "remove .b2b-migration-journal");
  EXPECT_EQ(order.log[order.log.size() - 2], "write vault.meta");
}

TEST_F(B2bMigration, AFailedStagingWriteOrSyncRemovesTheStagedFilesAndCommitsNothing) {
  prepare_vault(false);
  const auto files = folder_files(root);
  struct Case {
    const char* what;
    bool third_write_fails;
    bool sync_fails;
  };
  // The two cases stop at different depths: the first with two stores staged and a third failing,
  // the second with all of them staged.
  for (const Case& c : {Case{"third staging write", true, false}, Case{"folder sync", false, true}}) {
    SCOPED_TRACE(c.what);
    OrderIo order;
    order.fail_sync = c.sync_fails;
    if (c.third_write_fails)
      order.fail_write = [](const Path& p) { return p.filename() == "vault.attachments.b2btmp"; };
    auto out = migrate(order, owner_person);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), MigrationStepError::Io);
    EXPECT_EQ(folder_files(root), files) << "stores, vault.meta untouched; no staging file, no journal";
    // The journal is the point of commitment, so its write must not even have been attempted.
    EXPECT_EQ(index_of(order.log, "write .b2b-migration-journal"), order.log.size());
    if (c.third_write_fails) {
      // The two written, then the one whose write failed.
      const size_t failed = index_of(order.log, "write vault.attachments.b2btmp");
      // The failed write is itself in the log, so the + 1 starts the comparison just after it. Its
      // own target is removed as well, since a write that fails may leave part of a file behind.
      EXPECT_EQ(std::vector<std::string>(order.log.begin() + ptrdiff_t(failed) + 1, order.log.end()),
                (std::vector<std::string>{"remove vault.prefs.b2btmp", "remove vault.search.b2btmp",
                                          "remove vault.attachments.b2btmp"}));
    }
  }
  // After a failure the migration can run again.
  ASSERT_TRUE(migrate(io, owner_person));
}

TEST_F(B2bMigration, AStoreUnderAnotherKeyFailsWithCryptoBeforeAnythingIsStaged) {
  prepare_vault(false);
  Key32 other;
  other.data()[0] = 9;
  // Replaces one good store with one that is well formed but sealed under a key the vault does not
  // derive for it.
  write_all(root / "vault.themes", *themes::seal_custom_themes_blob(true, other.span(), id(), text_bytes("{}")));
  const auto files = folder_files(root);
  OrderIo order;
  auto out = migrate(order, owner_person);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), MigrationStepError::Crypto);
  // The themes store is not the first in the staging order. An empty log therefore shows that all
  // stores are opened before the first one is staged, not one by one as each is written.
  EXPECT_TRUE(order.log.empty());
  EXPECT_EQ(folder_files(root), files);
}

TEST_F(B2bMigration, AJournalThatCannotBeRemovedIsAWarningAndCompletesAgainUnchanged) {
  prepare_vault(false);
  test_support::LogCapture logs;
  OrderIo order;
  // Only the journal's removal fails. By then vault.meta is already written, so the migration
  // still counts as done and the failure is reported in the log alone.
  order.fail_remove = [](const Path& p) { return p.filename() == ".b2b-migration-journal"; };
  auto out = migrate(order, owner_person);
  ASSERT_TRUE(out) << int(out.error());
  auto warned = logs.with_event("journal_remove_failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, LogLevel::Warn);
  EXPECT_EQ(warned[0].field("stage"), "b2b_migration");
  EXPECT_EQ(warned[0].field("message"), "the migration journal could not be removed; the next unlock may refuse");

  // The journal left behind names the vault.meta just written; completing
  // it again changes no file.
  const Bytes journal_bytes = read_all(root / ".b2b-migration-journal");
  auto journal = decode_b2b_journal(journal_bytes);
  ASSERT_TRUE(journal);
  // The journal carries the whole new record, not just a digest, so it can be finished without the
  // keys.
  EXPECT_EQ(journal->new_meta, read_all(root / "vault.meta"));
  EXPECT_EQ(journal->entries.size(), 8u);
  const auto files = folder_files(root);
  // The staged files were already moved by the first run, so finishing must accept entries that
  // have nothing left to move.
  auto again = run(finish_b2b_journal(io, root, *journal));
  EXPECT_TRUE(again);
  // The snapshot includes the journal, so equality also shows that finish_b2b_journal leaves the
  // journal in place.
  EXPECT_EQ(folder_files(root), files);
}

TEST_F(B2bMigration, AMembershipRosterThatDoesNotOpenOrParseFailsBeforeAnyChange) {
  // Sealed under another key: Crypto. Sealed right but not a roster: InvalidRecord.
  struct Case {
    const char* what;
    bool other_key;
    MigrationStepError expected;
  };
  for (const Case& c : {Case{"another key", true, MigrationStepError::Crypto},
                        Case{"not a roster", false, MigrationStepError::InvalidRecord}}) {
    SCOPED_TRACE(c.what);
    Key32 other;
    other.data()[3] = 7;
    Nonce24 nonce{};
    // Each case breaks one thing only: "{}" is a JSON object under the wrong key, and "[1,2]" is
    // valid JSON under the right key but an array, not a roster.
    auto sealed = seal_membership_roster_blob(c.other_key ? other.span() : written.root_key.span(),
                                              text_bytes(c.other_key ? "{}" : "[1,2]"), id(), nonce);
    ASSERT_TRUE(sealed);
    meta.membership = MembershipWithRoster{MembershipWrap{}, nonce, *sealed};
    written.meta = encode_vault_meta_v2(meta);
    write_meta();
    // Only the first pass unlocks. In the second the session is still open, and the migration
    // meets the new record because it reads vault.meta from disk again.
    if (!state.slots.active_id()) unlock_vault();
    auto out = migrate(io, owner_person);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.expected);
    EXPECT_EQ(read_all(root / "vault.meta"), written.meta);
  }
}

}  // namespace
}  // namespace zuvo::migration_test
