// Helpers of the update suites: a fixture process that announces its address on its first line
// of standard output, a temporary folder, and Ed25519 keys made per run.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace zul::testing {

inline std::filesystem::path source_dir() {
  const char* s = std::getenv("ZUL_SOURCE_DIR");
  return s ? std::filesystem::path(s) : std::filesystem::path(ZUL_TEST_SOURCE_DIR);
}

// A child started from an argument vector; its first output line must begin with `prefix`,
// followed by the address it listens on. Stopped with SIGTERM.
class FixtureProcess {
 public:
  FixtureProcess(std::vector<std::string> args, const std::string& prefix) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    if (line.rfind(prefix, 0) == 0) address_ = line.substr(prefix.size());
  }
  ~FixtureProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  FixtureProcess(const FixtureProcess&) = delete;
  FixtureProcess& operator=(const FixtureProcess&) = delete;
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

inline std::string node_binary() {
  return std::filesystem::exists("/usr/bin/node") ? "/usr/bin/node" : "node";
}

// The test configuration server on a free loopback port, with its control endpoints.
inline std::vector<std::string> testconfig_args(const std::filesystem::path& nodes_file) {
  return {node_binary(), (source_dir() / "tests/fixtures/testconfig/testconfig.mjs").string(),
          "--listen",    "127.0.0.1:0",
          "--nodes",     nodes_file.string(),
          "--control"};
}

// An Ed25519 key pair made for this run.
class SigningKey {
 public:
  SigningKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1) EVP_PKEY_keygen(ctx.get(), &key);
    key_.reset(key);
  }
  // 64 raw bytes.
  std::string sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    sig.resize(len);
    return sig;
  }
  // The public half as PEM, written to a file only the owner may change.
  void write_public_pem(const std::filesystem::path& file) const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key_.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    std::ofstream(file) << std::string(data, static_cast<std::size_t>(n));
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

inline void write_file(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}
inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A CA made for this run and a server certificate for 127.0.0.1 signed by it: ca.pem,
// server.pem and server.key in the folder. False when openssl failed.
inline bool make_test_ca(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  const std::string script =
      "set -e; cd '" + d +
      "'; "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj '/CN=zul update test CA' -keyout ca.key -out ca.pem 2>/dev/null; "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1' "
      "-keyout server.key -out server.csr 2>/dev/null; "
      "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf; "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile ext.cnf -out server.pem 2>/dev/null";
  return std::system(("sh -c \"" + script + "\"").c_str()) == 0;
}

inline std::vector<std::string> pkghost_args(const std::filesystem::path& ca_dir,
                                             const std::filesystem::path& files, int slow_ms) {
  return {node_binary(), (source_dir() / "tests/fixtures/pkghost/pkghost.mjs").string(),
          "--listen",    "127.0.0.1:0",
          "--cert",      (ca_dir / "server.pem").string(),
          "--key",       (ca_dir / "server.key").string(),
          "--dir",       files.string(),
          "--slow-ms",   std::to_string(slow_ms)};
}

}  // namespace zul::testing
