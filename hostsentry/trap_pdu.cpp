/*
 * Turns SNMPv2c trap messages into BER bytes and reads them back. Encoding works inside-out: each
 * binding is built, then wrapped into the binding list, the PDU and the message, with putElement
 * writing each tag and length once the contents are complete. Decoding works outside-in through
 * Reader, which takes one element at a time from a span and refuses any length that runs past what
 * is left, and each layer must be used up exactly. OIDs travel as dotted text: parseOid and
 * oidContents write them, oidValue and formatOid read them, and every failure comes back as a
 * common::Error, wrapped with the name of the field where it occurred.
 */
#include "hostsentry/trap_pdu.h"

#include <charconv>
#include <limits>

namespace hostsentry {
namespace {

// 0x43 is application tag 3 and 0xA7 is context-specific constructed tag [7]; every other tag here
// is universal.
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kObjectId = 0x06;
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kTimeTicks = 0x43;
constexpr std::uint8_t kTrapPdu = 0xA7;
// The value of the version field; 1 means SNMPv2c.
constexpr std::int32_t kVersion2c = 1;

// Below 128 the length is one byte; otherwise its significant bytes are collected lowest first and
// written back highest first after 0x80 | count. For example, 200 becomes 81 C8 and 70000
// (0x011170) becomes 83 01 11 70. Zero takes the short form, so the loop never sees it.
void putLength(Bytes& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
    return;
  }
  std::uint8_t be[sizeof(std::size_t)];
  int count = 0;
  for (std::size_t v = n; v != 0; v >>= 8) be[count++] = static_cast<std::uint8_t>(v & 0xFF);
  out.push_back(static_cast<std::uint8_t>(0x80 | count));
  while (count > 0) out.push_back(be[--count]);
}

// Needs the complete contents first, because their size is written ahead of them.
void putElement(Bytes& out, std::uint8_t tag, const Bytes& contents) {
  out.push_back(tag);
  putLength(out, contents.size());
  out.insert(out.end(), contents.begin(), contents.end());
}

// Minimal two's complement of a value that fits in 64 bits.
Bytes integerContents(std::int64_t v) {
  // Writes all eight bytes big-endian, then trims from the front. For 128, 00..00 80 stops at the
  // last 00 because 0x80 has its top bit set, giving 00 80; -129 gives FF 7F; the bound skip + 1
  // keeps at least one byte, so 0 is 00. A TimeTicks of 0xFFFFFFFF, widened to 64 bits, keeps a
  // leading 00 and takes five bytes.
  Bytes be;
  for (int shift = 56; shift >= 0; shift -= 8) be.push_back(static_cast<std::uint8_t>(v >> shift));
  std::size_t skip = 0;
  // Drop a leading byte while the next one still carries the sign.
  while (skip + 1 < be.size() && ((be[skip] == 0x00 && (be[skip + 1] & 0x80) == 0) ||
                                  (be[skip] == 0xFF && (be[skip + 1] & 0x80) != 0)))
    ++skip;
  return Bytes(be.begin() + static_cast<std::ptrdiff_t>(skip), be.end());
}

// Expects at least two arcs, which parseOid guarantees. The first two arcs are combined in 64 bits
// so 40X + Y cannot wrap. Each sub-identifier is cut into 7-bit groups, lowest first into tmp (ten
// groups cover 64 bits), then written highest first with 0x80 on all but the last. For example,
// 7000 gives B6 58 and 58213 gives 83 C6 65; do-while makes 0 a single 00 byte.
Bytes oidContents(std::span<const std::uint32_t> arcs) {
  Bytes out;
  auto putSub = [&](std::uint64_t v) {
    std::uint8_t tmp[10];
    int n = 0;
    do {
      tmp[n++] = static_cast<std::uint8_t>(v & 0x7F);
      v >>= 7;
    } while (v != 0);
    while (n > 1) out.push_back(static_cast<std::uint8_t>(tmp[--n] | 0x80));
    out.push_back(tmp[0]);
  };
  putSub(std::uint64_t{arcs[0]} * 40 + arcs[1]);
  for (std::size_t i = 2; i < arcs.size(); ++i) putSub(arcs[i]);
  return out;
}

// A bounded reader over the input; every read checks what is left.
struct Reader {
  // The unread rest of the input; each successful read shortens it from the front.
  std::span<const std::uint8_t> in;

