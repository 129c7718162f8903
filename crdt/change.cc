// Change chunks, their framing and checksums, and column metadata.
#include "crdt/change.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "protocol/hex.h"

namespace zuvo::crdt {

// Turns changes into hashed, framed chunks and reads them back. On the way out,
// encode_change_contents writes the header and the op columns through ColumnWriter, and
// frame_chunk hashes and frames the result. On the way in, read_chunk verifies the checksum and
// parse_change rebuilds the ops from Columns, then encodes them again and demands the same bytes.
// Encoder and parser must therefore change together: a difference in field order, actor order or
// null handling makes parse_change refuse the chunk.
ChangeHash sha256(ByteView data) {
  ChangeHash h{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), h.data(), &len, sha256_md(), nullptr);
  return h;
}

namespace {

// Covers the type byte and the uLEB length ahead of the contents, but neither magic nor checksum.
// Two updates feed it, so the contents need not be copied behind the head.
ChangeHash hash_chunk(uint8_t type, ByteView contents) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex2(ctx, sha256_md(), nullptr);
  Bytes head{type};
  put_uleb(head, contents.size());
  EVP_DigestUpdate(ctx, head.data(), head.size());
  EVP_DigestUpdate(ctx, contents.data(), contents.size());
  ChangeHash h{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, h.data(), &len);
  EVP_MD_CTX_free(ctx);
  return h;
}

}  // namespace

namespace {

// `h` must be hash_chunk's result for the same type and contents; it is not recomputed here, and a
// wrong one makes read_chunk answer BadChecksum.
template <typename Out>
Out frame_with_hash(uint8_t type, ByteView contents, const ChangeHash& h) {
  Out out;
  // Framing takes at most 19 bytes: 4 magic, 4 checksum, 1 type and up to 10 for a 64-bit uLEB
  // length.
  out.reserve(contents.size() + 20);
  for (uint8_t b : kChunkMagic) out.push_back(b);
  // The checksum is just the first four bytes of the hash.
  for (size_t i = 0; i < 4; ++i) out.push_back(h[i]);
  out.push_back(type);
  put_uleb(out, contents.size());
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

}  // namespace

template <typename Out>
Out frame_chunk(uint8_t type, ByteView contents, ChangeHash* hash_out) {
  ChangeHash h = hash_chunk(type, contents);
  if (hash_out) *hash_out = h;
  return frame_with_hash<Out>(type, contents, h);
}
// The template's body lives in this file, so other files can link only against the types
// instantiated here; a further output type needs its own line.
template Bytes frame_chunk<Bytes>(uint8_t, ByteView, ChangeHash*);
template WipedBytes frame_chunk<WipedBytes>(uint8_t, ByteView, ChangeHash*);

// Takes one chunk and leaves the reader at the next, so callers can loop until it is done.
Result<RawChunk, CrdtError> read_chunk(Reader& r) {
  ByteView magic = TRY(r.bytes(4));
  if (!std::equal(magic.begin(), magic.end(), kChunkMagic.begin()))
    return std::unexpected(CrdtError::BadMagic);
  ByteView checksum = TRY(r.bytes(4));
  RawChunk c;
  c.type = TRY(r.byte());
  uint64_t len = TRY(r.uleb());
  // Compared as 64 bits before the cast below, so a huge length cannot shrink into a plausible
  // one.
  if (len > r.remaining()) return std::unexpected(CrdtError::Truncated);
  ByteView body = TRY(r.bytes(static_cast<size_t>(len)));
  if (c.type == kCompressedChangeChunk) {
    // The type is changed before hashing: the checksum of a compressed chunk is that of its
    // inflated form, so both forms of a change share one hash.
    c.contents = TRY(inflate_raw<WipedBytes>(body, kMaxInflated));
    c.type = kChangeChunk;
  } else if (c.type == kDocumentChunk || c.type == kChangeChunk) {
    c.contents.assign(body.begin(), body.end());
  } else {
    return std::unexpected(CrdtError::BadChunk);
  }
  c.hash = hash_chunk(c.type, c.contents);
  if (std::memcmp(c.hash.data(), checksum.data(), 4) != 0)
    return std::unexpected(CrdtError::BadChecksum);
  return c;
}

// --- columns ---------------------------------------------------------------

Result<Columns, CrdtError> Columns::read_meta(Reader& r) {
  Columns c;
  uint64_t n = TRY(r.uleb());
  // Each entry needs at least two bytes, one for the code and one for the length: 10 bytes left
  // allow 5 columns. This bounds the loop before it stores anything.
  if (n > r.remaining() / 2) return std::unexpected(CrdtError::TooLarge);
  int64_t prev = -1;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t code = TRY(r.uleb());
    uint64_t len = TRY(r.uleb());
    if (code > 0xffffffffu) return std::unexpected(CrdtError::BadColumn);
    // The DEFLATE bit is not part of the column's identity: code 94 is column 86 (kValMeta) with
    // bit 8 set.
    uint32_t plain = static_cast<uint32_t>(code) & ~col::kDeflateBit;
    // Strictly ascending codes also rule out duplicates, so the first match in get is the only
    // one. Starting `prev` at -1 admits code 0.
    if (int64_t(plain) <= prev) return std::unexpected(CrdtError::BadColumn);
    prev = plain;
    c.meta_.push_back({plain, (code & col::kDeflateBit) != 0, len});
  }
  return c;
}

