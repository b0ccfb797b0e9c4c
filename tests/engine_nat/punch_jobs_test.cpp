// Punch negotiation (which peer is due, when), the job hand-off and its rate limit, and the
// worker threads' life.
#include <gtest/gtest.h>

#include <thread>

#include "engine/nat/punch_jobs.h"

namespace wexo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
// make_address_v4 throws on malformed text, so a mistyped literal ends the test instead of giving
// a zero address.
Ipv4 v4(const char* s) {
  return asio::ip::make_address_v4(s);
}

// One public address and one non-zero port in each list. As the own info in TaskFixture this
// passes the public address gate. As a peer it costs a UDP-only punch two sends: one to port 6000,
// one to 5000.
NatInfo cone(const char* ip = "61.120.5.7") {
  NatInfo n;
  n.public_ips = {v4(ip)};
  n.public_ports = {5000};
  n.udp_ports = {6000};
  n.nat_type = NatType::Cone;
  return n;
}

// Polls up to 400 times, 5 ms apart, so about two seconds, and returns quietly on timeout; the
// caller has to assert the outcome itself. The loop ends on the first true result without calling
// cond again, which matters when cond has an effect, such as offering a job.
void wait_for(const std::function<bool()>& cond) {
  for (int i = 0; i < 400 && !cond(); ++i) std::this_thread::sleep_for(5ms);
}

TEST(PunchHandoff, OnlyAWaitingWorkerTakesAJob) {
  PunchHandoff h;
  // With no worker waiting the offer is refused, not queued for a later take.
  EXPECT_FALSE(h.offer(0, {v4("10.26.0.2"), cone()}));
  std::optional<PunchJob> got;
  std::thread worker([&] { got = h.take(2); });
  // The thread may not have reached take yet, so the offer is repeated until it is accepted. Offer
  // and take name the same class, 2.
  wait_for([&] { return h.offer(2, {v4("10.26.0.2"), cone()}); });
  worker.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ip, v4("10.26.0.2"));
  // got still holds the first job here. The sleep gives the thread time to block in take, so that
  // close has a waiting worker to wake; the empty result then overwrites the old job.
  std::thread waiting([&] { got = h.take(1); });
  std::this_thread::sleep_for(20ms);
  h.close();
  waiting.join();
  EXPECT_FALSE(got);
  EXPECT_FALSE(h.offer(1, {v4("10.26.0.2"), cone()}));
}

TEST(PunchSender, ClassesAndRateLimit) {
  // The TCP flag adds 1 and a cone NAT adds 2, so the four combinations give four separate
  // classes, 0 to 3.
  EXPECT_EQ(punch_job_class(false, NatType::Symmetric), 0u);
  EXPECT_EQ(punch_job_class(true, NatType::Symmetric), 1u);
  EXPECT_EQ(punch_job_class(false, NatType::Cone), 2u);
  EXPECT_EQ(punch_job_class(true, NatType::Cone), 3u);

  auto handoff = std::make_shared<PunchHandoff>();
  // A hand-moved clock makes the limit exact and spares the test five real seconds. The sender's
  // lambda shares ownership of it.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(1000s);
  PunchSender sender(handoff, [now] { return *now; });
  std::atomic<int> taken{0};
  std::atomic<bool> done{false};
  // Takes class 3, which is what a TCP job for a cone peer maps to. The loop ends when close makes
  // take return empty; without that the join below would hang.
  std::thread worker([&] {
    while (auto job = handoff->take(3)) ++taken;
    done = true;
  });
  auto offer = [&] {
    bool ok = false;
    // A refusal can simply mean the worker is not back in take, so it is retried every 2 ms. One
    // that the sender has counted as rate limited is final, as the clock stands still during the
    // retries.
    for (int i = 0; i < 100 && !ok; ++i) {
      ok = punch_sender_send(sender, true, v4("10.26.0.2"), cone());
      if (!ok && sender.rate_limited() > 0) return false;
      if (!ok) std::this_thread::sleep_for(2ms);
    }
    return ok;
  };
  EXPECT_TRUE(offer());
  wait_for([&] { return taken == 1; });
  *now += 4s;
  EXPECT_FALSE(offer());  // within 5 s of the last job for this peer
  EXPECT_EQ(sender.rate_limited(), 1u);
  *now += 1s;
  // The first job went out at 1000 s, the refusal came at 1004 s and this is 1005 s: exactly five
  // seconds is enough, and the refused attempt did not restart the interval.
  EXPECT_TRUE(offer());
  handoff->close();
  worker.join();
  EXPECT_EQ(taken, 2);
}

