/*
 * Checks the record file and the liveness test against the test process itself, whose pid, start
 * ticks and boot id are real. One test writes a record, reads it back and then gives read()
 * damaged variants; the other alters the start ticks or the boot id and expects stillRuns() to
 * deny the run.
 */
#include "peers/startd/StepRecord.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/VtTestSupport.h"

namespace {

// pgid is this process's pid, which need not be its group's id; that is enough while stillRuns()
// finds the leader alive.
StepRecord ofThisProcess() {
  StepRecord r;
  r.step_id = "host.4.0";
  r.dispatch_time = 1700000000;
  r.pgid = getpid();
  r.boot_id = StepRecord::bootId();
  char state = 0;
  EXPECT_TRUE(StepRecord::processStart(getpid(), r.start_ticks, state));
  return r;
}

}  // namespace

// A record reads back whole; anything else in its place (cut short, another form, a link)
// is no record.
TEST(StepRecord, OnlyAWholeRecordReadsBack) {
  vt_test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  StepRecord r = ofThisProcess();
  std::string err;
  ASSERT_EQ(r.write(dir.path(), err), 0) << err;
  std::string path = StepRecord::path(dir.path(), r.pgid);
  // The rename must have taken the temporary name away.
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
  StepRecord back;
  ASSERT_EQ(StepRecord::read(path, back), 1);
  EXPECT_EQ(back.step_id, r.step_id);
  EXPECT_EQ(back.dispatch_time, r.dispatch_time);
  EXPECT_EQ(back.pgid, r.pgid);
  EXPECT_EQ(back.start_ticks, r.start_ticks);
  EXPECT_EQ(back.boot_id, r.boot_id);

  std::ifstream in(path);
  std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "cut" stops before the second newline, so the boot and step lines are missing. The rest keep
  // three newlines and fail on their content, such as a pgid of 1 or an empty id.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {{"cut", whole.substr(0, whole.find('\n', whole.find('\n') + 1))},
               {"magic", "vantrel-step-record 2" + whole.substr(whole.find('\n'))},
               {"pgid", "vantrel-step-record 1\n1 5 0\nboot\nhost.1.0"},
               {"numbers", "vantrel-step-record 1\n12 x 0\nboot\nhost.1.0"},
               {"no id", "vantrel-step-record 1\n12 5 0\nboot\n"}};
  for (const Case& c : cases) {
    std::string p = dir.file(c.name);
    std::ofstream(p) << c.text;
    StepRecord x;
    EXPECT_EQ(StepRecord::read(p, x), 0) << c.name;
  }
  ASSERT_EQ(symlink(path.c_str(), dir.file("link").c_str()), 0);
  StepRecord x;
  EXPECT_EQ(StepRecord::read(dir.file("link"), x), 0);
}

// A record is this group's only while its leader has the recorded start time in this boot.
TEST(StepRecord, APidOfAnotherStartIsNotTheStep) {
  StepRecord r = ofThisProcess();
  EXPECT_TRUE(r.stillRuns());
  // One tick off is enough: the pid is alive, but its start no longer matches.
  StepRecord later = r;
  later.start_ticks += 1;
  EXPECT_FALSE(later.stillRuns());
  StepRecord other_boot = r;
  other_boot.boot_id = "not-this-boot";
  EXPECT_FALSE(other_boot.stillRuns());
}
