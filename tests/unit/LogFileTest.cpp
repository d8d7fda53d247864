// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Port.h"
#include "runtime/LogFile.h"
#include "support/TestUtil.h"

namespace {

class LogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    m_log.OpenIn(m_dir.path().c_str(), "DgramFlowLog");
    SetTime(2026, 7, 5, 9, 5, 3);
  }
  void TearDown() override { port::SetLocalDateTimeOverride(nullptr); }

  void SetTime(int y, int mo, int d, int h, int mi, int s) {
    m_time = {y, mo, d, h, mi, s};
    port::SetLocalDateTimeOverride(&m_time);
  }
  std::string Root() const { return m_dir.path() + "/DgramFlowLog"; }
  std::string Day(const char* month, const char* day) const {
    return testutil::ReadFile(Root() + "/" + month + "/" + day + ".log");
  }

  // Declared before m_log and therefore destroyed after it, so the directory outlives the log that
  // writes into it.
  testutil::TempDir m_dir;
  CLogFile m_log;
  port::LocalDateTime m_time;
};

TEST_F(LogFileTest, LineFormatAndDatedLayout) {
  EXPECT_TRUE(testutil::IsDirectory(Root()));
  WriteLine(&m_log, "hello");
  // Year and month name the directory, the day names the file, and each part of the stamp is
  // padded to two digits: 9, 5, 3 gives 09:05:03.
  EXPECT_EQ(Day("2026-07", "05"), "[09:05:03]\thello\r\n");

  // The first line of a new day starts a new file; of a new month, a new
  // directory. Nothing else is touched.
  SetTime(2026, 7, 6, 0, 0, 0);
  WriteLine(&m_log, "next day");
  SetTime(2026, 8, 1, 23, 59, 59);
  WriteLine(&m_log, "next month");
  EXPECT_EQ(Day("2026-07", "05"), "[09:05:03]\thello\r\n");
  EXPECT_EQ(Day("2026-07", "06"), "[00:00:00]\tnext day\r\n");
  EXPECT_EQ(Day("2026-08", "01"), "[23:59:59]\tnext month\r\n");
}

TEST_F(LogFileTest, TwoThousandCharactersAreWrittenOneMoreAreDropped) {
  const std::string limit(2000, 'x');
  WriteLine(&m_log, limit.c_str());
  WriteLine(&m_log, (limit + "y").c_str());
  LogPrintf(&m_log, "%s%s", std::string(1999, 'a').c_str(), "b");   // 2000 after formatting
  LogPrintf(&m_log, "%s%s", std::string(1999, 'a').c_str(), "bc");  // 2001 after formatting
  const auto lines = testutil::SplitLines(Day("2026-07", "05"));
  // Of four calls two leave a line. A text of 2001 characters is dropped whole, not cut to 2000,
  // and LogPrintf applies the limit to the formatted result.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[09:05:03]\t" + limit);
  EXPECT_EQ(lines[1], "[09:05:03]\t" + std::string(1999, 'a') + "b");
}

TEST_F(LogFileTest, NoticeFilterDropsOnlyNoticeFormats) {
  LogNotice(&m_log, "Notice! ProcessRemoveQueue Remove Succ %d", 7);
  LogPrintf(&m_log, "Notice! ProcessRemoveQueue Remove Succ %d", 7);
  LogNotice(&m_log, "ProcessCreateQueue Add Fail %d", 8);
  // Only the first call is dropped. The same format passes through LogPrintf, and LogNotice lets a
  // format without the notice prefix through.
  EXPECT_EQ(Day("2026-07", "05"),
            "[09:05:03]\tNotice! ProcessRemoveQueue Remove Succ 7\r\n"
            "[09:05:03]\tProcessCreateQueue Add Fail 8\r\n");
}

TEST_F(LogFileTest, ALineThatCannotBeWrittenIsLostSilently) {
  // A directory where the day file should be: it can be neither opened nor
  // created, whoever runs the test.
  port::MakeDirectory((Root() + "/2026-07").c_str());
  port::MakeDirectory((Root() + "/2026-07/05.log").c_str());
  WriteLine(&m_log, "lost");
  EXPECT_TRUE(testutil::IsDirectory(Root() + "/2026-07/05.log"));

  SetTime(2026, 7, 6, 1, 2, 3);
  WriteLine(&m_log, "first");
  const std::string file = Root() + "/2026-07/06.log";
  chmod(file.c_str(), 0444);
  WriteLine(&m_log, "second");
  // Root (and Wine run by root) may write to a read-only file anyway.
  const port::FileHandle probe = port::OpenForAppend(file.c_str());
  port::CloseFile(probe);
  if (probe == port::kInvalidFile) {
    // A handle kept open from the first line would still accept the second after chmod, so this
    // also shows that the file is opened again for each line.
    EXPECT_EQ(testutil::ReadFile(file), "[01:02:03]\tfirst\r\n");
  }

  CLogFile closed;  // never opened: every line is dropped
  WriteLine(&closed, "nowhere");
}

TEST_F(LogFileTest, ManyThreadsWritingAtOnceProduceOnlyWholeLines) {
  const int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        LogPrintf(&m_log, "thread %d line %d %s", t, i, std::string((t * 37 + i) % 400, 'z').c_str());
    });
  for (auto& th : threads) th.join();
  const auto lines = testutil::SplitLines(Day("2026-07", "05"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex whole(R"(\[09:05:03\]\tthread (\d) line (\d+) (z*))");
  std::vector<int> seen(kThreads, 0);
  for (const auto& line : lines) {
    std::smatch m;
    // The whole line has to match, so text from two threads mixed in one line fails here.
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    const int t = std::stoi(m[1]), i = std::stoi(m[2]);
    EXPECT_EQ(m[3].length(), static_cast<size_t>((t * 37 + i) % 400));
    ++seen[t];
  }
  for (int n : seen) EXPECT_EQ(n, kLines);
}

}  // namespace
