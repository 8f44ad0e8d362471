// Values read from a source row. Each keeps the server's text form, which the destination
// server converts back into its column's type, so every type survives the trip unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/pg_result.h"
#include "common/pg_statement.h"

namespace rowferry {

enum class ValueKind { Null, Integer, Double, Boolean, Text, Bytes, Timestamp };

struct Value {
  ValueKind kind = ValueKind::Null;
  std::string text;  // the server's text form; "true"/"false" for booleans
};

// The kind of a column of the given type OID. bytea and every type without a kind of its
// own (numeric, character(n), uuid, json, arrays, ...) are byte strings.
ValueKind kindOfType(unsigned typeOid);

// Reads the value at (row, col) of a text-format result.
Value readValue(const common::PgResult& r, int row, int col);

// The kind's name in the type report; "<nil>" for NULL.
const char* kindName(ValueKind k);

// The value as logged: "<nil>" for NULL, else its text made fit for a log line (control
// characters escaped, cut past 1 KiB with its length given; log_text.h).
std::string displayText(const Value& v);

// A sample for the type report: the text, cut to 37 bytes and "..." past 40 bytes, then made
// fit for a log line.
std::string sampleText(const Value& v);

// "[a b true]", each value as displayText gives it.
std::string valueListText(const std::vector<Value>& values);
// The same, appended to `out`.
void appendValueList(std::string& out, const std::vector<Value>& values);

// The value as a statement parameter (NULL stays NULL).
common::PgParam toParam(const Value& v);

}  // namespace rowferry