// Transport for real worker threads. They write the lists while the test thread reads the sizes,
// so both sides go through mu. It reports one IPv4 main socket, no sub sockets and never enough
// routes, so no job is cut short for lack of need.
struct SleepyIo : PunchIo {
  std::mutex mu;
  std::vector<SocketAddr> sends, connects;
  // Raised by a send that finds the stop flag already set. It is atomic because the test reads it
  // without taking mu.
  std::atomic<bool> after_stop_send{false};
  std::shared_ptr<std::atomic<bool>> stop;
  bool has_enough_direct_routes(Ipv4) override { return false; }
  std::size_t main_socket_count() override { return 1; }
  std::size_t main_v4_count() override { return 1; }
  bool sub_sockets_empty() override { return true; }
  Status send_main(std::size_t, const SocketAddr& to, std::span<const std::uint8_t>) override {
    if (stop && *stop) after_stop_send = true;
    std::lock_guard l(mu);
    sends.push_back(to);
    return {};
  }
  void try_send_all(std::span<const std::uint8_t>, const SocketAddr&) override {}
  void connect_tcp_punch(std::vector<std::uint8_t>, const SocketAddr& to) override {
    std::lock_guard l(mu);
    connects.push_back(to);
  }
  // Really sleeps, unlike a recording transport, so that a long sweep is still running when the
  // test calls stop.
  void pause(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  std::size_t n_sends() {
    std::lock_guard l(mu);
    return sends.size();
  }
  std::size_t n_connects() {
    std::lock_guard l(mu);
    return connects.size();
  }
};

// Runs the real threads from hand-off to transport. Each step waits for an observable effect
// before going on, because jobs finish on other threads.
TEST(PunchWorkers, JobsCountsTcpAndStop) {
  auto io = std::make_shared<SleepyIo>();
  NatTest own =
      nat_test_new({}, v4("192.0.2.2"), std::nullopt, {40000}, 50000, false, PunchModel::All);
  Punch punch = punch_new(io, PunchModel::All, own, [] {
    return VirtualNetwork{v4("255.255.255.0"), v4("10.26.0.0")};
  });
  auto handoff = std::make_shared<PunchHandoff>();
  auto attempts = std::make_shared<PunchAttempts>();
  std::vector<std::vector<std::uint8_t>> encrypted;
  std::mutex enc_mu;
  PunchWorkers workers;
  // Set before start, since the workers read this pointer in send_main without a lock.
  io->stop = workers.stop_flag();
  // The second callback stands where encryption would happen: it leaves the packet plain and keeps
  // a copy. Both encrypted and enc_mu are borrowed by reference and must outlive the workers;
  // being declared earlier, they are destroyed later.
  ASSERT_TRUE(workers.start(handoff, punch, attempts,
                            {[] { return v4("10.26.0.1"); },
                             [&](std::vector<std::uint8_t>& p) -> Status {
                               std::lock_guard l(enc_mu);
                               encrypted.push_back(p);
                               return {};
                             }}));
  PunchSender sender(handoff);
  NatInfo peer = cone("8.8.4.4");
  peer.tcp_port = 7000;
  // Three jobs for one peer, spaced past the rate limit by using three peers' worth of classes:
  // the count allows TCP for the first two only.
  for (int k = 0; k < 3; ++k) {
    const std::size_t before = io->n_sends();
    bool ok = false;
    for (int i = 0; i < 200 && !ok; ++i) {
      // Offered straight to the hand-off, so no sender limit applies. The retry covers the time
      // the class 3 worker needs to finish the previous job and wait again.
      ok = handoff->offer(3, {v4("10.26.0.2"), peer});
      if (!ok) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(ok);
    // One address and one port in each list give two sends per job, one to 6000 and one to 5000.
    // Waiting for both keeps the jobs apart.
    wait_for([&] { return io->n_sends() >= before + 2; });
  }
  // Three jobs leave the count at 2, so the first one is recorded as 0. Each job allowed TCP makes
  // a single connect, to port 7000, hence two connects.
  wait_for([&] { return attempts->get(v4("10.26.0.2")) == 2u; });
  EXPECT_EQ(attempts->get(v4("10.26.0.2")), 2u);
  EXPECT_EQ(io->n_connects(), 2u);
  {
    std::lock_guard l(enc_mu);
    ASSERT_FALSE(encrypted.empty());
    // Bytes 4 to 7 are the own address from the first callback, bytes 8 to 11 the peer's. The copy
    // was taken before the packet was sent.
    EXPECT_EQ(encrypted[0],
              (std::vector<std::uint8_t>{0x02, 0x03, 0x03, 0x11, 10, 26, 0, 1, 10, 26, 0, 2}));
  }
  // A long symmetric sweep in progress: stop returns within about a second and nothing is sent
  // after it.
  NatInfo sym = peer;
  sym.nat_type = NatType::Symmetric;
  // A range of 180 or more skips the port window, so this job goes directly to the sweep over the
  // shuffled ports.
  sym.public_port_range = 500;
  bool ok = false;
  for (int i = 0; i < 200 && !ok; ++i) {
    ok = handoff->offer(0, {v4("10.26.0.3"), sym});
    if (!ok) std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(ok);
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  // The sweep is about 50 ms old here. Its pauses are slept in full, so a quick return depends on
  // the stop flag being looked at between sends.
  workers.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(io->after_stop_send);
  EXPECT_FALSE(handoff->offer(0, {v4("10.26.0.3"), sym}));
}

// Keeps state and attempts across runs, as the real task does, while a test edits view between
// them. The route lambda captures this, so a fixture must not be copied or moved. Leaving the
// shuffle empty makes peers come up in listed order.
struct TaskFixture {
  PunchTaskState state;
  PunchAttempts attempts;
  std::unordered_map<std::uint32_t, std::size_t> routes;
  PunchTaskView view;
  TaskFixture() {
    view.connected = true;
    view.own_ip = v4("10.26.0.2");
    view.own = cone();
    view.channel_num = 2;
    // operator[] creates a zero entry for an unknown peer, so peers a test does not mention have
    // no direct route.
    view.direct_route_count = [this](Ipv4 ip) { return routes[ip.to_uint()]; };
    view.shuffle = [](std::vector<PunchCandidate>&) {};
  }
  PunchTaskDecision run() { return punch_task_step(state, attempts, view); }
};

TEST(PunchTask, FirstRunNeverSendsSecondDoes) {
  TaskFixture f;
  f.view.peers = {{v4("10.26.0.5")}};
  auto d0 = f.run();
  // Run 0 only sets the pace. Tests that need a request therefore make one run first or set
  // state.run themselves.
  EXPECT_FALSE(d0.due);
  EXPECT_EQ(d0.delay, 6s);
  auto d1 = f.run();
  ASSERT_TRUE(d1.due);
  EXPECT_EQ(*d1.due, v4("10.26.0.5"));
  EXPECT_EQ(d1.delay, 7s);
}

TEST(PunchTask, CandidatesAndOneRequestPerRun) {
  TaskFixture f;
  f.view.peers = {{v4("10.26.0.1")},              // smaller address: never asked
                  {v4("10.26.0.9"), true, true},  // WireGuard peer: never asked
                  {v4("10.26.0.5")},
                  {v4("10.26.0.6")}};
  // Uses up run 0, so r below equals the run number.
  f.run();
  std::vector<Ipv4> asked;
  for (int r = 1; r < 5; ++r) {
    auto d = f.run();
    ASSERT_TRUE(d.due) << r;
    // Request in run 1 plus a wait of 2 blocks the first peer through run 3. The second is asked
    // in runs 2 and 3, and in run 4 the first is due again and wins by list order.
    asked.push_back(*d.due);
    // The first peer's workers started three jobs: it waits floor(2*3/3) = 2 runs.
    if (r == 1) f.attempts.count[d.due->to_uint()] = 3;
  }
  EXPECT_EQ(asked, (std::vector<Ipv4>{v4("10.26.0.5"), v4("10.26.0.6"), v4("10.26.0.6"),
                                      v4("10.26.0.5")}));
}

// Two routes equal channel_num, which counts as fully connected. None of the three peers may be
// asked, and what differs is whether the old count survives.
TEST(PunchTask, AttemptCounts) {
  struct Case {
    const char* what;
    bool online;
    std::size_t count;
    std::size_t routes;
    std::optional<std::size_t> count_after;
  };
  for (const auto& c : std::vector<Case>{
           {"offline peer forgets its count", false, 5, 0, std::nullopt},
           {"fully connected, count 1 stays", true, 1, 2, 1},
           {"fully connected, count 2 goes", true, 2, 2, std::nullopt},
       }) {
    TaskFixture f;
    f.view.peers = {{v4("10.26.0.5"), c.online}};
    f.attempts.count[v4("10.26.0.5").to_uint()] = c.count;
    f.routes[v4("10.26.0.5").to_uint()] = c.routes;
    f.run();
    EXPECT_FALSE(f.run().due) << c.what;
    EXPECT_EQ(f.attempts.get(v4("10.26.0.5")), c.count_after) << c.what;
  }
}

TEST(PunchTask, BackOff) {
  {
    // Count 9, no route, last request in run 20: wait 6, due from run 27.
    TaskFixture f;
    f.view.peers = {{v4("10.26.0.5")}};
    f.attempts.count[v4("10.26.0.5").to_uint()] = 9;
    // The next step is run 21. The record holds the run of the last request and the direct routes
    // at that time. Eight steps cover runs 21 to 28; the request in 27 starts a new wait, so 28
    // stays quiet.
    f.state.run = 21;
    f.state.last_request[v4("10.26.0.5").to_uint()] = {20, 0};
    std::vector<std::size_t> due_runs;
    for (int k = 0; k < 8; ++k) {
      auto d = f.run();
      if (d.due) due_runs.push_back(d.run);
    }
    EXPECT_EQ(due_runs, std::vector<std::size_t>{27});
  }
  {
    // Lost direct routes since the last request: the count goes and the peer is due at once.
    TaskFixture f;
    f.view.peers = {{v4("10.26.0.5")}};
    f.attempts.count[v4("10.26.0.5").to_uint()] = 30;
    f.state.run = 11;
    // One route was recorded and none is left. Count 30 would otherwise mean a wait of 20 runs,
    // yet run 11 directly follows the request in run 10.
    f.state.last_request[v4("10.26.0.5").to_uint()] = {10, 1};
    auto d = f.run();
    ASSERT_TRUE(d.due);
    EXPECT_EQ(d.w, 0u);
    EXPECT_FALSE(f.attempts.get(v4("10.26.0.5")));
  }
  {
    // Count 600 with one of two routes: the wait is capped at 300 runs.
    TaskFixture f;
    f.view.peers = {{v4("10.26.0.5")}};
    f.attempts.count[v4("10.26.0.5").to_uint()] = 600;
    f.routes[v4("10.26.0.5").to_uint()] = 1;
    f.state.run = 300;
    // The recorded route number equals the present one, so the count is kept. Run 300 is exactly
    // 300 after the request and still too early; run 301 is due. The reported w stays at the
    // uncapped 2*600/3 = 400.
    f.state.last_request[v4("10.26.0.5").to_uint()] = {0, 1};
    EXPECT_FALSE(f.run().due);
    auto d = f.run();
    ASSERT_TRUE(d.due);
    EXPECT_EQ(d.w, 400u);
  }
}

TEST(PunchTask, PublicAddressGateAndDelays) {
  struct Case {
    std::vector<std::uint16_t> ports;
    std::size_t run;
    bool skipped;
  };
  // At run 3 only {5000, 0} gets through. {0, 5000, 0} is refused in run 3 but passes in run 10,
  // and the empty list is still refused in run 9.
  for (const auto& c : std::vector<Case>{{{0, 5000, 0}, 3, true},
                                         {{0, 5000}, 3, true},
                                         {{5000, 0}, 3, false},
                                         {{5000, 0, 0}, 3, true},
                                         {{0, 5000, 0}, 10, false},
                                         {{}, 9, true}}) {
    TaskFixture f;
    f.view.own.public_ports = c.ports;
    f.state.run = c.run;
    EXPECT_EQ(f.run().no_public_address, c.skipped) << c.run << " " << c.ports.size();
  }
  TaskFixture f;
  f.view.connected = false;
  f.view.peers = {{v4("10.26.0.5")}};
  for (int k = 0; k < 3; ++k) {
    auto d = f.run();
    EXPECT_EQ(d.delay, 5s);
    EXPECT_FALSE(d.due);
  }
  // Disconnected runs ask nobody but still advance the counter.
  EXPECT_EQ(f.state.run, 3u);
}

// Replaces the timer with a queue the test drains itself, so the task's chain of rescheduling runs
// at once and the chosen delays can be compared.
TEST(PunchTask, RunsThroughARecordingScheduler) {
  auto ports = std::make_shared<PunchTaskPorts>();
  auto state = std::make_shared<PunchTaskState>();
  auto attempts = std::make_shared<PunchAttempts>();
  TaskFixture f;
  f.view.peers = {{v4("10.26.0.5")}};
  std::vector<std::chrono::nanoseconds> delays;
  std::vector<std::function<void()>> queue;
  std::vector<std::vector<std::uint8_t>> sent;
  int refuse_after = 5;
  ports->view = [&] { return f.view; };
  ports->negotiation_packet =
      [](Ipv4, std::span<const std::uint8_t> payload) -> Result<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> p{0x02, 0x05, 0x01, 0xFF};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
  };
  ports->send_to_server = [&](std::span<const std::uint8_t> b) -> Status {
    sent.emplace_back(b.begin(), b.end());
    return {};
  };
  ports->schedule = [&](std::chrono::nanoseconds d, std::function<void()> t) {
    // A refused schedule ends the chain, as nothing is queued any more. Five delays are accepted
    // and the sixth run meets the refusal, which is why run ends at 6.
    if (static_cast<int>(delays.size()) >= refuse_after) return false;
    delays.push_back(d);
    queue.push_back(std::move(t));
    return true;
  };
  punch_task(ports, state, attempts);
  while (!queue.empty()) {
    // The task is taken out of the queue before it is called, because it pushes its successor into
    // the same vector while running.
    auto t = std::move(queue.back());
    queue.pop_back();
    t();
  }
  EXPECT_EQ(delays, (std::vector<std::chrono::nanoseconds>{6s, 7s, 6s, 7s, 6s}));
  EXPECT_EQ(state->run, 6u);
  ASSERT_FALSE(sent.empty());
  // Skips the four header bytes put in front by the stub above; the rest is the serialized punch
  // info.
  auto info = parse_punch_info(std::span<const std::uint8_t>(sent[0]).subspan(4));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->public_ip_list, std::vector<std::uint32_t>{v4("61.120.5.7").to_uint()});
  EXPECT_FALSE(info->reply);
}

}  // namespace
}  // namespace wexo

