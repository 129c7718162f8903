// Wiping for plain types that hold opened plaintext for a while: a text (an
// encoded document, a note's title, a text handed to a model) and a JSON value
// (a conversation, a memory entry, a command's password). Each is overwritten
// before its storage is freed; a dump goes into a buffer that wipes what it
// outgrows. The secret types themselves are in secure.h.
//
// A JSON value's object member names are left as they are: they are the
// record's layout, not its content. The parser's own scratch text is outside
// our reach.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "protocol/secure.h"

namespace zuvo {

// Overwrites a text's whole buffer, its capacity and not only its length
// (a shorter value may sit over a longer one), then empties it.
inline void wipe_string(std::string& s) noexcept {
  if (s.capacity() != 0) secure_wipe(s.data(), s.capacity());
  s.clear();
}

inline void wipe_string(std::optional<std::string>& s) noexcept {
  if (s) wipe_string(*s);
}

// A text held for a while and wiped over its whole capacity when it goes.
// Built from a text it takes over (a short text leaves its bytes in the
// storage it was moved from, so that storage is wiped too) or from a copy.
struct WipedText {
  std::string text;

  WipedText() = default;
  explicit WipedText(std::string&& t) noexcept : text(std::move(t)) { wipe_string(t); }
  explicit WipedText(std::string_view t) : text(t) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { wipe_string(text); }
};

// Every text of the value overwritten with zeros, its whole capacity.
template <typename J>
void wipe_json(J& value) noexcept {
  if (value.is_string()) {
    auto& text = value.template get_ref<typename J::string_t&>();
    if (text.capacity() != 0) secure_wipe(text.data(), text.capacity());
  } else if (value.is_structured()) {
    for (auto& member : value) wipe_json(member);
  }
}

// A JSON value that wipes its texts when it ends or takes another value.
// Not copyable by accident; a moved-from value is null and holds nothing.
template <typename J = nlohmann::json>
struct WipedJson {
  J value;

  WipedJson() = default;
  explicit WipedJson(J v) noexcept : value(std::move(v)) {}
  WipedJson(const WipedJson&) = delete;
  WipedJson& operator=(const WipedJson&) = delete;
  WipedJson(WipedJson&& o) noexcept : value(std::move(o.value)) {}
  WipedJson& operator=(WipedJson&& o) noexcept {
    if (this != &o) {
      wipe_json(value);
      value = std::move(o.value);
    }
    return *this;
  }
  ~WipedJson() { wipe_json(value); }
};

namespace json_wipe_detail {

// The serializer's sink: appends into secret bytes, which wipe the buffer
// they leave behind each time they grow.
class SecretSink final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit SecretSink(SecretBytes& out) noexcept : out_(out) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t n) override {
    if (length_ + n > out_.size()) out_.resize(std::max(length_ + n, std::max<std::size_t>(out_.size() * 2, 256)));
    std::copy_n(s, n, reinterpret_cast<char*>(out_.data()) + length_);
    length_ += n;
  }
  std::size_t length() const noexcept { return length_; }

 private:
  SecretBytes& out_;
  std::size_t length_ = 0;
};

// A value built in storage of its own, which is wiped whole once the value
// is destroyed: for an object whose members hold text we cannot reach.
template <typename T>
class WipedStorage {
 public:
  template <typename... A>
  explicit WipedStorage(A&&... args) : value_(new (bytes_) T(std::forward<A>(args)...)) {}
  WipedStorage(const WipedStorage&) = delete;
  WipedStorage& operator=(const WipedStorage&) = delete;
  ~WipedStorage() {
    value_->~T();
    secure_wipe(bytes_, sizeof bytes_);
  }
  T& operator*() noexcept { return *value_; }

 private:
  alignas(T) unsigned char bytes_[sizeof(T)];
  T* value_;
};

}  // namespace json_wipe_detail

// The compact dump (as `dump(-1, ' ', false, replace)` gives) in secret bytes.
// The serializer keeps the last text it escaped (and a number's digits) in
// buffers of its own, which are wiped before the dump returns.
template <typename J>
SecretBytes dump_json_secret(const J& value) {
  SecretBytes out;
  auto sink = std::make_shared<json_wipe_detail::SecretSink>(out);
  {
    json_wipe_detail::WipedStorage<nlohmann::detail::serializer<J>> writer(sink, ' ',
                                                                          nlohmann::json::error_handler_t::replace);
    (*writer).dump(value, false, false, 0);
  }
  out.resize(sink->length());
  return out;
}

}  // namespace zuvo
