/*
 * Decides whether a WebSocket request may be admitted, working on raw request text. percentDecode
 * underlies both queryValue, which finds one decoded query parameter, and parseTarget, which
 * splits a request target into a decoded path and an encoded query. admit finds "ext" in the
 * target's query before it looks at the subprotocol header. It leaves the token decision to
 * tokenAllows, and every refusal is built by refuse.
 */
#include "callpulse/ws_admission.h"

#include <cctype>

namespace callpulse {
namespace {

// Percent-decoding; a form value also takes "+" for a blank, a path does not.
std::optional<std::string> percentDecode(std::string_view s, bool form) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "+" becomes a blank only in form mode; in a path it stays, so "/tele+phony" is kept as it
    // is.
    if (form && s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // An escape needs two characters after "%": "%7" at the end (i 0, size 2) fails, while "%41"
      // (size 3) passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> formDecode(std::string_view s) {
  return percentDecode(s, true);
}

// Every refusal is a 401, and admitted keeps its default of false.
Admission refuse(std::string body) {
  Admission a;
  a.status = 401;
  a.body = std::move(body);
  return a;
}

}  // namespace

std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // When there is no "&", this pair is the last one and the loop ends after it.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs, as in "a=1&&ext=2", are passed over.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto name = formDecode(pair.substr(0, eq));
    // A name with no "=" gets an empty value rather than nothing, so "ext" alone yields "".
    auto value =
        formDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) continue;
    // Names are decoded before they are compared, so "e%78t" matches "ext". The first decodable
    // match wins, and an undecodable pair is skipped so that a later one can still match.
    if (*name == key) return value;
  }
  return std::nullopt;
}

std::optional<RequestTarget> parseTarget(std::string_view target) {
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (!target.starts_with('/')) {
    // Absolute form: scheme "://" authority, then the path (none means "/").
    auto colon = target.find("://");
    // This rejects an empty scheme ("://host") and the authority form "pbx:9090", which has no
    // "://".
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (char c : target.substr(0, colon))
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
        return std::nullopt;
    target.remove_prefix(colon + 3);
    auto pathAt = target.find_first_of("/?");
    target = pathAt == std::string_view::npos ? std::string_view() : target.substr(pathAt);
  }
  auto q = target.find('?');
  auto path = percentDecode(target.substr(0, q), false);
  if (!path) return std::nullopt;
  if (path->empty()) path->push_back('/');
  // The query is a view into the caller's target, so that text must outlive the result.
  return RequestTarget{std::move(*path),
                       q == std::string_view::npos ? std::string_view() : target.substr(q + 1)};
}

Admission admit(std::string_view target, std::optional<std::string_view> protocol,
                const Settings& settings) {
  // admit splits the query out itself and never checks the path.
  auto q = target.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  // A fragment never reaches a server, but do not let one leak into the last value.
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  auto ext = queryValue(query, "ext");
  if (!ext || ext->empty()) return refuse("missing ext\n");

  // The prefix match is case-sensitive, so "Bearer-tok" is refused.
  if (!protocol || !protocol->starts_with(kProtocolPrefix)) return refuse("unauthorized\n");
  // The token is everything after the prefix, so in a list such as "bearer-tok, chat" the whole
  // rest goes to tokenAllows.
  std::string_view token = protocol->substr(kProtocolPrefix.size());
  if (token.empty() || !tokenAllows(settings, token, *ext)) return refuse("unauthorized\n");
  Admission a;
  a.admitted = true;
  a.ext = std::move(*ext);
  // The whole header value is echoed back as the chosen subprotocol.
  a.protocol = std::string(*protocol);
  return a;
}

}  // namespace callpulse
