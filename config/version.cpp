// The client version, the one object that holds its text: the build sets ZUL_VERSION (the CMake
// option of the same name), so a build of another version compiles this file alone.
#include <string_view>

#include "config/app_config.h"

#ifndef ZUL_VERSION
#error "ZUL_VERSION is set by the build (the CMake option ZUL_VERSION)"
#endif

#define ZUL_PACKAGE_NAME "zul-tovel-client"

namespace zul::config {

static_assert(std::string_view(ZUL_PACKAGE_NAME) == kPackageName);

extern const char kVersionText[] = ZUL_VERSION;
extern const std::string_view kVersion = ZUL_VERSION;
extern const char kUserAgent[] = ZUL_PACKAGE_NAME "/" ZUL_VERSION;

}  // namespace zul::config
