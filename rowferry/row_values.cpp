/*
 * Maps PostgreSQL type OIDs to value kinds and turns values read from text-format results into log
 * text and statement parameters. readValue keeps the server's text as it is, rewriting only
 * booleans. The display helpers escape through the common log-text functions, and toParam hands
 * the same text back to a statement.
 */
#include "rowferry/row_values.h"

#include "common/log_text.h"

namespace rowferry {
namespace {

// Type OIDs from PostgreSQL's pg_type catalog; they are fixed for built-in types.
constexpr unsigned kBool = 16;
constexpr unsigned kBytea = 17;
constexpr unsigned kChar = 18;
constexpr unsigned kInt8 = 20;
constexpr unsigned kInt2 = 21;
constexpr unsigned kInt4 = 23;
constexpr unsigned kText = 25;
constexpr unsigned kFloat4 = 700;
constexpr unsigned kFloat8 = 701;
constexpr unsigned kVarchar = 1043;
constexpr unsigned kDate = 1082;
constexpr unsigned kTime = 1083;
constexpr unsigned kTimestamp = 1114;
constexpr unsigned kTimestamptz = 1184;
constexpr unsigned kTimetz = 1266;

}  // namespace

// Only the OIDs named here get a kind of their own. Every other type, numeric and arrays included,
// falls to Bytes.
ValueKind kindOfType(unsigned oid) {
  switch (oid) {
    case kBool:
      return ValueKind::Boolean;
    case kInt2:
    case kInt4:
    case kInt8:
      return ValueKind::Integer;
    case kFloat4:
    case kFloat8:
      return ValueKind::Double;
    case kText:
    case kVarchar:
    case kChar:
      return ValueKind::Text;
    case kDate:
    case kTime:
    case kTimestamp:
    case kTimestamptz:
    case kTimetz:
      return ValueKind::Timestamp;
    default:
      return ValueKind::Bytes;
  }
}

Value readValue(const common::PgResult& r, int row, int col) {
  if (r.isNull(row, col)) return {};
  Value v{kindOfType(r.columnType(col)), std::string(r.text(row, col))};
  // The server writes booleans as "t" and "f". They are rewritten to "true" and "false", which the
  // destination server also accepts as boolean input. Any text other than "t" becomes "false".
  if (v.kind == ValueKind::Boolean) v.text = v.text == "t" ? "true" : "false";
  return v;
}

const char* kindName(ValueKind k) {
  switch (k) {
    case ValueKind::Null:
      return "<nil>";
    case ValueKind::Integer:
      return "integer";
    case ValueKind::Double:
      return "double";
    case ValueKind::Boolean:
      return "boolean";
    case ValueKind::Text:
      return "text";
    case ValueKind::Bytes:
      return "bytes";
    case ValueKind::Timestamp:
      return "timestamp";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

std::string displayText(const Value& v) {
  return v.kind == ValueKind::Null ? "<nil>" : common::logText(v.text);
}

std::string sampleText(const Value& v) {
  if (v.kind == ValueKind::Null) return "<nil>";
  std::string_view s = v.text;
  // The cut counts bytes: 41 bytes give 37 bytes plus "...", 40 characters before escaping, while
  // 40 bytes are shown whole.
  if (s.size() > 40) return common::logText(s.substr(0, 37)) + "...";
  return common::logText(s);
}

std::string valueListText(const std::vector<Value>& values) {
  std::string s;
  appendValueList(s, values);
  return s;
}

// Values are separated by single spaces and appended in place, without a temporary string per
// value.
void appendValueList(std::string& out, const std::vector<Value>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    if (values[i].kind == ValueKind::Null)
      out += "<nil>";
    else
      common::appendLogText(out, values[i].text);
  }
  out += ']';
}

common::PgParam toParam(const Value& v) {
  // Every other kind passes its text, so booleans go as "true" and "false".
  if (v.kind == ValueKind::Null) return std::nullopt;
  return v.text;
}

}  // namespace rowferry
