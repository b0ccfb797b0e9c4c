/*
 * Builds the local file name for a downloaded package from what the server sent. The
 * Content-Disposition name is tried first, then the last path segment of the download address,
 * then a fixed default; the first that leaves a non-empty name is used. Both server-supplied
 * sources pass through the same cut at slashes and the same character replacement. The
 * Content-Type only decides whether a name without a dot gets the extension. The offer's version,
 * cleaned separately, goes in front. The functions share no state and work on bytes, decoding
 * UTF-8 only to recognise control characters.
 */
#include "src/update/naming.h"

#include <array>
#include <vector>

#include "src/config/json_text.h"

namespace zul {
namespace {

using json_text::ascii_lower;
using json_text::trim_unicode;
using json_text::utf8_lossy;

// Header values are used only when made of tabs and visible ASCII.
bool plain_ascii(std::string_view v) {
  // The bytes are read as unsigned, so those from 0x80 up count as above 0x7E and fail the test
  // instead of turning negative.
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Text made only of blanks gives an empty view. The result points into the argument, so it must
// not outlive it.
std::string_view trim_ascii(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Empty pieces are kept and there is always at least one piece: "a;;b" gives "a", "" and "b", and
// an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto p = s.find(sep, start);
    parts.push_back(s.substr(start, p == std::string_view::npos ? s.npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return parts;
}

std::string strip_quotes(std::string_view v) {
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits behind it stays as written: "a%20b%zz" becomes "a b%zz". The result
// can hold any byte, even '/' or NUL, so it must still go through name_from_candidate.
std::string percent_decode(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size()) {
      int hi = hex_value(v[i + 1]), lo = hex_value(v[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(v[i]);
  }
  return out;
}

bool valid_utf8(std::string_view bytes) {
  // The lossy conversion alters invalid input, so bytes that come back unchanged were valid.
  return utf8_lossy(bytes) == bytes;
}

// A later plain filename replaces an earlier one, and the scan goes on because an extended name
// may still follow. An extended name that does not decode to valid UTF-8 is skipped, leaving the
// plain one in force.
std::optional<std::string> disposition_candidate(const std::optional<std::string>& header) {
  if (!header || !plain_ascii(*header)) return std::nullopt;
  std::optional<std::string> candidate;
  for (std::string_view part : split(*header, ';')) {
    part = trim_ascii(part);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name = ascii_lower(trim_ascii(part.substr(0, eq)));
    const std::string_view value = trim_ascii(part.substr(eq + 1));
    if (name == "filename") {
      candidate = strip_quotes(value);
    } else if (name == "filename*") {
      std::string v = strip_quotes(value);
      auto q1 = v.find('\'');
      // Without a first quote the second search is skipped, since npos + 1 would wrap to 0. With
      // both, the charset and language in front are dropped: UTF-8''a%20b.run leaves a%20b.run,
      // which decodes to "a b.run".
      auto q2 = q1 == std::string::npos ? q1 : v.find('\'', q1 + 1);
      if (q2 != std::string::npos) v = v.substr(q2 + 1);
      std::string decoded = percent_decode(v);
      if (valid_utf8(decoded)) return decoded;  // the extended name wins wherever it stands
    }
  }
  return candidate;
}

// The last non-empty piece between '/' and '\', sanitised; empty when there is none.
std::string name_from_candidate(std::string_view candidate) {
  std::string_view last;
  std::size_t start = 0;
  // The index runs one past the end so that the end closes the last piece like a slash. Empty
  // pieces are passed over: "dir/a.run/" gives "a.run".
  for (std::size_t i = 0; i <= candidate.size(); ++i) {
    if (i == candidate.size() || candidate[i] == '/' || candidate[i] == '\\') {
      if (i > start) last = candidate.substr(start, i - start);
      start = i + 1;
    }
  }
  if (last.empty()) return {};
  // The empty fallback lets the caller see that nothing usable was left and try its next source.
  return sanitize_file_name(last, "");
}

bool special_scheme(std::string_view scheme) {
  const std::string s = ascii_lower(scheme);
  return s == "http" || s == "https" || s == "file" || s == "ftp" || s == "ws" || s == "wss";
}

// The last non-empty path segment of an absolute URL as written; nullopt when the text is not
// an absolute URL, "" when it has no hierarchical path.
std::optional<std::string> url_last_segment(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme[0])) return std::nullopt;
  for (char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  const bool special = special_scheme(scheme);
  // A backslash separates segments only under the special schemes; under others it stays part of
  // the segment.
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  std::string_view rest = url.substr(colon + 1);
  // The fragment is cut before the query, because a '?' behind '#' belongs to the fragment. When
  // the mark is absent, find gives npos and the text stays whole.
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
    std::size_t p = 2;
    while (p < rest.size() && !is_sep(rest[p])) ++p;
    rest = rest.substr(p);
  } else if (rest.empty() || !is_sep(rest[0])) {
    if (!special) return std::string();  // an opaque path, such as mailto:
  }
  std::string_view last;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || is_sep(rest[i])) {
      if (i > start) last = rest.substr(start, i - start);
      start = i + 1;
    }
  }
  return std::string(last);
}

std::string name_from_url(std::string_view url) {
  // An empty segment from an absolute address ends the search here with an empty name. Only text
  // that is no absolute address is read as a relative path below.
  if (auto segment = url_last_segment(url)) return name_from_candidate(*segment);
  std::string_view t = url.substr(0, url.find('#'));
  t = t.substr(0, t.find('?'));
  return name_from_candidate(t);
}

// Decodes one UTF-8 sequence at s[i]; returns its length (1 for a stray byte) and the code point.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The leading bits of the first byte give the length; a sequence that would run past the end is
  // cut to a single byte.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) n = 1;
  // A lead byte whose followers are not continuation bytes stands alone: it must never carry a
  // '/' or a NUL into the name with it.
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) n = 1;
  }
  // The mask drops the length bits of the lead byte. For C3 A9, C3 & 1F is 3, and shifting by 6
  // and adding 29 hex gives E9.
  cp = n == 1 ? c : c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

}  // namespace

