// A reader of GGUF v2/v3 model files: the header, the metadata and the tensor
// directory, every count, length and offset checked against the file and
// capped, so a bad file fails at the stage that finds it. Tensor data stays
// in the file; `tensor_bytes` reads one tensor's bytes on demand, and
// `read_quant_tensor` one weight as the quantised tensor type.
//
//   auto file = ml::gguf::open_file("model.gguf");
//   if (!file) ... file.error().stage (stage_name), .message; kind Unopened with sys_errno
//   auto heads = file->u32("qwen2.attention.head_count");
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ml/quant/quant.h"
#include "ml/result.h"

namespace zuvo::ml::gguf {

// Where in the file a read stopped: an error's `stage` is the stage's name.
enum class Stage : uint8_t { Open, Header, Metadata, Directory, Data };
std::string_view stage_name(Stage s);

enum class ValueType : uint32_t {
  U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, Bool = 7,
  String = 8, Array = 9, U64 = 10, I64 = 11, F64 = 12,
};

struct Value {
  ValueType type = ValueType::U8;
  uint64_t u = 0;   // unsigned kinds and Bool
  int64_t i = 0;    // signed kinds
  double f = 0;     // F32, F64
  std::string s;    // String
  // Array: its items kept compactly, never as a Value each (a file of
  // one-byte items would take a hundred times its size).
  ValueType elem = ValueType::U8;
  uint64_t count = 0;
  std::vector<uint8_t> raw;          // numbers and Bool: the items' little-endian bytes as stored
  std::vector<std::string> strings;  // String items
  std::vector<Value> arrays;         // Array items

  // Item k (< count) of an array as a value of its own.
  Value item(size_t k) const;
};

struct TensorInfo {
  std::string name;
  std::vector<uint64_t> dims;  // dims[0] is the contiguous one
  uint32_t type = 0;           // the file's tensor type number
  uint64_t offset = 0;         // absolute, in the file
  uint64_t nbytes = 0;
  uint64_t elements = 0;
};

// Caps beyond "fits in the file": they bound memory a hostile file can ask for.
inline constexpr uint64_t kMaxTensors = 1u << 16;
inline constexpr uint64_t kMaxKeys = 1u << 16;
inline constexpr uint64_t kMaxKeyBytes = 1u << 16;
inline constexpr uint64_t kMaxStringBytes = 1u << 26;
inline constexpr uint64_t kMaxArrayItems = 1u << 24;
inline constexpr uint32_t kMaxDims = 4;
inline constexpr int kMaxArrayDepth = 2;
// Memory the metadata may take beyond the bytes it is read from.
inline constexpr uint64_t kMaxMetadataBytes = 1u << 27;

// Where the bytes come from: a file or memory.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t size() const = 0;
  virtual bool read(uint64_t offset, void* dst, size_t n) const = 0;
};

class File {
 public:
  uint32_t version = 0;
  uint64_t alignment = 32;
  uint64_t data_offset = 0;
  std::map<std::string, Value, std::less<>> metadata;
  std::vector<TensorInfo> tensors;

  const Value* find(std::string_view key) const;
  const TensorInfo* tensor(std::string_view name) const;
  // Typed look-ups: absent or of another type gives nullopt. Integers of any
  // width convert when the value fits.
  std::optional<uint64_t> u64(std::string_view key) const;
  std::optional<uint32_t> u32(std::string_view key) const;
  std::optional<float> f32(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;

  Result<std::vector<uint8_t>> tensor_bytes(const TensorInfo& t) const;
  // Closes the underlying file; tensor_bytes fails afterwards.
  void close() { source_.reset(); }

  std::shared_ptr<const Source> source_;
  // Tensor index by name, made by the reader.
  std::map<std::string, size_t, std::less<>> index_;
};

Result<File> read(std::shared_ptr<const Source> source);
Result<File> read_bytes(std::span<const uint8_t> bytes);  // copies
Result<File> open_file(const std::filesystem::path& path);

// A 1-D or 2-D weight of a kept type (quant/types.h), its bytes read whole.
Result<quant::QuantTensor> read_quant_tensor(const File& file, std::string_view name);
// Any tensor of a kept type as rows of its dims[0] values (a convolution's
// kernel too), its bytes read whole.
Result<quant::QuantTensor> read_rows(const File& file, const TensorInfo& t, quant::QuantType type);

}  // namespace zuvo::ml::gguf
