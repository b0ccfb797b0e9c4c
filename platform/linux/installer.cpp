/*
 * Takes an installer script from a path to a running shell while its bytes cannot change on the
 * way. Sealing copies the file into a memory file that can no longer be written or resized;
 * reading the head, checking the Ed25519 signature and spawning then work on that one copy, not on
 * the path. The spawner itself checks no signature, so verify_package has to succeed before a
 * package is handed to it. The folder and file helpers check through open descriptors, so that
 * what was checked is also what gets used.
 */
#include "platform/installer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

extern char** environ;

namespace zul::platform {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Appends to what out already holds, and the limit counts those bytes too. Reaching exactly max is
// accepted; one byte more fails. After a failure out keeps the part read so far, so callers must
// discard it.
bool read_fd(int fd, std::size_t max, std::string& out) {
  char buf[kChunk];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<std::size_t>(n) > max) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// A write may take only part of the data, so the loop advances by what was accepted. A return of 0
// counts as failure, since retrying it could spin forever.
bool write_fd(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies an open regular file into a sealed memory file.
SealResult seal_open_file(Fd file, std::size_t max_size) {
  SealResult r;
  struct stat st {};
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    r.error = SealError::NotRegular;
    return r;
  }
  // An early refusal that saves the copy. The size can still change while the file is read, so the
  // loop below counts the actual bytes against the same limit.
  if (static_cast<std::uint64_t>(st.st_size) > max_size) {
    r.error = SealError::TooLarge;
    return r;
  }
  // The descriptor was opened non-blocking against a planted FIFO; reads of a regular file
  // never block anyway.
  Fd mem(memfd_create("zul-installer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!mem) return r;
  std::size_t total = 0;
  char buf[kChunk];
  while (true) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return r;
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > max_size) {
      r.error = SealError::TooLarge;
      return r;
    }
    if (!write_fd(mem.get(), buf, static_cast<std::size_t>(n))) return r;
  }
  // Sealing comes after the last write, because the write seal would refuse the copy itself.
  // F_SEAL_SEAL locks the set of seals. The size recorded in the package therefore stays true for
  // every later reader, including the mapping in verify_package.
  if (fcntl(mem.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
          0 ||
      lseek(mem.get(), 0, SEEK_SET) != 0) {
    return r;
  }
  r.package = SealedPackage{std::move(mem), total};
  return r;
}

// These deleters let unique_ptr release the OpenSSL objects on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Returns 0 to 15, or -1 for any other character, which parse_public_key turns into a refusal.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Starts the sealed script with /bin/sh in a session of its own. True means only that the shell
// was started; its exit status is not collected here.
class ShellSpawner : public InstallerSpawner {
 public:
  bool spawn(const SealedPackage& package, const std::filesystem::path& working_dir) override {
    // A copy above the low numbers, so that dup2 onto 3 always clears close-on-exec.
    Fd script(fcntl(package.fd.get(), F_DUPFD_CLOEXEC, 10));
    if (!script) return false;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    if (posix_spawnattr_init(&attr) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return false;
    }
    // The child keeps descriptors 0 to 3 and loses the rest. The shell opens the script through
    // /dev/fd/3, so 3 has to survive the exec, while the copy numbered 10 or above is closed.
    bool ok = posix_spawn_file_actions_adddup2(&actions, script.get(), 3) == 0 &&
              posix_spawn_file_actions_addclosefrom_np(&actions, 4) == 0;
    if (ok && !working_dir.empty()) {
      ok = posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str()) == 0;
    }
    // Blocked and ignored signals would otherwise pass through exec to the shell. The empty mask
    // unblocks them all, and the full default set undoes ignored ones.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ok = ok &&
         posix_spawnattr_setflags(
             &attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0 &&
         posix_spawnattr_setsigmask(&attr, &none) == 0 &&
         posix_spawnattr_setsigdefault(&attr, &all) == 0;
    // The script is told which executable it updates and which process to wait for. A failed
    // lookup does not stop the spawn: the path argument is then empty.
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    std::string self = std::to_string(getpid());
    pid_t pid = -1;
    if (ok) {
      char sh[] = "/bin/sh";
      char arg[] = "/dev/fd/3";
      char update_of[] = "--update-of";
      char wait_pid[] = "--wait-pid";
      char* argv[] = {sh, arg, update_of, exe.data(), wait_pid, self.data(), nullptr};
      ok = posix_spawn(&pid, sh, &actions, &attr, argv, environ) == 0;
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return ok;
  }
};

}  // namespace

// Setting -1 makes a second reset harmless; without it a number that had since been reused could
// be closed.
void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<Fd> open_private_dir(const std::filesystem::path& folder) {
  std::error_code ec;
  // An error here is ignored because the mkdir below fails anyway if the parent is missing. Only
  // the last folder gets mode 0700 from this function; created parents get the default mode.
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  // An existing folder was accepted above, so it is examined through its descriptor: a symbolic
  // link as last component is refused, and so is a folder of another owner.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::nullopt;
  struct stat st {};
  if (fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    return std::nullopt;
  }
  // Mode 0755 leaves 055 under the mask and is tightened to 0700; 0700 leaves 0 and is not
  // touched.
  if ((st.st_mode & 077) != 0 && fchmod(dir.get(), 0700) != 0) return std::nullopt;
  return dir;
}

std::optional<Fd> create_private_file(const Fd& folder, const std::string& name) {
  // The name must be a single component. With a slash, openat could leave the folder, and an
  // absolute path would ignore it altogether.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return std::nullopt;
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO without a reader. It is cleared again below,
  // once the file is known to be regular. Mode 0600 applies only to a newly created file, hence
  // the later fchmod for an existing one.
  Fd file(::openat(folder.get(), name.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!file) return std::nullopt;
  struct stat st {};
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    return std::nullopt;
  }
  if ((st.st_mode & 077) != 0 && fchmod(file.get(), 0600) != 0) return std::nullopt;
  int flags = fcntl(file.get(), F_GETFL);
  if (flags < 0 || fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  return file;
}

bool write_all(const Fd& file, std::string_view bytes) {
  return write_fd(file.get(), bytes.data(), bytes.size());
}

bool flush_file(const Fd& file) {
  return ::fsync(file.get()) == 0;
}

void remove_private_file(const Fd& folder, const std::string& name) {
  if (!name.empty() && name.find('/') == std::string::npos) {
    ::unlinkat(folder.get(), name.c_str(), 0);
  }
}

// Any failure to open, a missing file or a symbolic link included, is reported as NotRegular.
SealResult seal_package(const std::filesystem::path& path, std::size_t max_size) {
  Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) return SealResult{std::nullopt, SealError::NotRegular};
  return seal_open_file(std::move(file), max_size);
}

SealResult seal_package_at(const Fd& folder, const std::string& name, std::size_t max_size) {
  Fd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) return SealResult{std::nullopt, SealError::NotRegular};
  return seal_open_file(std::move(file), max_size);
}

// Returns the first max bytes, or the whole package if it is shorter. An early end gives nullopt,
// never a short head. pread leaves the descriptor's offset where it was.
std::optional<std::string> read_package_head(const SealedPackage& package, std::size_t max) {
  std::string head(std::min(max, package.size), '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    ssize_t n =
        ::pread(package.fd.get(), head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return head;
}

bool verify_package(const SealedPackage& package, const PublicKey& key,
                    std::string_view signature) {
  if (signature.size() != 64) return false;
  const unsigned char* data = nullptr;
  void* map = MAP_FAILED;
  // mmap refuses a length of 0, so an empty package is not mapped and kEmpty supplies a valid
  // pointer for the check below.
  if (package.size > 0) {
    map = mmap(nullptr, package.size, PROT_READ, MAP_PRIVATE, package.fd.get(), 0);
    if (map == MAP_FAILED) return false;
    data = static_cast<const unsigned char*>(map);
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  static const unsigned char kEmpty = 0;
  // Ed25519 takes no separate digest, hence the null digest type, and verifies the message in one
  // call, which is why the whole package is mapped. Only a result of 1 counts; OpenSSL reports
  // errors with other values.
  const bool ok =
      pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), data ? data : &kEmpty, package.size) == 1;
  if (map != MAP_FAILED) munmap(map, package.size);
  return ok;
}

// Accepts a PEM public key or 64 hex digits with optional whitespace between them. Once the PEM
// header is found there is no falling back to hex.
std::optional<PublicKey> parse_public_key(std::string_view text) {
  PublicKey key{};
  if (text.find("-----BEGIN PUBLIC KEY-----") != std::string_view::npos) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return std::nullopt;
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    // PEM can carry other key types, such as RSA, so the type is checked before the raw bytes are
    // taken.
    if (!pkey || EVP_PKEY_id(pkey.get()) != EVP_PKEY_ED25519) return std::nullopt;
    std::size_t len = key.size();
    if (EVP_PKEY_get_raw_public_key(pkey.get(), key.data(), &len) != 1 || len != key.size()) {
      return std::nullopt;
    }
    return key;
  }
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    digits.push_back(c);
  }
  if (digits.size() != 64) return std::nullopt;
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Two digits make one byte, the high half first: "4f" gives 4 * 16 + 15 = 79.
    int hi = hex(digits[2 * i]), lo = hex(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

// The file must belong to the current user or root, and nobody else may have write permission:
// mode 0644 passes, 0664 is refused. Content above 64 KiB gives nullopt as well.
std::optional<std::string> read_trusted_key_file(const std::filesystem::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) return std::nullopt;
  struct stat st {};
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_uid != geteuid() && st.st_uid != 0) return std::nullopt;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
  std::string text;
  if (!read_fd(file.get(), 64 * 1024, text)) return std::nullopt;
  return text;
}

std::shared_ptr<InstallerSpawner> shell_installer_spawner() {
  return std::make_shared<ShellSpawner>();
}

}  // namespace zul::platform
