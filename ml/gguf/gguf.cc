/*
 * Reads the header, metadata and tensor directory of a GGUF file into a File, and loads tensor
 * bytes later on request. open_file and read_bytes wrap a file or a copied buffer as a Source, and
 * read walks it once through a Cursor, which bounds reads by the source's size and remembers the
 * first error with its stage. Metadata comes before the directory because the alignment found
 * there governs the tensor offsets. Once the tensor extents are checked, the File takes the
 * Source, and tensor_bytes, read_rows and read_quant_tensor draw the data from it.
 */
#include "ml/gguf/gguf.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace zuvo::ml::gguf {
namespace {

constexpr uint32_t kMagic = 0x46554747;  // "GGUF" little-endian

Error error_at(Stage stage, std::string message, ErrorKind kind = ErrorKind::Malformed, int sys_errno = 0) {
  return Error{kind, std::move(message), std::string(stage_name(stage)), sys_errno};
}
std::unexpected<Error> failure(Stage stage, std::string message, ErrorKind kind = ErrorKind::Malformed) {
  return std::unexpected(error_at(stage, std::move(message), kind));
}

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::vector<uint8_t> b) : bytes_(std::move(b)) {}
  uint64_t size() const override { return bytes_.size(); }
  bool read(uint64_t offset, void* dst, size_t n) const override {
    // Compares in two steps, since offset + n could wrap; the subtraction cannot, as offset is
    // already known to be within the size.
    if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
    if (n) std::memcpy(dst, bytes_.data() + offset, n);
    return true;
  }

 private:
  std::vector<uint8_t> bytes_;
};

class FileSource final : public Source {
 public:
  FileSource(std::FILE* f, uint64_t size) : f_(f), size_(size) {}
  ~FileSource() override { std::fclose(f_); }
  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, void* dst, size_t n) const override {
    if (offset > size_ || n > size_ - offset) return false;
    // Seek and read share the stream's one position, so calls on the same source must not overlap
    // in time.
    if (::fseeko(f_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    return std::fread(dst, 1, n, f_) == n;
  }

 private:
  std::FILE* f_;
  uint64_t size_;
};

// Sequential reads through a small buffer; every read checked against the end.
class Cursor {
 public:
  Cursor(const Source& s, Stage stage) : src_(s), stage_(stage) {}
  uint64_t pos() const { return pos_; }
  uint64_t left() const { return src_.size() - pos_; }
  void set_stage(Stage s) { stage_ = s; }

  bool bytes(void* dst, size_t n) {
    if (n > left()) return fail("truncated");
    auto* out = static_cast<uint8_t*>(dst);
    while (n) {
      // Refilled only when used up, so pos_ is at once the count of bytes consumed and the source
      // offset to load from. want is at least 1, because n is positive and within left().
      if (buf_pos_ == buf_.size()) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kBuf, src_.size() - (pos_)));
        buf_.resize(want);
        if (!src_.read(pos_, buf_.data(), want)) return fail("read error", ErrorKind::Unreadable);
        buf_pos_ = 0;
      }
      const size_t take = std::min(n, buf_.size() - buf_pos_);
      std::memcpy(out, buf_.data() + buf_pos_, take);
      buf_pos_ += take;
      pos_ += take;
      out += take;
      n -= take;
    }
    return true;
  }
  template <typename T>
  bool pod(T& v) {
    // Copies the stored bytes straight into v, so the file's little-endian numbers come out right
    // on a little-endian host.
    return bytes(&v, sizeof v);
  }
  bool string(std::string& out, uint64_t cap, const char* what) {
    uint64_t n = 0;
    if (!pod(n)) return false;
    if (n > cap) return fail(std::string(what) + " too long");
    // Checked before the resize: a length field can claim far more than the file holds, and no
    // memory is taken for it.
    if (n > left()) return fail(std::string(what) + " runs past the end");
    out.resize(static_cast<size_t>(n));
    return bytes(out.data(), out.size());
  }
  bool fail(std::string detail, ErrorKind kind = ErrorKind::Malformed) {
    // The first error wins; later ones do not replace it. The false result lets callers report and
    // leave in one return statement.
    if (!error_) error_ = error_at(stage_, std::move(detail), kind);
    return false;
  }
  Error take_error() { return error_ ? *error_ : error_at(stage_, "malformed"); }

 private:
  static constexpr size_t kBuf = 1 << 16;
  const Source& src_;
  Stage stage_;
  uint64_t pos_ = 0;
  std::vector<uint8_t> buf_;
  size_t buf_pos_ = 0;
  std::optional<Error> error_;
};

