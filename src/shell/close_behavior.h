// What the main window's close button does: the exit flag and two settings decide.
#pragma once

#include "src/core/settings.h"

namespace zul::shell {

enum class CloseAction {
  Close,             // an exit is under way: let the window close
  HideToTray,        // prevent the close, hide the window, tell the user where it went
  HideToTraySilent,  // the same without the notification
  Exit,              // prevent the close and start graceful_exit
};

CloseAction decide_close(bool exit_flag, const SettingsStore& settings);

}  // namespace zul::shell
