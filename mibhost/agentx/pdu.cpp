/*
 * Converts AgentX PDUs between byte buffers and Pdu values. decodeHeader checks the fixed header.
 * decodePdu then runs a Reader over the payload in the byte order named by the header's flag and
 * picks fields by PDU type. encodePdu runs a Writer the same way and patches the payload length
 * into the header last. Reader failures are sticky, so decoding reads every field without checks
 * and tests for failure once at the end. encodedSize predicts the bytes writeVarBind produces for
 * one binding, so the two must change together.
 */
#include "mibhost/agentx/pdu.h"

#include <string_view>

namespace mibhost::agentx {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Reads fields in one byte order; the first shortfall or bad field sets `failure` and every
// later read returns zeros.
class Reader {
 public:
  Reader(Bytes bytes, bool bigEndian) : bytes_(bytes), big_(bigEndian) {}

  bool ok() const { return failure_.empty(); }
  bool atEnd() const { return pos_ >= bytes_.size(); }
  const std::string& failure() const { return failure_; }
  // Only the first reason is kept, so the reported failure names the earliest bad field rather
  // than the zeros read after it.
  void fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
  }

  std::uint8_t u8() {
    if (!need(1)) return 0;
    return bytes_[pos_++];
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(uint(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(uint(4)); }
  std::uint64_t u64() { return uint(8); }

  // Reads the four-byte OID header (sub-identifier count, prefix, include, reserved), then the
  // sub-identifiers. A nonzero prefix p stands for 1.3.6.1.p, so the limit is checked twice: on
  // the count before reading, and on the total after the prefix adds five. `include` is written
  // only when the header was read and the count was accepted.
  Oid oid(bool* include = nullptr) {
    std::uint8_t n = u8();
    std::uint8_t prefix = u8();
    std::uint8_t inc = u8();
    u8();
    if (!ok()) return {};
    if (n > kMaxSubids) {
      fail("OID with " + std::to_string(n) + " sub-identifiers");
      return {};
    }
    if (include != nullptr) *include = inc != 0;
    Oid out;
    if (prefix != 0) out = {1, 3, 6, 1, prefix};
    // The ok() test in the condition stops the loop at a shortfall instead of appending zeros for
    // every remaining count.
    for (std::uint8_t i = 0; i < n && ok(); ++i) out.push_back(u32());
    if (ok() && out.size() > kMaxSubids)
      fail("OID with " + std::to_string(out.size()) + " sub-identifiers");
    return ok() ? out : Oid{};
  }

  std::string octets() {
    std::uint32_t len = u32();
    if (!ok()) return {};
    // Strings are padded to a 4-byte boundary: len 5 gives padded 8. The padding bytes must be
    // present even though only len bytes are kept.
    std::size_t padded = (static_cast<std::size_t>(len) + 3) / 4 * 4;
    if (!need(padded)) return {};
    std::string out(reinterpret_cast<const char*>(bytes_.data() + pos_), len);
    pos_ += padded;
    return out;
  }

 private:
  bool need(std::size_t n) {
    if (!ok()) return false;
    // pos_ advances only after a successful need, so it never passes the end and this subtraction
    // cannot wrap.
    if (bytes_.size() - pos_ < n) {
      fail("truncated PDU");
      return false;
    }
    return true;
  }
  // Assembles n bytes into one value. The bytes 01 02 read as 0x0102 big-endian and as 0x0201
  // little-endian.
  std::uint64_t uint(std::size_t n) {
    if (!need(n)) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t b = bytes_[pos_ + i];
      v |= big_ ? b << (8 * (n - 1 - i)) : b << (8 * i);
    }
    pos_ += n;
    return v;
  }

  Bytes bytes_;
  bool big_;
  std::size_t pos_ = 0;
  std::string failure_;
};

class Writer {
 public:
  explicit Writer(bool bigEndian) : big_(bigEndian) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { uint(v, 2); }
  void u32(std::uint32_t v) { uint(v, 4); }
  void u64(std::uint64_t v) { uint(v, 8); }
  // Always writes the full form with prefix 0, never the shortened 1.3.6.1.p form that Reader
  // accepts, which is what lets encodedSize count 4 bytes per sub-identifier.
  void oid(const Oid& o, bool include = false) {
    u8(static_cast<std::uint8_t>(o.size()));
    u8(0);
    u8(include ? 1 : 0);
    u8(0);
    for (auto s : o) u32(s);
  }
  // The padding loop pads the whole buffer, not the string, to a multiple of 4. This equals
  // padding the string only because every field written before it leaves the buffer 4-aligned.
  void octets(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
    while (out_.size() % 4 != 0) out_.push_back(0);
  }
  std::vector<std::uint8_t>& bytes() { return out_; }
  // Overwrites four bytes already written, in the same byte order as the rest, as encodePdu does
  // for the payload length.
  void patch32(std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i)
      out_[at + i] = static_cast<std::uint8_t>(big_ ? v >> (8 * (3 - i)) : v >> (8 * i));
  }