// Smallest encoded size of one value of a type, for bounding array counts.
uint64_t min_encoded(ValueType t) {
  switch (t) {
    case ValueType::U8: case ValueType::I8: case ValueType::Bool: return 1;
    case ValueType::U16: case ValueType::I16: return 2;
    case ValueType::U32: case ValueType::I32: case ValueType::F32: return 4;
    // A string costs at least its 8-byte length, even when empty.
    case ValueType::U64: case ValueType::I64: case ValueType::F64: case ValueType::String: return 8;
    // A 4-byte item type and an 8-byte count.
    case ValueType::Array: return 12;
  }
  return 1;
}

bool known_value_type(uint32_t t) { return t <= 12; }

// Bytes of a number or Bool item as stored.
uint64_t item_width(ValueType t) { return t == ValueType::String || t == ValueType::Array ? 0 : min_encoded(t); }

// What the metadata holds in memory beyond its bytes in the file, against
// kMaxMetadataBytes.
struct Budget {
  uint64_t left = kMaxMetadataBytes;
  bool take(uint64_t n) {
    if (n > left) return false;
    left -= n;
    return true;
  }
};

// Fills v by type: unsigned numbers and Bool widen into u, signed ones into i, floats into f. An
// array goes to strings, to arrays by recursion, or to raw as packed bytes that Value::item
// decodes later. On false the reason is in c and v may be half filled.
bool read_value(Cursor& c, ValueType type, Value& v, int depth, Budget& budget) {
  v.type = type;
  switch (type) {
    case ValueType::U8: { uint8_t x; if (!c.pod(x)) return false; v.u = x; return true; }
    case ValueType::I8: { int8_t x; if (!c.pod(x)) return false; v.i = x; return true; }
    case ValueType::U16: { uint16_t x; if (!c.pod(x)) return false; v.u = x; return true; }
    case ValueType::I16: { int16_t x; if (!c.pod(x)) return false; v.i = x; return true; }
    case ValueType::U32: { uint32_t x; if (!c.pod(x)) return false; v.u = x; return true; }
    case ValueType::I32: { int32_t x; if (!c.pod(x)) return false; v.i = x; return true; }
    case ValueType::U64: { uint64_t x; if (!c.pod(x)) return false; v.u = x; return true; }
    case ValueType::I64: { int64_t x; if (!c.pod(x)) return false; v.i = x; return true; }
    case ValueType::F32: { float x; if (!c.pod(x)) return false; v.f = x; return true; }
    case ValueType::F64: { double x; if (!c.pod(x)) return false; v.f = x; return true; }
    case ValueType::Bool: {
      uint8_t x;
      if (!c.pod(x)) return false;
      if (x > 1) return c.fail("bool value not 0 or 1");
      v.u = x;
      return true;
    }
    case ValueType::String: return c.string(v.s, kMaxStringBytes, "string value");
    case ValueType::Array: {
      // depth is 0 for a metadata value itself, so kMaxArrayDepth is the number of array levels
      // allowed.
      if (depth >= kMaxArrayDepth) return c.fail("arrays nested too deep");
      uint32_t et = 0;
      uint64_t n = 0;
      if (!c.pod(et) || !c.pod(n)) return false;
      if (!known_value_type(et)) return c.fail("unknown array element type");
      v.elem = static_cast<ValueType>(et);
      if (n > kMaxArrayItems) return c.fail("array too long");
      // Dividing avoids a product that could wrap. With 1000 bytes left, a count above 125 strings
      // is refused, at 8 bytes each.
      if (n > c.left() / min_encoded(v.elem)) return c.fail("array runs past the end");
      v.count = n;
      if (v.elem == ValueType::String) {
        // Charged before the resize, because an empty string is 8 bytes in the file but a whole
        // std::string in memory.
        if (!budget.take(n * sizeof(std::string))) return c.fail("metadata too large");
        v.strings.resize(static_cast<size_t>(n));
        for (auto& item : v.strings) {
          if (!c.string(item, kMaxStringBytes, "string value")) return false;
          // The bytes are the file's; only what a string holds beyond them counts.
          if (!budget.take(item.capacity() > 15 ? 16 : 0)) return c.fail("metadata too large");
        }
        return true;
      }
      if (v.elem == ValueType::Array) {
        if (!budget.take(n * sizeof(Value))) return c.fail("metadata too large");
        v.arrays.resize(static_cast<size_t>(n));
        for (auto& item : v.arrays)
          if (!read_value(c, ValueType::Array, item, depth + 1, budget)) return false;
        return true;
      }
      // Not charged to the budget: raw takes as many bytes as the items do in the file, and the
      // count check above has shown they are there.
      v.raw.resize(static_cast<size_t>(n * item_width(v.elem)));
      if (!c.bytes(v.raw.data(), v.raw.size())) return false;
      if (v.elem == ValueType::Bool)
        for (uint8_t b : v.raw)
          if (b > 1) return c.fail("bool value not 0 or 1");
      return true;
    }
  }
  return c.fail("unknown value type");
}

}  // namespace

