// The publisher's Ed25519 public key (32 bytes, hexadecimal): installer packages run only when
// their detached signature verifies against it. ZUL_UPDATE_PUBLISHER_KEY_FILE replaces it (tests,
// private deployments); the private half is kept by the publisher, never in this repository.
#pragma once

#include <string_view>

namespace zul::config {

inline constexpr std::string_view kUpdatePublisherKey =
    "921db380f920d971c193a33e611d8d1e74031dc7eae9a991808aece344a36a6c";

}  // namespace zul::config
