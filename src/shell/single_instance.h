// One running client per data folder (so per user): the first start holds a lock file and
// listens on a Unix socket beside it; a later start hands its message to the first over that
// socket and ends. Only processes of the same user are answered (SO_PEERCRED).
//
// Wire form, one connection per message: the caller writes one line of JSON, the first instance
// answers one line of JSON and closes.
//   {"secondInstance":{"args":[...],"cwd":"..."}}   -> {"ok":true,...}
//   a bridge call {"id":n,"cmd":"name","args":{...}} -> the bridge reply
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "src/core/error.h"

namespace zul::shell {

// The socket for a data folder, always in a folder private to the user (owned by it, mode 0700):
// $XDG_RUNTIME_DIR when set and the path fits a socket address, else "run" inside the data
// folder (a path too long for a socket address is reached through the opened folder). Both
// sides check the folder, and the caller checks that the listener is the same user
// (SO_PEERCRED), so another local user cannot plant the socket.
std::filesystem::path instance_socket_path(const std::filesystem::path& data_dir);

// Whether the folder is the user's own with no access for anyone else; the error says why not.
Status check_private_folder(const std::filesystem::path& folder);
// Creates the folder 0700 (narrowing one of the user's own that is too open) and checks it.
Status make_private_folder(const std::filesystem::path& folder);

class InstanceServer {
 public:
  using Reply = std::function<void(std::string line)>;
  // Called on the server's thread; reply may be called later, from any thread, at most once.
  using Handler = std::function<void(std::string line, Reply reply)>;

  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Takes over a held lock and a listening socket (claim_instance builds it).
  InstanceServer(int lock_fd, int listen_fd, std::filesystem::path socket_path);

  // Starts answering; call once, after whatever the handler needs is ready.
  void serve(Handler handler);
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  void accept_loop();

  int lock_fd_;
  int listen_fd_;
  std::filesystem::path socket_path_;
  Handler handler_;
  std::thread thread_;
};

struct InstanceClaim {
  // Set when this process is the first instance; null when another one runs.
  std::unique_ptr<InstanceServer> server;
  std::filesystem::path socket_path;
};

// Takes the lock in data_dir (which must exist) and binds the socket, or finds that another
// instance holds it.
Result<InstanceClaim> claim_instance(const std::filesystem::path& data_dir);

// Sends one line to the first instance and waits for its answer line.
Result<std::string> send_to_instance(const std::filesystem::path& socket_path,
                                     const std::string& line,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace zul::shell
