#include "src/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "src/core/log.h"

namespace zul::shell {
namespace {

constexpr std::size_t kMaxLine = 4 * 1024 * 1024;

std::string os_error(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A socket address, and the folder it is reached through when the path itself is too long for
// one: the folder is opened and named by its descriptor, so a data folder of any length keeps
// its socket inside it. Hold it until the bind or connect is done.
struct SocketAddress {
  sockaddr_un addr{};
  Fd folder{-1};
};

Result<SocketAddress> address_of(const std::filesystem::path& path) {
  SocketAddress a;
  a.addr.sun_family = AF_UNIX;
  std::string s = path.native();
  if (s.size() >= sizeof(a.addr.sun_path)) {
    a.folder.fd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (a.folder.fd < 0)
      return fail(os_error(("cannot open " + path.parent_path().string()).c_str()));
    s = "/proc/self/fd/" + std::to_string(a.folder.fd) + "/" + path.filename().string();
    if (s.size() >= sizeof(a.addr.sun_path)) return fail("socket path too long: " + path.native());
  }
  std::memcpy(a.addr.sun_path, s.c_str(), s.size() + 1);
  return a;
}

// Reads up to the first line break; false on error, time-out or an over-long line.
bool read_line(int fd, std::string& line, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !line.empty() && n == 0;
    line.append(buf, static_cast<std::size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl);
      return true;
    }
    if (line.size() > kMaxLine) return false;
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string digest_of(const std::filesystem::path& data_dir) {
  return std::to_string(std::hash<std::string>{}(std::filesystem::absolute(data_dir).string()));
}

}  // namespace

std::filesystem::path instance_socket_path(const std::filesystem::path& data_dir) {
  constexpr std::size_t kMax = sizeof(sockaddr_un{}.sun_path);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    auto path = std::filesystem::path(runtime) / ("quorvane-" + digest_of(data_dir) + ".sock");
    if (path.native().size() < kMax) return path;
  }
  // Inside the data folder, whatever its length (see address_of): a folder elsewhere, such as
  // the shared temporary folder, could be made first by another user.
  return data_dir / "run" / "instance.sock";
}

Status check_private_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    return fail(os_error(("cannot inspect " + folder.string()).c_str()));
  }
  if (!S_ISDIR(st.st_mode)) return fail("实例套接字所在位置不是文件夹：" + folder.string());
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return fail("实例套接字所在文件夹不是当前用户私有的（须为本用户所有且权限 0700），拒绝使用：" +
                folder.string());
  }
  return {};
}

Status make_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(os_error(("cannot create " + folder.string()).c_str()));
  }
  struct stat st {};
  // A folder of ours that is too open (an older start, a umask) is narrowed; anyone else's is not
  // touched and refused below.
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0) {
    ::chmod(folder.c_str(), 0700);
  }
  return check_private_folder(folder);
}

InstanceServer::InstanceServer(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

InstanceServer::~InstanceServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  std::error_code ec;
  std::filesystem::remove(socket_path_, ec);
  ::close(lock_fd_);
}

void InstanceServer::serve(Handler handler) {
  handler_ = std::move(handler);
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "single-instance");
    accept_loop();
  });
}

void InstanceServer::accept_loop() {
  auto logger = log::target("zul_client_lib::shell");
  bool paused = false;  // an accept failure was logged
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EPROTO) {
        // Out of descriptors, say: the listener must outlive it, or --invoke and a second start
        // fail until a restart. The waiting connection is taken once descriptors are free.
        if (!paused) logger->warn("实例连接暂时无法接受：{}", std::strerror(err));
        paused = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return;  // shut down
    }
    paused = false;
    auto conn = std::make_shared<Fd>(fd);
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      logger->warn("拒绝其他用户的实例连接");
      continue;
    }
    std::string line;
    if (!read_line(fd, line, std::chrono::seconds(5))) continue;
    handler_(std::move(line), [conn](std::string reply) {
      reply.push_back('\n');
      write_all(conn->fd, reply);
    });
  }
}

Result<InstanceClaim> claim_instance(const std::filesystem::path& data_dir) {
  auto socket_path = instance_socket_path(data_dir);
  auto lock_path = data_dir / "instance.lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return fail(os_error(("cannot open " + lock_path.string()).c_str()));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    if (err == EWOULDBLOCK) return InstanceClaim{nullptr, socket_path};
    errno = err;
    return fail(os_error("cannot lock the instance file"));
  }
  if (auto folder = make_private_folder(socket_path.parent_path()); !folder) {
    ::close(lock_fd);
    return fail(folder.error());
  }
  auto addr = address_of(socket_path);
  if (!addr) {
    ::close(lock_fd);
    return fail(addr.error());
  }
  // The lock is ours, so a socket file left here belongs to an instance that has ended.
  ::unlink(socket_path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr->addr), sizeof addr->addr) != 0 ||
      ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    auto e = os_error(("cannot listen on " + socket_path.string()).c_str());
    if (fd >= 0) ::close(fd);
    ::close(lock_fd);
    return fail(e);
  }
  return InstanceClaim{std::make_unique<InstanceServer>(lock_fd, fd, socket_path), socket_path};
}

Result<std::string> send_to_instance(const std::filesystem::path& socket_path,
                                     const std::string& line, std::chrono::milliseconds timeout) {
  auto addr = address_of(socket_path);
  if (!addr) return fail(addr.error());
  // Another local user must not be able to plant the socket and receive the commands (and
  // answer with a page address of its choosing): the folder is private, the listener ours.
  if (auto folder = check_private_folder(socket_path.parent_path()); !folder) {
    return fail(folder.error());
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return fail(os_error("socket"));
    if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr->addr), sizeof addr->addr) == 0) {
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return fail(os_error("cannot check the running client"));
      }
      if (cred.uid != ::geteuid()) {
        return fail("实例套接字属于其他用户（uid " + std::to_string(cred.uid) + "），拒绝使用：" +
                    socket_path.string());
      }
      if (!write_all(fd.fd, line + "\n"))
        return fail(os_error("cannot send to the running client"));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      std::string reply;
      if (!read_line(fd.fd, reply, std::max(left, std::chrono::milliseconds(1000)))) {
        return fail("the running client did not answer");
      }
      return reply;
    }
    // The first instance may hold the lock but not listen yet.
    if ((errno != ECONNREFUSED && errno != ENOENT) || std::chrono::steady_clock::now() > deadline) {
      return fail(os_error("cannot reach the running client"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace zul::shell