Value Value::item(size_t k) const {
  if (elem == ValueType::String) {
    Value v;
    v.type = ValueType::String;
    v.s = strings.at(k);
    return v;
  }
  if (elem == ValueType::Array) return arrays.at(k);
  const uint64_t w = item_width(elem);
  if (k >= count || (k + 1) * w > raw.size()) throw std::out_of_range("array item");
  uint8_t b[8] = {};
  std::memcpy(b, raw.data() + k * w, w);
  Value v;
  v.type = elem;
  switch (elem) {
    case ValueType::U8: case ValueType::U16: case ValueType::U32: case ValueType::U64: case ValueType::Bool: {
      uint64_t x = 0;
      std::memcpy(&x, b, 8);
      v.u = x;  // zero-extended: the bytes above the item's width are zero
      break;
    }
    // Signed items go through their own width to keep the sign: byte 0xFF becomes -1, where
    // zero-extension would give 255.
    case ValueType::I8: v.i = static_cast<int8_t>(b[0]); break;
    case ValueType::I16: { int16_t x; std::memcpy(&x, b, 2); v.i = x; break; }
    case ValueType::I32: { int32_t x; std::memcpy(&x, b, 4); v.i = x; break; }
    case ValueType::I64: { int64_t x; std::memcpy(&x, b, 8); v.i = x; break; }
    case ValueType::F32: { float x; std::memcpy(&x, b, 4); v.f = x; break; }
    case ValueType::F64: { double x; std::memcpy(&x, b, 8); v.f = x; break; }
    default: break;
  }
  return v;
}

std::string_view stage_name(Stage s) {
  switch (s) {
    case Stage::Open: return "open";
    case Stage::Header: return "header";
    case Stage::Metadata: return "metadata";
    case Stage::Directory: return "directory";
    case Stage::Data: return "data";
  }
  return "unknown";
}

const Value* File::find(std::string_view key) const {
  auto it = metadata.find(key);
  return it == metadata.end() ? nullptr : &it->second;
}

const TensorInfo* File::tensor(std::string_view name) const {
  // An index hit counts only if that place still exists and holds the name, since the list may
  // have changed after reading.
  if (auto it = index_.find(name); it != index_.end() && it->second < tensors.size() && tensors[it->second].name == name)
    return &tensors[it->second];
  // With as many index entries as tensors a miss is final, which spares the scan below.
  if (index_.size() == tensors.size()) return nullptr;
  // Tensors added after reading are not indexed.
  for (const auto& t : tensors)
    if (t.name == name) return &t;
  return nullptr;
}

std::optional<uint64_t> File::u64(std::string_view key) const {
  const Value* v = find(key);
  if (!v) return std::nullopt;
  switch (v->type) {
    case ValueType::U8: case ValueType::U16: case ValueType::U32: case ValueType::U64: return v->u;
    case ValueType::I8: case ValueType::I16: case ValueType::I32: case ValueType::I64:
      if (v->i < 0) return std::nullopt;
      return static_cast<uint64_t>(v->i);
    default: return std::nullopt;
  }
}

