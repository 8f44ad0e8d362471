// Table and column names from the settings, read the way PostgreSQL reads them: an unquoted
// name is folded to lower case, a name in double quotes ("Field Data", with "" for a quote
// inside) is kept exactly, and a table may carry its schema (scada."Readings"). Only a text
// that reads as such a name is ever written into a statement; the catalogue's form of each
// part is what the existence checks compare.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/error.h"

namespace rowferry {

// Longest name PostgreSQL keeps (NAMEDATALEN - 1); a longer one is cut on a whole
// character, as the server cuts it.
inline constexpr std::size_t kMaxNameBytes = 63;

// `name` cut to kMaxNameBytes on a whole UTF-8 character (every session speaks UTF8).
std::string clippedName(std::string name);

// One identifier.
struct SqlIdentifier {
  std::string name;  // as the catalogue holds it: folded when unquoted, cut to 63 bytes
  std::string sql;   // as it goes into a statement: unquoted as written, or in double quotes
};

// A table name, with or without its schema.
struct TableName {
  std::string schema;  // the catalogue's form; "public" when the settings give none
  std::string table;   // the catalogue's form
  std::string sql;     // [schema.]table as it goes into a statement
};

// `orders`, `"Field Data"`, `sales.orders`, `scada."Readings"`; no blank outside quotes. The
// error says why the text is not such a name.
std::expected<TableName, common::Error> parseTableName(std::string_view text);

// One identifier alone (a status column).
std::expected<SqlIdentifier, common::Error> parseIdentifier(std::string_view text);

// `name` as an identifier in a statement: as it is when it is lower-case letters, digits and
// underscores starting with a letter or underscore, else in double quotes. Not for names
// that may be key words (the index names made here never are).
std::string quotedName(std::string_view name);

}  // namespace rowferry
