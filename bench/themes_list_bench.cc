// bench-deps: zuvo_core
// themes_list over 1,000 themes: the store's open of "vault.themes" (blob
// checks, key-committing open, strict list parse) and the sanitised listing,
// against opening a plain XChaCha20-Poly1305 file of the same list with
// libsodium and parsing it with the JSON reader.
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/plugins/themes/commands.h"
#include "format/vault_io.h"
#include "protocol/json_reader.h"

namespace {

namespace fs = std::filesystem;

// Times two ways of reading the same 1,000 themes. Fixture writes the list into a new temporary
// directory in both forms, sealed under one subkey, and fixture() hands the same instance to both
// benchmarks, so either can run first or alone. The store side runs a coroutine on a local
// io_context and then builds the listing, while the plain side reads, decrypts and parses into a
// JSON tree.
struct Fixture {
  fs::path dir;
  zuvo::Key32 subkey;
  std::array<uint8_t, 16> id{};
  std::string plain_text;
  Fixture() {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/zuvo-themes-bench-XXXXXX";
    dir = fs::path(mkdtemp(tmpl));
    zuvo::themes::CustomThemes list;
    for (int i = 0; i < 1000; ++i) {
      zuvo::theme::Palette p;
      for (const char* n : {"--paper", "--paper-2", "--paper-3", "--ink-0", "--ink-1", "--ink-2", "--ink-3", "--line-1",
                            "--accent", "--accent-soft", "--danger", "--warning", "--success", "--box-frame"})
        p[n] = std::string(n) == "--box-frame" ? "hairline" : "#123456";
      list["theme-" + std::to_string(i)] = zuvo::themes::ThemeEntry{1, std::nullopt, p, 2, 3};
    }
    auto sealed = zuvo::themes::encode_custom_themes(true, subkey.span(), id, list);
    (void)zuvo::write_file_atomic(dir / "vault.themes", *sealed, true);
    plain_text = zuvo::themes::custom_themes_json(list);
    // The plain file: nonce then libsodium's XChaCha20-Poly1305 of the list.
    std::string out(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, '\0');
    randombytes_buf(out.data(), out.size());
    // Combined mode puts a 16-byte tag after the ciphertext. With the 24-byte nonce in front,
    // 1,000 bytes of text would make a file of 1,040.
    std::string c(plain_text.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(c.data()), &clen,
                                               reinterpret_cast<const unsigned char*>(plain_text.data()), plain_text.size(),
                                               nullptr, 0, nullptr, reinterpret_cast<const unsigned char*>(out.data()),
                                               subkey.data());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a benchmark can open it.
    std::ofstream(dir / "plain.themes", std::ios::binary) << out << c;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ThemesListThroughTheStore(benchmark::State& state) {
  // Fetched before the loop, so building the fixture is not timed.
  Fixture& f = fixture();
  asio::io_context io;
  for (auto _ : state) {
    auto done = asio::co_spawn(io, zuvo::themes::open_themes_file(zuvo::local_vault_io(), f.dir, f.subkey.span(), f.id),
                               asio::use_future);
    io.run();
    // run() leaves the context stopped once its work is done. Without the restart, the next
    // iteration's run() would return at once and done.get() would wait forever.
    io.restart();
    auto list = done.get();
    if (!list) state.SkipWithError("the list did not open");
    auto listed = zuvo::themes::list_theme_names(*list);
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ThemesListThroughTheStore)->Unit(benchmark::kMillisecond);

void BM_PlainOpenAndParse(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // Opened inside the loop so that each iteration pays for reading the file as well as for
    // decrypting it.
    std::ifstream in(f.dir / "plain.themes", std::ios::binary);
    // The empty braces become a default iterator, which marks the end of the stream, so the whole
    // file is read.
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const size_t nonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    // Undoes the layout the fixture wrote: a file of 1,040 bytes less 24 of nonce and 16 of tag
    // leaves 1,000 of text.
    std::string plain(bytes.size() - nonce - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long plen = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plen, nullptr,
                                                   reinterpret_cast<const unsigned char*>(bytes.data() + nonce),
                                                   bytes.size() - nonce, nullptr, 0,
                                                   reinterpret_cast<const unsigned char*>(bytes.data()), f.subkey.data()) != 0)
      state.SkipWithError("the plain file did not open");
    zuvo::StrictJsonReader reader{plain};
    reader.max_depth = 8;
    auto tree = zuvo::parse_strict_json_value(reader);
    if (!tree) state.SkipWithError("the plain list did not parse");
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_PlainOpenAndParse)->Unit(benchmark::kMillisecond);

}  // namespace
