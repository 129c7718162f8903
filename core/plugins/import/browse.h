// Plain-file browsing for import: one folder listed, one text file read,
// every request confined to a root the interface names (links included).
#pragma once

#include <asio/awaitable.hpp>

#include <string>

#include <nlohmann/json.hpp>

#include "core/vault_io.h"

namespace zuvo::importer {

enum class BrowseErrorKind : uint8_t { PathRejected, Io, NotUtf8 };
struct BrowseError {
  BrowseErrorKind kind = BrowseErrorKind::PathRejected;
  IoFailureKind io = IoFailureKind::Other;  // Io
  bool operator==(const BrowseError&) const = default;
};
// {"kind"}, with "io_error_kind" beside it for Io.
nlohmann::ordered_json to_json(const BrowseError& e);

// The listing as a JSON array of {"name", "is_dir", "link"}.
asio::awaitable<Result<nlohmann::ordered_json, BrowseError>> import_read_dir(std::string root, std::string path);
asio::awaitable<Result<std::string, BrowseError>> import_read_file(std::string root, std::string path);

}  // namespace zuvo::importer
