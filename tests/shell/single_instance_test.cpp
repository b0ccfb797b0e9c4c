// The first start holds the instance; a later one hands its message over and gets the answer.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <fcntl.h>

#include "src/shell/single_instance.h"
#include "tests/lib/other_user.h"

namespace zul::shell {
namespace {

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder rules below are about the data folder's own "run" folder.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = runtime;
    ::unsetenv("XDG_RUNTIME_DIR");
    dir_ = std::filesystem::temp_directory_path() /
           ("zul-si-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    if (saved_runtime_) ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
  }
  std::filesystem::path dir_;
  std::optional<std::string> saved_runtime_;
};

TEST_F(SingleInstance, SecondStartHandsOverToTheFirst) {
  auto first = claim_instance(dir_);
  ASSERT_TRUE(first) << first.error().chain();
  ASSERT_TRUE(first->server);
  std::promise<std::string> got;
  first->server->serve([&](std::string line, InstanceServer::Reply reply) {
    got.set_value(line);
    // The answer may come later and from another thread (a command task).
    std::thread([reply] { reply(R"({"ok":true})"); }).detach();
  });

  auto second = claim_instance(dir_);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->server);
  EXPECT_EQ(second->socket_path, first->socket_path);
  auto answer = send_to_instance(second->socket_path, R"({"secondInstance":{"args":[]}})");
  ASSERT_TRUE(answer) << answer.error().chain();
  EXPECT_EQ(*answer, R"({"ok":true})");
  EXPECT_EQ(got.get_future().get(), R"({"secondInstance":{"args":[]}})");

  // Once the first instance has ended, the next start becomes the first.
  first->server.reset();
  auto third = claim_instance(dir_);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->server);
}

TEST_F(SingleInstance, StaleSocketFileDoesNotBlockAStart) {
  // An instance that was killed leaves its socket file but not its lock.
  std::filesystem::create_directories(instance_socket_path(dir_).parent_path());
  { std::ofstream(instance_socket_path(dir_)) << "stale"; }
  ASSERT_TRUE(std::filesystem::exists(instance_socket_path(dir_)));
  auto claim = claim_instance(dir_);
  ASSERT_TRUE(claim) << claim.error().chain();
  EXPECT_TRUE(claim->server);
}

TEST_F(SingleInstance, NoAnswerWithoutARunningClient) {
  auto r = send_to_instance(instance_socket_path(dir_), "{}", std::chrono::milliseconds(200));
  EXPECT_FALSE(r);
}

TEST_F(SingleInstance, SilentInstanceTimesOut) {
  auto first = claim_instance(dir_);
  ASSERT_TRUE(first && first->server);
  first->server->serve([](std::string, InstanceServer::Reply) {});  // never answers
  auto start = std::chrono::steady_clock::now();
  auto r = send_to_instance(first->socket_path, "{}", std::chrono::milliseconds(1200));
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A data folder too long for a socket address keeps the socket inside it: nothing lands in a
// shared folder that another user could have made first.
TEST_F(SingleInstance, LongFoldersKeepTheSocketInside) {
  auto short_path = instance_socket_path("/tmp/x");
  EXPECT_EQ(short_path, std::filesystem::path("/tmp/x/run/instance.sock"));
  auto data = dir_ / std::string(120, 'd');
  std::filesystem::create_directories(data);
  auto path = instance_socket_path(data);
  EXPECT_EQ(path, data / "run" / "instance.sock");
  EXPECT_GE(path.native().size(), 108u);
  // A squatted folder of the old kind is not used at all.
  auto squat = std::filesystem::temp_directory_path() / ("quorvane-" + std::to_string(::geteuid()));
  EXPECT_NE(path.parent_path(), squat);

  auto first = claim_instance(data);
  ASSERT_TRUE(first && first->server) << (first ? "" : first.error().chain());
  first->server->serve([](std::string, InstanceServer::Reply reply) { reply(R"({"ok":true})"); });
  EXPECT_TRUE(std::filesystem::exists(path));
  auto second = claim_instance(data);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->server);
  auto answer = send_to_instance(second->socket_path, "{}");
  ASSERT_TRUE(answer) << answer.error().chain();
  EXPECT_EQ(*answer, R"({"ok":true})");
}

