// The first start holds the instance; a later one hands its message over and gets the answer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "src/shell/single_instance.h"

namespace zul::shell {
namespace {

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zul-si-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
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
  { std::ofstream(instance_socket_path(dir_)) << "stale"; }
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

TEST(InstanceSocketPath, LongFoldersMoveToTheTemporaryFolder) {
  auto short_path = instance_socket_path("/tmp/x");
  EXPECT_EQ(short_path, std::filesystem::path("/tmp/x/instance.sock"));
  auto long_path = instance_socket_path("/tmp/" + std::string(150, 'd'));
  EXPECT_LT(long_path.native().size(), 108u);
  EXPECT_NE(long_path, instance_socket_path("/tmp/" + std::string(151, 'd')));
}

}  // namespace
}  // namespace zul::shell
