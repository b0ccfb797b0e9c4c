# Install rules. `cmake --install build --prefix P` puts the client under P:
#   bin/quorvane                          the executable (the page is embedded in it)
#   lib/quorvane/quorvane-desktop.so      the window module, found from bin/../lib/quorvane
#   share/applications/APP_ID.desktop     the desktop entry, its Exec naming P/bin/quorvane
#   share/icons/hicolor/*/apps/APP_ID.*   the icon: our SVG and the PNG sizes menus use
# APP_ID is the compiled-in identifier (config/app_config.h): the desktop entry, the icon, the
# window's class and the tray icon carry that one name.

function(zul_app_config_text name out)
  file(STRINGS ${CMAKE_SOURCE_DIR}/config/app_config.h line ENCODING UTF-8 REGEX " ${name} = \"")
  if(NOT line MATCHES " ${name} = \"([^\"]+)\"")
    message(FATAL_ERROR "config/app_config.h has no ${name}")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
zul_app_config_text(kIdentifier ZUL_APP_ID)
zul_app_config_text(kProductName ZUL_PRODUCT_NAME)
zul_app_config_text(kDescription ZUL_DESCRIPTION)

if(TARGET quorvane)
  install(TARGETS quorvane RUNTIME DESTINATION bin)
endif()
if(TARGET zul_desktop)
  install(TARGETS zul_desktop LIBRARY DESTINATION lib/quorvane)
endif()

# The desktop entry is written at install time, when the prefix is known.
install(CODE "set(ZUL_APP_ID \"${ZUL_APP_ID}\")
  set(ZUL_PRODUCT_NAME \"${ZUL_PRODUCT_NAME}\")
  set(ZUL_DESCRIPTION \"${ZUL_DESCRIPTION}\")
  set(ZUL_DESKTOP_TEMPLATE \"${CMAKE_SOURCE_DIR}/config/quorvane.desktop.in\")
  set(ZUL_DESKTOP_STAGE \"${CMAKE_BINARY_DIR}/install-desktop/${ZUL_APP_ID}.desktop\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/ZulInstallDesktop.cmake\")")

# The icon: the SVG as drawn, and PNGs rendered from it at build time (gdk-pixbuf's SVG loader).
set(ZUL_ICON_SVG ${CMAKE_SOURCE_DIR}/config/icons/quorvane.svg)
install(FILES ${ZUL_ICON_SVG} DESTINATION share/icons/hicolor/scalable/apps
        RENAME ${ZUL_APP_ID}.svg)
if(ZUL_BUILD_SHELL)
  pkg_check_modules(ZUL_ICON_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
  add_executable(zul_render_icon ${CMAKE_SOURCE_DIR}/src/shell/tools/render_icon.cpp)
  target_link_libraries(zul_render_icon PRIVATE PkgConfig::ZUL_ICON_PIXBUF)
  set(ZUL_ICON_PNGS)
  foreach(size 16 24 32 48 64 128 256)
    set(png ${CMAKE_BINARY_DIR}/icons/hicolor/${size}x${size}/apps/${ZUL_APP_ID}.png)
    add_custom_command(
      OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/hicolor/${size}x${size}/apps
      COMMAND zul_render_icon ${ZUL_ICON_SVG} ${size} ${png}
      DEPENDS zul_render_icon ${ZUL_ICON_SVG}
      COMMENT "Rendering the ${size}x${size} icon"
      VERBATIM)
    list(APPEND ZUL_ICON_PNGS ${png})
    install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(zul_icons ALL DEPENDS ${ZUL_ICON_PNGS})
endif()