std::optional<InstallerKind> installer_kind(const std::optional<std::string>& content_type) {
  if (!content_type || !plain_ascii(*content_type)) return std::nullopt;
  std::string_view v = *content_type;
  // Parameters behind ';' do not take part: "Application/X-SH; charset=utf-8" compares as
  // "application/x-sh".
  v = trim_ascii(v.substr(0, v.find(';')));
  const std::string type = ascii_lower(v);
  static constexpr std::array<std::string_view, 3> kRunTypes = {
      "application/x-sh", "application/x-shellscript", "application/octet-stream"};
  for (auto t : kRunTypes) {
    if (type == t) return InstallerKind::Run;
  }
  return std::nullopt;
}

// The order matters: characters are replaced first and the ends stripped afterwards, so a path
// such as "../a:b." turns into ".._a_b." and then "_a_b".
std::string sanitize_file_name(std::string_view text, std::string_view fallback) {
  const std::string trimmed = trim_unicode(text);
  std::string replaced;
  for (std::size_t i = 0; i < trimmed.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8_at(trimmed, i, cp);
    const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    // Only single bytes are looked up, because the cast to char would cut a larger code point
    // down: U+012F would read as '/'.
    const bool reserved = n == 1 && std::string_view("\"*/:<>?\\|").find(static_cast<char>(cp)) !=
                                        std::string_view::npos;
    if (control || reserved) {
      replaced.push_back('_');
    } else {
      replaced.append(trimmed, i, n);
    }
    i += n;
  }
  auto b = replaced.find_first_not_of(". ");
  if (b == std::string::npos) return std::string(fallback);
  auto e = replaced.find_last_not_of(". ");
  std::string name = replaced.substr(b, e - b + 1);
  // The device test looks at the part before the first dot, in upper case: "con.tar.gz" becomes
  // "_con.tar.gz", while "COM0" and "console" pass unchanged.
  std::string stem = name.substr(0, name.find('.'));
  for (auto& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const bool device = stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" ||
                      (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
                       stem[3] >= '1' && stem[3] <= '9');
  return device ? "_" + name : name;
}

std::string installer_file_name(const UpdateInfo& target, const PackageHeaders& headers) {
  const auto kind = installer_kind(headers.content_type);
  std::string name;
  if (auto candidate = disposition_candidate(headers.content_disposition)) {
    name = name_from_candidate(*candidate);
  }
  if (name.empty()) name = name_from_url(target.download_url);
  if (name.empty()) {
    name = std::string("zul-installer.") + kInstallerExtension;
  } else if (kind && name.find('.') == std::string::npos) {
    // Any dot counts as an extension already present. For version 0.5.0, a shell script type and
    // the name "setup", the result is "0.5.0-setup.run".
    name += std::string(".") + kInstallerExtension;
  }
  return sanitize_file_name(target.latest_version, "unknown-version") + "-" + name;
}

std::filesystem::path installer_file_path(const std::filesystem::path& folder,
                                          const UpdateInfo& target, const PackageHeaders& headers) {
  // Joining with an absolute path would discard the folder; the name holds no '/', so the folder
  // stays in front.
  return folder / installer_file_name(target, headers);
}

}  // namespace zul