// The data blocks lie back to back in metadata order. Columns that are not deflated stay views
// into the reader's buffer, which must outlive this object. The caller's budget is lowered by each
// inflated column, so several calls can share one limit.
Result<void, CrdtError> Columns::read_data(Reader& r, bool allow_deflate, size_t& budget) {
  for (const Meta& m : meta_) {
    if (m.length > r.remaining()) return std::unexpected(CrdtError::Truncated);
    ByteView d = TRY(r.bytes(static_cast<size_t>(m.length)));
    Column c;
    c.code = m.code;
    if (m.deflate) {
      if (!allow_deflate) return std::unexpected(CrdtError::BadColumn);
      c.owned = TRY(inflate_raw<WipedBytes>(d, budget));
      budget -= c.owned.size();
    } else {
      c.data = d;
    }
    cols_.push_back(std::move(c));
  }
  // Views of inflated data are set only once cols_ has stopped growing and its columns no longer
  // move.
  for (Column& c : cols_)
    if (!c.owned.empty()) c.data = c.owned;
  return {};
}

// An absent column gives an empty view, which matches the writer leaving empty columns out.
ByteView Columns::get(uint32_t code) const {
  for (const Column& c : cols_)
    if (c.code == code) return c.data;
  return {};
}

// Asks the metadata, so it works before read_data and tells a column present with no data from an
// absent one, which get cannot.
bool Columns::has(uint32_t code) const {
  for (const Meta& m : meta_)
    if (m.code == code) return true;
  return false;
}

// Compresses before writing the entry, because the metadata holds the stored length. The data
// comes back in `datas` for the caller to append in the same order. Columns must have been added
// by ascending code: nothing sorts them here and read_meta refuses another order.
void ColumnWriter::write_meta(WipedBytes& out, bool compress, std::vector<WipedBytes>& datas) const {
  put_uleb(out, cols_.size());
  datas.reserve(datas.size() + cols_.size());
  for (const C& c : cols_) {
    uint32_t code = c.code;
    const ByteView data = c.data();
    // 256 bytes stay plain, 257 are deflated.
    if (compress && data.size() > col::kDeflateThreshold) {
      datas.push_back(deflate_raw<WipedBytes>(data));
      code |= col::kDeflateBit;
    } else {
      datas.emplace_back(data.begin(), data.end());
    }
    put_uleb(out, code);
    put_uleb(out, datas.back().size());
  }
}

void ColumnWriter::write(WipedBytes& out, bool compress) const {
  if (!compress) {
    // Uncompressed columns go out as they are, without a copy each.
    size_t n = 0;
    // Ten bytes a column is an estimate for code and length: code 21 with 300 bytes of data needs
    // three. Falling short would only cost a reallocation.
    for (const C& c : cols_) n += c.data().size() + 10;
    out.reserve(out.size() + n);
    put_uleb(out, cols_.size());
    for (const C& c : cols_) {
      put_uleb(out, c.code);
      put_uleb(out, c.data().size());
    }
    for (const C& c : cols_) {
      const ByteView data = c.data();
      out.insert(out.end(), data.begin(), data.end());
    }
    return;
  }
  std::vector<WipedBytes> datas;
  write_meta(out, compress, datas);
  for (const WipedBytes& d : datas) out.insert(out.end(), d.begin(), d.end());
}

