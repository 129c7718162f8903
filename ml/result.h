// The numeric core's errors as values: one shape for every reader and run in
// ml/ (the GGUF reader, the ONNX interpreter, the tokenizer, the models).
// ml/ includes nothing of the vault, so this stands apart from
// protocol/result.h; the callers in core/ turn it into their own errors.
//
//   ml::Result<File> read(...) { ... return ml::fail(ml::ErrorKind::Malformed, "not a GGUF file"); }
//   auto tokens = ML_TRY(tok.encode(text, false));
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace zuvo::ml {

enum class ErrorKind : uint8_t {
  Unopened,     // the file would not open; sys_errno holds the system's reason when it gave one
  Unreadable,   // it opened, but would not read
  Malformed,    // bytes, text or sizes that do not make what they claim to be
  Unsupported,  // well formed, but a version, type, operator or layout this code does not run
  Failed,       // a run that went wrong on its input
};

struct Error {
  Error() = default;
  Error(ErrorKind k, std::string m, std::string s = {}, int e = 0)
      : kind(k), message(std::move(m)), stage(std::move(s)), sys_errno(e) {}

  ErrorKind kind = ErrorKind::Failed;
  std::string message;  // what went wrong, naming the part at fault
  std::string stage;    // where it stopped, for the caller's log: a reader's stage, a step's name
  int sys_errno = 0;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message, std::string stage = {}) {
  return std::unexpected(Error{kind, std::move(message), std::move(stage)});
}

// ML_TRY(expr): returns the error of a failed Result from the enclosing
// function, otherwise yields its value (GNU statement expressions; named
// apart from protocol/'s TRY, which core/ includes beside this).
#define ML_TRY(expr)                                           \
  ({                                                           \
    auto _zuvo_ml_try = (expr);                                \
    if (!_zuvo_ml_try) return std::unexpected(std::move(_zuvo_ml_try).error()); \
    std::move(_zuvo_ml_try).value();                           \
  })

}  // namespace zuvo::ml