 private:
  void uint(std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      out_.push_back(static_cast<std::uint8_t>(big_ ? v >> (8 * (n - 1 - i)) : v >> (8 * i)));
  }
  bool big_;
  std::vector<std::uint8_t> out_;
};

// Lists the PDU types whose payload starts with a context octet string when the
// non-default-context flag is set. decodePdu and encodePdu both use it, so reading and writing
// stay symmetric.
bool hasContextField(PduType t) {
  switch (t) {
    case PduType::Register:
    case PduType::Unregister:
    case PduType::Get:
    case PduType::GetNext:
    case PduType::GetBulk:
    case PduType::TestSet:
    case PduType::Notify:
    case PduType::Ping:
    case PduType::IndexAllocate:
    case PduType::IndexDeallocate:
    case PduType::AddAgentCaps:
    case PduType::RemoveAgentCaps:
      return true;
    default:
      return false;
  }
}

// Reads the type and reserved half-words, the name, then a value whose layout depends on the type;
// Null and the three exception types carry no value. An unknown type fails the reader, and
// decodePdu then drops the binding.
VarBind readVarBind(Reader& r) {
  VarBind vb;
  auto type = r.u16();
  r.u16();
  vb.type = static_cast<VarType>(type);
  vb.name = r.oid();
  switch (vb.type) {
    case VarType::Integer:
    case VarType::Counter32:
    case VarType::Gauge32:
    case VarType::TimeTicks:
      vb.number = r.u32();
      break;
    case VarType::Counter64:
      vb.number = r.u64();
      break;
    case VarType::OctetString:
    case VarType::IpAddress:
    case VarType::Opaque:
      vb.octets = r.octets();
      break;
    case VarType::ObjectIdentifier:
      vb.oid = r.oid();
      break;
    case VarType::Null:
    case VarType::NoSuchObject:
    case VarType::NoSuchInstance:
    case VarType::EndOfMibView:
      break;
    default:
      r.fail("unknown variable binding type " + std::to_string(type));
  }
  return vb;
}

// Mirrors readVarBind. The default branch writes no value, which covers Null and the exception
// types.
void writeVarBind(Writer& w, const VarBind& vb) {
  w.u16(static_cast<std::uint16_t>(vb.type));
  w.u16(0);
  w.oid(vb.name);
  switch (vb.type) {
    case VarType::Integer:
    case VarType::Counter32:
    case VarType::Gauge32:
    case VarType::TimeTicks:
      w.u32(static_cast<std::uint32_t>(vb.number));
      break;
    case VarType::Counter64:
      w.u64(vb.number);
      break;
    case VarType::OctetString:
    case VarType::IpAddress:
    case VarType::Opaque:
      w.octets(vb.octets);
      break;
    case VarType::ObjectIdentifier:
      w.oid(vb.oid);
      break;
    default:
      break;
  }
}

}  // namespace

std::expected<Header, Error> decodeHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::unexpected(Error("truncated PDU header"));
  Header h;
  h.version = bytes[0];
  h.type = static_cast<PduType>(bytes[1]);
  h.flags = bytes[2];
  // The byte-order flag affects only the four 32-bit fields. Version, type and flags are single
  // bytes read directly.
  Reader r(bytes.subspan(4, 16), (h.flags & kFlagNetworkByteOrder) != 0);
  h.sessionId = r.u32();
  h.transactionId = r.u32();
  h.packetId = r.u32();
  h.payloadLength = r.u32();
  if (h.version != 1)
    return std::unexpected(Error("unsupported AgentX version " + std::to_string(h.version)));
  // Only byte values from PduType::Open through PduType::Response pass. The cast above stores any
  // byte, so this check is what rejects the others.
  if (bytes[1] < static_cast<std::uint8_t>(PduType::Open) ||
      bytes[1] > static_cast<std::uint8_t>(PduType::Response))
    return std::unexpected(Error("unknown PDU type " + std::to_string(bytes[1])));
  if (h.payloadLength > kMaxPayload)
    return std::unexpected(Error("payload of " + std::to_string(h.payloadLength) + " bytes"));
  // Every payload field is a multiple of 4 bytes long, so a length that is not cannot be well
  // formed.
  if (h.payloadLength % 4 != 0)
    return std::unexpected(
        Error("payload length " + std::to_string(h.payloadLength) + " is not a multiple of 4"));
  return h;
}

