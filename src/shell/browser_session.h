// The browser transport's address and token, kept for one data folder so that a page left open
// finds the client again after a restart or an update: the file "browser-page" in the data
// folder, mode 0600, written in one rename. A missing or unreadable file, or the user's
// --new-token, gives a new token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "src/core/error.h"

namespace zul::shell {

inline constexpr const char* kBrowserPageFile = "browser-page";

struct KeptPage {
  std::string host;  // dotted IPv4 in 127.0.0.0/8
  std::uint16_t port = 0;
  std::string token;  // 64 lower-case hex digits
  bool operator==(const KeptPage&) const = default;
};

// nullopt when there is none, or the file is not a regular file of this user that only this
// user can read, or it does not hold a loopback address, a port and a well-formed token.
std::optional<KeptPage> load_kept_page(const std::filesystem::path& data_dir);
Status store_kept_page(const std::filesystem::path& data_dir, const KeptPage& page);

}  // namespace zul::shell
