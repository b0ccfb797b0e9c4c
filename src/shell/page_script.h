// The script the desktop web view runs at the start of every page it loads: it switches off the
// web view's own context menu, once per page however often it is injected.
#pragma once

#include <string_view>

namespace zul::shell {

inline constexpr std::string_view kContextMenuScript = R"JS(
if (!window.__ZUL_CONTEXT_MENU_DISABLED__) {
  Object.defineProperty(window, "__ZUL_CONTEXT_MENU_DISABLED__", {
    value: true,
    configurable: false,
    enumerable: false,
    writable: false,
  });

  window.addEventListener(
    "contextmenu",
    function (event) {
      event.preventDefault();
    },
    { capture: true }
  );
}
)JS";

}  // namespace zul::shell
