#include "brokerdrain/stomp/frame.h"

#include <algorithm>
#include <charconv>

namespace brokerdrain::stomp {
namespace {

// CONNECT and CONNECTED keep their header texts as they are, for 1.0 peers' sake.
bool escapesHeaders(std::string_view command, Version version) {
  return version != Version::V1_0 && command != "CONNECT" && command != "CONNECTED";
}

// The line at `pos` without its EOL, and where the next line starts; nothing when the
// line has no LF yet.
struct Line {
  std::string_view text;
  std::size_t next;
};

std::optional<Line> lineAt(std::string_view input, std::size_t pos) {
  std::size_t lf = input.find('\n', pos);
  if (lf == std::string_view::npos) return std::nullopt;
  std::size_t end = lf;
  if (end > pos && input[end - 1] == '\r') --end;
  return Line{input.substr(pos, end - pos), lf + 1};
}

common::Error malformed(std::string text) {
  return common::Error(FrameError::Malformed, std::move(text));
}

common::Error tooLarge(std::size_t bytes) {
  return common::Error(FrameError::TooLarge,
                       "frame too large: at least " + std::to_string(bytes) + " bytes");
}

// Where the frame being decoded starts (after the heart-beats) and how long it may grow.
struct Bounds {
  std::size_t start;
  std::size_t maxBytes;

  // Whether a frame reaching up to `end` is longer than allowed.
  bool passedBy(std::size_t end) const { return end - start > maxBytes; }
};

// Where the heart-beats (bare EOLs) at the start of `input` end.
std::size_t skipHeartBeats(std::string_view input) {
  std::size_t pos = 0;
  while (pos < input.size()) {
    if (input[pos] == '\n') {
      ++pos;
    } else if (input[pos] == '\r' && pos + 1 < input.size() && input[pos + 1] == '\n') {
      pos += 2;
    } else {
      break;
    }
  }
  return pos;
}

// Reads the command line at `pos` into `frame`: where the headers start, or nothing while
// the line's EOL has not arrived.
std::expected<std::optional<std::size_t>, common::Error> readCommand(std::string_view input,
                                                                     std::size_t pos,
                                                                     Frame& frame) {
  auto line = lineAt(input, pos);
  if (!line) return std::nullopt;
  if (line->text.empty() || line->text == "\r") {
    // Only "\r" without its LF can get here: a lone CR before the command.
    return std::unexpected(malformed("malformed frame: empty command"));
  }
  frame.command = std::string(line->text);
  for (char c : frame.command)
    if (c < 'A' || c > 'Z') return std::unexpected(malformed("malformed frame: bad command"));
  return line->next;
}

// One "name:value" line, unescaped when `escape` says so.
std::expected<std::pair<std::string, std::string>, common::Error> parseHeader(std::string_view line,
                                                                              bool escape,
                                                                              Version version) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos)
    return std::unexpected(malformed("malformed frame: header without colon"));
  auto field = [&](std::string_view raw) {
    return escape ? unescapeHeader(raw, version) : std::expected<std::string, common::Error>(raw);
  };
  auto name = field(line.substr(0, colon));
  if (!name) return std::unexpected(name.error());
  auto value = field(line.substr(colon + 1));
  if (!value) return std::unexpected(value.error());
  return std::pair{std::move(*name), std::move(*value)};
}

std::expected<std::size_t, common::Error> parseContentLength(const std::string& value) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || value.empty())
    return std::unexpected(malformed("malformed frame: bad content-length"));
  return n;
}

// What the header section says about the body.
struct Head {
  std::size_t bodyStart;
  std::optional<std::size_t> contentLength;  // the first content-length header's
};

// Reads the header lines from `pos` into `frame`, up to the empty line that ends them;
// nothing while that line has not arrived.
std::expected<std::optional<Head>, common::Error> readHeaders(std::string_view input,
                                                              std::size_t pos, Version version,
                                                              Frame& frame) {
  const bool escape = escapesHeaders(frame.command, version);
  std::optional<std::size_t> contentLength;
  frame.headers.reserve(12);  // what a broker's MESSAGE carries, as a rule
  for (;;) {
    auto line = lineAt(input, pos);
    if (!line) return std::nullopt;
    pos = line->next;
    if (line->text.empty()) return Head{pos, contentLength};
    auto header = parseHeader(line->text, escape, version);
    if (!header) return std::unexpected(header.error());
    if (header->first == "content-length" && !frame.header("content-length")) {
      auto length = parseContentLength(header->second);
      if (!length) return std::unexpected(length.error());
      contentLength = *length;
    }
    frame.headers.push_back(std::move(*header));
  }
}

