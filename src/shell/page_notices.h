// What the browser transport's pages are given beyond the command table: peers' nudges and
// private messages that the desktop could not show (no notification server, the usual case on a
// machine that uses the browser transport), and the opening of web addresses in the page's own
// browser. The notices are kept in memory only, the newest kMaxPageNotices, until a page
// dismisses them, so a page that connects later still sees what arrived before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/app/command_table.h"

namespace zul::shell {

inline constexpr std::size_t kMaxPageNotices = 20;

// Events: a new notice {"id","title","body","at"}, and {"id"} of one a page dismissed.
inline constexpr std::string_view kPageNoticeEvent = "page-notice";
inline constexpr std::string_view kPageNoticeDismissedEvent = "page-notice-dismissed";

// Bridge operations of the browser page: the kept notices (a list of the event's records,
// oldest first); dismissing one {"id"}; the addresses open_external would open {"url"}, which
// the page then opens itself, replied as {"success", "urls"} or {"success": false, "error"}.
inline constexpr std::string_view kPageNoticesOp = "page|notices";
inline constexpr std::string_view kPageDismissNoticeOp = "page|dismiss-notice";
inline constexpr std::string_view kPageOpenExternalOp = "page|open-external";

class PageNotices {
 public:
  // Keeps one notice, dropping the oldest beyond the bound; returns its record.
  Json keep(std::string title, std::string body);
  Json list() const;
  // False when no notice has that id (already dismissed, or dropped).
  bool dismiss(std::uint64_t id);

 private:
  struct Notice {
    std::uint64_t id;
    std::string title;
    std::string body;
    std::int64_t at_ms;
  };
  static Json record(const Notice& n);

  mutable std::mutex mutex_;  // guards everything below
  std::deque<Notice> notices_;
  std::uint64_t next_id_ = 1;
};

using EmitToPages = std::function<void(std::string_view event, const Json& payload)>;

// Carries out one of the operations above; nullopt for any other name.
std::optional<Reply> page_operation(std::string_view op, const Json& args, PageNotices& notices,
                                    const EmitToPages& emit);

}  // namespace zul::shell
