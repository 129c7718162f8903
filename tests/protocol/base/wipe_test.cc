// The wiping of plain texts and JSON values: what they held is overwritten
// in the storage they still own, a short text's moved-from buffer included,
// and the secret dump is the same text the plain dump gives and leaves none
// of it on the stack.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "protocol/wipe.h"

namespace zuvo {
namespace {

bool all_zero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(Wipe, ATextIsOverwrittenOverItsWholeCapacity) {
  // A shorter value over a longer one: the longer one's tail is wiped too.
  std::string s(200, 'k');
  s.assign("short");
  const char* buffer = s.data();
  const size_t capacity = s.capacity();
  wipe_string(s);
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(all_zero(buffer, capacity));
}

TEST(Wipe, AShortTextTakenOverLeavesNothingWhereItWas) {
  // Fits the string's own buffer, so a move copies it and leaves the bytes.
  std::string source = "sk-12345";
  const char* buffer = source.data();
  { WipedText held(std::move(source)); EXPECT_EQ(held.text, "sk-12345"); }
  EXPECT_TRUE(all_zero(buffer, 8));
}

TEST(Wipe, EveryTextOfATreeIsWiped) {
  nlohmann::ordered_json value = {{"turns", {{{"id", "a"}, {"text", std::string(100, 'x')}}, {{"text", "hi"}}}},
                                  {"title", "a title"},
                                  {"count", 3}};
  std::vector<std::pair<const char*, size_t>> buffers;
  for (const auto* text : {&value["turns"][0]["text"], &value["turns"][1]["text"], &value["title"]}) {
    const auto& s = text->get_ref<const std::string&>();
    buffers.emplace_back(s.data(), s.size());
  }
  wipe_json(value);
  for (const auto& [p, n] : buffers) EXPECT_TRUE(all_zero(p, n));
  EXPECT_EQ(value["count"], 3);
}

TEST(Wipe, TheSecretDumpIsThePlainDump) {
  const nlohmann::json cases[] = {
      nlohmann::json::object(),
      nlohmann::json::array(),
      nlohmann::json(nullptr),
      nlohmann::json::parse(R"({"b":[1,-2,3.5,true,null],"a":"tab\t \"quote\" \u0001 \u00e9 \ud83d\ude00"})"),
      // Past the sink's first buffer, so it grows several times.
      nlohmann::json{{"text", std::string(5000, 'z')}, {"more", std::vector<int>(500, 7)}},
      // Ill-formed UTF-8 is replaced, as the plain dump with replace does.
      nlohmann::json(std::string("a\xff" "b")),
  };
  for (const auto& value : cases) {
    const SecretBytes secret = dump_json_secret(value);
    EXPECT_EQ(secret.text(), value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

[[gnu::noinline]] SecretBytes dump_in_a_frame_of_its_own(const nlohmann::json& value) { return dump_json_secret(value); }

// Whether the `below.size()` bytes of this thread's stack under `top` (an
// address in the caller's frame) hold `marker`. They are read through the
// process's memory file: no call runs between the caller's last call and
// the read, and no dead object is touched.
[[gnu::noinline]] bool stack_below_holds(int mem, const char* top, const char* marker, std::vector<char>& below) {
  const auto from = reinterpret_cast<uintptr_t>(top) - below.size();
  if (::pread(mem, below.data(), below.size(), static_cast<off_t>(from)) != static_cast<ssize_t>(below.size()))
    return false;
  return memmem(below.data(), below.size(), marker, strlen(marker)) != nullptr;
}

[[gnu::noinline]] void zero_stack_below(size_t bytes) {
  auto* frame = static_cast<char*>(__builtin_alloca(bytes));
  explicit_bzero(frame, bytes);
  asm volatile("" : : "r"(frame) : "memory");
}

TEST(Wipe, TheSecretDumpLeavesNoneOfItsTextOnTheStack) {
  static constexpr char kMarker[] = "qzvkxbcdfghjk";
  std::string text;
  for (int i = 0; i < 30; ++i) text.append(kMarker).append(" ");
  const nlohmann::json value = {{"title", text}};
  std::vector<char> below(32 * 1024);
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(mem, 0);
  char top = 0;
  asm volatile("" : : "r"(&top) : "memory");
  // Once first, so that no first call's symbol lookup (which saves the
  // vector registers on the stack) runs in the dump that is looked at.
  (void)dump_in_a_frame_of_its_own(value);
  (void)stack_below_holds(mem, &top, kMarker, below);
  zero_stack_below(below.size());
  const SecretBytes dumped = dump_in_a_frame_of_its_own(value);
  const bool left = stack_below_holds(mem, &top, kMarker, below);
  ::close(mem);
  EXPECT_FALSE(left) << "the serializer's buffer is still on the stack";
  EXPECT_EQ(dumped.text(), value.dump());
}

}  // namespace
}  // namespace zuvo
