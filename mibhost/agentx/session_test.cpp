#include "mibhost/agentx/session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <semaphore>
#include <thread>

#include "common/program_log.h"
#include "common/stop_signals.h"

namespace mibhost::agentx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls `pred` for up to five seconds.
template <class Pred>
bool harnessWait(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

const Oid kSubtree{1, 3, 6, 1, 4, 1, 58213, 1};

Pdu get(std::uint32_t session, std::uint32_t packetId, Oid oid = {1, 3, 1}) {
  Pdu p;
  p.header = {.type = PduType::Get,
              .flags = kFlagNetworkByteOrder,
              .sessionId = session,
              .transactionId = 5,
              .packetId = packetId};
  p.ranges = {{std::move(oid), false, {}}};
  return p;
}

// Counts its calls, tells when one starts, and takes `delay` over each.
struct SlowHandler : Handler {
  explicit SlowHandler(std::chrono::milliseconds d) : delay(d) {}
  Answer get(const Oid& oid) override {
    ++calls;
    started.release();
    std::this_thread::sleep_for(delay);
    return numberBind(VarType::Integer, oid, oid.empty() ? 0u : oid.back());
  }
  Answer getNext(const Oid& from, bool, const Oid&) override { return get(from); }
  std::chrono::milliseconds delay;
  std::atomic<int> calls = 0;
  std::counting_semaphore<64> started{0};
};

// A scripted master agent on a Unix socket of a temporary folder.
class FakeMaster {
 public:
  FakeMaster() {
    path_ = std::filesystem::temp_directory_path() /
            ("mibhost-master-" + std::to_string(::getpid()) + ".sock");
    listen();
  }
  ~FakeMaster() {
    if (conn_ >= 0) ::close(conn_);
    if (listener_ >= 0) ::close(listener_);
    std::filesystem::remove(path_);
  }
  void listen() {
    std::filesystem::remove(path_);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path_.c_str());
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener_, 4), 0);
  }
  void stopListening() {
    ::close(listener_);
    listener_ = -1;
    std::filesystem::remove(path_);
  }
  void accept() { conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); }
  void drop() {
    ::close(conn_);
    conn_ = -1;
  }
  Pdu read() {
    std::vector<std::uint8_t> buf(kHeaderSize);
    EXPECT_EQ(::recv(conn_, buf.data(), kHeaderSize, MSG_WAITALL), ssize_t(kHeaderSize));
    auto h = decodeHeader(buf);
    EXPECT_TRUE(h);
    buf.resize(kHeaderSize + h->payloadLength);
    if (h->payloadLength > 0) {
      EXPECT_EQ(::recv(conn_, buf.data() + kHeaderSize, h->payloadLength, MSG_WAITALL),
                ssize_t(h->payloadLength));
    }
    auto p = decodePdu(buf);
    EXPECT_TRUE(p) << p.error().message;
    return *p;
  }
  void write(const Pdu& p) {
    auto bytes = encodePdu(p);
    ASSERT_EQ(::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // Answers a request of ours; the master writes in network byte order here.
  void answer(const Pdu& req, std::uint32_t session, std::uint16_t error = 0) {
    Pdu r;
    r.header = {.type = PduType::Response,
                .flags = kFlagNetworkByteOrder,
                .sessionId = session,
                .transactionId = req.header.transactionId,
                .packetId = req.header.packetId};
    r.error = error;
    write(r);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int listener_ = -1;
  int conn_ = -1;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::setUpProgramLog({.namesSource = true, .sinks = {[this](std::string_view l) {
                                                    std::lock_guard lock(mu_);
                                                    lines_.emplace_back(l);
                                                  }}});
  }
  void TearDown() override {
    common::requestStop();
    if (runner_.joinable()) runner_.join();
    common::clearStop();
    common::setUpProgramLog({.namesSource = true, .sinks = {common::stderrSink()}});
  }
  bool logged(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Dials the master and runs the client on a thread of the test's, which plays the master.
  void start(Handler& handler, std::chrono::milliseconds beatEvery = 1s,
             std::chrono::milliseconds reconnectInterval = 50ms) {
    auto c = Client::dial("unix", master_.path());
    ASSERT_TRUE(c) << c.error().message;
    client_.emplace(std::move(*c));
    client_->setReconnectInterval(reconnectInterval);
    master_.accept();
    hooks_.registered = [this] { registered_.release(); };
    hooks_.beatEvery = beatEvery;
    hooks_.beat = [this] {
      std::lock_guard lock(mu_);
      beats_.push_back(Clock::now());
    };
    runner_ =
        std::thread([this, &handler] { ran_ = client_->run(handler, kSubtree, 127, hooks_); });
  }
  // Answers the Open and the Register with session `id`; waits for the client to take them.
  void openAndRegister(std::uint32_t id) {
    master_.answer(master_.read(), id);
    master_.answer(master_.read(), id);
    ASSERT_TRUE(registered_.try_acquire_for(5s));
  }
  // Stops the client's loop and waits for it to return.
  void stop() {
    common::requestStop();
    runner_.join();
    common::clearStop();
  }
  // The client's Close, answered by the master unless `silent`.
  std::expected<void, Error> closeSession(std::uint32_t id, std::chrono::milliseconds wait,
                                          bool silent = false) {
    std::expected<void, Error> closed;
    std::thread closer([&] { closed = client_->close(kReasonShutdown, wait); });
    Pdu close = master_.read();
    EXPECT_EQ(close.header.type, PduType::Close);
    EXPECT_EQ(close.header.sessionId, id);
    EXPECT_EQ(close.reason, kReasonShutdown);
    if (!silent) master_.answer(close, id);
    closer.join();
    return closed;
  }
  std::size_t beatCount() {
    std::lock_guard lock(mu_);
    return beats_.size();
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<Clock::time_point> beats_;
  FakeMaster master_;
  std::optional<Client> client_;
  Client::Hooks hooks_;
  std::binary_semaphore registered_{0};
  std::thread runner_;
  std::expected<void, Error> ran_ = std::unexpected(Error("still running"));
};

TEST_F(ClientTest, DialErrorNamesNetworkAndAddress) {
  auto c = Client::dial("unix", "/nonexistent-mibhost/master");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "dial unix /nonexistent-mibhost/master: No such file or directory");
}

TEST_F(ClientTest, OpenRegisterServeReconnectAndClose) {
  SlowHandler handler(0ms);
  start(handler);
  Pdu open = master_.read();
  EXPECT_EQ(open.header.type, PduType::Open);
  EXPECT_EQ(open.header.flags & kFlagNetworkByteOrder, 0);
  EXPECT_EQ(open.timeout, 60);
  EXPECT_TRUE(open.id.empty());
  EXPECT_EQ(open.header.packetId, 0u);
  master_.answer(open, 42);
  Pdu reg = master_.read();
  EXPECT_EQ(reg.header.type, PduType::Register);
  EXPECT_EQ(reg.header.sessionId, 42u);
  EXPECT_EQ(reg.header.packetId, 1u);
  EXPECT_EQ(reg.priority, 127);
  EXPECT_EQ(reg.timeout, 60);
  EXPECT_EQ(reg.subtree, kSubtree);
  master_.answer(reg, 42);
  ASSERT_TRUE(registered_.try_acquire_for(5s));
  EXPECT_TRUE(logged("Registering OID subtree: 1.3.6.1.4.1.58213.1"));

  // Requests from the master reach the handler; the answer echoes the ids.
  master_.write(get(42, 6, {1, 9}));
  Pdu answer = master_.read();
  EXPECT_EQ(answer.header.type, PduType::Response);
  EXPECT_EQ(answer.header.sessionId, 42u);
  EXPECT_EQ(answer.header.packetId, 6u);
  ASSERT_EQ(answer.varbinds.size(), 1u);
  EXPECT_EQ(answer.varbinds[0].number, 9u);

  // The master goes away and comes back: the same Open (with the old session id) and the
  // same Register (with the new one) are sent again.
  master_.drop();
  master_.stopListening();
  ASSERT_TRUE(harnessWait([&] { return logged("try to reconnect: dial unix"); }));
  master_.listen();
  master_.accept();
  Pdu reopen = master_.read();
  EXPECT_EQ(reopen.header.type, PduType::Open);
  EXPECT_EQ(reopen.header.sessionId, 42u);
  master_.answer(reopen, 43);
  Pdu reregister = master_.read();
  EXPECT_EQ(reregister.header.type, PduType::Register);
  EXPECT_EQ(reregister.header.sessionId, 43u);
  EXPECT_EQ(reregister.subtree, kSubtree);
  master_.answer(reregister, 43);
  ASSERT_TRUE(harnessWait([&] { return logged("successful re-connected"); }));
  EXPECT_TRUE(logged("lost connection - try to re-connect ..."));
  master_.write(get(43, 7));
  EXPECT_EQ(master_.read().header.packetId, 7u);

  stop();
  EXPECT_TRUE(ran_) << ran_.error().message;
  EXPECT_TRUE(client_->stats().connected);
  EXPECT_EQ(client_->stats().answered, 2u);
  EXPECT_EQ(client_->stats().reconnects, 1u);
  EXPECT_TRUE(closeSession(43, 5s));
  EXPECT_EQ(handler.calls, 2);
  EXPECT_EQ(registered_.try_acquire(), false);  // told once, not again on the re-open
}

// Before the first registration a refusal or a silence ends the attempt, named as AgentX
// names it; the session refused its registration is then closed.
TEST_F(ClientTest, ARefusedRegistrationEndsTheAttempt) {
  SlowHandler handler(0ms);
  start(handler);
  master_.answer(master_.read(), 42);
  master_.answer(master_.read(), 42, 263);
  runner_.join();
  ASSERT_FALSE(ran_);
  EXPECT_EQ(ran_.error().message, "ErrorDuplicateRegistration");
  EXPECT_TRUE(closeSession(42, 5s));
}

TEST_F(ClientTest, AnUnansweredOpenEndsTheAttempt) {
  SlowHandler handler(0ms);
  auto c = Client::dial("unix", master_.path());
  ASSERT_TRUE(c);
  c->setTimeout(1s);
  master_.accept();
  auto start = Clock::now();
  auto ran = c->run(handler, kSubtree, 127);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "no response from the master");
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_TRUE(c->close(kReasonShutdown, 5s));  // no session open: nothing to close
}

// A client with one open and registered session (42) on a fake master.
class ServingTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    start(handler_, beatEvery_);
    openAndRegister(42);
  }
  std::chrono::milliseconds beatEvery_ = 100ms;
  SlowHandler handler_{500ms};
};

