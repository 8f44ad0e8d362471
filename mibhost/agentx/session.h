// The AgentX sub-agent side of a connection to a master agent, on the calling thread alone:
// one poll() loop over the socket and the process's stop (common::requestStop), whose states
// are open, register, serve and re-open. Once registered it heals a lost connection by
// itself: it dials again every reconnect interval, then opens and registers the session
// again, answering the master's requests in between.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/fd.h"
#include "mibhost/agentx/answer.h"
#include "mibhost/agentx/pdu.h"
#include "mibhost/error.h"
#include "mibhost/oid.h"

namespace mibhost::agentx {

// What Client::run() tells its caller as it goes.
struct ClientHooks {
  // Once, on the first registration.
  std::function<void()> registered;
  // After every request answered, after every re-open, and at least every `beatEvery`
  // while waiting: each run proves the loop alive.
  std::function<void()> beat;
  std::chrono::milliseconds beatEvery{1000};
};

class Client {
 public:
  // Connects to a stream socket ("unix" only). Error text: "dial unix PATH: <system text>".
  static std::expected<Client, Error> dial(const std::string& network, const std::string& address);

  void setTimeout(std::chrono::seconds t) { timeout_ = t; }
  void setReconnectInterval(std::chrono::milliseconds d) { reconnectInterval_ = d; }

  using Hooks = ClientHooks;

  // Opens a session (null identifier, empty description), registers `subtree` with
  // `priority` (no range, default context), then answers the master's requests with
  // `handler` until a stop is requested. A refused or unanswered Open or Register before
  // the first registration is returned (a non-zero Response error by its AgentX name); after
  // it, only a stop ends the loop.
  std::expected<void, Error> run(Handler& handler, const Oid& subtree, std::uint8_t priority,
                                 const Hooks& hooks = {});

  // Sends Close with `reason` and waits at most `wait` for the master's Response, a stop
  // notwithstanding. Nothing is sent while no session is open.
  std::expected<void, Error> close(std::uint8_t reason, std::chrono::milliseconds wait);

  // The connection's state and the work done, for the service's status line.
  struct Stats {
    bool connected = true;         // false from a lost connection until its session is re-opened
    std::uint64_t answered = 0;    // Responses sent to the master's requests
    std::uint64_t reconnects = 0;  // connections opened again after a loss
  };
  Stats stats() const { return stats_; }
  // The session's id given by the master's Response to Open.
  std::uint32_t sessionId() const { return sessionId_; }

 private:
  enum class State { Open, Register, Serve, Reconnect };
  enum class Event { Read, Lost, TimedOut, Stopped };
  // Session, transaction and packet id: snmpd resends a request with all three unchanged.
  using RequestKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
  using Clock = std::chrono::steady_clock;

  Client(std::string network, std::string address, common::Fd fd);
  // Waits for the socket (none while reconnecting), a stop when `watchStop`, or `deadline`;
  // reads what has come.
  Event wait(std::optional<Clock::time_point> deadline, bool watchStop);
  // Reads what the socket holds without waiting; false once the connection is lost.
  bool readAvailable();
  // Takes one PDU read from the master; false when it ends the connection.
  bool take(Pdu pdu);
  // Sends one of our requests with the next packet id; its Response is awaited from now.
  void sendRequest(Pdu pdu);
  bool write(const Pdu& pdu);
  // Answers the oldest of the master's requests.
  void answerNext(Handler& handler);
  // Drops the connection and what came on it; the next dial is one interval away.
  void connectionLost(bool say);
  // The awaited Response, or why there is none; an AgentX error comes by its name.
  std::expected<Pdu, Error> takeReply();

  const std::string network_;
  const std::string address_;
  std::chrono::seconds timeout_{60};
  std::chrono::milliseconds reconnectInterval_{5000};

  common::Fd fd_;
  std::vector<std::uint8_t> in_;  // bytes read that do not make a whole PDU yet
  bool lost_ = false;             // the connection ended or went out of step while reading
  State state_ = State::Open;
  bool registeredOnce_ = false;
  bool opened_ = false;  // the master has answered our Open on this connection
  std::uint32_t sessionId_ = 0;
  std::uint32_t nextPacketId_ = 0;
  Pdu register_;
  // Our request in flight, its deadline and, once come, its Response.
  std::optional<std::uint32_t> awaited_;
  Clock::time_point awaitedBy_{};
  std::optional<Pdu> reply_;
  // The master's requests read and not yet answered, and the latest taken for an answer
  // (the one being answered among them).
  std::deque<Pdu> requests_;
  std::array<std::optional<RequestKey>, 16> answered_{};
  std::size_t nextAnswered_ = 0;
  Clock::time_point nextDial_{};
  Stats stats_;
};

}  // namespace mibhost::agentx