// --- values ----------------------------------------------------------------

void encode_value(const Value& v, UintEncoder& meta, WipedBytes& raw) {
  // Length and type share one number: a two-byte string (type 6) gives 2 << 4 | 6 = 38. The bytes
  // go to `raw` without a separator, so values must be decoded in row order.
  meta.append((uint64_t(v.raw.size()) << 4) | (v.type & 0x0f));
  raw.insert(raw.end(), v.raw.begin(), v.raw.end());
}

// A null entry yields the default null value and takes nothing from `raw`. 38 comes apart as type
// 6 and length 2.
Result<Value, CrdtError> decode_value(UintDecoder& meta, Reader& raw) {
  auto m = TRY(next_or_null(meta));
  Value v;
  if (!m) return v;
  v.type = static_cast<uint8_t>(*m & 0x0f);
  uint64_t len = *m >> 4;
  if (len > raw.remaining()) return std::unexpected(CrdtError::BadColumn);
  ByteView b = TRY(raw.bytes(static_cast<size_t>(len)));
  v.raw.assign(b.begin(), b.end());
  return v;
}

// --- change chunks ---------------------------------------------------------

void put_change_header(WipedBytes& out, const ChangeHeader& h, const Bytes& actor,
                       const std::vector<const Bytes*>& others) {
  // Sorted on a copy, so the bytes and the hash do not depend on the order in which the caller
  // listed the dependencies.
  std::vector<ChangeHash> deps = h.deps;
  std::sort(deps.begin(), deps.end());
  put_uleb(out, deps.size());
  for (const ChangeHash& d : deps) out.insert(out.end(), d.begin(), d.end());
  put_uleb(out, actor.size());
  out.insert(out.end(), actor.begin(), actor.end());
  put_uleb(out, h.seq);
  put_uleb(out, h.start_op);
  put_leb(out, h.time);
  // No message and an empty message both become length 0, which parse_change reads as no message.
  if (h.message) {
    put_uleb(out, h.message->size());
    out.insert(out.end(), h.message->begin(), h.message->end());
  } else {
    put_uleb(out, 0);
  }
  put_uleb(out, others.size());
  for (const Bytes* a : others) {
    put_uleb(out, a->size());
    out.insert(out.end(), a->begin(), a->end());
  }
}

// Must be deterministic: documents are saved without their change chunks, and the hashes are
// recovered by running this again. Op ids are not written; position and start_op imply them.
WipedBytes encode_change_contents(const ChangeHeader& h, const ChangeOps& ops,
                             const std::vector<Bytes>& actors, uint32_t change_actor) {
  // Other actors referenced by the ops, sorted by their bytes.
  std::vector<uint32_t> others;
  // Counter 0 stands for the root or the head, so its actor field names nobody.
  auto note = [&](const OpId& id) {
    if (id.ctr != 0 && id.actor != change_actor) others.push_back(id.actor);
  };
  for (const ChangeOp& op : ops) {
    note(op.obj);
    if (!op.key) note(op.elem);
    for (const OpId& p : op.pred) note(p);
  }
  // Ordered by bytes, since the indices depend on the order in which a document met its actors.
  std::sort(others.begin(), others.end(),
            [&](uint32_t a, uint32_t b) { return actors[a] < actors[b]; });
  others.erase(std::unique(others.begin(), others.end()), others.end());
  // Maps to the chunk's own numbering: the author is 0 and the others follow from 1. With author 2
  // and others sorted as {3, 0}, actor 3 becomes 1 and actor 0 becomes 2.
  auto local = [&](uint32_t a) -> uint64_t {
    if (a == change_actor) return 0;
    return 1 + (std::lower_bound(others.begin(), others.end(), a,
                                 [&](uint32_t x, uint32_t y) { return actors[x] < actors[y]; }) -
                others.begin());
  };

  WipedBytes out;
  std::vector<const Bytes*> other_actors;
  for (uint32_t a : others) other_actors.push_back(&actors[a]);
  put_change_header(out, h, actors[change_actor], other_actors);

  UintEncoder obj_actor, obj_ctr, key_actor, action, val_meta, pred_group, pred_actor;
  DeltaEncoder key_ctr, pred_ctr;
  StringEncoder key_str;
  BoolEncoder insert;
  WipedBytes val;
  for (const ChangeOp& op : ops) {
    if (op.obj.ctr == 0) {
      obj_actor.append_null();
      obj_ctr.append_null();
    } else {
      obj_actor.append(local(op.obj.actor));
      obj_ctr.append(op.obj.ctr);
    }
    if (op.key) {
      key_actor.append_null();
      key_ctr.append_null();
      key_str.append(*op.key);
    } else {
      // The head is written as a null actor with counter 0, whereas a map key has a null counter;
      // the parser tells the two apart by this.
      if (op.elem.ctr == 0)
        key_actor.append_null();
      else
        key_actor.append(local(op.elem.actor));
      key_ctr.append(op.elem.ctr);
      key_str.append_null();
    }
    insert.append(op.insert);
    action.append(op.action);
    encode_value(op.value, val_meta, val);
    // The group column holds only counts: ops with 0, 2 and 1 preds write 0, 2, 1 here and three
    // entries in each of the two flat columns.
    pred_group.append(op.pred.size());
    for (const OpId& p : op.pred) {
      pred_actor.append(local(p.actor));
      pred_ctr.append(p.ctr);
    }
  }
  ColumnWriter w;
  // Added by ascending code, as read_meta requires.
  w.add(col::kObjActor, obj_actor.finish());
  w.add(col::kObjCtr, obj_ctr.finish());
  w.add(col::kKeyActor, key_actor.finish());
  w.add(col::kKeyCtr, key_ctr.finish());
  w.add(col::kKeyStr, key_str.finish());
  w.add(col::kInsert, insert.finish());
  w.add(col::kAction, action.finish());
  w.add(col::kValMeta, val_meta.finish());
  w.add(col::kVal, std::move(val));
  w.add(col::kPredGroup, pred_group.finish());
  w.add(col::kPredActor, pred_actor.finish());
  w.add(col::kPredCtr, pred_ctr.finish());
  w.write(out, false);
  // Carries no length: the parser takes whatever follows the last column as extra bytes.
  out.insert(out.end(), h.extra.begin(), h.extra.end());
  return out;
}