TEST_F(ServingTest, ARequestResentWhileQueuedOrRunningIsAnsweredOnce) {
  master_.write(get(42, 7));
  master_.write(get(42, 8));
  ASSERT_TRUE(handler_.started.try_acquire_for(5s));  // 7 is running, 8 is waiting
  master_.write(get(42, 7));
  master_.write(get(42, 8));
  EXPECT_EQ(master_.read().header.packetId, 7u);
  EXPECT_EQ(master_.read().header.packetId, 8u);
  // A copy that comes after the answer was sent before the master had it: dropped too. New
  // ids make a new request.
  master_.write(get(42, 7));
  master_.write(get(42, 9));
  EXPECT_EQ(master_.read().header.packetId, 9u);
  EXPECT_EQ(handler_.calls, 3);
}

TEST_F(ServingTest, AReconnectDropsTheWaitingRequestsBeforeReopening) {
  for (std::uint32_t id = 1; id <= 5; ++id) master_.write(get(42, id));
  ASSERT_TRUE(handler_.started.try_acquire_for(5s));
  master_.drop();
  master_.accept();
  auto start = Clock::now();
  Pdu reopen = master_.read();
  // Behind the one request in progress only (at most 500 ms), not behind the four waiting
  // (2 s more).
  EXPECT_LT(Clock::now() - start, 1200ms);
  EXPECT_EQ(reopen.header.type, PduType::Open);
  master_.answer(reopen, 43);
  master_.answer(master_.read(), 43);
  ASSERT_TRUE(harnessWait([&] { return logged("successful re-connected"); }));
  EXPECT_EQ(handler_.calls, 1);
}

