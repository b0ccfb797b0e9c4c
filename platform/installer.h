// What self-update asks of the system: a private download folder with files opened inside it
// only (no link followed), a sealed in-memory copy of a package so that what is checked is what
// runs, the Ed25519 check of a detached signature, the publisher key, and the start of a
// package as an installer in a session of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zul::platform {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset();

 private:
  int fd_ = -1;
};

using PublicKey = std::array<std::uint8_t, 32>;

// Creates the folder 0700 (and its missing parents) or opens the existing one. An existing one
// must be a real folder (not a link) owned by the effective user; its mode is narrowed to 0700.
std::optional<Fd> open_private_dir(const std::filesystem::path& folder);
// Creates or truncates `name` inside the folder, mode 0600, refusing a link at that name.
std::optional<Fd> create_private_file(const Fd& folder, const std::string& name);
bool write_all(const Fd& file, std::string_view bytes);
bool flush_file(const Fd& file);
// Removes `name` inside the folder (a link is removed, never followed). Errors are ignored.
void remove_private_file(const Fd& folder, const std::string& name);

enum class SealError { NotRegular, ReadFailed, TooLarge };

// A package copied into an anonymous memory file and sealed against every change.
struct SealedPackage {
  Fd fd;
  std::size_t size = 0;
};

// Opens the file without following a link (a folder, a link, a missing or unreadable entry:
// NotRegular) and copies at most max_size bytes of it into a sealed memory file.
struct SealResult {
  std::optional<SealedPackage> package;
  SealError error = SealError::ReadFailed;
};
SealResult seal_package(const std::filesystem::path& path, std::size_t max_size);
SealResult seal_package_at(const Fd& folder, const std::string& name, std::size_t max_size);

// The first bytes of a sealed package, at most max of them; nullopt when they cannot be read.
std::optional<std::string> read_package_head(const SealedPackage& package, std::size_t max);

// The detached Ed25519 signature (64 bytes) of the sealed bytes under the key.
bool verify_package(const SealedPackage& package, const PublicKey& key, std::string_view signature);

// A PEM public key ("BEGIN PUBLIC KEY"), or the 32 raw key bytes as 64 hexadecimal characters.
std::optional<PublicKey> parse_public_key(std::string_view text);
// The key file's text, only when it is a regular file owned by the effective user or root and
// writable by nobody else.
std::optional<std::string> read_trusted_key_file(const std::filesystem::path& path);

// Starts a sealed package as an installer; the client does not wait for it.
class InstallerSpawner {
 public:
  virtual ~InstallerSpawner() = default;
  virtual bool spawn(const SealedPackage& package, const std::filesystem::path& working_dir) = 0;
};

// `/bin/sh /dev/fd/3 --update-of EXE --wait-pid PID` with the package as descriptor 3, only
// descriptors 0-3 inherited, the working folder given, in a new session, default signal
// handling. EXE and PID are the client's own: the installer updates the installation the client
// runs from and waits for the client to end before it starts the new version.
std::shared_ptr<InstallerSpawner> shell_installer_spawner();

}  // namespace zul::platform
