/*
 * Builds Response PDUs for the master's requests by asking a Handler one search range at a time
 * and keeping the result within a byte limit. Get and GetNext go through answerEach, which asks
 * each range in order. GetBulk asks the non-repeaters once, then repeats over copies of the
 * remaining ranges, moving each one forward to its last answer. Sizes come from encodedSize rather
 * than from encoding, so they are right only while encodedSize matches what encodePdu writes. A
 * handler failure at any point replaces everything gathered with a genErr Response, and an
 * overflow gives tooBig.
 */
#include "mibhost/agentx/answer.h"

#include <algorithm>
#include <vector>

#include "common/logf.h"

namespace mibhost::agentx {
namespace {

// Copies the three ids the master matches a Response against. Every other field is left as a
// default-constructed Pdu has it.
Pdu responseTo(const Pdu& request) {
  Pdu r;
  r.header.type = PduType::Response;
  r.header.sessionId = request.header.sessionId;
  r.header.transactionId = request.header.transactionId;
  r.header.packetId = request.header.packetId;
  return r;
}

// Bytes of a Response with the given bindings, header included.
std::size_t responseSize(const std::vector<VarBind>& binds) {
  // The fixed part is counted once however many bindings there are, so an empty list gives the
  // size of a bare Response.
  std::size_t size = kHeaderSize + kResponseFixedSize;
  for (const auto& vb : binds) size += encodedSize(vb);
  return size;
}

// `first` is used only in the log line. The bindings are dropped so the tooBig Response is as
// small as a Response can be, and index is 1 whichever binding crossed the limit.
Pdu tooBig(Pdu r, std::size_t size, std::size_t maxSize, const Oid& first) {
  common::logf("  -> response of %d bytes is over the %d the master accepts: tooBig for %s", size,
               maxSize, oidText(first));
  r.varbinds.clear();
  r.error = kTooBig;
  r.index = 1;
  return r;
}

// The request's ranges as Null bindings, genErr at the range numbered `index` (1-based).
Pdu genErr(const Pdu& request, Pdu r, std::size_t index, const Error& why) {
  common::logf("  -> genErr for %s: %s", oidText(request.ranges[index - 1].start), why.message);
  r.varbinds.clear();
  // There is one Null binding per request range, not per answer, so a GetBulk genErr carries each
  // repeater once whatever maxRepetitions asked for.
  for (const auto& range : request.ranges)
    r.varbinds.push_back(emptyBind(VarType::Null, range.start));
  r.error = kGenErr;
  r.index = static_cast<std::uint16_t>(index);
  return r;
}

// Get and GetNext: each range once, in order.
template <class Ask>
Pdu answerEach(const Pdu& request, std::size_t maxSize, Ask ask) {
  Pdu r = responseTo(request);
  for (std::size_t i = 0; i < request.ranges.size(); ++i) {
    auto vb = ask(request.ranges[i]);
    // The first failure stops the loop. Later ranges are never asked, and genErr discards the
    // bindings already gathered.
    if (!vb) return genErr(request, std::move(r), i + 1, vb.error());
    r.varbinds.push_back(std::move(*vb));
  }
  std::size_t size = responseSize(r.varbinds);
  if (size > maxSize) {
    // Name the binding that crosses the limit.
    std::size_t upTo = kHeaderSize + kResponseFixedSize;
    // This loop always returns, because when the full total exceeds maxSize some prefix of the
    // bindings does too. With fixed part F, two bindings of 1020 bytes and maxSize = F + 2039, the
    // first brings upTo to F + 1020, which fits, and the second brings it to F + 2040, so the
    // second binding's name is logged.
    for (const auto& vb : r.varbinds) {
      upTo += encodedSize(vb);
      if (upTo > maxSize) return tooBig(std::move(r), size, maxSize, vb.name);
    }
  }
  return r;
}

}  // namespace

Pdu answerGet(Handler& handler, const Pdu& request, std::size_t maxSize) {
  return answerEach(request, maxSize,
                    [&](const SearchRange& range) { return handler.get(range.start); });
}

Pdu answerGetNext(Handler& handler, const Pdu& request, std::size_t maxSize) {
  return answerEach(request, maxSize, [&](const SearchRange& range) {
    return handler.getNext(range.start, range.include, range.end);
  });
}

// Non-repeaters once each, then the repeaters round by round, each step continuing after the
// previous answer of its range. Stops early once every repeater is at the end of the view,
// and keeps only the whole rounds that fit in `maxSize`.
Pdu answerGetBulk(Handler& handler, const Pdu& request, std::size_t maxSize) {
  Pdu r = responseTo(request);
  if (request.ranges.empty()) return r;
  // A nonRepeaters count larger than the number of ranges is clamped, which makes every range a
  // non-repeater and leaves no rounds.
  std::size_t n = std::min<std::size_t>(request.nonRepeaters, request.ranges.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& range = request.ranges[i];
    auto vb = handler.getNext(range.start, range.include, range.end);
    if (!vb) return genErr(request, std::move(r), i + 1, vb.error());
    r.varbinds.push_back(std::move(*vb));
  }
  std::size_t size = responseSize(r.varbinds);
  // When the non-repeaters alone overflow, the logged name is the first range's start, not the
  // binding that crossed the limit.
  if (size > maxSize) return tooBig(std::move(r), size, maxSize, request.ranges.front().start);
  // These are copies because each repeater's start and include are rewritten after every step,
  // while the request stays const.
  std::vector<SearchRange> repeaters(request.ranges.begin() + static_cast<std::ptrdiff_t>(n),
                                     request.ranges.end());
  // Once a repeater reaches endOfMibView it is never asked again. It then answers endOfMibView
  // named by its current start: the last name it returned, or the request's start if it never
  // returned one.
  std::vector<bool> done(repeaters.size(), false);
  int rounds = 0;
  for (int rep = 0; rep < request.maxRepetitions && !repeaters.empty(); ++rep) {
    std::vector<VarBind> round;
    bool any = false;
    for (std::size_t i = 0; i < repeaters.size(); ++i) {
      auto& range = repeaters[i];
      if (done[i]) {
        round.push_back(emptyBind(VarType::EndOfMibView, range.start));
        continue;
      }
      auto answer = handler.getNext(range.start, range.include, range.end);
      // n + i + 1 maps the repeater back to its 1-based position among all request ranges. Rounds
      // already kept are discarded as well.
      if (!answer) return genErr(request, std::move(r), n + i + 1, answer.error());
      VarBind vb = std::move(*answer);
      if (vb.type == VarType::EndOfMibView) {
        done[i] = true;
      } else {
        // The next step must land strictly after this name, which is why include is cleared.
        range.start = vb.name;
        range.include = false;
        any = true;
      }
      round.push_back(std::move(vb));
    }
    // Only the bindings' bytes are counted here, because the fixed part is already in `size`.
    std::size_t roundSize = responseSize(round) - kHeaderSize - kResponseFixedSize;
    if (size + roundSize > maxSize) {
      // A first round that does not fit also discards the non-repeaters. Otherwise, with two
      // repeaters and room for seven bindings after the fixed part, three rounds (six bindings)
      // are kept and the fourth is dropped whole.
      if (rounds == 0) return tooBig(std::move(r), size + roundSize, maxSize, round.front().name);
      common::logf("  -> GetBulk answer cut to %d repetitions to stay within %d bytes (next: %s)",
                   rounds, maxSize, oidText(round.front().name));
      break;
    }
    size += roundSize;
    ++rounds;
    for (auto& vb : round) r.varbinds.push_back(std::move(vb));
    // A round in which every repeater was at the end is still kept, and it then stops further
    // rounds.
    if (!any) break;
  }
  return r;
}

std::optional<Pdu> answerRequest(Handler& handler, const Pdu& request, std::size_t maxSize) {
  switch (request.header.type) {
    case PduType::Get:
      return answerGet(handler, request, maxSize);
    case PduType::GetNext:
      return answerGetNext(handler, request, maxSize);
    case PduType::GetBulk:
      return answerGetBulk(handler, request, maxSize);
    case PduType::TestSet:
    case PduType::CommitSet:
    case PduType::UndoSet: {
      Pdu r = responseTo(request);
      // TestSet is refused at index 1. CommitSet and UndoSet only report failure, and their index
      // stays as responseTo left it.
      if (request.header.type == PduType::TestSet) {
        r.error = kNotWritable;
        r.index = 1;
      } else {
        r.error = request.header.type == PduType::CommitSet ? kCommitFailed : kUndoFailed;
      }
      return r;
    }
    // CleanupSet and every other type get no Response.
    default:
      return std::nullopt;
  }
}

}  // namespace mibhost::agentx
