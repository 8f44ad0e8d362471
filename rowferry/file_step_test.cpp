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
    dir_ = mkdtemp(tmpl);
    present_ = (dir_ / "present.bin").string();
    std::ofstream(present_) << "x";
    missing_ = (dir_ / "missing.bin").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Value text(const std::string& s) { return Value{ValueKind::Text, s}; }

  std::filesystem::path dir_;
  std::string present_, missing_;
  std::vector<std::string> copied_;
  std::string failOn_;
  FileTransfer transfer_ = [this](const std::string& from,
                                  const std::string& to) -> std::expected<void, Error> {
    EXPECT_EQ(from, to);
    if (from == failOn_) return std::unexpected(Error("open " + from + ": boom"));
    copied_.push_back(from);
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
      {"no path anywhere",
       {{"a", Value{}}, {"b", text("")}},
       {"a", "b"},
       true,
       "",
       FileOutcome::NoFiles,
       {}},
      {"first path missing",
       {{"a", text(missing_)}, {"b", text(present_)}},
       {"a", "b"},
       true,
       "",
       FileOutcome::SourceMissing,
       {}},
      {"no SFTP connection",
       {{"a", text(present_)}},
       {"a"},
       false,
       "",
       FileOutcome::CopyFailed,
       {}},
      {"all copied, NULL and empty skipped",
       {{"a", text(present_)}, {"b", Value{}}, {"c", text("")}, {"d", text(present_)}},
       {"a", "b", "c", "d"},
       true,
       "",
       FileOutcome::Copied,
       {present_, present_}},
      {"second file missing fails after the first copy",
       {{"a", text(present_)}, {"b", text(missing_)}},
       {"a", "b"},
       true,
       missing_,
       FileOutcome::CopyFailed,
       {present_}},
      {"byte strings are never paths",
       {{"a", Value{ValueKind::Bytes, present_}}},
       {"a"},
       true,
       "",
       FileOutcome::NoFiles,
       {}},
      {"column outside field_map",
       {{"a", text(present_)}},
       {"zzz", "a"},
       true,
       "",
       FileOutcome::Copied,
       {present_}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    copied_.clear();
    failOn_ = c.failOn;
    EXPECT_EQ(runFileStep(c.row, c.columns, c.withSftp ? &transfer_ : nullptr), c.want);
    EXPECT_EQ(copied_, c.copies);
  }
}

}  // namespace
}  // namespace rowferry
