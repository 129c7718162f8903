// Helpers the vault-lifecycle plug-ins share: handles, arguments, text, I/O and lock-all.
#include "core/lifecycle.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <string>
#include <vector>

namespace zuvo::lifecycle {

size_t scalar_count(ByteView text) {
  size_t n = 0;
  for (uint8_t b : text)
    if ((b & 0xC0) != 0x80) ++n;
  return n;
}

bool meets_password_floor(ByteView password) { return scalar_count(password) >= 12; }

uint64_t duration_ms(uint64_t start, uint64_t end) { return end >= start ? (end - start) / 10 * 10 : 0; }
std::string to_text(uint64_t v) { return std::to_string(v); }

J io_error_detail(IoFailureKind kind) { return J{{"io_error_kind", std::string(io_failure_kind_name(kind))}}; }

asio::awaitable<void> lock_all_vaults(VaultRuntimeState& state, Hooks& hooks, LockCause cause) {
  const auto slots = state.slots.kinds();
  for (const auto& [id, kind] : slots) {
    (void)kind;
    state.labels.forget_label(id);
    state.labels.forget_icon(id);
    Slot dropped = co_await state.slots.remove(id);  // keys wipe here
    // Again once the slot is gone: a setter that held it may have cached.
    state.labels.forget_label(id);
    state.labels.forget_icon(id);
  }
  co_await hooks.on_lock(state, cause);
}

SecretBytes normalize_phrase(ByteView typed) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  icu::UnicodeString src =
      icu::UnicodeString::fromUTF8(icu::StringPiece(reinterpret_cast<const char*>(typed.data()), int32_t(typed.size())));
  icu::UnicodeString norm = U_SUCCESS(status) ? nfkd->normalize(src, status) : src;
  if (U_FAILURE(status)) norm = src;
  // Room for the longest result up front (a UTF-16 unit gives at most three
  // bytes), so no growth leaves a copy of the phrase behind unwiped.
  std::vector<uint8_t> out;
  out.reserve(size_t(norm.length()) * 3 + 1);
  bool pending_space = false;
  for (int32_t i = 0; i < norm.length();) {
    UChar32 c = norm.char32At(i);
    i += U16_LENGTH(c);
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    uint8_t buf[4];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(buf, n, 4, c, error);
    if (!error) out.insert(out.end(), buf, buf + n);
  }
  auto wipe16 = [](icu::UnicodeString& s) {
    if (!s.isEmpty()) secure_wipe(s.getBuffer(-1), size_t(s.getCapacity()) * sizeof(char16_t));
    s.releaseBuffer(0);
  };
  wipe16(src);
  wipe16(norm);
  return SecretBytes::adopt(std::move(out));
}

}  // namespace zuvo::lifecycle
