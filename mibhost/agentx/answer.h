// Answering the master's requests: pure functions of a request PDU and a handler, with no
// socket, so that every case is tested as a table.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>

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

// The values served, asked one range at a time.
class Handler {
 public:
  virtual ~Handler() = default;
  // A value binding named by `oid`, or noSuchObject / noSuchInstance named by `oid`.
  virtual Answer get(const Oid& oid) = 0;
  // A value binding, or endOfMibView named by `from`.
  virtual Answer getNext(const Oid& from, bool includeFrom, const Oid& to) = 0;
  // Called once a request's Response has been sent (or could not be): the work its answer
  // did not need to wait for.
  virtual void answered() {}
};

// The Response to a Get, GetNext or GetBulk, never larger than `maxSize`: Get and GetNext
// answer tooBig, GetBulk gives fewer repetitions (tooBig when not even one round fits). A
// range the handler cannot answer makes the whole Response genErr, with its index.
Pdu answerGet(Handler& handler, const Pdu& request, std::size_t maxSize = kMaxResponseSize);
Pdu answerGetNext(Handler& handler, const Pdu& request, std::size_t maxSize = kMaxResponseSize);
Pdu answerGetBulk(Handler& handler, const Pdu& request, std::size_t maxSize = kMaxResponseSize);

// Any request PDU from the master: the three above, a refusal for the Set phases (nothing
// here is writable), nothing when no answer is due (CleanupSet and PDUs a sub-agent is never
// sent).
std::optional<Pdu> answerRequest(Handler& handler, const Pdu& request,
                                 std::size_t maxSize = kMaxResponseSize);

}  // namespace mibhost::agentx
