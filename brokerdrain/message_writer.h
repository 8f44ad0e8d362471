// One file per message in the output directory:
//   <prefix>_<yyyymmdd_hhmmss>_<broker, see cleanBrokerName>_<uuid v4>.<extension>
// holding "[yyyy-mm-dd hh:mm:ss] " and then the decoded body (or the raw body when it is
// not Base64), with nothing after it.
#pragma once

#include <boost/uuid/detail/random_provider.hpp>
#include <chrono>
#include <ctime>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "brokerdrain/error.h"
#include "brokerdrain/merged_message.h"
#include "brokerdrain/settings.h"
#include "common/utf8_path.h"

namespace brokerdrain {

// The two local-time stamps of a message file, made once a second: a busy queue makes
// hundreds of files a second, and converting the time twice for each would cost more than
// writing it.
class SecondStamps {
 public:
  // "20260205_073722".
  const std::string& name(std::chrono::system_clock::time_point t);
  // "2026-02-05 07:37:22".
  const std::string& content(std::chrono::system_clock::time_point t);

 private:
  void update(std::chrono::system_clock::time_point t);

  std::time_t second_ = -1;  // the second the stamps tell
  std::string name_;
  std::string content_;
};

// The output folder as the platform's path rules join and clean it, cleaned once: splitting
// and cleaning the whole path anew costs more than writing the file, so a plain file name
// is only appended.
class OutputFolder {
 public:
  explicit OutputFolder(const std::string& dir);

  // The folder joined with `name` and cleaned (lexically normal, with the preferred
  // separators).
  std::filesystem::path join(std::string_view name) const;
  // The same in the platform's own form, made without a std::filesystem::path for a plain
  // file name.
  std::filesystem::path::string_type joinNative(std::string_view name) const;

 private:
  // `name` can be appended to the cleaned folder as it is.
  bool plainName(std::string_view name) const;

  std::string dir_;
  std::filesystem::path clean_;
  bool appendable_ = false;  // clean_ ends in a folder name, not in "." or ".."
  bool named_ = false;       // ... and that name is not a root, so a separator goes between
};

// Random bytes for UUIDs, taken from the system's source a page at a time rather than
// with one call per message file.
class RandomPool {
 public:
  // Throws when the system's random source fails.
  void fill(unsigned char* out, std::size_t n);

 private:
  boost::uuids::detail::random_provider provider_;
  unsigned char pool_[4096];
  std::size_t used_ = sizeof pool_;
};

// The broker entry as a file name part: every "tcp://" removed, then every character that
// cannot stand in a Linux or Windows file name (/ \ < > : " | ? * and control characters)
// as "_". tcp://host:port gives host_port.
std::string cleanBrokerName(std::string_view broker);

// Leading and trailing white space removed.
std::string_view trimSpace(std::string_view s);

// One message's file, named and stamped once: every attempt to write it puts the same content
// under the same name, so a message tried again after a failure still becomes one file.
// The paths are in the platform's own form: a busy queue makes hundreds of files a second,
// and making each name a std::filesystem::path would cost more than writing the file.
struct MessageFile {
  std::string_view broker;                       // the caller's message's; outlives this
  std::filesystem::path::string_type path;       // the final name
  std::filesystem::path::string_type temporary;  // `path` + ".tmp", written first
  std::string pathText;                          // `path` as the log shows it
  std::string stamp;                             // "[yyyy-mm-dd hh:mm:ss] "
  std::string_view content;                      // the caller's decoded text or body; outlives this
  bool complete = false;  // `temporary` holds the whole file: only the rename is left
};

// Writes the message files of one output section. Its caches are its own and unguarded:
// brokerdrain's main loop, the only thread that writes files, owns the one writer.
class MessageWriter {
 public:
  // With `flush`, each file is flushed to disk before its rename and the folder after it
  // (see common::writeNewFile and common::flushFolder).
  explicit MessageWriter(OutputCfg out, bool flush = false)
      : out_(std::move(out)), folder_(out_.dir), dir_(common::utf8Path(out_.dir)), flush_(flush) {}

  // The output folder joined with a new unique name, as OutputFolder::join does.
  std::filesystem::path generateUniqueFilename(std::string_view broker);

  // Writes one message file and logs what it did (one attempt: prepare, then putInPlace).
  std::expected<void, Error> writeMessageToFile(const MergedMessage& msg);

  // The same, for a caller that has decoded the trimmed body already.
  std::expected<void, Error> writeMessageToFile(const MergedMessage& msg,
                                                const std::expected<std::string, Error>& decoded);

  // Names and stamps the file of `msg` and logs how its body was taken. The content refers
  // to `msg` or `decoded`, which must outlive the result.
  MessageFile prepare(const MergedMessage& msg, const std::expected<std::string, Error>& decoded);

  // One attempt to put `file` in place, which may be repeated after a failure until one
  // succeeds: the output folder is made when missing, the content is written under the
  // temporary name unless it is there already, and renamed to the final name, so the file
  // appears only when complete and never twice. Logs the file once it is in place; with
  // `flush`, only once file and folder are on disk.
  std::expected<void, Error> putInPlace(MessageFile& file);

 private:
  // Appends a fresh random version-4 UUID in lower-case 8-4-4-4-12 form. Ends the process
  // when the system's random source fails, as no unique name can be made without it.
  void appendMessageUuid(std::string& to);

  // generateUniqueFilename's name in the platform's own form.
  std::filesystem::path::string_type uniqueName(std::string_view broker,
                                                std::chrono::system_clock::time_point now);

  // The broker's name part, made once for the broker of the messages before.
  const std::string& brokerNamePart(std::string_view broker);

  OutputCfg out_;
  OutputFolder folder_;
  std::filesystem::path dir_;  // out_.dir, made before every attempt
  std::string lastBroker_;
  std::string lastBrokerName_;
  std::string name_;  // the file name being made
  bool flush_ = false;
  SecondStamps stamps_;
  RandomPool random_;
};

}  // namespace brokerdrain
