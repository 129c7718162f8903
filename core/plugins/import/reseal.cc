// Copying an attachment of an open import source into the unlocked vault:
// opened with the source's keys, sealed anew by the target's own import.
#include "core/plugins/attachments/blob.h"
#include "core/plugins/attachments/catalog.h"
#include "core/plugins/attachments/commands_internal.h"
#include "core/plugins/attachments/decode_jobs.h"
#include "core/plugins/import/readers.h"
#include "core/task.h"
#include "protocol/subkey.h"

namespace zuvo::importer {
namespace {

using K = AttachmentErrorKind;

std::unexpected<AttachmentError> fail(K k, IoFailureKind io = IoFailureKind::Other) {
  return std::unexpected(AttachmentError{k, io, std::nullopt});
}

const char* attachment_error_name(K k) {
  switch (k) {
    case K::SessionClosed: return "SessionClosed";
    case K::InvalidAttachmentId: return "InvalidAttachmentId";
    case K::NotFound: return "NotFound";
    case K::CannotDecrypt: return "CannotDecrypt";
    case K::InvalidSourceVaultMeta: return "InvalidSourceVaultMeta";
    case K::SourceCatalogUnreadable: return "SourceCatalogUnreadable";
    case K::Io: return "Io";
    case K::TargetRefused: return "TargetRefused";
  }
  return "Io";
}

}  // namespace

nlohmann::ordered_json to_json(const AttachmentError& e) {
  nlohmann::ordered_json j{{"kind", attachment_error_name(e.kind)}};
  if (e.kind == K::Io) j["detail"] = {{"io_error_kind", std::string(io_failure_kind_name(e.io))}};
  if (e.kind == K::TargetRefused && e.reason) j["detail"] = {{"reason", attachments::error_record(*e.reason)}};
  return j;
}

asio::awaitable<Result<ResealResult, AttachmentError>> import_source_reseal_attachment(ImportContext& ctx,
                                                                                       std::string source_id,
                                                                                       std::string attachment_id) {
  // 1-2. The source id and the target's folder.
  auto id = parse_vault_id(std::string_view(source_id));
  if (!id) co_return fail(K::SessionClosed);
  auto target = resolve_vault_root(ctx.paths, ctx.state.slots.active_id());
  if (!target) co_return fail(K::SessionClosed);
  // 3. The attachment id, before any file is read.
  auto aid = attachments::parse_attachment_id_hex(attachment_id);
  if (!aid) co_return fail(K::InvalidAttachmentId);
  // 4-5. The source's keys and folder.
  auto source = copy_source(ctx.state, *id);
  if (!source) co_return fail(K::SessionClosed);
  // 6. The source's layout generation.
  auto gen = co_await attachments::load_attachments_catalog_singleton(ctx.io, source->root / "vault.meta");
  if (!gen) co_return gen.error().invalid ? fail(K::InvalidSourceVaultMeta) : fail(K::Io, gen.error().io);
  // 7-9. Its catalog and the entry.
  Key32 catalog_key = derive_subkey(gen->version5, source->root_key.span(), SubkeyLabel::AttachmentsCatalog);
  auto catalog = co_await attachments::read_catalog_for_write(ctx.io, source->root / attachments::kCatalogFileName,
                                                              catalog_key.span(), gen->vault_id);
  if (!catalog) {
    if (std::holds_alternative<attachments::CatalogUndecodable>(catalog.error()))
      co_return fail(K::SourceCatalogUnreadable);
    co_return fail(K::Io, std::get<IoFailureKind>(catalog.error()));
  }
  auto it = catalog->find(attachment_id);
  if (it == catalog->end() || !it->second.is_live()) co_return fail(K::NotFound);
  const attachments::CatalogEntry entry = it->second;
  // 10-11. The blob, opened off the command's thread.
  auto blob = co_await ctx.io.read(source->root / attachments::kAttachmentsDirName / attachment_id);
  if (!blob) {
    if (blob.error() == IoFailureKind::NotFound) co_return fail(K::NotFound);
    co_return fail(K::Io, blob.error());
  }
  auto job = [bytes = std::move(*blob), aid = *aid, ct = entry.content_type, key = source->items_key.copy(),
              meta_id = source->meta_vault_id]() mutable {
    return attachments::decode_source_attachment_job(std::move(bytes), std::move(ct), aid, std::move(key), meta_id.bytes);
  };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined || !*joined) co_return fail(K::CannotDecrypt);
  SecretBytes plaintext = std::move(**joined);
  // 12-13. The target's own import seals it anew; the plaintext wipes at
  // the end of this scope whatever the import answered.
  attachments::AttachmentImportRequest request;
  request.source.kind = attachments::ImportSource::Kind::Bytes;
  request.source.bytes = Bytes(plaintext.view().begin(), plaintext.view().end());
  request.source.filename = entry.filename;
  request.created_at = entry.created_at;
  // Stored exactly as the other vault holds it, never recompressed.
  request.preserve_bytes = true;
  request.chat_scope = entry.chat;
  request.vault_root = *target;
  if (!ctx.import_attachment) co_return fail(K::TargetRefused);
  auto imported = co_await ctx.import_attachment(std::move(request));
  if (!imported) co_return std::unexpected(AttachmentError{K::TargetRefused, IoFailureKind::Other, imported.error()});
  co_return ResealResult{imported->id, imported->deduplicated};
}

}  // namespace zuvo::importer
