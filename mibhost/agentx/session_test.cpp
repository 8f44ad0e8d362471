#include "mibhost/agentx/session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "common/program_log.h"

namespace mibhost::agentx {
namespace {

using namespace std::chrono_literals;

// Polls `pred` for up to five seconds.
template <class Pred>
bool harnessWait(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Answers every OID with its last sub-identifier; GetNext walks 1.1 to 1.3.
struct CountingHandler : Handler {
  Answer get(const Oid& oid) override {
    return numberBind(VarType::Integer, oid, oid.empty() ? 0u : oid.back());
  }
  Answer getNext(const Oid& from, bool include, const Oid&) override {
    std::uint32_t n = from.size() == 2 ? from[1] + (include ? 0 : 1) : 1;
    if (n > 3) return emptyBind(VarType::EndOfMibView, from);
    return numberBind(VarType::Integer, {1, n}, n);
  }
};

Pdu request(PduType t, std::vector<SearchRange> ranges = {}) {
  Pdu p;
  p.header = {.type = t, .sessionId = 4, .transactionId = 5, .packetId = 6};
  p.ranges = std::move(ranges);
  return p;
}

std::vector<Oid> names(const Pdu& p) {
  std::vector<Oid> out;
  for (const auto& vb : p.varbinds) out.push_back(vb.name);
  return out;
}

TEST(AnswerRequest, GetAndGetNextAnswerEachRangeInOrder) {
  CountingHandler h;
  auto r = answerRequest(h, request(PduType::Get, {{{1, 7}, false, {}}, {{1, 2}, false, {}}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.type, PduType::Response);
  EXPECT_EQ(r->header.sessionId, 4u);
  EXPECT_EQ(r->header.transactionId, 5u);
  EXPECT_EQ(r->header.packetId, 6u);
  EXPECT_EQ(r->error, 0);
  EXPECT_EQ(names(*r), (std::vector<Oid>{{1, 7}, {1, 2}}));
  r = answerRequest(h, request(PduType::GetNext, {{{1, 1}, true, {}}, {{1, 3}, false, {}}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(names(*r), (std::vector<Oid>{{1, 1}, {1, 3}}));
  EXPECT_EQ(r->varbinds[1].type, VarType::EndOfMibView);
}

// Fails every OID under 1.2, as a handler does whose table cannot be read.
struct FailingHandler : CountingHandler {
  Answer get(const Oid& oid) override {
    if (oid.size() >= 2 && oid[1] == 2) return std::unexpected(Error("table cannot be read"));
    return CountingHandler::get(oid);
  }
  Answer getNext(const Oid& from, bool include, const Oid& to) override {
    auto vb = CountingHandler::getNext(from, include, to);
    if (vb && vb->name.size() >= 2 && vb->name[1] == 2)
      return std::unexpected(Error("table cannot be read"));
    return vb;
  }
};

// A range that cannot be answered fails the whole request with genErr at its index, its
// bindings those of the request: never an end of the view the manager would believe.
TEST(AnswerRequest, ARangeThatCannotBeAnsweredIsGenErrAtItsIndex) {
  FailingHandler h;
  struct Case {
    PduType type;
    std::vector<SearchRange> ranges;
    std::uint16_t index;
  };
  const Case kCases[] = {
      {PduType::Get, {{{1, 1}, false, {}}, {{1, 2}, false, {}}}, 2},
      {PduType::GetNext, {{{1, 1}, false, {}}, {{1, 3}, false, {}}}, 1},
      {PduType::GetBulk, {{{1, 3}, false, {}}, {{}, false, {}}}, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    Pdu req = request(c.type, c.ranges);
    req.maxRepetitions = 3;
    auto r = answerRequest(h, req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, kGenErr);
    EXPECT_EQ(r->index, c.index);
    ASSERT_EQ(r->varbinds.size(), c.ranges.size());
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(r->varbinds[i].name, c.ranges[i].start);
      EXPECT_EQ(r->varbinds[i].type, VarType::Null);
    }
  }
}

TEST(AnswerRequest, GetBulkRepeatsAfterTheNonRepeaters) {
  CountingHandler h;
  Pdu bulk = request(PduType::GetBulk, {{{1, 2}, false, {}}, {{}, false, {}}, {{1, 2}, false, {}}});
  bulk.nonRepeaters = 1;
  bulk.maxRepetitions = 5;
  auto r = answerRequest(h, bulk);
  ASSERT_TRUE(r);
  // Non-repeater 1.3; then rounds (1.1, 1.3), (1.2, end), (1.3, end), and (end, end) ends
  // the answer. An exhausted range keeps answering endOfMibView named by its last name.
  EXPECT_EQ(
      names(*r),
      (std::vector<Oid>{{1, 3}, {1, 1}, {1, 3}, {1, 2}, {1, 3}, {1, 3}, {1, 3}, {1, 3}, {1, 3}}));
  EXPECT_EQ(r->varbinds[2].type, VarType::Integer);
  EXPECT_EQ(r->varbinds[4].type, VarType::EndOfMibView);
  EXPECT_EQ(r->varbinds.back().type, VarType::EndOfMibView);
}

// Answers every OID with a text of `size` bytes; GetNext walks 1.1, 1.2, ... without end.
struct WideHandler : Handler {
  explicit WideHandler(std::size_t size) : text(size, 'w') {}
  Answer get(const Oid& oid) override { return octetsBind(VarType::OctetString, oid, text); }
  Answer getNext(const Oid& from, bool, const Oid&) override {
    std::uint32_t n = from.size() == 2 ? from[1] + 1 : 1;
    return octetsBind(VarType::OctetString, {1, n}, text);
  }
  std::string text;
};

TEST(AnswerRequest, ResponsesStayWithinTheMastersLimit) {
  // One binding of name 1.n and a 1000-byte text takes 4 + 12 + 4 + 1000 = 1020 bytes, after
  // 28 bytes of header and Response fields.
  WideHandler h(1000);
  Pdu bulk = request(PduType::GetBulk, {{{1, 0}, false, {}}, {{1, 0}, false, {}}});
  bulk.maxRepetitions = 10;
  auto full = answerRequest(h, bulk, 28 + 20 * 1020);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->varbinds.size(), 20u);
  // Only whole rounds that fit are kept.
  auto fewer = answerRequest(h, bulk, 28 + 7 * 1020);
  ASSERT_TRUE(fewer);
  EXPECT_EQ(fewer->error, kNoError);
  EXPECT_EQ(names(*fewer), (std::vector<Oid>{{1, 1}, {1, 1}, {1, 2}, {1, 2}, {1, 3}, {1, 3}}));
  EXPECT_LE(encodePdu(*fewer).size(), 28u + 7 * 1020);

  struct Case {
    Pdu req;
    std::size_t limit;
    std::uint16_t error;
  };
  const Case cases[] = {
      {request(PduType::Get, {{{1, 1}, false, {}}, {{1, 2}, false, {}}}), 28 + 2 * 1020, kNoError},
      {request(PduType::Get, {{{1, 1}, false, {}}, {{1, 2}, false, {}}}), 28 + 2 * 1020 - 1,
       kTooBig},
      {request(PduType::GetNext, {{{1, 1}, false, {}}}), 28 + 1020 - 1, kTooBig},
      {bulk, 28 + 2 * 1020 - 1, kTooBig},  // not even one round fits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto r = answerRequest(h, c.req, c.limit);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, c.error);
    EXPECT_LE(encodePdu(*r).size(), c.limit);
    if (c.error == kTooBig) {
      EXPECT_EQ(r->index, 1);
    }
  }
}

TEST(AnswerRequest, SetPhasesAreRefused) {
  CountingHandler h;
  auto test = answerRequest(h, request(PduType::TestSet));
  ASSERT_TRUE(test);
  EXPECT_EQ(test->error, kNotWritable);
  EXPECT_EQ(test->index, 1);
  EXPECT_EQ(answerRequest(h, request(PduType::CommitSet))->error, kCommitFailed);
  EXPECT_EQ(answerRequest(h, request(PduType::UndoSet))->error, kUndoFailed);
  EXPECT_FALSE(answerRequest(h, request(PduType::CleanupSet)));
  EXPECT_FALSE(answerRequest(h, request(PduType::Notify)));
}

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
    common::setUpProgramLog({.namesSource = true, .sinks = {common::stderrSink()}});
  }
  bool logged(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ClientTest, DialErrorNamesNetworkAndAddress) {
  auto c = Client::dial("unix", "/nonexistent-mibhost/master");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "dial unix /nonexistent-mibhost/master: No such file or directory");
}

TEST_F(ClientTest, OpenRegisterServeReconnectAndClose) {
  FakeMaster master;
  auto client = Client::dial("unix", master.path());
  ASSERT_TRUE(client) << client.error().message;
  (*client)->setReconnectInterval(100ms);
  master.accept();

  std::expected<Session*, Error> session = std::unexpected(Error("not yet"));
  std::thread opener([&] { session = (*client)->openSession(); });
  Pdu open = master.read();
  EXPECT_EQ(open.header.type, PduType::Open);
  EXPECT_EQ(open.header.flags & kFlagNetworkByteOrder, 0);
  EXPECT_EQ(open.timeout, 60);
  EXPECT_TRUE(open.id.empty());
  EXPECT_EQ(open.header.packetId, 0u);
  master.answer(open, 42);
  opener.join();
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ((*session)->id(), 42u);
  CountingHandler handler;
  (*session)->setHandler(&handler);

  // A refused registration carries the AgentX error name.
  std::expected<void, Error> reg;
  std::thread registrar([&] {
    reg = (*session)->registerSubtree(127, {1, 3, 6, 1, 4, 1, 58213, 1});
  });
  Pdu r1 = master.read();
  EXPECT_EQ(r1.header.type, PduType::Register);
  EXPECT_EQ(r1.header.sessionId, 42u);
  EXPECT_EQ(r1.header.packetId, 1u);
  EXPECT_EQ(r1.priority, 127);
  EXPECT_EQ(r1.timeout, 60);
  master.answer(r1, 42, 263);
  registrar.join();
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().message, "ErrorDuplicateRegistration");

  registrar = std::thread([&] {
    reg = (*session)->registerSubtree(127, {1, 3, 6, 1, 4, 1, 58213, 1});
  });
  master.answer(master.read(), 42);
  registrar.join();
  ASSERT_TRUE(reg) << reg.error().message;

  // Requests from the master reach the handler; the answer echoes the ids.
  Pdu get = request(PduType::Get, {{{1, 9}, false, {}}});
  get.header.sessionId = 42;
  get.header.flags = kFlagNetworkByteOrder;
  master.write(get);
  Pdu answer = master.read();
  EXPECT_EQ(answer.header.type, PduType::Response);
  EXPECT_EQ(answer.header.packetId, 6u);
  ASSERT_EQ(answer.varbinds.size(), 1u);
  EXPECT_EQ(answer.varbinds[0].number, 9u);

  // The master goes away and comes back: the same Open (with the old session id) and the
  // same Register (with the new one) are sent again.
  master.drop();
  master.stopListening();
  ASSERT_TRUE(harnessWait([&] { return logged("try to reconnect: dial unix"); }));
  master.listen();
  master.accept();
  Pdu reopen = master.read();
  EXPECT_EQ(reopen.header.type, PduType::Open);
  EXPECT_EQ(reopen.header.sessionId, 42u);
  master.answer(reopen, 43);
  Pdu reregister = master.read();
  EXPECT_EQ(reregister.header.type, PduType::Register);
  EXPECT_EQ(reregister.header.sessionId, 43u);
  EXPECT_EQ(reregister.subtree, (Oid{1, 3, 6, 1, 4, 1, 58213, 1}));
  master.answer(reregister, 43);
  ASSERT_TRUE(harnessWait([&] { return logged("successful re-connected"); }));
  EXPECT_TRUE(logged("lost connection - try to re-connect ..."));

  std::expected<void, Error> closed;
  std::thread closer([&] { closed = (*session)->close(kReasonShutdown, 5s); });
  Pdu close = master.read();
  EXPECT_EQ(close.header.type, PduType::Close);
  EXPECT_EQ(close.header.sessionId, 43u);
  EXPECT_EQ(close.reason, kReasonShutdown);
  master.answer(close, 43);
  closer.join();
  EXPECT_TRUE(closed);
}

// Counts its calls and takes `delay` over each.
struct SlowHandler : Handler {
  explicit SlowHandler(std::chrono::milliseconds d) : delay(d) {}
  Answer get(const Oid& oid) override {
    ++calls;
    std::this_thread::sleep_for(delay);
    return numberBind(VarType::Integer, oid, 1);
  }
  Answer getNext(const Oid& from, bool, const Oid&) override { return get(from); }
  std::chrono::milliseconds delay;
  std::atomic<int> calls = 0;
};

// A client with one open and registered session on a fake master.
class ServingTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    auto c = Client::dial("unix", master_.path());
    ASSERT_TRUE(c) << c.error().message;
    client_ = std::move(*c);
    client_->setReconnectInterval(50ms);
    master_.accept();
    std::thread opener([&] {
      auto s = client_->openSession();
      ASSERT_TRUE(s);
      session_ = *s;
      session_->setHandler(&handler_);
      ASSERT_TRUE(session_->registerSubtree(127, {1, 3}));
    });
    master_.answer(master_.read(), 42);
    master_.answer(master_.read(), 42);
    opener.join();
  }
  Pdu get(std::uint32_t packetId) {
    Pdu p = request(PduType::Get, {{{1, 3, 1}, false, {}}});
    p.header.sessionId = 42;
    p.header.packetId = packetId;
    return p;
  }
  FakeMaster master_;
  std::unique_ptr<Client> client_;
  Session* session_ = nullptr;
  SlowHandler handler_{500ms};
};

TEST_F(ServingTest, ARequestResentWhileQueuedOrRunningIsAnsweredOnce) {
  master_.write(get(7));
  master_.write(get(8));
  std::this_thread::sleep_for(100ms);  // 7 is running, 8 is queued
  master_.write(get(7));
  master_.write(get(8));
  EXPECT_EQ(master_.read().header.packetId, 7u);
  EXPECT_EQ(master_.read().header.packetId, 8u);
  // Once answered, the same ids make a new request.
  master_.write(get(7));
  EXPECT_EQ(master_.read().header.packetId, 7u);
  EXPECT_EQ(handler_.calls, 3);
}

TEST_F(ServingTest, AReconnectDropsTheQueuedRequestsBeforeReopening) {
  for (std::uint32_t id = 1; id <= 5; ++id) master_.write(get(id));
  std::this_thread::sleep_for(100ms);
  master_.drop();
  master_.accept();
  auto start = std::chrono::steady_clock::now();
  Pdu reopen = master_.read();
  // Behind the one request in progress only (at most 500 ms), not behind the four queued
  // (2 s more).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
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
  // Only our own Close ends the re-opening.
  std::thread closer([&] { EXPECT_TRUE(session_->close(kReasonShutdown, 5s)); });
  master_.answer(master_.read(), 44);
  closer.join();
}

TEST_F(ClientTest, CloseGivesUpWhenTheMasterIsSilent) {
  FakeMaster master;
  auto client = Client::dial("unix", master.path());
  ASSERT_TRUE(client);
  master.accept();
  std::expected<Session*, Error> session = std::unexpected(Error(""));
  std::thread opener([&] { session = (*client)->openSession(); });
  master.answer(master.read(), 1);
  opener.join();
  ASSERT_TRUE(session);
  auto closed = (*session)->close(kReasonShutdown, 200ms);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "no response from the master");
}

}  // namespace
}  // namespace mibhost::agentx
