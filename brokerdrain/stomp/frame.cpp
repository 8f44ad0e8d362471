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

std::expected<std::string, std::string> unescapeHeader(std::string_view text, Version version) {
  if (version == Version::V1_0) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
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
        return std::unexpected("undefined escape sequence in header at byte " + std::to_string(i));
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

std::expected<Decoded, std::string> decodeFrame(std::string_view input, Version version,
                                                std::size_t maxFrameBytes, std::size_t searched) {
  Decoded result;
  std::size_t pos = 0;
  // Heart-beats: bare EOLs before the frame.
  while (pos < input.size()) {
    if (input[pos] == '\n') {
      ++pos;
    } else if (input[pos] == '\r' && pos + 1 < input.size() && input[pos + 1] == '\n') {
      pos += 2;
    } else {
      break;
    }
  }
  result.consumed = pos;
  const std::size_t start = pos;
  auto tooLong = [&](std::size_t end) { return end - start > maxFrameBytes; };
  auto tooLarge = [&](std::size_t bytes) {
    return std::unexpected("frame too large: at least " + std::to_string(bytes) + " bytes");
  };

  auto commandLine = lineAt(input, pos);
  if (!commandLine) {
    if (tooLong(input.size())) return tooLarge(input.size() - start);
    return result;
  }
  if (commandLine->text.empty() || commandLine->text == "\r") {
    // Only "\r" without its LF can get here: a lone CR before the command.
    return std::unexpected("malformed frame: empty command");
  }
  Frame frame;
  frame.command = std::string(commandLine->text);
  for (char c : frame.command)
    if (c < 'A' || c > 'Z') return std::unexpected("malformed frame: bad command");
  const bool escape = escapesHeaders(frame.command, version);
  pos = commandLine->next;

  std::optional<std::size_t> contentLength;
  for (;;) {
    auto line = lineAt(input, pos);
    if (!line) {
      if (tooLong(input.size())) return tooLarge(input.size() - start);
      return result;
    }
    pos = line->next;
    if (line->text.empty()) break;
    std::size_t colon = line->text.find(':');
    if (colon == std::string_view::npos)
      return std::unexpected("malformed frame: header without colon");
    auto name = escape ? unescapeHeader(line->text.substr(0, colon), version)
                       : std::expected<std::string, std::string>(line->text.substr(0, colon));
    if (!name) return std::unexpected(name.error());
    auto value = escape ? unescapeHeader(line->text.substr(colon + 1), version)
                        : std::expected<std::string, std::string>(line->text.substr(colon + 1));
    if (!value) return std::unexpected(value.error());
    if (*name == "content-length" && !frame.header("content-length")) {
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
      if (ec != std::errc() || end != value->data() + value->size() || value->empty())
        return std::unexpected("malformed frame: bad content-length");
      contentLength = n;
    }
    frame.headers.emplace_back(std::move(*name), std::move(*value));
  }

  std::size_t bodyEnd;
  if (contentLength) {
    if (*contentLength > maxFrameBytes || tooLong(pos + *contentLength))
      return tooLarge(pos - start + *contentLength);
    bodyEnd = pos + *contentLength;
    if (bodyEnd >= input.size()) return result;
    if (input[bodyEnd] != '\0') return std::unexpected("malformed frame: body not ended by NUL");
  } else {
    bodyEnd = input.find('\0', std::max(pos, std::min(searched, input.size())));
    if (bodyEnd == std::string_view::npos) {
      if (tooLong(input.size())) return tooLarge(input.size() - start);
      result.searched = input.size();
      return result;
    }
    if (tooLong(bodyEnd)) return tooLarge(bodyEnd - start);
  }
  frame.body = std::string(input.substr(pos, bodyEnd - pos));
  result.consumed = bodyEnd + 1;
  result.frame = std::move(frame);
  return result;
}

}  // namespace brokerdrain::stomp
