// The embedded interface assets: Brotli streams in a perfect-hash table, the
// script hashes of the content security policy, and the page fall-backs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuvo::desktop {

struct AssetEntry {
  std::string_view key;
  const unsigned char* data;
  std::size_t size;
};

struct PageHashEntry {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

using Displacement = std::pair<std::uint32_t, std::uint32_t>;

struct AssetTable {
  std::uint64_t hash_key = 0;
  std::span<const Displacement> asset_displacements;
  std::span<const AssetEntry> assets;  // slot order
  std::span<const std::string_view> script_hashes;  // sorted
  std::span<const Displacement> page_displacements;
  std::span<const PageHashEntry> pages;  // slot order
};

// The table built from ui/ into this program.
const AssetTable& embedded_assets();

// Brotli-decodes in 4 KiB steps; nothing on any decoder error.
std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size);

class AssetProvider {
 public:
  explicit AssetProvider(const AssetTable& table) : table_(&table) {}

  std::optional<std::string> get(std::string_view key) const;
  void iterate(const std::function<void(std::string_view, const std::string&)>& visit) const;
  // The script hash list and the page's own hashes.
  std::vector<std::string_view> hashes_for(std::string_view key) const;
  std::size_t size() const { return table_->assets.size(); }

  struct Served {
    std::string key;
    std::string body;
    std::string mime;
    std::optional<std::string> csp;  // set on ".html" responses
  };
  // The request path without its leading "/": the path, path.html,
  // path/index.html, then index.html.
  std::optional<Served> serve(std::string_view path, std::string_view base_csp) const;

 private:
  const AssetEntry* find(std::string_view key) const;
  const AssetTable* table_;
};

std::string mime_type_for(std::string_view key);

}  // namespace zuvo::desktop