TEST_F(SingleInstance, RuntimeFolderHoldsTheSocketWhenSet) {
  auto runtime = dir_ / "runtime";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  auto path = instance_socket_path(dir_ / "data");
  EXPECT_EQ(path.parent_path(), runtime);
  EXPECT_NE(path, instance_socket_path(dir_ / "other-data"));
  std::filesystem::create_directories(dir_ / "data");
  auto claim = claim_instance(dir_ / "data");
  ASSERT_TRUE(claim && claim->server) << (claim ? "" : claim.error().chain());
  EXPECT_EQ(claim->socket_path, path);
  claim->server->serve([](std::string, InstanceServer::Reply reply) { reply("{}"); });
  EXPECT_TRUE(send_to_instance(path, "{}"));
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(SingleInstance, SocketFolderIsMadePrivate) {
  auto claim = claim_instance(dir_);
  ASSERT_TRUE(claim && claim->server);
  struct stat st {};
  ASSERT_EQ(::stat(claim->socket_path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  claim->server.reset();
  // A folder of ours left too open is narrowed again.
  ::chmod((dir_ / "run").c_str(), 0755);
  auto again = claim_instance(dir_);
  ASSERT_TRUE(again && again->server);
  ASSERT_EQ(::stat((dir_ / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

using zul::testing::OtherUser;
using zul::testing::run_program;

// A listener planted by the other user: a child process that binds the path as that user and
// reports through a pipe how many bytes any caller sent it.
class PlantedListener {
 public:
  PlantedListener(const OtherUser& user, const std::filesystem::path& path) {
    int ready[2], got[2];
    if (::pipe(ready) != 0 || ::pipe(got) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(got[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid()) != 0 || ::setuid(user.uid()) != 0)
        ::_exit(1);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
        ::_exit(2);
      char one = 1;
      (void)!::write(ready[1], &one, 1);
      long total = 0;
      for (;;) {  // until killed
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        pollfd p{c, POLLIN, 0};
        char buf[256];
        while (::poll(&p, 1, 300) > 0) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          total += n;
        }
        (void)!::write(c, "{\"ui\":\"http://evil\"}\n", 21);
        ::close(c);
        (void)!::write(got[1], &total, sizeof total);
      }
    }
    ::close(ready[1]);
    ::close(got[1]);
    got_fd_ = got[0];
    char one = 0;
    ready_ = ::read(ready[0], &one, 1) == 1;
    ::close(ready[0]);
  }
  ~PlantedListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (got_fd_ >= 0) ::close(got_fd_);
  }
  bool ready() const { return ready_; }
  // Bytes the planted listener received from its callers so far (waits briefly for a report).
  long received() {
    long total = 0, n = 0;
    pollfd p{got_fd_, POLLIN, 0};
    while (::poll(&p, 1, 500) > 0 && ::read(got_fd_, &n, sizeof n) == sizeof n) total = n;
    return total;
  }

 private:
  pid_t pid_ = -1;
  int got_fd_ = -1;
  bool ready_ = false;
};

TEST_F(SingleInstance, SocketPlantedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a throwaway user";
  OtherUser user;
  ASSERT_TRUE(user.ok()) << "useradd failed";
  const std::string call = R"({"id":1,"cmd":"store_set","args":{"key":"k","value":"secret"}})";

  // A shared folder (the temporary folder's kind): the other user got there first.
  auto shared = dir_ / "shared";
  std::filesystem::create_directories(shared);
  ::chmod(dir_.c_str(), 0755);
  ::chmod(shared.c_str(), 01777);
  {
    PlantedListener planted(user, shared / "instance.sock");
    ASSERT_TRUE(planted.ready());
    auto r = send_to_instance(shared / "instance.sock", call, std::chrono::milliseconds(500));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("不是当前用户私有的"), std::string::npos)
        << r.error().message();
    EXPECT_EQ(planted.received(), 0);
  }

  // A private folder of ours holding a socket whose listener is the other user.
  auto theirs = dir_ / "theirs";
  std::filesystem::create_directories(theirs);
  ::chown(theirs.c_str(), user.uid(), user.gid());
  ::chmod(theirs.c_str(), 0700);
  auto ours = dir_ / "ours";
  std::filesystem::create_directories(ours);
  ::chmod(ours.c_str(), 0700);
  {
    PlantedListener planted(user, theirs / "instance.sock");
    ASSERT_TRUE(planted.ready());
    std::filesystem::rename(theirs / "instance.sock", ours / "instance.sock");
    auto r = send_to_instance(ours / "instance.sock", call, std::chrono::milliseconds(500));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("属于其他用户"), std::string::npos) << r.error().message();
    EXPECT_EQ(planted.received(), 0);
  }

  // A start whose socket folder belongs to the other user refuses to listen there.
  auto runtime = dir_ / "their-runtime";
  std::filesystem::create_directories(runtime);
  ::chown(runtime.c_str(), user.uid(), user.gid());
  ::chmod(runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  auto claim = claim_instance(dir_);
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().message().find("不是当前用户私有的"), std::string::npos);
}

}  // namespace
}  // namespace zul::shell