// Where the body's NUL is, when it has arrived; otherwise how far the input was searched
// for it in vain.
struct BodyEnd {
  std::optional<std::size_t> nul;
  std::size_t searched = 0;
};

// The body is content-length bytes when the header gives them, else everything up to the
// first NUL, searched for from where the previous call (`searched`) stopped.
std::expected<BodyEnd, common::Error> findBodyEnd(std::string_view input, const Head& head,
                                                  const Bounds& bounds, std::size_t searched) {
  if (head.contentLength) {
    const std::size_t length = *head.contentLength;
    if (length > bounds.maxBytes || bounds.passedBy(head.bodyStart + length))
      return std::unexpected(tooLarge(head.bodyStart - bounds.start + length));
    const std::size_t end = head.bodyStart + length;
    if (end >= input.size()) return BodyEnd{};
    if (input[end] != '\0')
      return std::unexpected(malformed("malformed frame: body not ended by NUL"));
    return BodyEnd{end};
  }
  const std::size_t end =
      input.find('\0', std::max(head.bodyStart, std::min(searched, input.size())));
  if (end == std::string_view::npos) return BodyEnd{std::nullopt, input.size()};
  if (bounds.passedBy(end)) return std::unexpected(tooLarge(end - bounds.start));
  return BodyEnd{end};
}

}  // namespace

std::optional<Version> parseVersion(std::string_view text) {
  if (text == "1.0") return Version::V1_0;
  if (text == "1.1") return Version::V1_1;
  if (text == "1.2") return Version::V1_2;
  return std::nullopt;
}

const std::string* Frame::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

std::string escapeHeader(std::string_view text, Version version) {
  if (version == Version::V1_0) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case ':':
        out += "\\c";
        break;
      case '\r':
        if (version == Version::V1_2) {
          out += "\\r";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
  return out;
}

std::expected<std::string, common::Error> unescapeHeader(std::string_view text, Version version) {
  std::size_t escape = text.find('\\');
  if (version == Version::V1_0 || escape == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      // Up to the next escape in one piece.
      escape = text.find('\\', i);
      if (escape == std::string_view::npos) escape = text.size();
      out.append(text, i, escape - i);
      i = escape - 1;
      continue;
    }
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (next) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'c':
        out += ':';
        break;
      case 'r':
        if (version == Version::V1_2) {
          out += '\r';
          break;
        }
        [[fallthrough]];
      default:
        return std::unexpected(
            malformed("undefined escape sequence in header at byte " + std::to_string(i)));
    }
    ++i;
  }
  return out;
}

std::string encodeFrame(const Frame& frame, Version version) {
  bool escape = escapesHeaders(frame.command, version);
  std::string out = frame.command;
  out += '\n';
  for (const auto& [k, v] : frame.headers) {
    out += escape ? escapeHeader(k, version) : k;
    out += ':';
    out += escape ? escapeHeader(v, version) : v;
    out += '\n';
  }
  if (!frame.body.empty() && !frame.header("content-length")) {
    out += "content-length:" + std::to_string(frame.body.size()) + "\n";
  }
  out += '\n';
  out += frame.body;
  out += '\0';
  return out;
}

std::expected<Decoded, common::Error> decodeFrame(std::string_view input, Version version,
                                                  std::size_t maxFrameBytes, std::size_t searched) {
  Decoded result;
  result.consumed = skipHeartBeats(input);
  const Bounds bounds{result.consumed, maxFrameBytes};
  // The input ends inside the frame: the caller reads more, unless what has come already
  // passes the limit.
  auto partial = [&]() -> std::expected<Decoded, common::Error> {
    if (bounds.passedBy(input.size()))
      return std::unexpected(tooLarge(input.size() - bounds.start));
    return result;
  };

  Frame frame;
  auto afterCommand = readCommand(input, bounds.start, frame);
  if (!afterCommand) return std::unexpected(afterCommand.error());
  if (!*afterCommand) return partial();
  auto head = readHeaders(input, **afterCommand, version, frame);
  if (!head) return std::unexpected(head.error());
  if (!*head) return partial();
  auto body = findBodyEnd(input, **head, bounds, searched);
  if (!body) return std::unexpected(body.error());
  if (!body->nul) {
    result.searched = body->searched;
    return partial();
  }
  const std::size_t bodyStart = (*head)->bodyStart;
  frame.body = std::string(input.substr(bodyStart, *body->nul - bodyStart));
  result.consumed = *body->nul + 1;
  result.frame = std::move(frame);
  return result;
}

}  // namespace brokerdrain::stomp
