// Error-as-value plumbing shared by the engine and the client.
//
// g++ 12 in C++23 mode has std::expected; clang 14 (used only for the fuzz targets) does not, so
// there we fall back to tl::expected, which has the same shape. Code spells the type
// wexo::expected and builds failures with wexo::fail(...), never with the std:: names directly.
#pragma once

#include <version>

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L
#include <expected>
namespace wexo {
template <class T, class E>
using expected = std::expected<T, E>;
template <class E>
using unexpected = std::unexpected<E>;
template <class E>
constexpr std::unexpected<std::decay_t<E>> fail(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}
}  // namespace wexo
#else
#include <tl/expected.hpp>
namespace wexo {
template <class T, class E>
using expected = tl::expected<T, E>;
template <class E>
using unexpected = tl::unexpected<E>;
template <class E>
constexpr tl::unexpected<std::decay_t<E>> fail(E&& e) {
  return tl::unexpected<std::decay_t<E>>(std::forward<E>(e));
}
}  // namespace wexo
#endif
