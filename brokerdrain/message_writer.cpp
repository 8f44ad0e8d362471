/*
 * Names, stamps and writes one file per message, first under a temporary name and then renamed
 * into the output folder. uniqueName joins the prefix, a stamp from SecondStamps, the broker part
 * and a UUID from RandomPool, and OutputFolder turns that name into a path in the platform's own
 * form. prepare fixes name, stamp and content once. putInPlace may be called again with the same
 * MessageFile until it succeeds, and its complete flag tells whether only the rename is left.
 */
#include "brokerdrain/message_writer.h"

#include <algorithm>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdlib>
#include <cstring>

#include "brokerdrain/base64.h"
#include "common/directories.h"
#include "common/file_write.h"
#include "common/program_log.h"
#include "common/share_path.h"
#include "common/time.h"
#include "common/utf8_path.h"

namespace brokerdrain {

namespace fs = std::filesystem;

namespace {

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

}  // namespace

const std::string& SecondStamps::name(std::chrono::system_clock::time_point t) {
  update(t);
  return name_;
}

const std::string& SecondStamps::content(std::chrono::system_clock::time_point t) {
  update(t);
  return content_;
}

void SecondStamps::update(std::chrono::system_clock::time_point t) {
  const std::time_t second = std::chrono::system_clock::to_time_t(t);
  // second_ starts at -1, so the first call always builds the stamps; any later time in another
  // second, earlier or later, rebuilds them.
  if (second == second_) return;
  std::tm tm = common::localTime(second);
  char buf[32];
  name_.assign(buf, std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm));
  content_.assign(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
  second_ = second;
}

OutputFolder::OutputFolder(const std::string& dir)
    : dir_(dir), clean_(common::normalPath(common::utf8Path(dir))) {
  const fs::path last = clean_.filename();
  // A cleaned folder that is empty or ends in "." or ".." makes every name take the full join and
  // clean.
  appendable_ = !clean_.empty() && last != "." && last != "..";
  // A root such as "/" already ends in a separator, so has_relative_path is false there and
  // joinNative must not add another.
  named_ = appendable_ && !last.empty() && clean_.has_relative_path();
}

bool OutputFolder::plainName(std::string_view name) const {
  // One pass over the name: find_first_of would search the three separators for each of
  // its characters, and this runs for every message.
  return appendable_ && name != "." && name != ".." &&
         std::ranges::none_of(name, [](char c) { return c == '/' || c == '\\' || c == ':'; });
}

fs::path OutputFolder::join(std::string_view name) const {
  if (plainName(name)) return (clean_ / common::utf8Path(name)).make_preferred();
  return common::normalPath(common::utf8Path(dir_) / common::utf8Path(name)).make_preferred();
}

fs::path::string_type OutputFolder::joinNative(std::string_view name) const {
  if (!named_ || !plainName(name)) return join(name).native();
  fs::path::string_type joined = clean_.native();
  joined += fs::path::preferred_separator;
#ifdef _WIN32
  // On Windows the native string is wide, so the UTF-8 name is converted; elsewhere it is appended
  // as the bytes it is.
  joined += common::utf8Path(name).native();
#else
  joined += name;
#endif
  return joined;
}

void RandomPool::fill(unsigned char* out, std::size_t n) {
  // When the rest of the pool cannot cover `n`, all of it is refilled and the rest dropped; used_
  // starts full, so the first call fills it, and at 16 bytes a UUID one fill serves 256 names.
  if (used_ + n > sizeof pool_) {
    provider_.get_random_bytes(pool_, sizeof pool_);
    used_ = 0;
  }
  std::memcpy(out, pool_ + used_, n);
  std::memset(pool_ + used_, 0, n);  // each byte serves one name only
  used_ += n;
}

std::string cleanBrokerName(std::string_view broker) {
  std::string name = replaceAll(std::string(broker), "tcp://", "");
  // Any other scheme ("ssl://") would otherwise put a folder into the name, and the write
  // would fail for every message of that broker.
  constexpr std::string_view kNotInNames = "/\\<>:\"|?*";
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || kNotInNames.find(c) != std::string_view::npos) c = '_';
  }
  return name;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t b = s.find_first_not_of(kSpace);
  // Only white space, or empty: the result is empty. "  ab \n" gives b = 2, e = 3 and "ab".
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

void MessageWriter::appendMessageUuid(std::string& to) {
  try {
    boost::uuids::uuid id;
    random_.fill(id.data, sizeof id.data);
    // Version 4, variant 10xx (RFC 4122, section 4.4).
    id.data[6] = static_cast<unsigned char>((id.data[6] & 0x0f) | 0x40);
    id.data[8] = static_cast<unsigned char>((id.data[8] & 0x3f) | 0x80);
    char text[36];
    boost::uuids::to_chars(id, text);
    to.append(text, sizeof text);
  } catch (const std::exception& e) {
    common::logLine(std::string("[FATAL] Random source failed, cannot name message files: ") +
                    e.what());
    std::exit(1);
  }
}

