// Which texts may go to the desktop's opener as web links: an absolute http or https address and
// nothing else. Anything else (a local path, a "file:" or custom-scheme URL, an option-like text)
// could make the opener run or open something the page never meant to. Links reach here from the
// page and from what members publish in the service catalogue, so the check is a single linear
// scan with a length bound: no pattern matcher whose depth grows with the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zul {

// Longer links are refused before anything else looks at them.
inline constexpr std::size_t kMaxWebLinkBytes = 8 * 1024;

inline constexpr std::string_view kWebLinkTooLongText =
    "外部链接：链接过长（最多 8192 字节），已拒绝打开";
inline constexpr std::string_view kWebLinkSchemeText = "外部链接：只能打开 http 或 https 链接";

// Nothing when the text is a web link, else why not (one of the texts above). A web link is
// "http://" or "https://" (the scheme in any case), a host part of at least one byte up to the
// first '/', '?' or '#', and the rest; no byte of it is white space or a control character, and
// the host part holds no backslash.
std::optional<std::string_view> web_link_refusal(std::string_view link);

}  // namespace zul