TEST_F(ServingTest, AClosePduFromTheMasterLeadsToAReopen) {
  Pdu close;
  close.header = {.type = PduType::Close, .sessionId = 42};
  close.reason = 1;
  master_.write(close);
  // The client starts over on a new connection, then opens and registers the session again.
  master_.drop();
  master_.accept();
  Pdu reopen = master_.read();
  EXPECT_EQ(reopen.header.type, PduType::Open);
  master_.answer(reopen, 44);
  Pdu reregister = master_.read();
  EXPECT_EQ(reregister.header.type, PduType::Register);
  master_.answer(reregister, 44);
  ASSERT_TRUE(harnessWait([&] { return logged("successful re-connected"); }));
  EXPECT_TRUE(logged("session 42 closed by the master (reason 1)"));
  stop();
  EXPECT_TRUE(closeSession(44, 5s));
}

// A refused re-open is tried again on a new connection, as after a loss.
TEST_F(ServingTest, ARefusedReopenIsTriedAgain) {
  master_.drop();
  master_.accept();
  master_.answer(master_.read(), 43);
  master_.answer(master_.read(), 43, 263);
  ASSERT_TRUE(harnessWait(
      [&] { return logged("error during reopen session: ErrorDuplicateRegistration"); }));
  master_.drop();
  master_.accept();
  Pdu reopen = master_.read();
  EXPECT_EQ(reopen.header.type, PduType::Open);
  EXPECT_EQ(reopen.header.sessionId, 43u);
  master_.answer(reopen, 44);
  master_.answer(master_.read(), 44);
  ASSERT_TRUE(harnessWait([&] { return logged("successful re-connected"); }));
  stop();
  EXPECT_EQ(client_->stats().reconnects, 2u);
}