Result<ParsedChange, CrdtError> parse_change(const RawChunk& chunk, bool keep_chunk) {
  if (chunk.type != kChangeChunk) return std::unexpected(CrdtError::BadChunk);
  ParsedChange pc;
  pc.hash = chunk.hash;
  // read_chunk hashed these contents already.
  if (keep_chunk) pc.chunk = frame_with_hash<WipedBytes>(kChangeChunk, chunk.contents, chunk.hash);
  Reader r(chunk.contents);
  ChangeHeader& h = pc.header;
  uint64_t ndeps = TRY(r.uleb());
  // Checked before the loop: a dependency takes 32 bytes, so 100 bytes left allow at most three.
  if (ndeps > r.remaining() / 32) return std::unexpected(CrdtError::Truncated);
  for (uint64_t i = 0; i < ndeps; ++i) {
    ByteView d = TRY(r.bytes(32));
    ChangeHash hh;
    std::copy(d.begin(), d.end(), hh.begin());
    h.deps.push_back(hh);
  }
  ByteView actor = TRY(r.prefixed());
  if (actor.size() > kMaxActorLength) return std::unexpected(CrdtError::TooLarge);
  // The author goes first, which makes it index 0 as the op columns expect.
  pc.actors.emplace_back(actor.begin(), actor.end());
  h.seq = TRY(r.uleb());
  h.start_op = TRY(r.uleb());
  h.time = TRY(r.leb());
  ByteView msg = TRY(r.prefixed());
  if (!msg.empty()) h.message = std::string(msg.begin(), msg.end());
  uint64_t nothers = TRY(r.uleb());
  if (nothers > r.remaining()) return std::unexpected(CrdtError::Truncated);
  for (uint64_t i = 0; i < nothers; ++i) {
    ByteView a = TRY(r.prefixed());
    if (a.size() > kMaxActorLength) return std::unexpected(CrdtError::TooLarge);
    pc.actors.emplace_back(a.begin(), a.end());
  }
  // Sequence numbers and op counters start at 1; counter 0 is taken by the root and the head.
  if (h.seq == 0 || h.start_op == 0) return std::unexpected(CrdtError::BadChunk);
  Columns cols = TRY(Columns::read_meta(r));
  // No column may be deflated inside a change, so there is nothing to spend a budget on.
  size_t budget = 0;
  TRY_VOID(cols.read_data(r, false, budget));
  ByteView extra = r.rest();
  h.extra.assign(extra.begin(), extra.end());

  UintDecoder obj_actor(cols.get(col::kObjActor)), obj_ctr(cols.get(col::kObjCtr)),
      key_actor(cols.get(col::kKeyActor)), action(cols.get(col::kAction)),
      val_meta(cols.get(col::kValMeta)), pred_group(cols.get(col::kPredGroup)),
      pred_actor(cols.get(col::kPredActor));
  DeltaDecoder key_ctr(cols.get(col::kKeyCtr)), pred_ctr(cols.get(col::kPredCtr));
  StringDecoder key_str(cols.get(col::kKeyStr));
  BoolDecoder insert(cols.get(col::kInsert));
  Reader val(cols.get(col::kVal));
  // Run-length columns can spell out a vast number of rows in a few bytes. 100 bytes of contents
  // allow 65536 + 102400 = 167936 rows.
  const size_t max_rows = 65536 + 1024 * chunk.contents.size();
  const uint64_t nactors = pc.actors.size();
  auto actor_of = [&](std::optional<uint64_t> a) -> Result<uint32_t, CrdtError> {
    if (!a || *a >= nactors) return std::unexpected(CrdtError::BadColumn);
    return static_cast<uint32_t>(*a);
  };
  // The action column decides the number of rows; the check after the loop demands that the other
  // columns end with it.
  while (!action.done()) {
    if (pc.ops.size() >= max_rows) return std::unexpected(CrdtError::TooLarge);
    ChangeOp op;
    op.id = {h.start_op + pc.ops.size(), 0};
    // Catches a counter that wrapped past 64 bits.
    if (op.id.ctr < h.start_op) return std::unexpected(CrdtError::TooLarge);
    auto oa = TRY(next_or_null(obj_actor));
    auto oc = TRY(next_or_null(obj_ctr));
    if (oa.has_value() != oc.has_value() || (oc && *oc == 0))
      return std::unexpected(CrdtError::BadColumn);
    if (oc) op.obj = {*oc, TRY(actor_of(oa))};
    auto ka = TRY(next_or_null(key_actor));
    auto kc = TRY(next_or_null(key_ctr));
    auto ks = TRY(next_or_null(key_str));
    // A row that has an element key as well passes here, but the re-encoding below writes nulls
    // for it, so the comparison fails.
    if (ks) {
      op.key = std::move(*ks);
    } else if (kc) {
      if (*kc != 0) op.elem = {*kc, TRY(actor_of(ka))};
    } else {
      return std::unexpected(CrdtError::BadColumn);
    }
    op.insert = insert.done() ? false : TRY(insert.next());
    auto act = TRY(action.next());
    if (!act) return std::unexpected(CrdtError::BadColumn);
    op.action = *act;
    op.value = TRY(decode_value(val_meta, val));
    auto g = TRY(next_or_null(pred_group));
    uint64_t n = g.value_or(0);
    if (n > max_rows) return std::unexpected(CrdtError::TooLarge);
    for (uint64_t i = 0; i < n; ++i) {
      auto pa = TRY(pred_actor.next());
      auto pcn = TRY(pred_ctr.next());
      if (!pcn || *pcn == 0) return std::unexpected(CrdtError::BadColumn);
      op.pred.push_back({*pcn, TRY(actor_of(pa))});
    }
    pc.ops.push_back(std::move(op));
  }
  // Entries left over in a column belong to no op, so the chunk is refused.
  if (!obj_actor.done() || !obj_ctr.done() || !key_actor.done() || !key_ctr.done() ||
      !key_str.done() || !insert.done() || !val_meta.done() || !val.done() ||
      !pred_group.done() || !pred_actor.done() || !pred_ctr.done())
    return std::unexpected(CrdtError::BadColumn);
  // A saved document keeps a change only as its ops and rebuilds the chunk on
  // load, so a change whose bytes differ from that rebuild (an unused actor,
  // a column nobody reads, another run-length split) would hash differently
  // after a save and leave the document unloadable. Refuse it here instead.
  if (!std::ranges::equal(encode_change_contents(h, pc.ops, pc.actors, 0), chunk.contents))
    return std::unexpected(CrdtError::NonCanonical);
  return pc;
}

}  // namespace zuvo::crdt
