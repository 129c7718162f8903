// Lookup of the embedded interface assets and the page fall-backs.
#include "desktop/context/asset_table.h"

#include <brotli/decode.h>

#include "desktop/context/siphash.h"

namespace zuvo::desktop {

// Finds embedded files through a perfect-hash table, decodes their Brotli streams and builds page
// responses whose content security policy carries the script hashes. serve tries several keys
// through get, which joins find and brotli_decode, and for ".html" keys adds what hashes_for
// returns. The provider only points to its table, so the table must outlive it and the views it
// hands out.
std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  unsigned char buf[4096];
  std::size_t in_left = 0;
  const unsigned char* in = data;
  std::size_t remaining = size;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  for (;;) {
    // The decoder moves the input pointer on by itself, so new input only raises in_left: 10000
    // bytes go in as 4096, 4096 and 1808. When just the output buffer was full, the loop decodes
    // again without adding input.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      if (remaining == 0) break;  // stream ended early
      std::size_t step = remaining < 4096 ? remaining : 4096;
      in_left += step;
      remaining -= step;
    }
    std::size_t out_left = sizeof buf;
    unsigned char* out_ptr = buf;
    r = BrotliDecoderDecompressStream(st, &in_left, &in, &out_left, &out_ptr, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - out_left);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      BrotliDecoderDestroyInstance(st);
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_ERROR) break;
  }
  BrotliDecoderDestroyInstance(st);
  return std::nullopt;
}

// The hash leads an unknown key to some slot as well, so only the key comparison tells a hit from
// a miss. The test for empty tables prevents a modulo by zero.
const AssetEntry* AssetProvider::find(std::string_view key) const {
  const auto& t = *table_;
  if (t.assets.empty() || t.asset_displacements.empty()) return nullptr;
  PhfHashes h = phf_hashes(t.hash_key, key);
  const auto& d = t.asset_displacements[h.g % t.asset_displacements.size()];
  const AssetEntry& e =
      t.assets[phf_slot(h, d.first, d.second, static_cast<std::uint32_t>(t.assets.size()))];
  return e.key == key ? &e : nullptr;
}

std::optional<std::string> AssetProvider::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e) return std::nullopt;
  return brotli_decode(e->data, e->size);
}

void AssetProvider::iterate(
    const std::function<void(std::string_view, const std::string&)>& visit) const {
  for (const auto& e : table_->assets)
    if (auto body = brotli_decode(e.data, e.size)) visit(e.key, *body);
}

std::vector<std::string_view> AssetProvider::hashes_for(std::string_view key) const {
  const auto& t = *table_;
  std::vector<std::string_view> out(t.script_hashes.begin(), t.script_hashes.end());
  if (!t.pages.empty() && !t.page_displacements.empty()) {
    PhfHashes h = phf_hashes(t.hash_key, key);
    const auto& d = t.page_displacements[h.g % t.page_displacements.size()];
    const auto& p =
        t.pages[phf_slot(h, d.first, d.second, static_cast<std::uint32_t>(t.pages.size()))];
    if (p.key == key) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  }
  return out;
}

// Whole endings are compared, so ".json" does not count as ".js", nor ".woff2" as ".woff". The
// comparison is case-sensitive.
std::string mime_type_for(std::string_view key) {
  auto ends = [&](std::string_view s) { return key.ends_with(s); };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  if (ends(".ttf")) return "font/ttf";
  if (ends(".wasm")) return "application/wasm";
  if (ends(".txt") || ends("LICENSE")) return "text/plain";
  return "application/octet-stream";
}

std::optional<AssetProvider::Served> AssetProvider::serve(std::string_view path,
                                                          std::string_view base_csp) const {
  std::string p(path);
  if (p.empty()) p = "index.html";
  const std::string candidates[] = {"/" + p, "/" + p + ".html", "/" + p + "/index.html",
                                    "/index.html"};
  // An unknown path ends at /index.html, so nothing is returned only if that page is missing or
  // does not decode. The type follows the key that was found: a request for a missing app.js can
  // come back as text/html.
  for (const auto& key : candidates) {
    auto body = get(key);
    if (!body) continue;
    Served s{key, std::move(*body), mime_type_for(key), std::nullopt};
    if (key.ends_with(".html")) {
      std::string csp(base_csp);
      // The script hashes join the script-src directive.
      std::string hashes;
      for (auto h : hashes_for(key)) {
        hashes.push_back(' ');
        hashes.append(h);
      }
      // The hashes go in before the semicolon that closes the directive, or at the end of the
      // policy if none follows. Each brings its own leading space. A policy without script-src
      // stays unchanged.
      auto pos = csp.find("script-src");
      if (pos != std::string::npos && !hashes.empty()) {
        auto end = csp.find(';', pos);
        csp.insert(end == std::string::npos ? csp.size() : end, hashes);
      }
      s.csp = std::move(csp);
    }
    return s;
  }
  return std::nullopt;
}

}  // namespace zuvo::desktop
