// The installer's naming on arbitrary headers and versions: the input is split at its first two
// NUL bytes into Content-Type, Content-Disposition and the rest (the version, then the address
// after a newline). Whatever comes in, the name is one non-empty path component.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/update/naming.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto take = [&in]() -> std::string {
    auto at = in.find('\0');
    std::string piece(in.substr(0, at));
    in = at == std::string_view::npos ? std::string_view{} : in.substr(at + 1);
    return piece;
  };
  zul::PackageHeaders headers;
  std::string type = take(), disposition = take();
  if (!type.empty()) headers.content_type = type;
  if (!disposition.empty()) headers.content_disposition = disposition;
  std::string rest(in);
  auto nl = rest.find('\n');
  zul::UpdateInfo target{"0.4.7-beta", rest.substr(0, nl),
                         nl == std::string::npos ? std::string() : rest.substr(nl + 1)};
  const std::string name = zul::installer_file_name(target, headers);
  if (name.empty() || name == "." || name == "..") __builtin_trap();
  for (char c : name) {
    if (c == '/' || c == '\0') __builtin_trap();
  }
  (void)zul::installer_kind(headers.content_type);
  (void)zul::sanitize_file_name(rest, "fallback");
  return 0;
}