  // Callers use this to refuse trailing bytes and to end the binding loop.
  bool empty() const { return in.empty(); }

  // Tag and contents of the next element.
  std::expected<std::pair<std::uint8_t, std::span<const std::uint8_t>>, common::Error> element() {
    // Only the definite length forms are read: one short byte, or 0x81 to 0x84 followed by that
    // many bytes; 0x80 (indefinite) and longer forms are refused.
    if (in.size() < 2) return std::unexpected(common::Error("truncated element"));
    std::uint8_t tag = in[0];
    std::size_t len = in[1];
    std::size_t pos = 2;
    if (len & 0x80) {
      std::size_t count = len & 0x7F;
      if (count == 0 || count > 4) return std::unexpected(common::Error("unsupported length form"));
      if (in.size() < pos + count) return std::unexpected(common::Error("truncated length"));
      len = 0;
      for (std::size_t i = 0; i < count; ++i) len = (len << 8) | in[pos++];
    }
    // pos never exceeds in.size() here, so this subtraction cannot wrap, unlike pos + len.
    if (in.size() - pos < len)
      return std::unexpected(common::Error("element longer than its container"));
    auto contents = in.subspan(pos, len);
    in = in.subspan(pos + len);
    return std::pair{tag, contents};
  }

  std::expected<std::span<const std::uint8_t>, common::Error> expect(std::uint8_t tag,
                                                                     const char* what) {
    // Errors from element() are wrapped with `what`; a wrong tag gets its own error.
    auto e = element();
    if (!e) return std::unexpected(e.error().wrap(what));
    if (e->first != tag)
      return std::unexpected(common::Error(std::string(what) + ": unexpected tag"));
    return e->second;
  }
};

// Starts from all ones when the first byte has its top bit set, then shifts in each byte through
// unsigned arithmetic, so that signed overflow is avoided. For example, FF 7F gives -1, then
// ...FFFF, then ...FF7F, which is -129. maxLen is 4 for INTEGER and 5 for TimeTicks, which may
// need a leading 00.
std::expected<std::int64_t, common::Error> integerValue(std::span<const std::uint8_t> c,
                                                        std::size_t maxLen) {
  if (c.empty() || c.size() > maxLen) return std::unexpected(common::Error("bad integer length"));
  std::int64_t v = (c[0] & 0x80) ? -1 : 0;
  for (std::uint8_t b : c) v = static_cast<std::int64_t>(static_cast<std::uint64_t>(v) << 8 | b);
  return v;
}

std::expected<std::int32_t, common::Error> int32Value(std::span<const std::uint8_t> c) {
  auto v = integerValue(c, 4);
  if (!v) return std::unexpected(v.error());
  // With at most four bytes the value already lies in the int32 range, so the cast keeps it.
  return static_cast<std::int32_t>(*v);
}

std::expected<std::int32_t, common::Error> expectInt32(Reader& r, const char* what) {
  auto c = r.expect(kInteger, what);
  if (!c) return std::unexpected(c.error());
  auto v = int32Value(*c);
  if (!v) return std::unexpected(v.error().wrap(what));
  return *v;
}

// A group 0x80 at the start of a sub-identifier only pads it and is refused. The first finished
// sub-identifier is split: below 40 gives 0.v, below 80 gives 1.(v-40), and from 80 up gives
// 2.(v-80). For example, 2B (43) gives 1.3, and 88 37 (1079) gives 2.999.
std::expected<std::string, common::Error> oidValue(std::span<const std::uint8_t> c) {
  if (c.empty()) return std::unexpected(common::Error("empty OID"));
  std::vector<std::uint32_t> arcs;
  std::uint64_t v = 0;
  bool inSub = false;
  for (std::uint8_t b : c) {
    if (!inSub && b == 0x80)
      return std::unexpected(common::Error("OID sub-identifier not minimal"));
    v = (v << 7) | (b & 0x7F);
    // Every sub-identifier, the combined first one included, is held in 32 bits.
    if (v > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(common::Error("OID sub-identifier too large"));
    inSub = (b & 0x80) != 0;
    if (inSub) continue;
    if (arcs.empty()) {
      std::uint64_t first = v < 40 ? 0 : v < 80 ? 1 : 2;
      arcs.push_back(static_cast<std::uint32_t>(first));
      arcs.push_back(static_cast<std::uint32_t>(v - first * 40));
    } else {
      arcs.push_back(static_cast<std::uint32_t>(v));
    }
    v = 0;
  }
  // A last byte with its continuation bit still set leaves a sub-identifier unfinished.
  if (inSub) return std::unexpected(common::Error("truncated OID"));
  return formatOid(arcs);
}

std::expected<VarBind, common::Error> decodeVarBind(std::span<const std::uint8_t> c) {
  // A binding must hold exactly a name and one value, with nothing after them.
  Reader r{c};
  auto name = r.expect(kObjectId, "binding name");
  if (!name) return std::unexpected(name.error());
  VarBind vb;
  auto oid = oidValue(*name);
  if (!oid) return std::unexpected(oid.error().wrap("binding name"));
  vb.oid = *oid;
  auto value = r.element();
  if (!value) return std::unexpected(value.error().wrap("binding value"));
  if (!r.empty()) return std::unexpected(common::Error("trailing bytes in binding"));
  auto [tag, contents] = *value;
  switch (tag) {
    case kInteger: {
      auto v = int32Value(contents);
      if (!v) return std::unexpected(v.error().wrap("binding value"));
      vb.value = *v;
      break;
    }
    case kOctetString:
      vb.value = std::string(contents.begin(), contents.end());
      break;
    case kObjectId: {
      auto v = oidValue(contents);
      if (!v) return std::unexpected(v.error().wrap("binding value"));
      vb.value = ObjectId{*v};
      break;
    }
    case kTimeTicks: {
      // Five bytes are allowed, then the value must lie in 0 to 2^32-1, because a positive value
      // with the top bit set needs a leading 00.
      auto v = integerValue(contents, 5);
      if (!v || *v < 0 || *v > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(common::Error("binding value: bad TimeTicks"));
      vb.value = TimeTicks{static_cast<std::uint32_t>(*v)};
      break;
    }
    default:
      return std::unexpected(common::Error("binding value: unsupported type"));
  }
  return vb;
}

}  // namespace

// from_chars into uint32 refuses signs, values past 32 bits and text that does not parse to its
// end; an empty part catches "", "1..3" and "1.3.". The final check keeps 40 * first + second
// within 32 bits: when the first arc is 2, the second may be at most 4294967215.
std::expected<std::vector<std::uint32_t>, common::Error> parseOid(std::string_view dotted) {
  std::string_view s = dotted;
  if (s.starts_with('.')) s.remove_prefix(1);
  std::vector<std::uint32_t> arcs;
  while (true) {
    std::size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || ec != std::errc() || p != part.data() + part.size())
      return std::unexpected(common::Error("invalid OID " + std::string(dotted)));
    arcs.push_back(v);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) ||
      (arcs[0] == 2 && arcs[1] > std::numeric_limits<std::uint32_t>::max() - 80))
    return std::unexpected(common::Error("invalid OID " + std::string(dotted)));
  return arcs;
}