namespace wexo {
namespace {

TEST(PunchPackets, PlainAndEncrypted) {
  const Ipv4 own = v4("10.26.0.1"), peer = v4("10.26.0.2");
  const auto head = punch_request_packet(own, peer);
  std::vector<std::uint8_t> plain(head.begin(), head.end());
  // Without a cipher the packet has to come through unchanged, byte for byte.
  ASSERT_TRUE(encrypt_punch_packet(Cipher::none(), plain));
  EXPECT_EQ(plain, std::vector<std::uint8_t>(head.begin(), head.end()));

  auto cipher = cipher_new_password(CipherModel::AesGcm, std::string("pw"), std::nullopt);
  ASSERT_TRUE(cipher);
  std::vector<std::uint8_t> sealed(head.begin(), head.end());
  ASSERT_TRUE(encrypt_punch_packet(*cipher, sealed));
  EXPECT_GT(sealed.size(), 12u);
  EXPECT_LE(sealed.size(), 72u);
  auto view = EnginePacket::make(sealed);
  ASSERT_TRUE(view);
  ASSERT_TRUE(cipher->decrypt(*view));
  // decrypt works in place through the view, so the result is read back from sealed itself.
  // data_len cuts off what encryption added behind the 12 header bytes.
  EXPECT_EQ(std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + view->data_len()),
            std::vector<std::uint8_t>(head.begin(), head.end()));
  std::vector<std::uint8_t> too_long(20, 0);
  // The 12-byte request above is accepted; 20 bytes are refused.
  EXPECT_FALSE(encrypt_punch_packet(*cipher, too_long));

  const std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5};
  auto neg = punch_negotiation_packet(*cipher, own, peer, payload);
  ASSERT_TRUE(neg);
  auto nv = EnginePacket::make(*neg);
  ASSERT_TRUE(nv);
  ASSERT_TRUE(cipher->decrypt(*nv));
  const auto& b = *neg;
  // Byte 0 is left out here and only its low four bits are checked below, so its high bits stay
  // open.
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 1, b.begin() + 12),
            (std::vector<std::uint8_t>{0x05, 0x01, 0xFF, 10, 26, 0, 1, 10, 26, 0, 2}));
  EXPECT_EQ(b[0] & 0x0F, 0x02);
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 12, b.begin() + nv->data_len()), payload);
}

}  // namespace
}  // namespace wexo