std::optional<uint32_t> File::u32(std::string_view key) const {
  auto v = u64(key);
  // 4294967296 gives none instead of being cut to 0.
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<float> File::f32(std::string_view key) const {
  const Value* v = find(key);
  if (!v || (v->type != ValueType::F32 && v->type != ValueType::F64)) return std::nullopt;
  return static_cast<float>(v->f);
}

std::optional<std::string> File::string(std::string_view key) const {
  const Value* v = find(key);
  if (!v || v->type != ValueType::String) return std::nullopt;
  return v->s;
}

// t must come from this file after read has finished, since its offset counts from the start of
// the source.
Result<std::vector<uint8_t>> File::tensor_bytes(const TensorInfo& t) const {
  if (!source_) return failure(Stage::Data, "file closed", ErrorKind::Failed);
  std::vector<uint8_t> out(static_cast<size_t>(t.nbytes));
  if (!source_->read(t.offset, out.data(), out.size()))
    return failure(Stage::Data, "cannot read tensor " + t.name, ErrorKind::Unreadable);
  return out;
}

Result<File> read(std::shared_ptr<const Source> source) {
  File file;
  Cursor c(*source, Stage::Header);
  auto failed = [&c]() { return std::unexpected(c.take_error()); };

  uint32_t magic = 0;
  if (!c.pod(magic)) return failed();
  if (magic != kMagic) return failure(Stage::Header, "not a GGUF file");
  if (!c.pod(file.version)) return failed();
  if (file.version != 2 && file.version != 3)
    return failure(Stage::Header, "unsupported version " + std::to_string(file.version), ErrorKind::Unsupported);
  uint64_t n_tensors = 0, n_kv = 0;
  if (!c.pod(n_tensors) || !c.pod(n_kv)) return failed();
  if (n_tensors > kMaxTensors) return failure(Stage::Header, "too many tensors");
  if (n_kv > kMaxKeys) return failure(Stage::Header, "too many metadata keys");

  c.set_stage(Stage::Metadata);
  Budget budget;
  for (uint64_t k = 0; k < n_kv; ++k) {
    std::string key;
    if (!c.string(key, kMaxKeyBytes, "key")) return failed();
    uint32_t type = 0;
    if (!c.pod(type)) return failed();
    if (!known_value_type(type)) return failure(Stage::Metadata, "unknown value type of " + key);
    Value v;
    if (!read_value(c, static_cast<ValueType>(type), v, 0, budget)) return failed();
    // The message names no key because key may already have been moved from.
    if (!file.metadata.emplace(std::move(key), std::move(v)).second)
      return failure(Stage::Metadata, "repeated key");
  }
  // Looked up after the loop, as the key may stand anywhere in the metadata; without it the File's
  // default alignment stays.
  if (const Value* a = file.find("general.alignment")) {
    if (a->type != ValueType::U32) return failure(Stage::Metadata, "general.alignment is not u32");
    // ANDing with the value less one clears the lowest set bit, which leaves 0 for a power of two:
    // 32 & 31 is 0, while 48 & 47 is 32 and is refused.
    if (a->u == 0 || (a->u & (a->u - 1)) != 0 || a->u > (1u << 16))
      return failure(Stage::Metadata, "bad general.alignment");
    file.alignment = a->u;
  }

  c.set_stage(Stage::Directory);
  struct Raw {
    uint64_t rel;
    size_t index;
  };
  std::vector<Raw> order;
  // 24 bytes cover name length, rank, type and offset, less than an entry with a dimension needs.
  // The reserve is thus bounded by the bytes left, not just the claimed count: with 240 left it is
  // at most 11.
  file.tensors.reserve(static_cast<size_t>(std::min<uint64_t>(n_tensors, c.left() / 24 + 1)));
  for (uint64_t k = 0; k < n_tensors; ++k) {
    TensorInfo t;
    if (!c.string(t.name, kMaxKeyBytes, "tensor name")) return failed();
    uint32_t nd = 0;
    if (!c.pod(nd)) return failed();
    // Rank 0 is refused, so dims[0] exists for the row check below and in read_rows.
    if (nd == 0 || nd > kMaxDims) return failure(Stage::Directory, "bad rank of " + t.name);
    t.dims.resize(nd);
    uint64_t elements = 1;
    for (auto& d : t.dims) {
      if (!c.pod(d)) return failed();
      // Keeps the product within 2^40 by dividing before multiplying: 2^20 by 2^20 passes, and a
      // further dimension of 2 fails because 2^40 exceeds 2^40 / 2.
      if (d == 0 || d > (uint64_t{1} << 40) || elements > (uint64_t{1} << 40) / d)
        return failure(Stage::Directory, "bad shape of " + t.name);
      elements *= d;
    }
    t.elements = elements;
    uint64_t rel = 0;
    if (!c.pod(t.type) || !c.pod(rel)) return failed();
    auto ts = quant::type_size(t.type);
    if (!ts) return failure(Stage::Directory, "unknown type " + std::to_string(t.type) + " of " + t.name, ErrorKind::Unsupported);
    // Whole blocks per row also make the total divisible, so the size below is exact: 64 by 10
    // values in 32-value blocks of 18 bytes give 640 / 32 * 18 = 360 bytes.
    if (t.dims[0] % ts->block_values != 0)
      return failure(Stage::Directory, "row of " + t.name + " is not whole blocks");
    t.nbytes = elements / ts->block_values * ts->block_bytes;
    if (rel % file.alignment != 0) return failure(Stage::Directory, "unaligned offset of " + t.name);
    // Looked up in the index, not the list: a file of many tensors reads in
    // time that grows with its size, not its square.
    if (!file.index_.emplace(t.name, file.tensors.size()).second)
      return failure(Stage::Directory, "repeated tensor " + t.name);
    // Keeps the place in the list, so sorting by offset later leaves tensors in directory order
    // and index_ valid.
    order.push_back(Raw{rel, file.tensors.size()});
    file.tensors.push_back(std::move(t));
  }

  c.set_stage(Stage::Data);
  const uint64_t end_of_dir = c.pos();
  // Rounds up to a multiple of the alignment: a directory ending at 100 with alignment 32 gives
  // 131 / 32 * 32 = 128.
  const uint64_t data = (end_of_dir + file.alignment - 1) / file.alignment * file.alignment;
  // Without tensors a file may end right after the directory. With them, data is within the size,
  // so avail below cannot wrap.
  if (data > source->size() && !file.tensors.empty())
    return failure(Stage::Data, "no data section");
  file.data_offset = data;
  // In offset order, comparing with the previous end is enough to find an overlap. After 100 bytes
  // at 0, offset 96 is refused and 128 leaves an allowed gap.
  std::sort(order.begin(), order.end(), [](const Raw& a, const Raw& b) { return a.rel < b.rel; });
  uint64_t prev_end = 0;
  for (const Raw& r : order) {
    TensorInfo& t = file.tensors[r.index];
    const uint64_t avail = source->size() - data;
    if (r.rel > avail || t.nbytes > avail - r.rel)
      return failure(Stage::Data, "tensor " + t.name + " runs past the end");
    if (r.rel < prev_end) return failure(Stage::Data, "tensor " + t.name + " overlaps another");
    prev_end = r.rel + t.nbytes;
    t.offset = data + r.rel;
  }
  // Comes last, because source is still used above and is empty after the move.
  file.source_ = std::move(source);
  return file;
}

Result<File> read_bytes(std::span<const uint8_t> bytes) {
  return read(std::make_shared<MemorySource>(std::vector<uint8_t>(bytes.begin(), bytes.end())));
}

Result<File> open_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    const int e = errno;
    return std::unexpected(error_at(Stage::Open, std::strerror(e), ErrorKind::Unopened, e));
  }
  if (::fseeko(f, 0, SEEK_END) != 0) {
    // errno is saved before fclose, which may overwrite it.
    const int e = errno;
    std::fclose(f);
    return std::unexpected(error_at(Stage::Open, std::strerror(e), ErrorKind::Unopened, e));
  }
  const off_t size = ::ftello(f);
  if (size < 0) {
    const int e = errno;
    std::fclose(f);
    return std::unexpected(error_at(Stage::Open, std::strerror(e), ErrorKind::Unopened, e));
  }
  // From here the FileSource owns f, so a failed read closes it too.
  return read(std::make_shared<FileSource>(f, static_cast<uint64_t>(size)));
}

