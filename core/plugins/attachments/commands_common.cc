// Steps every attachment command shares: vault lookup, catalog guard, errors, arguments.
#include "core/plugins/attachments/commands_internal.h"

#include <algorithm>
#include <cstring>

#include "protocol/canonical_json.h"
#include "protocol/hex.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::attachments::detail_cmd {

Json record(const CmdError& e) {
  Json j;
  j["kind"] = e.kind;
  if (e.io) {
    j["detail"] = {{"io_error_kind", std::string(io_failure_kind_name(*e.io))}};
  } else if (e.detail) {
    j["detail"] = *e.detail;
  }
  return j;
}

ActiveVault take_active(VaultRuntimeState& state) {
  SlotReadGuard g = state.active_slot_read();
  ActiveVault a{std::move(g), std::nullopt, Key32(), {}, std::nullopt, std::nullopt};
  const Slot& slot = state.lookup_vault_slot(a.guard);
  if (const auto* u = std::get_if<UnlockedSlot>(&slot)) {
    a.id = a.guard.vault_id();
    a.items_key = u->items_key.copy();
    a.items_key_id = u->meta_vault_id.bytes;
    a.tier = slot_key_tier(*u);
    if (u->owner_key) a.owner_key = u->owner_key->copy();
  }
  return a;
}

asio::awaitable<Result<CatalogGen, MetaFailure>> load_attachments_catalog_singleton(VaultIo& io, Path meta_path) {
  auto copies = co_await io.candidates(std::move(meta_path));
  if (!copies) co_return std::unexpected(MetaFailure{false, copies.error()});
  if (copies->empty()) co_return std::unexpected(MetaFailure{false, IoFailureKind::NotFound});
  for (const Bytes& c : *copies) {
    auto meta = parse_vault_meta(c);
    if (!meta) continue;
    CatalogGen g;
    g.version5 = vault_meta_is_v2_family(c);
    g.vault_id = meta->vault_id.bytes;
    co_return g;
  }
  co_return std::unexpected(MetaFailure{true, IoFailureKind::Other});
}

asio::awaitable<Result<CatalogWriteGuard, CatalogReadError>> lock_catalog_for_write(VaultIo& io, const Path& root,
                                                                                    const KeyTier& tier,
                                                                                    const CatalogGen& gen) {
  CatalogWriteGuard g;
  g.lock = co_await catalog_write_lock().lock();
  g.permit = co_await quiesce_shared();
  g.subkey = singleton_subkey(tier, gen.version5, subkey_label::kAttachmentCatalog);
  g.gen = gen;
  auto c = co_await read_catalog_for_write(io, root / kCatalogFileName, g.subkey.span(), gen.vault_id);
  if (!c) co_return std::unexpected(c.error());
  g.catalog = std::move(*c);
  co_return g;
}

asio::awaitable<Result<void, CmdError>> write_guarded_catalog(VaultIo& io, const Path& root, CatalogWriteGuard& g) {
  auto sealed = seal_attachments_catalog(g.gen.version5, g.subkey.span(), g.gen.vault_id, g.catalog);
  if (!sealed) co_return err("EncodeFailed");
  auto w = co_await io.write(root / kCatalogFileName, std::move(*sealed), WriteOptions::replace());
  if (!w) co_return err("Io", w.error());
  co_return Result<void, CmdError>{};
}

Path blob_path(const Path& root, std::string_view id_hex) { return root / kAttachmentsDirName / std::string(id_hex); }

Result<Path, CmdError> vault_root(const AttachmentsContext& ctx, const std::optional<VaultId>& id) {
  auto r = resolve_vault_root_io(ctx.provider, id);
  if (!r) return err("Io", classify_io_error(r.error()));
  return *r;
}

void note_local_change(AttachmentsContext& ctx) {
  if (ctx.hooks) ctx.hooks->bump_change_counter();
}

namespace {
struct QueuedTombstone {
  std::string line;
  std::string attachment_hex;
};
std::vector<QueuedTombstone> parse_tombstone_queue(std::string_view text) {
  std::vector<QueuedTombstone> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size() && fields.size() < 3) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\v' || line[i] == '\f')) ++i;
      size_t j = i;
      while (j < line.size() && !(line[j] == ' ' || line[j] == '\t' || line[j] == '\v' || line[j] == '\f')) ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() == 3 && fields[0].size() == 32 && is_lower_hex(fields[0]) && fields[1].size() == 64 &&
        is_lower_hex(fields[1]) && fields[2].size() == 48 && is_lower_hex(fields[2])) {
      out.push_back({std::string(fields[0]) + " " + std::string(fields[1]) + " " + std::string(fields[2]),
                     std::string(fields[1])});
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}
}  // namespace

asio::awaitable<Result<void, IoFailureKind>> record_attachment_tombstones(VaultIo& io, Path root, AttachmentId id) {
  const Path path = root / "pending-attachment-tombstones";
  auto bytes = co_await io.read(path);
  std::vector<QueuedTombstone> entries;
  if (bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (is_valid_utf8(text)) entries = parse_tombstone_queue(text);
  } else if (bytes.error() != IoFailureKind::NotFound) {
    // An unreadable queue is never rewritten from empty: that would lose it.
    co_return std::unexpected(bytes.error());
  }
  const std::string hex = attachment_id_hex(id);
  for (const auto& e : entries)
    if (e.attachment_hex == hex) co_return Result<void, IoFailureKind>{};
  Nonce24 nonce{};
  if (!secure_random(nonce)) co_return std::unexpected(IoFailureKind::Other);
  entries.push_back({hex_lower(ByteView(id.data(), 16)) + " " + hex + " " + hex_lower(ByteView(nonce)), hex});
  std::vector<std::string> lines;
  for (auto& e : entries) lines.push_back(std::move(e.line));
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  auto w = co_await io.write(path, Bytes(out.begin(), out.end()), WriteOptions::replace());
  if (!w) co_return std::unexpected(w.error());
  co_return Result<void, IoFailureKind>{};
}

Result<std::string, ArgError> arg_string(const nlohmann::json& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_string()) return std::unexpected(ArgError{std::string(key)});
  return it->get<std::string>();
}

Result<bool, ArgError> arg_bool(const nlohmann::json& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_boolean()) return std::unexpected(ArgError{std::string(key)});
  return it->get<bool>();
}

Json invalid_args(const ArgError& e) { return Json{{"kind", "InvalidArgs"}, {"detail", {{"key", e.key}}}}; }

}  // namespace zuvo::attachments::detail_cmd
