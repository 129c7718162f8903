// Catalog JSON, entry envelope, paths and lock of agent memory.
#include "core/plugins/agent_memory/store.h"

#include <set>

#include "core/plugins/person_ai/catalog_json.h"
#include "core/plugins/person_ai/record_store.h"
#include "protocol/canonical_json.h"
#include "protocol/id_bound_blob.h"
#include "protocol/json_reader.h"

namespace zuvo::agent_memory {
namespace {

using person_ai::lift;
// Turns the agent memory catalog to and from JSON and binds the shared record helpers to this
// store's entry type. The generic catalog code walks the outer object and calls read_row or
// write_row for each row, so the two must stay in step: what the writer leaves out, the reader
// must restore by default. Sealing, opening and paths are thin calls that fix the blob kind and
// the record directory.
auto unreadable(std::string m) { return person_ai::catalog_unreadable(std::move(m)); }

Result<MemoryEntryRow, CatalogUnreadable> read_row(JsonReader& r) {
  MemoryEntryRow row;
  std::set<std::string> seen;
  bool created = false, updated = false;
  TRY_VOID(lift(r.begin_object()));
  for (;;) {
    auto key = TRY(lift(r.next_member()));
    if (!key) break;
    // Names of unknown members enter the set too, so a repeated one is refused even though its
    // value is skipped.
    if (!seen.insert(*key).second) return unreadable("duplicate field `" + *key + "`");
    if (*key == "created_at") {
      row.created_at = TRY(lift(r.read_u64()));
      created = true;
    } else if (*key == "updated_at") {
      row.updated_at = TRY(lift(r.read_u64()));
      updated = true;
    } else if (*key == "deleted_at") {
      row.deleted_at = TRY(person_ai::optional_u64(r));
    } else if (*key == "version") {
      row.version = TRY(lift(r.read_u64()));
    } else if (*key == "quarantined") {
      row.quarantined = TRY(lift(r.read_bool()));
    } else if (*key == "origin") {
      row.origin = TRY(person_ai::optional_text(r));
    } else {
      TRY_VOID(lift(r.skip_value()));
    }
  }
  // Presence is tracked by flags because 0 is an accepted time: a row with both times 0 passes,
  // while an empty object fails here.
  if (!created) return unreadable("missing field `created_at`");
  if (!updated) return unreadable("missing field `updated_at`");
  return row;
}

void write_row(std::string& out, const MemoryEntryRow& row) {
  out += "{\"created_at\":";
  write_json_u64(out, row.created_at);
  if (row.deleted_at) {
    out += ",\"deleted_at\":";
    write_json_u64(out, *row.deleted_at);
  }
  out += ",\"updated_at\":";
  write_json_u64(out, row.updated_at);
  // Version 0, like quarantined false below, is the row's default, so leaving it out reads back as
  // the same row.
  if (row.version != 0) {
    out += ",\"version\":";
    write_json_u64(out, row.version);
  }
  if (row.quarantined) out += ",\"quarantined\":true";
  if (row.origin) {
    out += ",\"origin\":";
    write_canonical_json_string(out, *row.origin);
  }
  out.push_back('}');
}

}  // namespace

Result<MemoryCatalog, CatalogUnreadable> parse_memory_catalog(std::string_view json) {
  return person_ai::parse_catalog_json<MemoryEntryRow>(json, read_row);
}

std::string serialize_memory_catalog(const MemoryCatalog& catalog) {
  return person_ai::serialize_catalog_json(catalog, write_row);
}

Result<Bytes, BlobOpenError> seal_agent_memory_blob(bool format_flag, KeyView entry_key, Id16View vault_id,
                                                    Id16View entry_id, ByteView plaintext) {
  // The opener below names the same kMemoryEntryBlob; changing one side alone would leave stored
  // entries unreadable.
  return seal_id_bound_blob(kMemoryEntryBlob, format_flag, entry_key, vault_id, entry_id, plaintext);
}

Result<SecretBytes, BlobOpenError> open_agent_memory_blob(bool format_flag, KeyView entry_key, Id16View vault_id,
                                                          Id16View entry_id, ByteView blob) {
  return open_id_bound_blob(kMemoryEntryBlob, format_flag, entry_key, vault_id, entry_id, blob);
}

Path memory_entry_path(const Path& vault_root, std::string_view name) {
  return person_ai::record_file_path(person_ai::kMemoryRecords, vault_root, name);
}

AsyncMutex& memory_write_lock() {
  // Created on the first call, which the language makes thread-safe, and never destroyed, so the
  // reference stays valid while static destructors run at exit.
  static AsyncMutex* lock = new AsyncMutex();
  return *lock;
}

}  // namespace zuvo::agent_memory