// Each arc is prefixed with a dot, so no arcs give an empty string.
std::string formatOid(std::span<const std::uint32_t> arcs) {
  std::string out;
  for (std::uint32_t a : arcs) {
    out += '.';
    out += std::to_string(a);
  }
  return out;
}

// Each binding is wrapped as its own SEQUENCE and appended to the list before the outer layers are
// built; the trailing else serves TimeTicks, the only alternative left.
std::expected<Bytes, common::Error> encodeTrapMessage(const TrapMessage& m) {
  Bytes list;
  for (const VarBind& vb : m.bindings) {
    auto name = parseOid(vb.oid);
    if (!name) return std::unexpected(name.error());
    Bytes bind;
    putElement(bind, kObjectId, oidContents(*name));
    if (auto* i = std::get_if<std::int32_t>(&vb.value)) {
      putElement(bind, kInteger, integerContents(*i));
    } else if (auto* s = std::get_if<std::string>(&vb.value)) {
      putElement(bind, kOctetString, Bytes(s->begin(), s->end()));
    } else if (auto* o = std::get_if<ObjectId>(&vb.value)) {
      auto arcs = parseOid(o->dotted);
      if (!arcs) return std::unexpected(arcs.error());
      putElement(bind, kObjectId, oidContents(*arcs));
    } else {
      putElement(bind, kTimeTicks, integerContents(std::get<TimeTicks>(vb.value).ticks));
    }
    putElement(list, kSequence, bind);
  }
  Bytes pdu;
  putElement(pdu, kInteger, integerContents(m.requestId));
  // A trap always carries 0 in both error fields; decodeTrapMessage insists on it.
  putElement(pdu, kInteger, integerContents(0));  // error-status
  putElement(pdu, kInteger, integerContents(0));  // error-index
  putElement(pdu, kSequence, list);
  Bytes msg;
  putElement(msg, kInteger, integerContents(kVersion2c));
  putElement(msg, kOctetString, Bytes(m.community.begin(), m.community.end()));
  putElement(msg, kTrapPdu, pdu);
  Bytes out;
  putElement(out, kSequence, msg);
  return out;
}

