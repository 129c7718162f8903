// Change model and the chunk container: change chunks (plain and
// DEFLATE-compressed), chunk framing with checksums, column metadata.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crdt/encoding.h"

namespace zuvo::crdt {

using ChangeHash = std::array<uint8_t, 32>;

inline constexpr std::array<uint8_t, 4> kChunkMagic = {0x85, 0x6f, 0x4a, 0x83};
enum ChunkType : uint8_t { kDocumentChunk = 0, kChangeChunk = 1, kCompressedChangeChunk = 2 };

// Limits that keep hostile input from exhausting memory.
inline constexpr size_t kMaxInflated = size_t(256) << 20;
inline constexpr size_t kMaxActorLength = 1024;

enum Action : uint64_t {
  kMakeMap = 0,
  kSet = 1,
  kMakeList = 2,
  kDel = 3,
  kMakeText = 4,
  kInc = 5,
};

enum ValueType : uint8_t {
  kNull = 0,
  kFalse = 1,
  kTrue = 2,
  kUint = 3,
  kInt = 4,
  kFloat = 5,
  kString = 6,
  kBytes = 7,
  kCounter = 8,
  kTimestamp = 9,
};

// (counter, actor index). Counter 0 names the root object, or the head of a
// sequence when used as an element key.
struct OpId {
  uint64_t ctr = 0;
  uint32_t actor = 0;
  bool operator==(const OpId&) const = default;
};

// A primitive value as stored: its type code and raw encoded bytes.
struct Value {
  uint8_t type = kNull;
  std::string raw;
  bool operator==(const Value&) const = default;
};

struct ChangeOp {
  OpId obj;                        // ctr 0: root map
  std::optional<std::string> key;  // map key; absent for sequence ops
  OpId elem;                       // sequence element key (ctr 0: head)
  OpId id;
  bool insert = false;
  uint64_t action = kSet;
  Value value;
  std::vector<OpId> pred;
};

// Ops hold note text inline (one code point a value): their storage wipes.
using ChangeOps = WipedVector<ChangeOp>;

struct ChangeHeader {
  std::vector<ChangeHash> deps;
  uint64_t seq = 0;
  uint64_t start_op = 0;
  int64_t time = 0;
  std::optional<std::string> message;
  Bytes extra;  // trailing bytes of the chunk, kept as they are
};

// A change chunk taken apart. Actor index 0 is the change's actor; ops carry
// indices into `actors`.
struct ParsedChange {
  ChangeHeader header;
  std::vector<Bytes> actors;
  ChangeOps ops;
  ChangeHash hash{};
  WipedBytes chunk;  // the uncompressed chunk bytes
};

ChangeHash sha256(ByteView data);

// Chunk framing: magic, checksum, type, uLEB length, contents; into plain
// Bytes or WipedBytes.
template <typename Out = Bytes>
Out frame_chunk(uint8_t type, ByteView contents, ChangeHash* hash_out = nullptr);

struct RawChunk {
  uint8_t type = 0;      // kCompressedChangeChunk is reported as kChangeChunk
  WipedBytes contents;   // inflated for compressed change chunks
  ChangeHash hash{};     // SHA-256 over type, length and contents
};
// Reads the next chunk and checks its checksum.
Result<RawChunk, CrdtError> read_chunk(Reader& r);

// The fields of a change chunk ahead of its columns; `others` are the other
// actors its ops name, in byte order.
void put_change_header(WipedBytes& out, const ChangeHeader& h, const Bytes& actor,
                       const std::vector<const Bytes*>& others);
// Encodes a change; op ids must be consecutive from header.start_op and carry
// actor indices into `actors`, where `change_actor` is the change's author.
WipedBytes encode_change_contents(const ChangeHeader& h, const ChangeOps& ops,
                             const std::vector<Bytes>& actors, uint32_t change_actor);
// `chunk.hash` must be the hash read_chunk gave; without `keep_chunk` the
// result's `chunk` stays empty.
Result<ParsedChange, CrdtError> parse_change(const RawChunk& chunk, bool keep_chunk = true);

// Column metadata and data of a chunk.
struct Column {
  uint32_t code = 0;  // without the DEFLATE bit
  WipedBytes owned;   // inflated data
  ByteView data;
};
class Columns {
 public:
  // Reads a column metadata block; data is attached by read_data.
  static Result<Columns, CrdtError> read_meta(Reader& r);
  Result<void, CrdtError> read_data(Reader& r, bool allow_deflate, size_t& inflated_budget);
  ByteView get(uint32_t code) const;
  bool has(uint32_t code) const;

 private:
  struct Meta {
    uint32_t code;
    bool deflate;
    uint64_t length;
  };
  std::vector<Meta> meta_;
  std::vector<Column> cols_;
};

// Builds a column metadata block plus data; empty columns are left out and
// columns above the threshold are deflated when `compress` is set. A column
// of values (note text) comes as WipedBytes and stays in wiping buffers.
class ColumnWriter {
 public:
  void add(uint32_t code, Bytes data) {
    if (!data.empty()) cols_.push_back({code, std::move(data), {}});
  }
  void add(uint32_t code, WipedBytes data) {
    if (!data.empty()) cols_.push_back({code, {}, std::move(data)});
  }
  void write(WipedBytes& out, bool compress) const;
  void write_meta(WipedBytes& out, bool compress, std::vector<WipedBytes>& datas) const;

 private:
  struct C {
    uint32_t code;
    Bytes plain;
    WipedBytes wiped;
    ByteView data() const { return wiped.empty() ? ByteView(plain) : ByteView(wiped); }
  };
  std::vector<C> cols_;
};

// Makes room in `out` for the column data and a few bytes more, so that
// appending them does not move what is already there.
inline void reserve_for(WipedBytes& out, const std::vector<WipedBytes>& a, const std::vector<WipedBytes>& b) {
  size_t n = out.size() + 32;
  for (const WipedBytes& d : a) n += d.size();
  for (const WipedBytes& d : b) n += d.size();
  out.reserve(n);
}

// Column codes.
namespace col {
inline constexpr uint32_t kObjActor = 1, kObjCtr = 2, kKeyActor = 17, kKeyCtr = 19, kKeyStr = 21,
                          kIdActor = 33, kIdCtr = 35, kInsert = 52, kAction = 66, kValMeta = 86,
                          kVal = 87, kPredGroup = 112, kPredActor = 113, kPredCtr = 115,
                          kSuccGroup = 128, kSuccActor = 129, kSuccCtr = 131;
inline constexpr uint32_t kChActor = 1, kChSeq = 3, kChMaxOp = 19, kChTime = 35, kChMessage = 53,
                          kChDepsGroup = 64, kChDepsIndex = 67, kChExtraMeta = 86,
                          kChExtra = 87;
inline constexpr uint32_t kDeflateBit = 8;
inline constexpr size_t kDeflateThreshold = 256;
}  // namespace col

// Value metadata/value column pair.
void encode_value(const Value& v, UintEncoder& meta, WipedBytes& raw);
Result<Value, CrdtError> decode_value(UintDecoder& meta, Reader& raw);

}  // namespace zuvo::crdt