std::expected<Pdu, Error> decodePdu(std::span<const std::uint8_t> bytes) {
  auto header = decodeHeader(bytes);
  if (!header) return std::unexpected(header.error());
  // The caller must pass exactly one PDU: the bytes after the header must match the payload length
  // exactly, neither fewer nor more.
  if (bytes.size() - kHeaderSize != header->payloadLength)
    return std::unexpected(Error("payload length " + std::to_string(header->payloadLength) +
                                 " does not match " + std::to_string(bytes.size() - kHeaderSize) +
                                 " bytes"));
  Pdu pdu;
  pdu.header = *header;
  Reader r(bytes.subspan(kHeaderSize), (header->flags & kFlagNetworkByteOrder) != 0);
  PduType t = header->type;
  if (hasContextField(t) && (header->flags & kFlagNonDefaultContext) != 0) pdu.context = r.octets();

  // Reads start/end OID pairs until the payload ends. A pair is kept only if both OIDs were read,
  // and a truncated last pair leaves the reader failed, so decodePdu returns its error.
  auto readRanges = [&] {
    while (r.ok() && !r.atEnd()) {
      SearchRange sr;
      sr.start = r.oid(&sr.include);
      sr.end = r.oid();
      if (r.ok()) pdu.ranges.push_back(std::move(sr));
    }
  };
  auto readVarBinds = [&] {
    while (r.ok() && !r.atEnd()) {
      VarBind vb = readVarBind(r);
      if (r.ok()) pdu.varbinds.push_back(std::move(vb));
    }
  };

  switch (t) {
    case PduType::Open:
      pdu.timeout = r.u8();
      r.u8(), r.u8(), r.u8();
      pdu.id = r.oid();
      pdu.description = r.octets();
      break;
    case PduType::Close:
      pdu.reason = r.u8();
      r.u8(), r.u8(), r.u8();
      break;
    case PduType::Register:
    case PduType::Unregister:
      pdu.timeout = r.u8();
      pdu.priority = r.u8();
      pdu.rangeSubid = r.u8();
      r.u8();
      pdu.subtree = r.oid(&pdu.subtreeInclude);
      // The upper bound is present only when rangeSubid is nonzero, and encodePdu writes it under
      // the same condition.
      if (pdu.rangeSubid != 0) pdu.upperBound = r.u32();
      break;
    case PduType::Get:
    case PduType::GetNext:
      readRanges();
      break;
    case PduType::GetBulk:
      pdu.nonRepeaters = r.u16();
      pdu.maxRepetitions = r.u16();
      readRanges();
      break;
    case PduType::TestSet:
    case PduType::Notify:
      readVarBinds();
      break;
    case PduType::Response:
      pdu.sysUpTime = r.u32();
      pdu.error = r.u16();
      pdu.index = r.u16();
      readVarBinds();
      break;
    default:
      // The remaining PDUs carry nothing this sub-agent reads; their payload is skipped.
      return pdu;
  }
  // Because failures are sticky, this one check covers every field read above.
  if (!r.ok()) return std::unexpected(Error(r.failure()));
  // The fields read must end exactly at the end of the payload. Extra bytes after the fixed fields
  // of Open, Close or Register are rejected.
  if (!r.atEnd()) return std::unexpected(Error("trailing bytes after the PDU"));
  return pdu;
}

