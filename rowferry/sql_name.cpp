/*
 * Turns names from the settings into PostgreSQL identifiers, each with two forms: its catalogue
 * form and its statement text. readParts splits the text on dots, calling readIdentifier for each
 * part. readIdentifier reads either a double-quoted part, kept exactly with "" standing for one
 * quote, or an unquoted run, which it folds to lower case. Both forms are clipped to
 * kMaxNameBytes. parseTableName and parseIdentifier then check how many parts there are. notAName
 * wraps every refusal, and each message points to double quotes.
 */
#include "rowferry/sql_name.h"

#include <fmt/format.h>

#include <vector>

namespace rowferry {
namespace {

using common::Error;

// PostgreSQL's lexer: letters, underscore and every non-ASCII byte may start an unquoted
// identifier; digits and $ may follow.
bool startsIdentifier(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool continuesIdentifier(unsigned char c) {
  return startsIdentifier(c) || (c >= '0' && c <= '9') || c == '$';
}

std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // A quote inside the name is doubled, so a"b comes out as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Reads the identifier that starts at `at`, leaving `at` after it.
std::expected<SqlIdentifier, Error> readIdentifier(std::string_view text, std::size_t& at) {
  if (at >= text.size()) return std::unexpected(Error("a name is missing"));
  if (text[at] == '"') {
    std::string name;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
      // A NUL byte ends the scan, so the name is reported as not closed.
      if (text[i] == '\0') break;
      if (text[i] != '"') {
        name += text[i];
        continue;
      }
      // Two quotes in a row stand for one quote in the name; a lone quote closes it.
      if (i + 1 < text.size() && text[i + 1] == '"') {
        name += '"';
        ++i;
        continue;
      }
      if (name.empty()) return std::unexpected(Error("an empty name in double quotes"));
      at = i + 1;
      // quoted() rebuilds the statement text, giving back the part as written, with its doubled
      // quotes.
      return SqlIdentifier{clippedName(name), quoted(name)};
    }
    return std::unexpected(Error("a double quote is not closed"));
  }
  const std::size_t start = at;
  if (!startsIdentifier(static_cast<unsigned char>(text[at])))
    return std::unexpected(Error(fmt::format(
        "'{}' at byte {} cannot start a name without double quotes", text[at], at + 1)));
  while (at < text.size() && continuesIdentifier(static_cast<unsigned char>(text[at]))) ++at;
  std::string written(text.substr(start, at - start));
  std::string name = written;
  // Only ASCII letters fold; bytes of 0x80 and above stay as they are, so tëst keeps its ë.
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return SqlIdentifier{clippedName(name), written};
}

Error notAName(std::string_view what, std::string_view text, const Error& why) {
  return Error(
      fmt::format("\"{}\" is not {}: {} (a name with upper case, blanks or other signs "
                  "goes in double quotes, as in \"Field Data\" or scada.\"Readings\")",
                  text, what, why.message));
}

// The dot-separated identifiers of `text`, each checked.
std::expected<std::vector<SqlIdentifier>, Error> readParts(std::string_view text) {
  if (text.empty()) return std::unexpected(Error("the name is empty"));
  std::vector<SqlIdentifier> parts;
  std::size_t at = 0;
  for (;;) {
    auto part = readIdentifier(text, at);
    if (!part) return std::unexpected(part.error());
    parts.push_back(std::move(*part));
    // After each part comes the end of the text or a dot; for "sales." the next readIdentifier
    // call reports a missing name.
    if (at == text.size()) return parts;
    if (text[at] != '.')
      return std::unexpected(
          Error(fmt::format("'{}' at byte {} is not part of a name without "
                            "double quotes",
                            text[at], at + 1)));
    ++at;
  }
}

}  // namespace

std::string clippedName(std::string name) {
  if (name.size() <= kMaxNameBytes) return name;
  std::size_t end = kMaxNameBytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  name.resize(end);
  return name;
}

std::expected<TableName, Error> parseTableName(std::string_view text) {
  auto parts = readParts(text);
  if (!parts) return std::unexpected(notAName("a table name", text, parts.error()));
  if (parts->size() > 2)
    return std::unexpected(notAName("a table name", text, Error("more than a schema and a table")));
  // One part: the schema defaults to public, but the statement text stays unqualified.
  if (parts->size() == 1) return TableName{"public", (*parts)[0].name, (*parts)[0].sql};
  return TableName{(*parts)[0].name, (*parts)[1].name, (*parts)[0].sql + "." + (*parts)[1].sql};
}

std::expected<SqlIdentifier, Error> parseIdentifier(std::string_view text) {
  auto parts = readParts(text);
  if (!parts) return std::unexpected(notAName("a column name", text, parts.error()));
  if (parts->size() != 1)
    return std::unexpected(notAName("a column name", text, Error("it holds a dot")));
  return std::move((*parts)[0]);
}

std::string quotedName(std::string_view name) {
  // An empty name, or one starting with a digit, is never plain, so it goes in quotes.
  bool plain = !name.empty() && ((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_');
  for (char c : name)
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
  return plain ? std::string(name) : quoted(name);
}

}  // namespace rowferry