std::expected<TrapMessage, common::Error> decodeTrapMessage(std::span<const std::uint8_t> bytes) {
  Reader top{bytes};
  auto msg = top.expect(kSequence, "message");
  if (!msg) return std::unexpected(msg.error());
  // Anything after the outer SEQUENCE makes the input refused, not ignored.
  if (!top.empty()) return std::unexpected(common::Error("trailing bytes after message"));
  Reader r{*msg};
  auto version = expectInt32(r, "version");
  if (!version) return std::unexpected(version.error());
  if (*version != kVersion2c) return std::unexpected(common::Error("version: not SNMPv2c"));
  auto community = r.expect(kOctetString, "community");
  if (!community) return std::unexpected(community.error());
  auto pdu = r.expect(kTrapPdu, "PDU");
  if (!pdu) return std::unexpected(pdu.error());
  if (!r.empty()) return std::unexpected(common::Error("trailing bytes after PDU"));

  TrapMessage m;
  m.community.assign(community->begin(), community->end());
  Reader p{*pdu};
  auto requestId = expectInt32(p, "request-id");
  if (!requestId) return std::unexpected(requestId.error());
  m.requestId = *requestId;
  // Both error fields share one check: each must be an INTEGER equal to 0.
  for (const char* what : {"error-status", "error-index"}) {
    auto v = expectInt32(p, what);
    if (!v) return std::unexpected(v.error());
    if (*v != 0) return std::unexpected(common::Error(std::string(what) + ": not 0"));
  }
  auto list = p.expect(kSequence, "bindings");
  if (!list) return std::unexpected(list.error());
  if (!p.empty()) return std::unexpected(common::Error("trailing bytes after bindings"));
  Reader l{*list};
  // Reads bindings until the list is used up; an empty list gives a message with no bindings.
  while (!l.empty()) {
    auto bind = l.expect(kSequence, "binding");
    if (!bind) return std::unexpected(bind.error());
    auto vb = decodeVarBind(*bind);
    if (!vb) return std::unexpected(vb.error());
    m.bindings.push_back(std::move(*vb));
  }
  return m;
}

}  // namespace hostsentry