// Takes the first dimension as the row and folds the others into the row count. type must be the
// tensor's own, or row_bytes would not match the data: 64 by 10 values in 32-value blocks of 18
// bytes give 10 rows of 36.
Result<quant::QuantTensor> read_rows(const File& file, const TensorInfo& t, quant::QuantType type) {
  quant::QuantTensor q;
  q.type = type;
  q.cols = static_cast<int64_t>(t.dims[0]);
  q.rows = static_cast<int64_t>(t.elements / t.dims[0]);
  const quant::TypeSize ts = quant::quant_type_size(type);
  q.row_bytes = static_cast<size_t>(t.dims[0] / ts.block_values * ts.block_bytes);
  auto bytes = file.tensor_bytes(t);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  q.data = std::move(*bytes);
  return q;
}

Result<quant::QuantTensor> read_quant_tensor(const File& file, std::string_view name) {
  const TensorInfo* info = file.tensor(name);
  if (!info) return fail(ErrorKind::Malformed, "missing tensor " + std::string(name));
  const auto type = quant::supported_quant_type(info->type);
  if (!type)
    return fail(ErrorKind::Unsupported, "tensor " + info->name + " has unsupported type " + std::to_string(info->type));
  if (info->dims.size() > 2) return fail(ErrorKind::Malformed, "tensor " + info->name + " has more than two dimensions");
  return read_rows(file, *info, *type);
}

}  // namespace zuvo::ml::gguf
