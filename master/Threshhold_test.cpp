#include "master/Threshhold.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "VtTestSupport.h"
#include "master/FileSystemMonitor.h"

namespace {

// Records its crossings.
class Counting : public Threshhold {
 public:
  Counting(int64_t low, int64_t high) : Threshhold("File System Size", "B", low, high, nullptr) {}
  void lowAction(const std::string&) override { events.push_back('L'); }
  void highAction(const std::string&) override { events.push_back('H'); }
  std::string events;
};

TEST(Threshhold, FiresOnceBelowTheLowBoundAndAgainOnlyAboveTheHighBound) {
  struct {
    std::vector<int64_t> values;
    std::string events;
  } cases[] = {
      {{150}, ""},
      {{150, 99}, "L"},
      {{150, 99, 150, 99}, "L"},          // no second low without a rise above the high bound
      {{150, 99, 201}, "LH"},
      {{150, 99, 200}, "L"},              // a value equal to a bound fires nothing
      {{150, 100}, ""},
      {{99}, "L"},                        // already low at the first check
      {{99, 201, 50, 300}, "LHLH"},
      {{int64_t{5} << 40, 99}, "L"},      // beyond 32 bits on both sides
  };
  for (const auto& c : cases) {
    Counting t(100, 200);
    for (int64_t v : c.values) t.check(v, "fs");
    EXPECT_EQ(t.events, c.events) << c.values.size() << " values";
  }
  Counting big(int64_t{5} << 40, int64_t{6} << 40);
  big.check((int64_t{5} << 40) - 1, "fs");
  EXPECT_EQ(big.events, "L");
}

TEST(Threshhold, SuspendKeepsWhatTheFileSystemHolds) {
  SuspendThreshhold s("File System Size", "B", 1, 2, nullptr);
  s.setLogs(1);
  s.setSchedd(3);   // bit 0 counts
  s.setStartd(2);
  EXPECT_EQ(s.content(), SuspendThreshhold::LOGS | SuspendThreshhold::SCHEDD);
  s.setLogs(0);
  EXPECT_EQ(s.content(), SuspendThreshhold::SCHEDD);
}

TEST(FileSystemMonitor, DirectoriesOfOneFileSystemShareOneMonitor) {
  vt_test::TempDir d;
  ASSERT_TRUE(d.ok());
  UiList<FileSystemMonitor> list;
  FileSystemMonitor* a = FileSystemSizeMonitor::create(d.path(), list);
  FileSystemMonitor* b = FileSystemSizeMonitor::create(d.path() + "/.", list);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(list.count, 1);
  EXPECT_EQ(a->directories(), (std::vector<std::string>{d.path(), d.path() + "/."}));
  EXPECT_EQ(FileSystemSizeMonitor::create(d.file("missing"), list), nullptr);
  EXPECT_EQ(list.count, 1);
  // The first check names the file system and its directories, and measures it.
  Counting* t = new Counting(INT64_MAX, INT64_MAX);
  a->addThreshhold(t);
  a->check();
  EXPECT_EQ(t->events, "L");
  EXPECT_GT(t->current(), 0);
  EXPECT_NE(a->description().find("Directory(ies) =" + d.path() + ", " + d.path() + "/."),
            std::string::npos) << a->description();
  while (FileSystemMonitor* m = list.delete_first()) delete m;
}

}  // namespace
