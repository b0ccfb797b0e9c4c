// The embedded page assets: every file of the page build, Brotli-compressed at build time and
// keyed by its absolute path with a leading "/". The generated table is sorted by path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "src/core/error.h"

namespace zul::shell {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-AbCd1234.js"
  const std::uint8_t* data;
  std::size_t size;      // compressed bytes
  std::size_t raw_size;  // bytes once decompressed
};

struct AssetTable {
  std::span<const Asset> entries;  // sorted by path
};

// The table compiled into this executable.
AssetTable embedded_assets();
// The default window icon: 32 x 32 RGBA rows from the top (4096 bytes).
std::span<const std::uint8_t> default_window_icon_rgba();

// The lookup of a request path (without query or fragment): the path itself, then path +
// ".html", then path + "/index.html", then "/index.html". A path naming a folder ("/" or
// "/docs/") is tried with "index.html" appended after its own form. Null only when not even
// "/index.html" is in the table.
const Asset* find_asset(const AssetTable& table, std::string_view path);

Result<std::string> read_asset(const Asset& asset);

// The Content-Type for a path, by its extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace zul::shell
