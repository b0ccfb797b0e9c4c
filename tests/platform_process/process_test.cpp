// Child processes: only descriptors 0-2 reach them, they start with an empty signal mask and
// default dispositions, and every wait for them is bounded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "platform/process.h"

namespace zul::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback listener opened without close-on-exec, as a careless library might; its port.
int listener_without_cloexec(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

bool can_listen_on(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// What a child sees, with the client's state: an extra plain descriptor, a listener, SIGINT and
// SIGTERM blocked (as for the signal watcher) and SIGPIPE ignored.
TEST(ChildProcess, InheritsOnlyStandardDescriptorsAndNoSignalState) {
  int plain = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  std::uint16_t port = 0;
  int listener = listener_without_cloexec(&port);
  ASSERT_GE(plain, 3);
  ASSERT_GE(listener, 3);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);

  // The shell's own descriptors (listed by a child of it) and signal masks, the latter limited to
  // the standard signals: the C library keeps two real-time signals of its own ignored. The list
  // goes straight to the output: in a pipeline the shell would hold the pipe's ends while its
  // child lists them, and the command after it keeps the shell from becoming ls.
  struct Case {
    const char* what;
    const char* script;
    const char* expected;
  } cases[] = {
      {"descriptors", "ls /proc/$$/fd; exit 0", "0\n1\n2\n"},
      {"blocked signals",
       "printf '%x' $((0x$(sed -n 's/^SigBlk:\\t//p' /proc/$$/status) & 0x7fffffff))", "0"},
      {"ignored signals",
       "printf '%x' $((0x$(sed -n 's/^SigIgn:\\t//p' /proc/$$/status) & 0x7fffffff))", "0"},
  };
  for (const auto& c : cases) {
    auto r = run_process({"sh", "-c", c.script}, 5000ms);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->exit_code, 0) << c.what << ": " << r->out;
    EXPECT_EQ(r->out, c.expected) << c.what;
  }
  // The calling thread itself does block them, so the check above can fail.
  std::ifstream status("/proc/thread-self/status");
  std::string line;
  while (std::getline(status, line) && !line.starts_with("SigBlk:")) {
  }
  EXPECT_NE(std::stoull(line.substr(8), nullptr, 16) & 0x7fffffff, 0u) << line;

  // A child that outlives the client cannot keep the client's port: once the listener is closed
  // here, the port is free although the child still runs.
  ASSERT_TRUE(spawn_process({"sleep", "3"}, std::nullopt));
  ::close(listener);
  EXPECT_TRUE(can_listen_on(port));

  ::signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(plain);
}

TEST(ChildProcess, EveryWaitIsBounded) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::chrono::milliseconds deadline;
    int exit_code;
    bool timed_out;
  } cases[] = {
      {"exits", {"sh", "-c", "echo hi; exit 3"}, 5000ms, 3, false},
      {"keeps its output open", {"sleep", "30"}, 300ms, -1, true},
      // Closes its output but lingers: the wait after the end of output is bounded as well.
      {"closes its output and lingers", {"sh", "-c", "exec >&- 2>&-; sleep 30"}, 300ms, -1, true},
  };
  for (const auto& c : cases) {
    auto start = Clock::now();
    auto r = run_process(c.argv, c.deadline);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->exit_code, c.exit_code) << c.what;
    EXPECT_EQ(r->timed_out, c.timed_out) << c.what;
    EXPECT_LT(Clock::now() - start, c.deadline + 2s) << c.what;
  }
  EXPECT_FALSE(run_process({"zul-no-such-program"}, 1000ms));
}

TEST(ChildProcess, SpawnAnswersWithinItsLimit) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    bool started;
  } cases[] = {
      {"exit 0", {"true"}, true},
      {"exit 1", {"false"}, false},
      {"missing", {"zul-no-such-program"}, false},
      // Still running at the limit (an opener that keeps the browser in the foreground): it took
      // the request, and it is reaped in the background.
      {"still running", {"sleep", "5"}, true},
  };
  for (const auto& c : cases) {
    auto start = Clock::now();
    EXPECT_EQ(spawn_process(c.argv, 300ms), c.started) << c.what;
    EXPECT_LT(Clock::now() - start, 2s) << c.what;
  }
}

}  // namespace
}  // namespace zul::platform
