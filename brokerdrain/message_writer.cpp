#include "brokerdrain/message_writer.h"

#include <boost/uuid/detail/random_provider.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdlib>
#include <cstring>

#include "brokerdrain/base64.h"
#include "common/directories.h"
#include "common/file_write.h"
#include "common/program_log.h"
#include "common/time.h"
#include "common/utf8_path.h"

namespace brokerdrain {

namespace fs = std::filesystem;

namespace {

// Both timestamps of one second. A busy queue makes hundreds of files a second, so they are
// made once a second rather than converting the time twice for every file.
struct SecondStamps {
  std::time_t second = -1;
  std::string name;
  std::string content;
};

const SecondStamps& stampsOf(std::chrono::system_clock::time_point t) {
  thread_local SecondStamps cached;
  const std::time_t second = std::chrono::system_clock::to_time_t(t);
  if (second != cached.second) {
    std::tm tm = common::localTime(second);
    char buf[32];
    cached.name.assign(buf, std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm));
    cached.content.assign(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
    cached.second = second;
  }
  return cached;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

// Random bytes for UUIDs, taken from the system's source a page at a time rather than
// with one call per message file.
class RandomPool {
 public:
  void fill(unsigned char* out, std::size_t n) {
    if (used_ + n > sizeof pool_) {
      provider_.get_random_bytes(pool_, sizeof pool_);  // throws when the source fails
      used_ = 0;
    }
    std::memcpy(out, pool_ + used_, n);
    std::memset(pool_ + used_, 0, n);  // each byte serves one name only
    used_ += n;
  }

 private:
  boost::uuids::detail::random_provider provider_;
  unsigned char pool_[4096];
  std::size_t used_ = sizeof pool_;
};

}  // namespace

std::string nameTimestamp(std::chrono::system_clock::time_point t) {
  return stampsOf(t).name;
}

std::string contentTimestamp(std::chrono::system_clock::time_point t) {
  return stampsOf(t).content;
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

std::string newMessageUuid() {
  try {
    thread_local RandomPool pool;
    boost::uuids::uuid id;
    pool.fill(id.data, sizeof id.data);
    // Version 4, variant 10xx (RFC 4122, section 4.4).
    id.data[6] = static_cast<unsigned char>((id.data[6] & 0x0f) | 0x40);
    id.data[8] = static_cast<unsigned char>((id.data[8] & 0x3f) | 0x80);
    return boost::uuids::to_string(id);
  } catch (const std::exception& e) {
    common::logLine(std::string("[FATAL] Random source failed, cannot name message files: ") +
                    e.what());
    std::exit(1);
  }
}

fs::path outputPath(const std::string& dir, std::string_view name) {
  // Splitting and cleaning the whole path anew costs more than writing the file's name, so
  // the folder is cleaned once; a plain name then only needs appending.
  thread_local std::string cachedDir;
  thread_local fs::path cleanDir;
  thread_local bool appendable = false;
  if (!appendable || dir != cachedDir) {
    cachedDir = dir;
    cleanDir = common::utf8Path(dir).lexically_normal();
    const fs::path last = cleanDir.filename();
    appendable = !cleanDir.empty() && last != "." && last != "..";
  }
  if (appendable && name != "." && name != ".." &&
      name.find_first_of("/\\:") == std::string_view::npos)
    return (cleanDir / common::utf8Path(name)).make_preferred();
  return (common::utf8Path(dir) / common::utf8Path(name)).lexically_normal().make_preferred();
}

std::filesystem::path generateUniqueFilename(const OutputCfg& out, std::string_view broker) {
  std::string uuid = newMessageUuid();
  std::string name = out.prefix + "_" + nameTimestamp(std::chrono::system_clock::now()) + "_" +
                     cleanBrokerName(broker) + "_" + uuid + "." + out.extension;
  return outputPath(out.dir, name);
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::expected<void, Error> writeMessageToFile(const OutputCfg& out, const MergedMessage& msg) {
  return writeMessageToFile(out, msg, decodeBase64Message(trimSpace(msg.body)));
}

std::expected<void, Error> writeMessageToFile(const OutputCfg& out, const MergedMessage& msg,
                                              const std::expected<std::string, Error>& decoded) {
  // Before every message, so that a directory removed meanwhile comes back.
  if (auto made = common::makeDirectories(common::utf8Path(out.dir), static_cast<fs::perms>(0755));
      !made)
    return std::unexpected(made.error().wrap("failed to create output directory"));
  fs::path filename = generateUniqueFilename(out, msg.broker);

  std::string_view content;
  if (!decoded) {
    common::logLine("[DECODE_WARNING] Message from " + msg.broker +
                    " is not valid Base64, writing as-is: " + decoded.error().message);
    content = msg.body;
  } else {
    common::logLine("[DECODED] Successfully decoded Base64 message from " + msg.broker);
    content = *decoded;
  }
  const std::string stamp = "[" + contentTimestamp(std::chrono::system_clock::now()) + "] ";

  // Readers of the output directory must never see a half-written file, so the content
  // goes to a temporary name first and is renamed once complete.
  fs::path temporary = filename;
  temporary += ".tmp";
  auto failed = [&](const Error& e) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(e.wrap("failed to write message to file " + filename.string()));
  };
  if (auto written = common::writeNewFile(temporary, {stamp, content}); !written)
    return failed(written.error());
  if (auto renamed = common::renameFile(temporary, filename); !renamed) {
    // The complete message stays in the temporary file rather than being lost.
    return std::unexpected(
        Error(renamed.error().message + "; the message stays in " + temporary.string())
            .wrap("failed to write message to file " + filename.string()));
  }

  common::logLine("[FILE_WRITTEN] Message from " + msg.broker + " written to " + filename.string());
  return {};
}

}  // namespace brokerdrain