const std::string& MessageWriter::brokerNamePart(std::string_view broker) {
  // lastBrokerName_ is empty before the first call, which forces a first cleaning; consecutive
  // messages from one broker reuse the cached part.
  if (lastBrokerName_.empty() || broker != lastBroker_) {
    lastBroker_ = broker;
    lastBrokerName_ = cleanBrokerName(broker);
  }
  return lastBrokerName_;
}

fs::path MessageWriter::generateUniqueFilename(std::string_view broker) {
  return fs::path(uniqueName(broker, std::chrono::system_clock::now()));
}

fs::path::string_type MessageWriter::uniqueName(std::string_view broker,
                                                std::chrono::system_clock::time_point now) {
  // name_ is reused and keeps its capacity; an empty prefix or extension still leaves its '_' or
  // '.', so the parts stay in place.
  name_.assign(out_.prefix);
  name_ += '_';
  name_ += stamps_.name(now);
  name_ += '_';
  name_ += brokerNamePart(broker);
  name_ += '_';
  appendMessageUuid(name_);
  name_ += '.';
  name_ += out_.extension;
  return folder_.joinNative(name_);
}

std::expected<void, Error> MessageWriter::writeMessageToFile(const MergedMessage& msg) {
  return writeMessageToFile(msg, decodeBase64Message(trimSpace(msg.body)));
}

std::expected<void, Error> MessageWriter::writeMessageToFile(
    const MergedMessage& msg, const std::expected<std::string, Error>& decoded) {
  MessageFile file = prepare(msg, decoded);
  return putInPlace(file);
}

MessageFile MessageWriter::prepare(const MergedMessage& msg,
                                   const std::expected<std::string, Error>& decoded) {
  MessageFile file;
  file.broker = msg.broker;
  // One time for the name and the content, so that the two never tell different seconds.
  const auto now = std::chrono::system_clock::now();
  file.path = uniqueName(msg.broker, now);
#ifdef _WIN32
  file.pathText = fs::path(file.path).string();
  file.temporary = file.path + L".tmp";
#else
  file.pathText = file.path;
  file.temporary = file.path + ".tmp";
#endif
  if (!decoded) {
    common::logLine({"[DECODE_WARNING] Message from ", msg.broker,
                     " is not valid Base64, writing as-is: ", decoded.error().message});
    // file.content is a view of msg.body or the decoded string, so both must stay alive while the
    // file is written.
    file.content = msg.body;
  } else {
    common::logLine({"[DECODED] Successfully decoded Base64 message from ", msg.broker});
    file.content = *decoded;
  }
  const std::string& stamp = stamps_.content(now);
  // The stamp is '[' plus 19 characters plus "] ", 22 bytes before the content.
  file.stamp.reserve(stamp.size() + 3);
  file.stamp += '[';
  file.stamp += stamp;
  file.stamp += "] ";
  return file;
}

std::expected<void, Error> MessageWriter::putInPlace(MessageFile& file) {
  // Before every attempt, so that a directory removed meanwhile comes back.
  if (auto made = common::makeDirectories(dir_, static_cast<fs::perms>(0755)); !made)
    return std::unexpected(made.error().wrap("failed to create output directory"));
  auto failed = [&](const Error& e) {
    return std::unexpected(e.wrap("failed to write message to file " + file.pathText));
  };
  std::error_code ec;
  // Gone meanwhile (a folder removed with it): written anew.
  if (file.complete && !fs::exists(fs::path(file.temporary), ec)) file.complete = false;
  if (!file.complete) {
    // Readers of the output directory must never see a half-written file, so the content
    // goes to a temporary name first and is renamed once complete.
    auto written = common::writeNewFile(file.temporary.c_str(), {file.stamp, file.content},
                                        flush_ ? common::Flush::ToDisk : common::Flush::No);
    if (!written) {
      fs::remove(fs::path(file.temporary), ec);
      return failed(written.error());
    }
    file.complete = true;
  }
  // A failed rename leaves complete set, so the next attempt only retries the rename.
  if (auto renamed = common::renameFile(file.temporary.c_str(), file.path.c_str()); !renamed)
    return failed(Error(renamed.error().message + "; the message waits in " +
                        fs::path(file.temporary).string()));
  // The rename is on disk only once the folder is; should that fail, the next attempt
  // writes the file anew under the same name.
  if (flush_)
    if (auto flushed = common::flushFolder(fs::path(file.path).parent_path()); !flushed) {
      file.complete = false;
      return failed(flushed.error());
    }

  common::logLine({"[FILE_WRITTEN] Message from ", file.broker, " written to ", file.pathText});
  return {};
}

}  // namespace brokerdrain