// The heartbeat runs about every interval while idle and after every request, but never
// while a request runs: a hung request stops it.
TEST_F(ServingTest, BeatsWhileIdleAndAfterEachRequestNeverDuringOne) {
  std::this_thread::sleep_for(550ms);
  EXPECT_GE(beatCount(), 3u);
  EXPECT_LE(beatCount(), 7u);
  master_.write(get(42, 9));
  ASSERT_TRUE(handler_.started.try_acquire_for(5s));
  const auto begun = Clock::now();
  EXPECT_EQ(master_.read().header.packetId, 9u);
  const auto answered = Clock::now();
  stop();
  std::lock_guard lock(mu_);
  auto during = std::count_if(beats_.begin(), beats_.end(), [&](Clock::time_point t) {
    return t > begun + 10ms && t < answered - 10ms;
  });
  EXPECT_EQ(during, 0);
  EXPECT_TRUE(std::any_of(beats_.begin(), beats_.end(),
                          [&](Clock::time_point t) { return t >= answered - 10ms; }));
}

// A stop ends the loop at once, serving or waiting to reconnect; after a loss there is no
// session to close.
TEST_F(ServingTest, AStopEndsTheLoopAtOnce) {
  auto start = Clock::now();
  stop();
  EXPECT_TRUE(ran_);
  EXPECT_LT(Clock::now() - start, 200ms);
  EXPECT_TRUE(closeSession(42, 5s));
}

TEST_F(ClientTest, AStopWhileReconnectingEndsTheLoopAtOnce) {
  SlowHandler handler(0ms);
  start(handler, 100ms, 5s);
  openAndRegister(42);
  master_.drop();
  master_.stopListening();
  ASSERT_TRUE(harnessWait([&] { return logged("lost connection - try to re-connect ..."); }));
  auto start = Clock::now();
  stop();
  EXPECT_TRUE(ran_);
  EXPECT_LT(Clock::now() - start, 200ms);
  EXPECT_FALSE(client_->stats().connected);
  EXPECT_TRUE(client_->close(kReasonShutdown, 5s));  // nothing sent, nothing awaited
  EXPECT_LT(Clock::now() - start, 300ms);
}

TEST_F(ServingTest, CloseGivesUpWhenTheMasterIsSilent) {
  stop();
  auto start = Clock::now();
  auto closed = closeSession(42, 200ms, true);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "no response from the master");
  EXPECT_LT(Clock::now() - start, 1s);
}

}  // namespace
}  // namespace mibhost::agentx
