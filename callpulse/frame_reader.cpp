/*
 * Turns a byte stream into event socket frames. BufferedReader pulls reads from the source into
 * one buffer, hands out lines and exact byte counts, and records the time of the read that brought
 * a frame's first byte. nextFrame calls beginFrame, reads header lines up to an empty one, then
 * reads a positive Content-Length body and merges its lines through parseBody. Header and body
 * lines share storeLine, so a later name replaces an earlier one.
 */
#include "callpulse/frame_reader.h"

#include <limits>

namespace callpulse {
namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// Splits "name: value" at its first colon and stores the trimmed parts; lines without a
// colon are skipped.
void storeLine(std::string_view line, Frame& frame) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  frame.insert_or_assign(std::string(trim(line.substr(0, colon))),
                         std::string(trim(line.substr(colon + 1))));
}

}  // namespace

BufferedReader::BufferedReader(ByteSource source, std::size_t bufferSize)
    : source_(std::move(source)), buf_(bufferSize == 0 ? 1 : bufferSize, '\0') {}

bool BufferedReader::fill() {
  if (ended_) return false;
  begin_ = 0;
  end_ = source_(buf_.data(), buf_.size());
  if (end_ == 0) {
    ended_ = true;
    return false;
  }
  filledAt_ = std::chrono::steady_clock::now();
  // Only the first fill after beginFrame stamps the frame, so the time stays that of its first
  // byte.
  if (!frameBegunAt_) frameBegunAt_ = filledAt_;
  return true;
}

void BufferedReader::beginFrame() {
  // Bytes already buffered belong to the new frame and came with the last read.
  if (begin_ < end_)
    frameBegunAt_ = filledAt_;
  else
    frameBegunAt_.reset();
}

bool BufferedReader::readLine(std::string& line) {
  line.clear();
  for (;;) {
    if (begin_ == end_ && !fill()) return false;
    std::string_view avail(buf_.data() + begin_, end_ - begin_);
    auto lf = avail.find('\n');
    if (lf != std::string_view::npos) {
      line.append(avail.substr(0, lf + 1));
      begin_ += lf + 1;
      return true;
    }
    // No line feed yet: the partial line is kept and the buffer refilled, so lines longer than the
    // buffer arrive whole.
    line.append(avail);
    begin_ = end_;
  }
}

std::string BufferedReader::readExactly(std::size_t n) {
  std::string out;
  while (out.size() < n) {
    if (begin_ == end_ && !fill()) break;
    std::size_t take = std::min(n - out.size(), end_ - begin_);
    out.append(buf_.data() + begin_, take);
    begin_ += take;
  }
  return out;
}

long long leadingInteger(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr long long kMax = std::numeric_limits<long long>::max();
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    // value*10+digit exceeds kMax exactly when value > (kMax-digit)/10, so "99999999999999999999"
    // stops at kMax instead of overflowing.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return negative ? -value : value;
}

FrameRead nextFrame(BufferedReader& reader) {
  reader.beginFrame();
  FrameRead got;
  auto cut = [&] {
    // Any byte of the frame, even half a line, makes this CutShort; with none, the stream ended
    // between frames.
    got.kind = reader.frameBegunAt() ? FrameRead::Kind::CutShort : FrameRead::Kind::Ended;
    got.frame.clear();
    return std::move(got);
  };
  std::string line;
  for (;;) {
    if (!reader.readLine(line)) return cut();
    std::string_view l(line);
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
    if (l.empty()) break;
    storeLine(l, got.frame);
  }
  got.kind = FrameRead::Kind::Whole;
  auto it = got.frame.find("Content-Length");
  if (it == got.frame.end() || it->second.empty()) return got;
  long long length = leadingInteger(it->second);
  // "abc" gives 0, and zero or negative lengths mean a whole frame without a body.
  if (length <= 0) return got;
  // The body is gathered as it arrives rather than allocated up front, so a huge length
  // costs nothing until its bytes are really there.
  got.body = reader.readExactly(static_cast<std::size_t>(length));
  // Fewer bytes than promised, such as 11 of 100, means the stream ended mid-body; the counts stay
  // for the log, the rest is dropped.
  if (got.body.size() < static_cast<unsigned long long>(length)) {
    got.bodyPromised = length;
    got.bodyArrived = got.body.size();
    got.body.clear();
    got.frame.clear();
    got.kind = FrameRead::Kind::CutShort;
    return got;
  }
  parseBody(got.body, got.frame);
  return got;
}

std::optional<Frame> readFrame(BufferedReader& reader) {
  FrameRead got = nextFrame(reader);
  if (got.kind != FrameRead::Kind::Whole) return std::nullopt;
  return std::move(got.frame);
}

void parseBody(std::string_view body, Frame& frame) {
  std::size_t start = 0;
  for (;;) {
    auto lf = body.find('\n', start);
    std::string_view piece =
        body.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    storeLine(trim(piece), frame);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
}

}  // namespace callpulse
