/*
 * Runs the statement functions against a scripted PostgreSQL server on a Unix socket. The server
 * speaks enough of the wire protocol to log one client in, record each statement's message types
 * and Parse names, and answer each statement as its script says. It serves on its own thread,
 * started in the constructor and joined in the destructor. Each test declares the connection after
 * the server, so the connection is closed first: its Terminate ends the server's final loop, and
 * the join can return.
 */
#include "common/pg_statement.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/fd.h"
#include "common/pg_handle.h"

namespace common {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// takeCancel counts a cancel request only if these three values come back at offsets 4, 8 and 12;
// the login reply hands the pid and key to libpq.
constexpr std::uint32_t kCancelRequestCode = 80877102;
constexpr std::uint32_t kBackendPid = 4242;
constexpr std::uint32_t kBackendKey = 77;

// The most significant byte comes first, as in the protocol's integers; e.g. 5 becomes the bytes
// 0, 0, 0, 5.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The length counts itself and the body but not the type byte; e.g. message('Z', "I") is Z, 0, 0,
// 0, 5, I.
std::string message(char type, const std::string& body) {
  return type + be32(static_cast<std::uint32_t>(body.size() + 4)) + body;
}

std::string errorResponse(const std::string& state, const std::string& text) {
  using namespace std::string_literals;
  // The s literal keeps the embedded NULs. Each field is a letter and a NUL-ended text, and a
  // final NUL closes the list.
  return message('E', "SERROR\0VERROR\0C"s + state + '\0' + 'M' + text + '\0' + '\0');
}

bool readFull(int fd, char* p, std::size_t n) {
  // Loops over short reads. Each wait lasts up to 10 s, and a timeout, EOF or read error gives
  // false, so a silent peer cannot hang the test.
  while (n > 0) {
    pollfd pf{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&pf, 1, 10000) <= 0) return false;
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::uint32_t readBe32(const char* p) {
  std::uint32_t v = 0;
  // The unsigned char cast keeps bytes of 0x80 and above from sign-extending into the higher bits.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// A PostgreSQL server of our own on a Unix socket: it logs one connection in and answers its
// statements one by one from a script, and takes cancel requests meanwhile.
class ScriptedServer {
 public:
  enum class Answer {
    Complete,     // every message of the statement succeeds
    Refuse,       // 42P01
    AwaitCancel,  // nothing until a cancel request comes, then 57014
    HangUp,       // the connection is closed
  };

  explicit ScriptedServer(std::vector<Answer> script) {
    std::string tmpl = (fs::temp_directory_path() / "pgpeer.XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and creates a fresh directory, so parallel tests do not
    // share a socket.
    dir_ = ::mkdtemp(tmpl.data());
    listener_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // With host set to this directory and port=5432, libpq looks for this socket name.
    std::string path = (dir_ / ".s.PGSQL.5432").string();
    // The zeroed sockaddr and the copy's limit of one byte short leave the path NUL-terminated.
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_.get(), 4) != 0)
      ADD_FAILURE() << "cannot listen on " << path;
    // The script is copied into the lambda, so the thread does not depend on the caller's vector.
    thread_ = std::thread([this, script] { serve(script); });
  }
  ~ScriptedServer() {
    // Blocks until serve returns, that is, until the client terminates, hangs up or a 10 s wait
    // expires.
    thread_.join();
    fs::remove_all(dir_);
  }

  std::string conninfo() const {
    return "host=" + dir_.string() +
           " port=5432 user=u dbname=d sslmode=disable gssencmode=disable";
  }
  int cancels() const { return cancels_; }
  // The types of the messages of each statement as they came ("PBDES"), and the names given
  // to Parse.
  std::vector<std::string> statements() {
    std::lock_guard lock(mu_);
    return statements_;
  }
  std::vector<std::string> parsedNames() {
    std::lock_guard lock(mu_);
    return parsedNames_;
  }

 private:
  Fd acceptOne() {
    pollfd p{.fd = listener_.get(), .events = POLLIN, .revents = 0};
    // An empty Fd after 10 s without a connection lets serve and takeCancel give up.
    if (::poll(&p, 1, 10000) <= 0) return Fd();
    return Fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  static void put(int fd, const std::string& bytes) {
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  // Reads one statement's messages, through its Sync or simple Query; false at the end.
  bool readStatement(int fd, std::string& types) {
    for (;;) {
      char head[5];
      // Each message is a type byte and a 4-byte length, followed by the rest of the body.
      if (!readFull(fd, head, sizeof head)) return false;
      std::string body(readBe32(head + 1) - 4, '\0');
      // X is the client's Terminate, which ends the session like a closed socket does.
      if (!readFull(fd, body.data(), body.size()) || head[0] == 'X') return false;
      types += head[0];
      if (head[0] == 'P') {
        std::lock_guard lock(mu_);
        // c_str stops at the first NUL, so only Parse's first field, the statement name, is kept.
        parsedNames_.push_back(body.c_str());
      }
      // Sync closes an extended-protocol statement and Query is one whole simple query.
      if (head[0] == 'S' || head[0] == 'Q') return true;
    }
  }

  void takeCancel() {
    // A cancel request arrives on a new connection to the same listener: 16 bytes of length,
    // request code, pid and key.
    Fd c = acceptOne();
    char request[16];
    if (c && readFull(c.get(), request, sizeof request) &&
        readBe32(request + 4) == kCancelRequestCode && readBe32(request + 8) == kBackendPid &&
        readBe32(request + 12) == kBackendKey)
      ++cancels_;
  }

  void serve(const std::vector<Answer>& script) {
    Fd conn = acceptOne();
    char length[4];
    if (!conn || !readFull(conn.get(), length, 4)) return;
    // The startup message has no type byte, only the length that counts itself.
    std::string startup(readBe32(length) - 4, '\0');
    if (!readFull(conn.get(), startup.data(), startup.size())) return;
    // AuthenticationOk, then BackendKeyData with the pid and key that libpq keeps for PQcancel,
    // then ReadyForQuery in the idle state.
    put(conn.get(), message('R', be32(0)) + message('K', be32(kBackendPid) + be32(kBackendKey)) +
                        message('Z', "I"));
    const std::string ready = message('Z', "I");
    for (Answer answer : script) {
      std::string types;
      if (!readStatement(conn.get(), types)) return;
      {
        std::lock_guard lock(mu_);
        statements_.push_back(types);
      }
      switch (answer) {
        case Answer::Complete: {
          std::string out;
          for (char t : types) {
            // Parse, Bind and Describe get ParseComplete, BindComplete and NoData; Execute or a
            // Query gets UPDATE 1, which affectedRows then reads as 1.
            if (t == 'P') out += message('1', "");
            if (t == 'B') out += message('2', "");
            if (t == 'D') out += message('n', "");
            if (t == 'E' || t == 'Q') out += message('C', std::string("UPDATE 1") + '\0');
          }
          put(conn.get(), out + ready);
          break;
        }
        case Answer::Refuse:
          put(conn.get(), errorResponse("42P01", "relation \"t\" does not exist") + ready);
          break;
        case Answer::AwaitCancel:
          // Sends nothing until the cancel request has been taken, so the client sees a statement
          // that never finishes.
          takeCancel();
          put(conn.get(),
              errorResponse("57014", "canceling statement due to user request") + ready);
          break;
        case Answer::HangUp:
          // Returning destroys conn, which closes the socket under the client.
          return;
      }
    }
    std::string rest;
    // After the script, the server still reads until the client terminates, so a late statement or
    // the Terminate finds a live peer.
    while (readStatement(conn.get(), rest)) {
    }
  }

  fs::path dir_;
  Fd listener_;
  std::atomic<int> cancels_ = 0;
  std::mutex mu_;
  std::vector<std::string> statements_;
  std::vector<std::string> parsedNames_;
  std::thread thread_;
};

using Answer = ScriptedServer::Answer;

PgConnPtr connect(const ScriptedServer& server) {
  PgConnPtr conn(PQconnectdb(server.conninfo().c_str()));
  EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  return conn;
}

TEST(PgStatement, ARefusedStatementKeepsItsSqlstateInEitherWordingAndTheConnectionGoesOn) {
  // The third answer serves the UPDATE after the two refusals, which shows the connection still
  // works.
  ScriptedServer server({Answer::Refuse, Answer::Refuse, Answer::Complete});
  PgConnPtr conn = connect(server);
  struct Case {
    PgErrorText wording;
    const char* message;
  };
  const Case cases[] = {
      {PgErrorText::Summary, "ERROR: relation \"t\" does not exist (SQLSTATE 42P01)"},
      {PgErrorText::Connection, "ERROR: relation \"t\" does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = runStatement(conn.get(), "SELECT * FROM t", {PgParam{"1"}, std::nullopt},
                          {.errorText = c.wording});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().code, "42P01");
    EXPECT_TRUE(r.error().is(PgErrorKind::Other));
  }
  auto done = runStatement(conn.get(), "UPDATE t SET v = 1");
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(done->affectedRows(), 1);
  // runStatement always uses the extended protocol, so even the parameterless UPDATE is sent as
  // Parse, Bind, Describe, Execute, Sync.
  EXPECT_EQ(server.statements(), (std::vector<std::string>{"PBDES", "PBDES", "PBDES"}));
}

TEST(PgStatement, PastItsDeadlineAStatementIsCancelledOnTheServerAndTheConnectionServesTheNext) {
  ScriptedServer server({Answer::AwaitCancel, Answer::Complete});
  PgConnPtr conn = connect(server);
  const auto start = std::chrono::steady_clock::now();
  // After 200 ms the cancel goes out, the server answers 57014, and that confirmed answer gives
  // the error its code.
  auto r = runStatement(conn.get(), "SELECT pg_sleep(60)", {}, {.timeout = 200ms});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(PgErrorKind::TimedOut));
  EXPECT_EQ(r.error().code, "57014");
  EXPECT_EQ(r.error().message, "statement cancelled: no answer within 200 ms");
  EXPECT_EQ(server.cancels(), 1);
  EXPECT_GE(took, 200ms);
  // The answer to the cancel comes at once, long before the five-second grace.
  EXPECT_LT(took, 3s);
  // The cancel's answer was read to its ReadyForQuery, so the connection takes the next statement.
  EXPECT_TRUE(runSimpleQuery(conn.get(), "SELECT 1").has_value());
}

TEST(PgStatement, AWaitThatGivesUpCancelsTheStatementAtOnce) {
  ScriptedServer server({Answer::AwaitCancel});
  PgConnPtr conn = connect(server);
  int waits = 0;
  PgWait givingUp = [&](int, short, std::optional<std::chrono::steady_clock::time_point>) {
    ++waits;
    return PgWaitResult::Interrupted;
  };
  // The wait gives up on its first call, so the cancel is sent and the answer is never read.
  auto r = runStatement(conn.get(), "SELECT pg_sleep(60)", {}, {.wait = givingUp});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(PgErrorKind::Interrupted));
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(server.cancels(), 1);
}

TEST(PgStatement, ALostConnectionIsToldByItsKind) {
  ScriptedServer server({Answer::HangUp});
  PgConnPtr conn = connect(server);
  auto r = runStatement(conn.get(), "SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(PgErrorKind::ConnectionClosed));
  // libpq's text for a hang-up spans several lines; it must arrive joined onto one.
  EXPECT_NE(r.error().message.find("server closed the connection unexpectedly"), std::string::npos)
      << r.error().message;
  EXPECT_EQ(r.error().message.find('\n'), std::string::npos);
}

TEST(PreparedStatement, PreparesOnFirstUseInTwoHalvesAndDeallocatesWhenDestroyed) {
  ScriptedServer server(
      {Answer::Complete, Answer::Complete, Answer::Complete, Answer::Refuse, Answer::Complete});
  PgConnPtr conn = connect(server);
  std::string name;
  {
    PreparedStatement st(conn.get(), "unit", "UPDATE t SET v = $1", 1);
    // The first send only puts the Parse and a Sync on the wire; finish sends the Bind, Describe,
    // Execute and Sync once the preparation succeeds.
    st.send({PgParam{"1"}});
    // The preparation is on its way; the statement itself follows once it is done.
    auto first = st.finish();
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_TRUE(st.run({std::nullopt}).has_value());
    // The third run meets the fourth answer in the script, a refusal.
    auto refused = st.run({PgParam{"x"}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "42P01");
    ASSERT_EQ(server.parsedNames().size(), 1u);
    name = server.parsedNames()[0];
  }
  EXPECT_TRUE(name.starts_with("unit_")) << name;
  // Only one Parse goes out for three runs, and the final Q is the destructor's DEALLOCATE.
  EXPECT_EQ(server.statements(), (std::vector<std::string>{"PS", "BDES", "BDES", "BDES", "Q"}));
}

TEST(PreparedStatement, AFailedPreparationIsTheRunsError) {
  ScriptedServer server({Answer::Refuse, Answer::Complete, Answer::Complete, Answer::Complete});
  PgConnPtr conn = connect(server);
  {
    PreparedStatement st(conn.get(), "unit", "INSERT INTO t VALUES ($1)", 1);
    auto r = st.run({PgParam{"1"}});
    ASSERT_FALSE(r.has_value());
    // A refused preparation leaves the statement unprepared, so the next run sends a Parse again.
    EXPECT_EQ(r.error().message, "ERROR: relation \"t\" does not exist (SQLSTATE 42P01)");
    // Still not prepared: the next run prepares first.
    EXPECT_TRUE(st.run({PgParam{"2"}}).has_value());
  }
  EXPECT_EQ(server.statements(), (std::vector<std::string>{"PS", "PS", "BDES", "Q"}));
}

}  // namespace
}  // namespace common
