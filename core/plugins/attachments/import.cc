// attachment_import: source -> size check -> sniff -> optional recompression
// -> slot -> generation -> id -> catalog guard -> dedup -> seal -> blob ->
// text cache -> catalog.
#include "core/co_try.h"
#include "core/command_args.h"
#include "core/plugins/attachments/commands_internal.h"
#include "core/plugins/attachments/extract.h"

#include <memory>

#include "core/plugins/attachments/sniff.h"
#include "core/plugins/vault_indices/calendar_dates.h"
#include "core/task.h"
#include "protocol/base64.h"

namespace zuvo::attachments {

using detail_cmd::Json;

namespace {

// One byte above the cap, so a file of exactly the cap can be told from a larger one: the larger
// file yields cap + 1 bytes and is refused in step 1 without the rest being read.
constexpr size_t kPathReadLimit = kMaxAttachmentBytes + 1;

// These names become the "kind" in error_record and the code of cmd_import's CmdError, so callers
// see them. The return after the switch covers a value outside the enumerators.
const char* import_error_name(AttachmentImportError e) {
  using E = AttachmentImportError;
  switch (e) {
    case E::Locked: return "Locked";
    case E::NotOwner: return "NotOwner";
    case E::Oversize: return "Oversize";
    case E::UnsupportedType: return "UnsupportedType";
    case E::Io: return "Io";
    case E::InvalidVaultMeta: return "InvalidVaultMeta";
    case E::EncodeFailed: return "EncodeFailed";
    case E::JoinFailure: return "JoinFailure";
    case E::CatalogUndecodable: return "CatalogUndecodable";
  }
  return "Io";
}

// Pass io whenever a file operation failed: error_record and cmd_import hand it on as the reason.
std::unexpected<ImportFailure> fail(AttachmentImportError e, std::optional<IoFailureKind> io = std::nullopt) {
  return std::unexpected(ImportFailure{e, io});
}

// Overwrites the capacity rather than the size, because content from an earlier, longer fill can
// remain past the end. A buffer without storage, such as one that was moved from, is skipped.
void wipe(Bytes& b) {
  if (b.capacity() != 0) secure_wipe(b.data(), b.capacity());
  b.clear();
}

}  // namespace

namespace {

// A tagged source record of `record`'s variants, `bytes_only` leaving just
// the "bytes" one; the refusals name what was sent.
Result<ImportSource, std::string> decode_source(const nlohmann::json& j, std::string_view record, bool bytes_only) {
  using E = std::unexpected<std::string>;
  // Two shapes are accepted: {"kind":"path","path":"a.png"} and ["path","a.png"].
  if (!j.is_object() && !j.is_array())
    return E("invalid type: expected internally tagged enum " + std::string(record));
  const bool array = j.is_array();
  if (array && j.empty()) return E("missing field `kind`");
  // An absent key is replaced by null here, because operator[] on a const JSON object must not be
  // given a missing key. The conditional yields a temporary, which the reference keeps alive to
  // the end of the function.
  const nlohmann::json& tag = array ? j[0] : (j.contains("kind") ? j["kind"] : nlohmann::json());
  if (!array && !j.contains("kind")) return E("missing field `kind`");
  if (!tag.is_string()) return E("invalid type: expected variant identifier");
  const std::string k = tag.get<std::string>();
  ImportSource s;
  size_t arity = 0;
  const char* key = nullptr;
  // arity counts the values that follow the tag in the array form: content and filename for the
  // two byte kinds, just the path for "path".
  if (k == "bytes") s.kind = ImportSource::Kind::Bytes, arity = 2, key = "bytes";
  else if (k == "bytes_b64" && !bytes_only) s.kind = ImportSource::Kind::BytesB64, arity = 2, key = "bytes_b64";
  else if (k == "path" && !bytes_only) s.kind = ImportSource::Kind::Path, arity = 1, key = "path";
  else if (bytes_only) return E("unknown variant `" + k + "`, expected `bytes`");
  else return E("unknown variant `" + k + "`, expected one of `bytes`, `bytes_b64`, `path`");
  // The array form gives every value in order; the object form by name,
  // other names ignored.
  if (array && j.size() != arity + 1)
    return E("invalid length " + std::to_string(j.size() - 1) + ", expected tuple variant " + std::string(record) +
             "::" + k + " with " + std::to_string(arity) + " elements");
  // Has to come before the lookup below, which needs the key to exist.
  if (!array && !j.contains(key)) return E(std::string("missing field `") + key + "`");
  const nlohmann::json& value = array ? j[1] : j[key];
  if (s.kind == ImportSource::Kind::Bytes) {
    if (!value.is_array()) return E(invalid_type_reason(ArgType::Sequence));
    s.bytes.reserve(value.size());
    for (const auto& v : value) {
      if (!v.is_number_integer()) return E("invalid type: expected u8");
      // Both JSON integer kinds go through int64_t: -1 fails the lower bound, 256 the upper one,
      // and a number of 2^63 or more turns negative and fails too.
      if (v.get<int64_t>() < 0 || v.get<int64_t>() > 255 || (v.is_number_unsigned() && v.get<uint64_t>() > 255))
        return E("invalid value: expected u8");
      s.bytes.push_back(static_cast<uint8_t>(v.get<uint64_t>()));
    }
  } else {
    // Base64 is kept encoded here. attachment_import decodes it, so malformed base64 shows up as
    // an import failure and not as an argument error.
    if (!value.is_string()) return E(invalid_type_reason(ArgType::String));
    (s.kind == ImportSource::Kind::Path ? s.path : s.b64) = value.get<std::string>();
  }
  if (s.kind != ImportSource::Kind::Path) {
    // The filename may be left out of the object form, but the array form needs its place filled,
    // with null for no name: ["bytes",[1,2],null]. A path source skips this, since its name comes
    // from the path itself.
    const nlohmann::json* name = array ? &j[2] : (j.contains("filename") ? &j["filename"] : nullptr);
    if (name && !name->is_null()) {
      if (!name->is_string()) return E("invalid type: expected a string or null for `filename`");
      s.filename = name->get<std::string>();
    }
  }
  return s;
}

}  // namespace

Result<ImportSource, std::string> decode_import_source(const nlohmann::json& j) {
  return decode_source(j, "ImportSource", false);
}

// Shares the decoder but takes raw bytes only: "path" and "bytes_b64" are refused as unknown
// variants.
Result<ImportSource, std::string> decode_ephemeral_source(const nlohmann::json& j) {
  return decode_source(j, "EphemeralSource", true);
}

// For callers that need no reason: the refusal text is dropped and nullopt is returned.
std::optional<ImportSource> parse_import_source(const nlohmann::json& j) {
  auto decoded = decode_import_source(j);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Every key is present in each record; without recompression original_size is null instead of
// missing.
Json to_json(const AttachmentImportResult& r) {
  Json j;
  j["id"] = r.id;
  j["content_type"] = r.content_type;
  j["filename"] = r.filename;
  j["size"] = r.size;
  j["created_at"] = r.created_at;
  j["deduplicated"] = r.deduplicated;
  j["original_size"] = r.original_size ? Json(*r.original_size) : Json(nullptr);
  j["container_changed"] = r.container_changed;
  return j;
}

// The detail depends on the failure: the byte cap for Oversize, the I/O kind when one was
// recorded. An I/O kind is written last and would replace the cap, but the failures built here
// never carry both.
Json error_record(const ImportFailure& f) {
  Json j;
  j["kind"] = import_error_name(f.kind);
  if (f.kind == AttachmentImportError::Oversize) j["detail"] = {{"cap_bytes", kMaxAttachmentBytes}};
  if (f.io) j["detail"] = {{"io_error_kind", std::string(io_failure_kind_name(*f.io))}};
  return j;
}

// Nothing is written to disk before step 12, and the blob goes in before the catalog that names
// it. A failure between the two leaves a blob without an entry, which a later import of the same
// content can adopt in step 13. The request is taken by value, so it lives in the coroutine frame
// across every suspension.
asio::awaitable<Result<AttachmentImportResult, ImportFailure>> attachment_import(AttachmentsContext& ctx,
                                                                                 AttachmentImportRequest req) {
  using E = AttachmentImportError;
  using namespace detail_cmd;
  const Path& root = req.vault_root;

  // 1. Bytes and file name.
  Bytes content;
  std::optional<std::string> filename;
  // A file's content id is worked out as it is read, when the owner key is
  // already at hand; step 7 takes it only for the same key and content.
  std::optional<Key32> early_key;
  std::optional<AttachmentContentIdHasher> early_id;
  switch (req.source.kind) {
    case ImportSource::Kind::Bytes:
      content = std::move(req.source.bytes);
      filename = req.source.filename;
      break;
    case ImportSource::Kind::BytesB64: {
      auto d = base64_decode_strict(req.source.b64);
      // Not held beside the decoded bytes.
      secure_wipe(req.source.b64.data(), req.source.b64.size());
      // Swapping with an empty string gives up the buffer at once, whereas clear() could keep it
      // allocated through the rest of the import.
      std::string().swap(req.source.b64);
      if (!d) co_return fail(E::UnsupportedType);
      content = std::move(*d);
      filename = req.source.filename;
      break;
    }
    case ImportSource::Kind::Path: {
      // The peek lives only for this if statement, so it is gone before the file read is awaited.
      // The vault may be locked or switched during that read, which is why step 5 looks again.
      if (auto peek = take_active(ctx.state); peek.owner_key) {
        early_key = std::move(peek.owner_key);
        early_id.emplace(early_key->span());
      }
      ReadFollower follow;
      // The hasher is reached through a pointer to early_id, which stays in the coroutine frame
      // for the whole awaited read. Without an early key the follower stays empty and the id is
      // computed in step 7.
      if (early_id) follow = [hasher = &*early_id](ByteView chunk) { hasher->update(chunk); };
      auto r = co_await ctx.io.read_prefix_followed(Path(req.source.path), kPathReadLimit, std::move(follow));
      if (!r) co_return fail(E::Io, r.error());
      // Wiped by hand because the Wiper below does not exist yet and the bytes have not reached
      // content.
      if (r->size() > kMaxAttachmentBytes) {
        wipe(*r);
        co_return fail(E::Oversize);
      }
      content = std::move(*r);
      const std::string last = Path(req.source.path).filename().string();
      // A name that is not valid UTF-8 is left out, and step 10 then supplies the default name for
      // the content type.
      if (is_valid_utf8(last)) filename = last;
      break;
    }
  }
  // Wipes the content on every later exit.
  struct Wiper {
    // Held by reference, so it follows content through the swap in step 4. Once step 11 has moved
    // the bytes into body, there is nothing left here to wipe and SecretBytes takes over.
    Bytes& b;
    ~Wiper() { wipe(b); }
  } wiper{content};

  // 2. Size.
  if (content.size() > kMaxAttachmentBytes) {
    log_event(LogLevel::Debug, kImportTarget,
              {{"message", "attachment_import rejected: file exceeds 64 MiB cap"}, {"stage", "cap_check"},
               {"error_kind", "Oversize"}});
    co_return fail(E::Oversize);
  }

  // 3. Content type.
  std::string content_type(sniff_content_type(content).value_or(kFallbackContentType));
  log_event(LogLevel::Debug, kImportTarget, {{"stage", "sniff"}, {"content_type", content_type}});

  // 4. Recompression.
  std::optional<uint64_t> original_size;
  bool container_changed = false;
  if (!req.preserve_bytes && is_raster_image_type(content_type)) {
    // With no preferences reader, or with preferences that cannot be had, the image is stored as
    // it came.
    std::optional<Prefs> prefs = ctx.read_prefs ? ctx.read_prefs(root) : std::nullopt;
    if (prefs && prefs->attachment_compression_enabled) {
      // The job shares ownership of the bytes, so they stay valid for as long as the pool holds
      // it.
      auto shared = std::make_shared<Bytes>(std::move(content));
      auto job = [shared, ct = content_type]() { return decode_image_attachment(*shared, ct); };
      auto joined = co_await run_blocking(std::move(job));
      // The job has ended: take the content back (copying only if still shared).
      content = shared.use_count() == 1 ? std::move(*shared) : Bytes(*shared);
      // Recompression is optional: if the job could not be joined or gave no result, the import
      // goes on with the original bytes.
      if (joined && *joined) {
        Recompressed& rc = **joined;
        const std::string from = std::to_string(content.size()), to = std::to_string(rc.content.size());
        log_event(LogLevel::Debug, kImportTarget,
                  {{"stage", "compress"}, {"from_bytes", from}, {"to_bytes", to}, {"content_type", rc.content_type}});
        // Must be taken before content is replaced. A 5,000,000 byte image that becomes 900,000
        // bytes reports original_size 5,000,000 and size 900,000.
        original_size = content.size();
        container_changed = rc.content_type != content_type;
        // The early id covers the bytes as read from the file, while the stored id must cover the
        // recompressed ones, so it is dropped and step 7 hashes again.
        early_id.reset();
        wipe(content);
        content = std::move(rc.content);
        content_type = std::move(rc.content_type);
      }
    }
  }

  // 5. Slot check: the read guard is held to the end, taken after the
  // catalog's lock and permit.
  CatalogWriteHold hold = co_await hold_catalog_for_write();
  // Taken afresh, because the file read, the recompression and the wait for the hold all gave the
  // vault time to change since step 1.
  ActiveVault active = take_active(ctx.state);
  if (!active.unlocked()) co_return fail(E::Locked);
  // The keys must be those of the vault whose folder the caller resolved; a
  // vault switched in between would otherwise get a catalog it cannot open.
  if (auto r = resolve_vault_root_io(ctx.provider, active.id); !r || *r != root) co_return fail(E::Locked);
  log_event(LogLevel::Debug, kImportTarget, {{"stage", "slot_check"}, {"outcome", "vault_unlocked"}});

  // 6. Generation.
  auto gen = co_await load_attachments_catalog_singleton(ctx.io, root / "vault.meta");
  if (!gen) co_return gen.error().invalid ? fail(E::InvalidVaultMeta) : fail(E::Io, gen.error().io);

  // 7. Owner key and id.
  if (!active.owner_key) co_return fail(E::NotOwner);
  std::optional<AttachmentId> read_id;
  // If vault A was open during the read and vault B is open now, the keys differ and the early
  // hash is ignored; the id is then computed from content with B's key. early_id is set only
  // together with early_key, so the dereference holds.
  if (early_id && ct_equal(early_key->view(), active.owner_key->view())) read_id = early_id->finish();
  const AttachmentId id = read_id ? *read_id : attachment_content_id(active.owner_key->span(), content);
  const std::string id_hex = attachment_id_hex(id);

  // 8. Catalog guard.
  auto guard = co_await lock_catalog_for_write(ctx.io, root, *active.tier, *gen, std::move(hold));
  if (!guard) {
    if (std::holds_alternative<CatalogUndecodable>(guard.error())) co_return fail(E::CatalogUndecodable);
    co_return fail(E::Io, std::get<IoFailureKind>(guard.error()));
  }
  CatalogWriteGuard& g = *guard;

  // 9. Deduplication.
  std::optional<uint64_t> tombstone_version;
  // Equal stored bytes under the same owner key give the same id, so the lookup has three
  // outcomes: a live entry ends the import, a tombstone is revived with its version counted on,
  // and no entry means a new one.
  if (auto it = g.catalog.find(id_hex); it != g.catalog.end()) {
    if (it->second.is_live()) {
      log_event(LogLevel::Debug, kImportTarget, {{"stage", "dedup"}, {"outcome", "hit"}});
      const CatalogEntry& e = it->second;
      // The stored name, type and time win over those in the request. Nothing has been written at
      // this point, and original_size stays empty even if this run recompressed its copy.
      co_return AttachmentImportResult{id_hex, e.content_type, e.filename, e.size, e.created_at, true, std::nullopt,
                                       false};
    }
    tombstone_version = it->second.version;
  }

  // 10. The new entry's fields.
  std::string name;
  // Trimming only decides whether the name is blank; the name is stored with its spaces. After a
  // change of container the extension has to follow the new content type.
  if (filename && !vault_indices::trim_white_space(*filename).empty()) {
    name = container_changed ? replace_extension_for_content_type(*filename, content_type) : *filename;
  } else {
    name = default_attachment_filename(content_type);
  }
  // Has to be read before step 11 moves content away.
  const uint64_t size = content.size();
  // Reviving a tombstone uses the current time and ignores the requested one; a new entry prefers
  // the requested time.
  const uint64_t created_at =
      tombstone_version ? ctx.provider.now_unix_secs() : req.created_at.value_or(ctx.provider.now_unix_secs());
  const Path dir = root / kAttachmentsDirName;
  const Path file = dir / id_hex;
  Key32 text_key = singleton_subkey(*active.tier, gen->version5, subkey_label::kAttachmentText);

  // 11. Text extraction on the blocking pool. From here on the content is
  // shared, never copied; it wipes itself when the last holder lets go.
  const auto body = std::make_shared<const SecretBytes>(SecretBytes::adopt(std::move(content)));
  std::optional<ExtractedTextRecord> text;
  if (req.extract_text) {
    // The job owns or shares all it uses, so it does not depend on this coroutine's frame.
    auto job = [ct = content_type, body, fname = name, extract = req.extract_text]() {
      return extract(ct, fname, body->view());
    };
    auto joined = co_await run_blocking(std::move(job));
    // Unlike in step 4, a lost job ends the import. Nothing is on disk yet, so there is nothing to
    // undo.
    if (!joined) {
      log_event(LogLevel::Error, kImportTarget,
                {{"message", "attachment_import encode worker panicked or runtime shutdown"},
                 {"stage", "spawn_blocking_join"}, {"error_kind", "JoinFailure"}});
      co_return fail(E::JoinFailure);
    }
    text = std::move(*joined);
  }

  // 12. The attachments folder.
  if (auto d = co_await ctx.io.create_vault_dir(root, dir); !d) {
    log_event(LogLevel::Error, kImportTarget,
              {{"message", "attachment_import could not create the attachments directory"},
               {"stage", "attachments_dir"}, {"error_kind", "Io"}, {"io_failure_kind", io_failure_kind_name(d.error())}});
    co_return fail(E::Io, d.error());
  }

  // 13. The blob, sealed piece by piece into the file as it is written, and
  // never over an existing file unless that file is unusable.
  auto seal_error = std::make_shared<std::optional<AttachmentBlobSealError>>();
  // The fill changes none of its captures but the seal_error slot, so it can run a second time
  // when step 13 has to replace a file.
  const ContentFill fill = [body, seal_error, items = std::make_shared<const Key32>(active.items_key.copy()),
                            kid = active.items_key_id, id, v5 = gen->version5,
                            ct = content_type](const ChunkWriter& write) -> Result<void, IoError> {
    // Tells the two ways of stopping apart: if write refused a piece, its own error is returned;
    // otherwise the sealing itself failed.
    std::optional<IoError> write_error;
    auto sealed = stream_new_attachment_blob(v5, items->span(), kid, id, text_bytes(ct), body->view(),
                                             [&](ByteView piece) {
                                               auto w = write(piece);
                                               if (w) return true;
                                               write_error = std::move(w).error();
                                               return false;
                                             });
    if (sealed) return {};
    if (write_error) return std::unexpected(std::move(*write_error));
    *seal_error = sealed.error();
    // This generic error only makes the writer stop. The callers look at *seal_error first and
    // report EncodeFailed instead.
    return std::unexpected(io_error(IoErrorKind::Other, "attachment blob seal failed"));
  };
  auto encode_failed = [&]() {
    log_event(LogLevel::Error, kImportTarget,
              {{"message", "attachment_import blob encode failed"}, {"stage", "blob_encode"},
               {"error_kind", "EncodeFailed"}});
    return fail(E::EncodeFailed);
  };
  auto w = co_await ctx.io.write_streamed(file, fill, WriteOptions::create_new());
  if (!w && *seal_error) co_return encode_failed();
  if (!w) {
    // Kept because the adoption below makes further I/O calls; the failure reported in the end is
    // that of this first write.
    const IoFailureKind write_kind = w.error();
    // The file may be there from an import whose catalog write failed, or from an entry that is
    // now a tombstone.
    auto exists = co_await ctx.io.exists(file);
    bool adopted = false;
    if (exists && *exists) {
      // Adopt an existing file only when it opens with this vault's keys.
      auto existing = co_await ctx.io.read(file);
      // A file that exists but cannot be read is neither adopted nor replaced, and the import
      // fails with the first write's error.
      if (existing) {
        // The blob must open under this id, content type and items key. If it does, its bytes
        // stand in for the ones just refused; if not, it is overwritten.
        auto opened = decode_attachment_blob(*existing, id, text_bytes(content_type), active.items_key.span(),
                                             active.items_key_id);
        adopted = opened.has_value();
        if (!adopted) {
          log_event(LogLevel::Warn, kImportTarget,
                    {{"message", "attachment_import replaced a blob file that does not open with the vault keys"},
                     {"stage", "blob_adopt"}, {"outcome", "replaced"}});
          auto replaced = co_await ctx.io.write_streamed(file, fill, WriteOptions::replace());
          if (!replaced && *seal_error) co_return encode_failed();
          adopted = replaced.has_value();
        }
      }
    }
    if (!adopted) {
      log_event(LogLevel::Error, kImportTarget,
                {{"message", "attachment_import blob write failed"}, {"stage", "blob_write"}, {"error_kind", "Io"},
                 {"io_failure_kind", io_failure_kind_name(write_kind)}});
      co_return fail(E::Io, write_kind);
    }
  }

  // 14. Text cache (best effort). An "unsupported" record is a passing lack
  // of text (OCR not allowed or not ready): none is stored, so that the OCR
  // backlog still finds the attachment.
  if (text && text->status == ExtractedTextStatus::Unsupported) secure_wipe(text->text.data(), text->text.size());
  if (text && text->status != ExtractedTextStatus::Unsupported) {
    // A failed write is only logged, and the import still succeeds. The plain text is wiped
    // whether or not it was stored.
    auto t = write_text_cache(root, text_key.span(), gen->vault_id, id, *text);
    if (!t)
      log_event(LogLevel::Debug, kImportTarget,
                {{"message", "ZUE1 cache write failed (non-fatal; lazy backfill retries)"}, {"stage", "text_cache_write"}});
    secure_wipe(text->text.data(), text->text.size());
  }

  // 15. Catalog.
  CatalogEntry entry;
  entry.content_type = content_type;
  entry.filename = name;
  entry.size = size;
  entry.created_at = created_at;
  entry.chat = req.chat_scope;
  // A tombstone at version 3 comes back as version 4; a new entry starts at 1.
  entry.version = tombstone_version ? *tombstone_version + 1 : 1;
  // Replaces a tombstone in place. So far this changes only the catalog in memory; the whole of it
  // is sealed and written again below.
  g.catalog.insert_or_assign(id_hex, entry);
  auto sealed = seal_attachments_catalog(g.gen.version5, g.subkey.span(), g.gen.vault_id, g.catalog);
  if (!sealed) co_return fail(E::EncodeFailed);
  // Last on purpose: the entry reaches the disk only once its blob is there.
  auto cw = co_await ctx.io.write(root / kCatalogFileName, std::move(*sealed), WriteOptions::replace());
  if (!cw) co_return fail(E::Io, cw.error());

  // 16-17.
  log_event(LogLevel::Info, kImportTarget, {{"stage", "success"}, {"event", "attachment_imported"}});
  co_return AttachmentImportResult{id_hex, content_type, name, size, created_at, false, original_size,
                                   container_changed};
}

namespace detail_cmd {

// Checks the arguments, picks a text extractor and maps the outcome of attachment_import to the
// command's reply. A bad argument is reported as InvalidArgs with the key at fault.
asio::awaitable<Result<Json, CmdError>> cmd_import(AttachmentsContext& ctx, const nlohmann::json& args) {
  auto src_it = args.find("source");
  if (src_it == args.end()) co_return std::unexpected(CmdError{"InvalidArgs", std::nullopt, Json{{"key", "source"}}});
  auto source = decode_import_source(*src_it);
  if (!source)
    co_return std::unexpected(CmdError{"InvalidArgs", std::nullopt, Json{{"key", "source"}, {"message", source.error()}}});
  std::optional<uint64_t> created_at;
  if (auto c = args.find("createdAt"); c != args.end() && !c->is_null()) {
    // The unsigned test comes first, since a large unsigned number read as int64_t would look
    // negative. Fractions and negative numbers are refused, and null counts as absent.
    if (!c->is_number_integer() || (!c->is_number_unsigned() && c->get<int64_t>() < 0)) co_return std::unexpected(CmdError{"InvalidArgs", std::nullopt, Json{{"key", "createdAt"}}});
    created_at = c->get<uint64_t>();
  }
  bool chat = false;
  if (auto s = args.find("scope"); s != args.end() && !s->is_null()) {
    if (!s->is_string()) co_return std::unexpected(CmdError{"InvalidArgs", std::nullopt, Json{{"key", "scope"}}});
    // Any other string is accepted and means a scope that is not chat.
    chat = s->get<std::string>() == "chat";
  }
  // The root found here can be out of date by the time the import takes its hold; step 5 compares
  // it with the active vault again.
  std::optional<VaultId> id = ctx.state.slots.active_id();
  auto root = CO_TRY(vault_root(ctx, id));
  // The extractor by the vault's OCR preference (an unreadable document
  // counts as OCR enabled).
  std::optional<Prefs> prefs = ctx.read_prefs ? ctx.read_prefs(root) : std::nullopt;
  const bool ocr = !prefs || prefs->attachment_ocr_enabled;
  // An extractor set in the context takes precedence, and the OCR preference then has no effect.
  TextExtractor extractor = ctx.extract_text;
  if (!extractor) {
    // The preference is captured by value, because the call happens later on the blocking pool.
    extractor = [ocr](std::string_view ct, std::string_view name, ByteView content) -> std::optional<ExtractedText> {
      return ocr ? extract_attachment_text_with_ocr(ct, name, content) : extract_attachment_text(ct, name, content);
    };
  }
  // Initialised by position, so a change to the order of the request's fields must be matched
  // here.
  AttachmentImportRequest req{std::move(*source), created_at, false, chat, root, std::move(extractor)};
  auto r = co_await attachment_import(ctx, std::move(req));
  if (!r) {
    Json rec = error_record(r.error());
    // An I/O kind goes into its own field. The record's detail is copied only when there is none,
    // as with the byte cap of Oversize.
    CmdError e{rec["kind"].get<std::string>(), r.error().io, std::nullopt};
    if (!e.io && rec.contains("detail")) e.detail = rec["detail"];
    co_return std::unexpected(std::move(e));
  }
  // A deduplicated import wrote nothing, so there is no local change to announce.
  if (!r->deduplicated) note_local_change(ctx);
  co_return to_json(*r);
}

}  // namespace detail_cmd
}  // namespace zuvo::attachments
