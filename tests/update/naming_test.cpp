// How a downloaded package is named: kind, candidate names, URL fallback and sanitising.
#include <gtest/gtest.h>

#include "src/update/naming.h"

namespace zul {
namespace {

// Forbidden characters and control characters become one underscore each, and white space and dots
// are stripped from both ends. If nothing is left, as with ". . .", the fallback is used. Device
// names are matched without regard to case on the part before the dot, so con.run gets a leading
// underscore while CONSOLE.run and COM0.run do not.
TEST(SanitizeFileName, Table) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"setup.run", "setup.run"},
      {"  setup.run \xe3\x80\x80", "setup.run"},  // Unicode white space trimmed
      {"a*b?c:d<e>f|g\"h\\i/j", "a_b_c_d_e_f_g_h_i_j"},
      {"tab\there", "tab_here"},
      {"del\x7f", "del_"},
      {"c1\xc2\x85x", "c1_x"},  // U+0085
      {"更新.run", "更新.run"},
      {" .. setup.run .. ", "setup.run"},
      {". . .", "FALLBACK"},
      {"", "FALLBACK"},
      {"con.run", "_con.run"},
      {"Com7.run", "_Com7.run"},
      {"LPT1", "_LPT1"},
      {"nul", "_nul"},
      {"COM0.run", "COM0.run"},
      {"CONSOLE.run", "CONSOLE.run"},
      {"1.2/3", "1.2_3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_file_name(c.text, "FALLBACK"), c.want) << "text: " << c.text;
  }
}

// A byte that starts a UTF-8 sequence but is not followed by continuation bytes takes nothing
// with it: a '/' or NUL after it is still replaced (found by fuzzing the naming).
TEST(SanitizeFileName, BrokenSequencesCarryNoSeparator) {
  // The inputs with NUL bytes are given an explicit length of 5; built from a plain literal they
  // would end at the first NUL and test nothing after it.
  const std::string inputs[] = {std::string("a\xed\0\0b", 5), "a\xed/.b", "\xc3/x",
                                std::string("\xf0\0/\\z", 5)};
  for (const auto& in : inputs) {
    const std::string out = sanitize_file_name(in, "f");
    EXPECT_EQ(out.find('/'), std::string::npos) << out;
    EXPECT_EQ(out.find('\0'), std::string::npos) << out;
    EXPECT_EQ(out.find('\\'), std::string::npos) << out;
  }
  // The stray lead byte itself is kept; only the slash after it is replaced.
  EXPECT_EQ(sanitize_file_name("\xc3/x", "f"), "\xc3_x");
}

// The type is compared without regard to case, after dropping parameters from the ';' on and the
// spaces around it. A trailing control byte is not trimmed, so it makes the type unknown.
TEST(InstallerKind, ContentTypes) {
  struct Case {
    std::optional<std::string> type;
    bool run;
  };
  const Case cases[] = {
      {"application/x-sh", true},
      {"Application/X-Shellscript; charset=binary", true},
      {" application/octet-stream ", true},
      {"application/zip", false},
      {"application/x-msi", false},
      {"application/x-sh\x01", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(installer_kind(c.type).has_value(), c.run) << c.type.value_or("(none)");
  }
}

// The name is the version, a dash and the first usable candidate: the extended header name, the
// plain header name, the last segment of the URL's path, then a fixed default. Header names are
// cut to their last segment, so ..\..\evil.run gives evil.run, while //// leaves nothing and falls
// through to the URL. A known installer type adds .run only to a name without an extension:
// "Setup%20Tool" gains it, setup.deb does not.
TEST(InstallerFileName, Table) {
  struct Case {
    const char* version;
    const char* url;
    std::optional<std::string> type;
    std::optional<std::string> disposition;
    const char* want;
  };
  // Its last segment, pkg.run, in an expected name shows that the header gave nothing usable.
  const char* u = "https://h.example/dl/pkg.run";
  const Case cases[] = {
      // The extended name wins wherever it stands, when it decodes to UTF-8.
      {"1.2.3", u, "application/x-sh",
       "attachment; filename=setup.run; filename*=UTF-8''%E6%9B%B4%E6%96%B0.run", "1.2.3-更新.run"},
      {"1.2.3", u, "application/x-sh",
       "attachment; filename*=UTF-8''%E6%9B%B4%E6%96%B0.run; filename=setup.run", "1.2.3-更新.run"},
      {"1.2.3", u, std::nullopt, "attachment; filename*=UTF-8''%FF%FE.run; filename=setup.run",
       "1.2.3-setup.run"},
      {"1.2.3", u, std::nullopt, "attachment; FILENAME=\"Big.run\"", "1.2.3-Big.run"},
      {"1.2.3", u, "application/x-sh", "attachment; filename=\"a;b.run\"", "1.2.3-_a.run"},
      {"1.2.3", u, std::nullopt, "attachment; filename=..\\..\\evil.run", "1.2.3-evil.run"},
      {"1.2.3", u, std::nullopt, "attachment; filename=////", "1.2.3-pkg.run"},
      {"1.2.3", u, std::nullopt, "attachment; filename=\"caf\xc3\xa9.run\"", "1.2.3-pkg.run"},
      {"1.2.3", "https://h/a/Setup%20Tool", "application/x-sh", std::nullopt,
       "1.2.3-Setup%20Tool.run"},
      {"1.2.3", "https://h/a/tool/", std::nullopt, std::nullopt, "1.2.3-tool"},
      {"1.2.3", "https://h/a/tool?x=/y#/z", std::nullopt, std::nullopt, "1.2.3-tool"},
      {"1.2.3", "mailto:someone", std::nullopt, std::nullopt, "1.2.3-zul-installer.run"},
      {"1.2.3", "https://h", std::nullopt, std::nullopt, "1.2.3-zul-installer.run"},
      {"1.2.3", "not a url/dir\\name.run?q", std::nullopt, std::nullopt, "1.2.3-name.run"},
      {"1.2.3", "https://h/setup", "application/zip", std::nullopt, "1.2.3-setup"},
      {"1.2.3", "https://h/setup.deb", "application/x-sh", std::nullopt, "1.2.3-setup.deb"},
      {"", u, std::nullopt, std::nullopt, "unknown-version-pkg.run"},
      {"1/2", u, std::nullopt, std::nullopt, "1_2-pkg.run"},
      {"..", "https://h/..", std::nullopt, std::nullopt, "unknown-version-zul-installer.run"},
  };
  for (const auto& c : cases) {
    UpdateInfo target{"0.4.7-beta", c.version, c.url};
    const std::string got = installer_file_name(target, {c.type, c.disposition});
    EXPECT_EQ(got, c.want) << c.url << " / " << c.disposition.value_or("(none)");
    // A separator in the result would place the file outside the intended folder.
    EXPECT_EQ(got.find('/'), std::string::npos);
  }
  // With no headers the name comes from the URL, and it is joined directly to the given folder.
  EXPECT_EQ(installer_file_path("/cache/zul-updates", {"0.4.7-beta", "0.5.0", u}, {}),
            std::filesystem::path("/cache/zul-updates/0.5.0-pkg.run"));
}

}  // namespace
}  // namespace zul
