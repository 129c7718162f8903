// Secret buffers that wipe themselves, the OS random source, and
// constant-time comparison. Everything that holds keys, passwords or opened
// plaintext keeps it in one of these types.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Overwrites memory with zeros in a way the optimiser cannot drop.
void secure_wipe(void* data, size_t size) noexcept;

// Constant-time equality; different lengths compare unequal (the length
// itself is not secret).
bool ct_equal(ByteView a, ByteView b) noexcept;

// The operating system's random source (getrandom). Fails instead of
// falling back: a caller that cannot get randomness must not proceed.
enum class RandomError { Unavailable };
std::expected<void, RandomError> secure_random(std::span<uint8_t> out) noexcept;

// Test seam: replaces the random source process-wide (nullptr restores it).
using RandomSourceFn = bool (*)(std::span<uint8_t> out);
void set_random_source_for_testing(RandomSourceFn fn) noexcept;

// An allocator that zeroes every block before giving it back, so a
// container of plaintext wipes itself on destruction, on clear-and-shrink and
// whenever it grows (the old block is wiped when it is released). Bytes a
// string keeps inside itself (short strings) never reach the allocator: keep
// those inside a container that uses this allocator too.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

template <typename T>
using WipedVector = std::vector<T, WipingAllocator<T>>;
using WipedBytes = WipedVector<uint8_t>;
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Fixed-size secret: not copyable by accident (copy() is explicit), wiped on
// destruction and on move-from.
template <size_t N>
class SecretArray {
 public:
  static constexpr size_t kSize = N;
  SecretArray() noexcept { data_.fill(0); }
  explicit SecretArray(std::span<const uint8_t, N> bytes) noexcept {
    for (size_t i = 0; i < N; ++i) data_[i] = bytes[i];
  }
  ~SecretArray() { secure_wipe(data_.data(), N); }
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  SecretArray(SecretArray&& o) noexcept : data_(o.data_) { secure_wipe(o.data_.data(), N); }
  SecretArray& operator=(SecretArray&& o) noexcept {
    if (this != &o) {
      data_ = o.data_;
      secure_wipe(o.data_.data(), N);
    }
    return *this;
  }
  SecretArray copy() const noexcept { return SecretArray(std::span<const uint8_t, N>(data_)); }

  uint8_t* data() noexcept { return data_.data(); }
  const uint8_t* data() const noexcept { return data_.data(); }
  static constexpr size_t size() noexcept { return N; }
  std::span<uint8_t, N> span() noexcept { return std::span<uint8_t, N>(data_); }
  std::span<const uint8_t, N> span() const noexcept { return std::span<const uint8_t, N>(data_); }
  ByteView view() const noexcept { return ByteView(data_.data(), N); }
  bool operator==(const SecretArray& o) const noexcept { return ct_equal(view(), o.view()); }

 private:
  std::array<uint8_t, N> data_;
};

using Key32 = SecretArray<32>;

// Variable-size secret bytes (opened plaintext, passwords, phrases).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : data_(n, 0) {}
  explicit SecretBytes(ByteView bytes) : data_(bytes.begin(), bytes.end()) {}
  explicit SecretBytes(std::string_view text) : data_(text.begin(), text.end()) {}
  // Takes ownership of a buffer; the caller's vector is left empty.
  static SecretBytes adopt(Bytes&& bytes) noexcept {
    SecretBytes s;
    s.data_.swap(bytes);
    return s;
  }
  ~SecretBytes() { clear(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept { data_.swap(o.data_); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      clear();
      data_.swap(o.data_);
    }
    return *this;
  }
  SecretBytes copy() const { return SecretBytes(view()); }

  // Wipes the whole capacity, then empties.
  void clear() noexcept {
    if (data_.capacity() != 0) secure_wipe(data_.data(), data_.capacity());
    data_.clear();
  }
  // Growing reallocates; the old buffer is wiped first.
  void resize(size_t n) {
    if (n <= data_.capacity()) {
      data_.resize(n, 0);
      return;
    }
    std::vector<uint8_t> bigger;
    bigger.reserve(n);
    bigger.assign(data_.begin(), data_.end());
    bigger.resize(n, 0);
    clear();
    data_.swap(bigger);
  }
  uint8_t* data() noexcept { return data_.data(); }
  const uint8_t* data() const noexcept { return data_.data(); }
  size_t size() const noexcept { return data_.size(); }
  bool empty() const noexcept { return data_.empty(); }
  ByteView view() const noexcept { return ByteView(data_.data(), data_.size()); }
  std::span<uint8_t> span() noexcept { return std::span<uint8_t>(data_.data(), data_.size()); }
  std::string_view text() const noexcept {
    return std::string_view(reinterpret_cast<const char*>(data_.data()), data_.size());
  }
  bool operator==(const SecretBytes& o) const noexcept { return ct_equal(view(), o.view()); }

 private:
  std::vector<uint8_t> data_;
};

// A secret text (a provider's key) that wipes its bytes whenever it lets
// them go: when it ends, before it takes another value, and in a text it
// is moved from. Each copy is its own and wipes itself alike.
class SecretText {
 public:
  SecretText() = default;
  SecretText(std::string_view text) : text_(text) {}
  SecretText(const char* text) : text_(text) {}
  SecretText(const std::string& text) : text_(text) {}
  // A short text stays in the moved-from string's own buffer: wiped there.
  SecretText(std::string&& text) noexcept : text_(std::move(text)) { wipe(text); }
  SecretText(const SecretText& o) : text_(o.text_) {}
  SecretText(SecretText&& o) noexcept : text_(std::move(o.text_)) { o.clear(); }
  SecretText& operator=(const SecretText& o) {
    if (this != &o) {
      clear();
      text_ = o.text_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& o) noexcept {
    if (this != &o) {
      clear();
      text_ = std::move(o.text_);
      o.clear();
    }
    return *this;
  }
  ~SecretText() { clear(); }

  void clear() noexcept {
    wipe(text_);
    text_.clear();
  }
  const std::string& str() const noexcept { return text_; }
  operator std::string_view() const noexcept { return text_; }
  const char* data() const noexcept { return text_.data(); }
  size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }
  bool operator==(const SecretText& o) const noexcept { return text_ == o.text_; }
  // Byte order, for the merge's tie of two values.
  bool operator>(const SecretText& o) const noexcept { return text_ > o.text_; }

 private:
  static void wipe(std::string& s) noexcept {
    if (s.capacity() != 0) secure_wipe(s.data(), s.capacity());
  }
  std::string text_;
};

}  // namespace zuvo
