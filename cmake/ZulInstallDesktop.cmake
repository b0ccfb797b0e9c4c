# Runs at install time (cmake --install): writes the desktop entry with Exec naming the
# installed executable under the prefix given then.
set(ZUL_DESKTOP_EXEC "${CMAKE_INSTALL_PREFIX}/bin/quorvane")
# Exec's own quoting covers blanks; the characters that need escapes in it and in a desktop
# entry's text are refused rather than written wrong.
string(REGEX MATCH "[\"`$%\n\t]" bad "${ZUL_DESKTOP_EXEC}")
string(FIND "${ZUL_DESKTOP_EXEC}" "\\" backslash)
if(NOT backslash EQUAL -1)
  set(bad "\\")
endif()
if(bad)
  message(FATAL_ERROR "the prefix ${CMAKE_INSTALL_PREFIX} holds a character that a desktop "
                      "entry's Exec cannot name: ${bad}")
endif()
if(ZUL_DESKTOP_EXEC MATCHES " ")
  set(ZUL_DESKTOP_EXEC "\"${ZUL_DESKTOP_EXEC}\"")
endif()
configure_file("${ZUL_DESKTOP_TEMPLATE}" "${ZUL_DESKTOP_STAGE}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     FILES "${ZUL_DESKTOP_STAGE}")
