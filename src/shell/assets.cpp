/*
 * Resolves a request path to an embedded asset, unpacks it and names its content type. find_asset
 * tries candidate paths through exact, read_asset decompresses what was found, and mime_type_for
 * is independent of the table.
 */
#include "src/shell/assets.h"

#include <algorithm>
#include <array>
#include <utility>

#include "src/shell/brotli.h"

namespace zul::shell {
namespace {

// Binary search, so the table must be sorted by plain byte order of path; an unsorted entry could
// be missed. lower_bound gives the first path not below the wanted one, hence the equality test.
const Asset* exact(const AssetTable& table, std::string_view path) {
  auto it = std::lower_bound(table.entries.begin(), table.entries.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == table.entries.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace

const Asset* find_asset(const AssetTable& table, std::string_view path) {
  std::string p(path.empty() ? "/" : path);
  if (p.front() != '/') p.insert(p.begin(), '/');
  std::string base = p;
  // For "/docs/", p keeps the slash and base is "/docs": the tries are "/docs/index.html",
  // "/docs/", "/docs.html", then "/docs/index.html" again. "/" keeps its only character.
  if (base.size() > 1 && base.back() == '/') base.pop_back();
  if (p.back() == '/') {
    if (auto* a = exact(table, p + "index.html")) return a;
  }
  for (const auto& candidate : {p, base + ".html", base + "/index.html"}) {
    if (auto* a = exact(table, candidate)) return a;
  }
  return exact(table, "/index.html");
}

Result<std::string> read_asset(const Asset& asset) {
  auto r = brotli_decompress({asset.data, asset.size}, asset.raw_size);
  if (!r) return fail(r.error().context("asset " + std::string(asset.path)));
  return r;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Searched in the last segment only, so the dot in "/v1.2/readme" is not taken for an extension.
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    auto ext = name.substr(dot);
    for (const auto& [e, type] : kTypes) {
      // Only the path's side is lowered, so entries in kTypes must be lower case. The
      // four-iterator form also compares lengths, which keeps ".js" from matching ".json".
      if (std::equal(e.begin(), e.end(), ext.begin(), ext.end(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
          })) {
        return type;
      }
    }
  }
  return "application/octet-stream";
}

}  // namespace zul::shell
