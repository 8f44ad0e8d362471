#include "mibhost/agentx/answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mibhost::agentx {
namespace {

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

TEST(Answer, GetAndGetNextAnswerEachRangeInOrder) {
  CountingHandler h;
  Pdu r = answerGet(h, request(PduType::Get, {{{1, 7}, false, {}}, {{1, 2}, false, {}}}));
  EXPECT_EQ(r.header.type, PduType::Response);
  EXPECT_EQ(r.header.sessionId, 4u);
  EXPECT_EQ(r.header.transactionId, 5u);
  EXPECT_EQ(r.header.packetId, 6u);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(names(r), (std::vector<Oid>{{1, 7}, {1, 2}}));
  r = answerGetNext(h, request(PduType::GetNext, {{{1, 1}, true, {}}, {{1, 3}, false, {}}}));
  EXPECT_EQ(names(r), (std::vector<Oid>{{1, 1}, {1, 3}}));
  EXPECT_EQ(r.varbinds[1].type, VarType::EndOfMibView);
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
TEST(Answer, ARangeThatCannotBeAnsweredIsGenErrAtItsIndex) {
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

TEST(Answer, GetBulkRepeatsAfterTheNonRepeaters) {
  CountingHandler h;
  Pdu bulk = request(PduType::GetBulk, {{{1, 2}, false, {}}, {{}, false, {}}, {{1, 2}, false, {}}});
  bulk.nonRepeaters = 1;
  bulk.maxRepetitions = 5;
  Pdu r = answerGetBulk(h, bulk);
  // Non-repeater 1.3; then rounds (1.1, 1.3), (1.2, end), (1.3, end), and (end, end) ends
  // the answer. An exhausted range keeps answering endOfMibView named by its last name.
  EXPECT_EQ(names(r), (std::vector<Oid>{
                          {1, 3}, {1, 1}, {1, 3}, {1, 2}, {1, 3}, {1, 3}, {1, 3}, {1, 3}, {1, 3}}));
  EXPECT_EQ(r.varbinds[2].type, VarType::Integer);
  EXPECT_EQ(r.varbinds[4].type, VarType::EndOfMibView);
  EXPECT_EQ(r.varbinds.back().type, VarType::EndOfMibView);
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

TEST(Answer, ResponsesStayWithinTheMastersLimit) {
  // One binding of name 1.n and a 1000-byte text takes 4 + 12 + 4 + 1000 = 1020 bytes, after
  // 28 bytes of header and Response fields.
  WideHandler h(1000);
  Pdu bulk = request(PduType::GetBulk, {{{1, 0}, false, {}}, {{1, 0}, false, {}}});
  bulk.maxRepetitions = 10;
  EXPECT_EQ(answerGetBulk(h, bulk, 28 + 20 * 1020).varbinds.size(), 20u);
  // Only whole rounds that fit are kept.
  Pdu fewer = answerGetBulk(h, bulk, 28 + 7 * 1020);
  EXPECT_EQ(fewer.error, kNoError);
  EXPECT_EQ(names(fewer), (std::vector<Oid>{{1, 1}, {1, 1}, {1, 2}, {1, 2}, {1, 3}, {1, 3}}));
  EXPECT_LE(encodePdu(fewer).size(), 28u + 7 * 1020);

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

TEST(Answer, SetPhasesAreRefused) {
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

}  // namespace
}  // namespace mibhost::agentx