std::vector<std::uint8_t> encodePdu(const Pdu& pdu) {
  const Header& h = pdu.header;
  bool big = (h.flags & kFlagNetworkByteOrder) != 0;
  Writer w(big);
  std::uint8_t flags = h.flags;
  if (hasContextField(h.type)) {
    // For context types the flag follows whether a context is present, whatever the caller set.
    // Other types keep the caller's flags unchanged.
    flags = pdu.context ? flags | kFlagNonDefaultContext : flags & ~kFlagNonDefaultContext;
  }
  w.u8(h.version);
  w.u8(static_cast<std::uint8_t>(h.type));
  w.u8(flags);
  w.u8(0);
  w.u32(h.sessionId);
  w.u32(h.transactionId);
  w.u32(h.packetId);
  w.u32(0);  // payload length, patched below
  if (hasContextField(h.type) && pdu.context) w.octets(*pdu.context);

  auto writeRanges = [&] {
    for (const auto& sr : pdu.ranges) {
      w.oid(sr.start, sr.include);
      w.oid(sr.end);
    }
  };
  switch (h.type) {
    case PduType::Open:
      w.u8(pdu.timeout), w.u8(0), w.u8(0), w.u8(0);
      w.oid(pdu.id);
      w.octets(pdu.description);
      break;
    case PduType::Close:
      w.u8(pdu.reason), w.u8(0), w.u8(0), w.u8(0);
      break;
    case PduType::Register:
    case PduType::Unregister:
      w.u8(pdu.timeout), w.u8(pdu.priority), w.u8(pdu.rangeSubid), w.u8(0);
      w.oid(pdu.subtree, pdu.subtreeInclude);
      if (pdu.rangeSubid != 0) w.u32(pdu.upperBound);
      break;
    case PduType::Get:
    case PduType::GetNext:
      writeRanges();
      break;
    case PduType::GetBulk:
      w.u16(pdu.nonRepeaters);
      w.u16(pdu.maxRepetitions);
      writeRanges();
      break;
    case PduType::TestSet:
    case PduType::Notify:
      for (const auto& vb : pdu.varbinds) writeVarBind(w, vb);
      break;
    case PduType::Response:
      w.u32(pdu.sysUpTime);
      w.u16(pdu.error);
      w.u16(pdu.index);
      for (const auto& vb : pdu.varbinds) writeVarBind(w, vb);
      break;
    default:
      break;
  }
  // Offset 16 is the header's fourth 32-bit field, written as 0 above. Everything after the header
  // counts toward the payload length.
  w.patch32(16, static_cast<std::uint32_t>(w.bytes().size() - kHeaderSize));
  return std::move(w.bytes());
}

std::size_t encodedSize(const VarBind& vb) {
  // Counts what writeVarBind emits: 4 bytes of type and reserved, a 4-byte OID header plus 4 per
  // sub-identifier, then the value. A name 1.n with a 1000-byte text gives 4 + (4 + 8) + (4 +
  // 1000) = 1020.
  auto oidSize = [](const Oid& o) { return 4 + 4 * o.size(); };
  std::size_t size = 4 + oidSize(vb.name);
  switch (vb.type) {
    case VarType::Integer:
    case VarType::Counter32:
    case VarType::Gauge32:
    case VarType::TimeTicks:
      return size + 4;
    case VarType::Counter64:
      return size + 8;
    case VarType::OctetString:
    case VarType::IpAddress:
    case VarType::Opaque:
      // A 5-byte string takes 4 + 8 = 12 bytes.
      return size + 4 + (vb.octets.size() + 3) / 4 * 4;
    case VarType::ObjectIdentifier:
      return size + oidSize(vb.oid);
    default:
      return size;
  }
}

std::string errorName(std::uint16_t error) {
  static constexpr const char* kNames[] = {
      "ErrorOpenFailed",
      "ErrorNotOpen",
      "ErrorIndexWrongType",
      "ErrorIndexAlreadyAllocated",
      "ErrorIndexNoneAvailable",
      "ErrorIndexNotAllocated",
      "ErrorUnsupportedContext",
      "ErrorDuplicateRegistration",
      "ErrorUnknownRegistration",
      "ErrorUnknownAgentCaps",
      "ErrorParse",
      "ErrorRequestDenied",
      "ErrorProcessing",
  };
  // Codes 256 to 268 index the table from 0, so 266 gives ErrorParse. Any other code, 0 included,
  // gets the generic text with its number.
  if (error >= 256 && error <= 268) return kNames[error - 256];
  return "ErrorUnknown (" + std::to_string(error) + ")";
}

}  // namespace mibhost::agentx
