// The AgentX sub-agent side of a connection to a master agent: the socket, a receiver and a
// dispatcher thread, sessions with Open/Register/Close, and the healing of a lost connection
// (reconnect, re-open, re-register).
//
// The receiver reads every PDU: Responses to our own requests wake their waiter, requests
// from the master go to the dispatcher's queue. The dispatcher answers the master's requests
// one at a time and re-opens the sessions after a reconnect; it must not be the receiver,
// since re-opening waits for the master's Responses. Writes to the socket, from whichever
// thread, are serialised by one lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/fd.h"
#include "mibhost/agentx/pdu.h"
#include "mibhost/error.h"
#include "mibhost/oid.h"

namespace mibhost::agentx {

// snmpd reads a sub-agent's PDU into a 64 KiB buffer and drops the sub-agent when a PDU does
// not fit, so no Response of ours is larger than this, header included.
inline constexpr std::size_t kMaxResponseSize = 65536;

// What a handler gives for one search range: a binding, or the reason it cannot answer now
// (the master is then told genErr, never that the value or the view ends there).
using Answer = std::expected<VarBind, Error>;

// Answers the master's requests, one at a time, on the dispatcher thread.
class Handler {
 public:
  virtual ~Handler() = default;
  // A value binding named by `oid`, or noSuchObject / noSuchInstance named by `oid`.
  virtual Answer get(const Oid& oid) = 0;
  // A value binding, or endOfMibView named by `from`.
  virtual Answer getNext(const Oid& from, bool includeFrom, const Oid& to) = 0;
};

// Answers one request PDU from the master with a handler; nothing when no answer is due
// (CleanupSet and PDUs a sub-agent is never sent). A Response is never larger than
// `maxSize`: GetBulk gives fewer repetitions, Get and GetNext answer tooBig. A range the
// handler cannot answer makes the whole Response genErr, with its index.
std::optional<Pdu> answerRequest(Handler& handler, const Pdu& request,
                                 std::size_t maxSize = kMaxResponseSize);

class Client;

class Session {
 public:
  void setHandler(Handler* handler);
  // Registers `subtree` with the given priority (no range, default context).
  std::expected<void, Error> registerSubtree(std::uint8_t priority, const Oid& subtree);
  // Sends Close with `reason` and waits at most `wait` for the master's Response. The session
  // is not re-opened after this.
  std::expected<void, Error> close(std::uint8_t reason, std::chrono::milliseconds wait);
  std::uint32_t id() const;

 private:
  friend class Client;
  explicit Session(Client& c) : client_(c) {}
  Client& client_;
  // Guarded by the client's state lock.
  std::uint32_t id_ = 0;
  Pdu open_;
  std::optional<Pdu> register_;
  Handler* handler_ = nullptr;
  bool closedByUs_ = false;
};

class Client {
 public:
  // Connects to a stream socket ("unix" only). Error text: "dial unix PATH: <system text>".
  static std::expected<std::unique_ptr<Client>, Error> dial(const std::string& network,
                                                            const std::string& address);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void setTimeout(std::chrono::seconds t) { timeout_ = t; }
  void setReconnectInterval(std::chrono::milliseconds d) { reconnectInterval_ = d; }

  // Sends Open (null identifier, empty description) and waits for the Response.
  std::expected<Session*, Error> openSession();

  // The connection's state and the work done, for the service's status line.
  struct Stats {
    bool connected = true;         // false from a lost connection until its sessions are re-opened
    std::uint64_t answered = 0;    // Responses sent to the master's requests
    std::uint64_t reconnects = 0;  // connections opened again after a loss
  };
  Stats stats() const;

  // `beat` runs on the dispatcher thread after every request it answers, after every re-open
  // and at least every `every` while it waits: each run proves the dispatcher alive.
  void setHeartbeat(std::chrono::milliseconds every, std::function<void()> beat);

  // Stops the threads and closes the socket.
  void close();

 private:
  friend class Session;
  // A request from the master, with the connection it came on.
  struct Queued {
    Pdu pdu;
    std::uint64_t connection;
  };
  // Session, transaction and packet id: snmpd resends a request with all three unchanged.
  using RequestKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

  Client(std::string network, std::string address, common::Fd fd);
  void start();
  void receiveLoop();
  void dispatchLoop();
  // Takes one PDU read from the master.
  void received(Pdu pdu);
  bool reconnect();  // false when stopping
  void reopenSessions();
  // Writes `bytes` whole, unless the connection is no longer `connection`.
  void write(const std::vector<std::uint8_t>& bytes, std::uint64_t connection);
  // Sends `pdu` with the next packet id and waits for its Response (at most `wait`); a
  // non-zero Response error becomes an Error with its AgentX name.
  std::expected<Pdu, Error> request(Pdu pdu, std::chrono::milliseconds wait);
  void failPending(const std::string& why);
  Session* sessionById(std::uint32_t id);
  bool isDuplicate(const RequestKey& key) const;

  const std::string network_;
  const std::string address_;
  std::chrono::seconds timeout_{60};
  std::chrono::milliseconds reconnectInterval_{5000};

  std::mutex writeMu_;     // held while writing to the socket; taken before mu_
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  common::Fd fd_;
  std::uint64_t connection_ = 0;  // counts connections, so that no answer reaches a later one
  bool stopping_ = false;
  bool reopenDue_ = false;
  std::uint32_t nextPacketId_ = 0;
  std::map<std::uint32_t, std::optional<std::expected<Pdu, Error>>> pending_;
  std::deque<Queued> requests_;
  std::optional<RequestKey> inProgress_;
  std::vector<std::unique_ptr<Session>> sessions_;
  bool connected_ = true;
  std::uint64_t answered_ = 0;
  std::uint64_t reconnects_ = 0;
  std::chrono::milliseconds beatEvery_{0};
  std::function<void()> beat_;

  std::thread receiver_;
  std::thread dispatcher_;
};

}  // namespace mibhost::agentx
