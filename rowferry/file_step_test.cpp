#include "rowferry/file_step.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace rowferry {
namespace {

// Drives the file step with a recording stand-in for the SFTP copy.
class FileStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/file-step-XXXXXX";
    dir = mkdtemp(tmpl);
    present = (dir / "present.bin").string();
    std::ofstream(present) << "x";
    missing = (dir / "missing.bin").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  Value text(const std::string& s) { return Value{ValueKind::Text, s}; }

  std::filesystem::path dir;
  std::string present, missing;
  std::vector<std::string> copied;
  std::string failOn;
  FileTransfer transfer = [this](const std::string& from, const std::string& to)
      -> std::expected<void, Error> {
    EXPECT_EQ(from, to);
    if (from == failOn) return std::unexpected(Error("open " + from + ": boom"));
    copied.push_back(from);
    return {};
  };
};

TEST_F(FileStepTest, OutcomeAndCopiesForEachSituation) {
  struct Case {
    const char* what;
    RowMap row;
    std::vector<std::string> columns;
    bool withSftp;
    std::string failOn;
    FileOutcome want;
    std::vector<std::string> copies;
  };
  const Case cases[] = {
      {"no path anywhere", {{"a", Value{}}, {"b", text("")}}, {"a", "b"}, true, "", FileOutcome::NoFiles, {}},
      {"first path missing", {{"a", text(missing)}, {"b", text(present)}}, {"a", "b"}, true, "",
       FileOutcome::SourceMissing, {}},
      {"no SFTP connection", {{"a", text(present)}}, {"a"}, false, "", FileOutcome::CopyFailed, {}},
      {"all copied, NULL and empty skipped",
       {{"a", text(present)}, {"b", Value{}}, {"c", text("")}, {"d", text(present)}},
       {"a", "b", "c", "d"}, true, "", FileOutcome::Copied, {present, present}},
      {"second file missing fails after the first copy", {{"a", text(present)}, {"b", text(missing)}},
       {"a", "b"}, true, missing, FileOutcome::CopyFailed, {present}},
      {"byte strings are never paths", {{"a", Value{ValueKind::Bytes, present}}}, {"a"}, true, "",
       FileOutcome::NoFiles, {}},
      {"column outside field_map", {{"a", text(present)}}, {"zzz", "a"}, true, "",
       FileOutcome::Copied, {present}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    copied.clear();
    failOn = c.failOn;
    EXPECT_EQ(runFileStep(c.row, c.columns, c.withSftp ? &transfer : nullptr), c.want);
    EXPECT_EQ(copied, c.copies);
  }
}

}  // namespace
}  // namespace rowferry
