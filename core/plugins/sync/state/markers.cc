// Vault sync marker files.
#include "core/plugins/sync/state/markers.h"

#include "protocol/json_members.h"
#include "protocol/json_reader.h"
#include "protocol/sync_file_format.h"

namespace zuvo::sync {
namespace {

// Reads and writes the small files that carry sync state between cycles. The content epoch passes
// through its text encoder and decoder, the dirty marker carries its meaning by existing at all,
// and the head state is a framed binary record. Writers and readers share the path constants and
// turn an IO failure into a SyncStateError, while an absent file counts as a normal answer where
// that makes sense.
constexpr WriteOptions kStateWrite{.overwrite = true, .durable = true, .export_destination = false};

SyncStateError io_of(IoFailureKind k) { return SyncStateError::io_error(k); }

}  // namespace

std::string encode_content_epoch(uint64_t epoch) {
  return "{\"version\":1,\"epoch\":" + std::to_string(epoch) + "}";
}

// Takes two layouts, told apart by the first token: `[1,7]` and `{"version":1,"epoch":7}` both
// give 7. Errors inside the reader are dropped, so a caller learns only that the text did not
// decode.
std::optional<uint64_t> decode_content_epoch(std::string_view text) {
  uint64_t version = 0, epoch = 0;
  JsonReader r(text);
  if (r.peek() == '[') {
    auto read = [&]() -> Result<void, JsonReadError> {
      TRY_VOID(r.begin_array());
      uint64_t* slots[] = {&version, &epoch};
      size_t i = 0;
      while (TRY(r.has_next_element())) {
        // Checked before the store, so a third element never indexes past the two slots: `[1,7,9]`
        // fails here, and `[1]` fails at the count after the loop.
        if (i >= 2) return std::unexpected(r.error(JsonReadErrorKind::InvalidLength, "too long"));
        *slots[i++] = TRY(r.read_u64());
      }
      if (i != 2) return std::unexpected(r.error(JsonReadErrorKind::InvalidLength, "too short"));
      return {};
    };
    // Text left over after a complete value makes the whole file invalid.
    if (!read() || !r.at_end()) return std::nullopt;
  } else {
    Member m[] = {{"version", true, u64_into(version)}, {"epoch", true, u64_into(epoch)}};
    if (!read_members(r, m) || !r.at_end()) return std::nullopt;
  }
  if (version != 1) return std::nullopt;
  return epoch;
}

asio::awaitable<Result<std::optional<uint64_t>, SyncStateError>> read_content_epoch(VaultIo& io, Path root) {
  auto bytes = co_await io.read(root / kContentEpochFile);
  if (!bytes) {
    // A missing file is a success holding no value, which lets callers tell "never written" from a
    // read that failed.
    if (bytes.error() == IoFailureKind::NotFound) co_return std::optional<uint64_t>{};
    co_return std::unexpected(io_of(bytes.error()));
  }
  auto epoch = decode_content_epoch(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // Content that does not decode is an error and not an empty result, so a damaged file is not
  // taken for an absent one.
  if (!epoch) co_return std::unexpected(SyncStateError::json());
  co_return std::optional<uint64_t>(*epoch);
}

asio::awaitable<Result<void, SyncStateError>> write_content_epoch(VaultIo& io, Path root, uint64_t epoch) {
  std::string text = encode_content_epoch(epoch);
  auto written = co_await io.write(root / kContentEpochFile, Bytes(text.begin(), text.end()), kStateWrite);
  if (!written) co_return std::unexpected(io_of(written.error()));
  co_return Result<void, SyncStateError>{};
}

asio::awaitable<Result<void, SyncStateError>> mark_meta_dirty(VaultIo& io, Path root) {
  // The file has no content, since meta_dirty asks only whether it exists.
  auto written = co_await io.write(root / kMetaDirtyFile, Bytes{}, kStateWrite);
  if (!written) co_return std::unexpected(io_of(written.error()));
  co_return Result<void, SyncStateError>{};
}

asio::awaitable<Result<void, SyncStateError>> clear_meta_dirty(VaultIo& io, Path root) {
  auto removed = co_await io.remove_file(root / kMetaDirtyFile);
  if (!removed && removed.error() != IoFailureKind::NotFound) co_return std::unexpected(io_of(removed.error()));
  co_return Result<void, SyncStateError>{};
}

asio::awaitable<Result<void, SyncStateError>> adopt_migrated_prefs(VaultIo& io, Path root, ByteView meta) {
  // The bytes go beside the current vault.meta, which this leaves untouched.
  auto written = co_await io.write(root / "vault.meta.incoming", Bytes(meta.begin(), meta.end()), WriteOptions::replace());
  if (!written) co_return std::unexpected(io_of(written.error()));
  co_return Result<void, SyncStateError>{};
}

asio::awaitable<Result<bool, SyncStateError>> meta_dirty(VaultIo& io, Path root) {
  auto there = co_await io.exists(root / kMetaDirtyFile);
  if (!there) co_return std::unexpected(io_of(there.error()));
  co_return *there;
}

Bytes encode_vault_head_state(ByteView body, uint8_t kind) {
  Bytes out;
  // Six header bytes come first: four of magic, one version, one kind. A body of 10 bytes gives a
  // record of 16, and an empty body gives the header alone.
  out.reserve(6 + body.size());
  append_magic(out, kHeadStateMagic);
  out.push_back(1);
  out.push_back(kind);
  out.resize(6 + body.size());
  std::copy(body.begin(), body.end(), out.begin() + 6);
  return out;
}

asio::awaitable<Result<void, SyncStateError>> write_head_state(VaultIo& io, Path root, ByteView body, uint8_t kind) {
  // The full record is built before the comparison, so the same body under another kind differs in
  // its sixth byte and is written. A failed read of the held file also leads to the write.
  Bytes record = encode_vault_head_state(body, kind);
  // A cycle that pulls the head it already holds finds the file as it
  // would write it: it stays, and no flush is spent on the same bytes.
  if (auto held = co_await io.read(root / kHeadStateFile); held && *held == record)
    co_return Result<void, SyncStateError>{};
  auto written = co_await io.write(root / kHeadStateFile, std::move(record), kStateWrite);
  if (!written) co_return std::unexpected(io_of(written.error()));
  co_return Result<void, SyncStateError>{};
}

}  // namespace zuvo::sync
