/*
 * Checks the choice of the current checkpoint tag against real files whose modification times are
 * set explicitly, so that no case depends on the clock or on the order of creation.
 */
#include "model/CkptOrder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "tests/support/VtTestSupport.h"

namespace {

// Creates "<dir>/ckpt_<tag>" with the modification time at seconds and nanoseconds.
void make(const std::string& dir, int tag, time_t sec, long nsec) {
  std::string path = dir + "/ckpt_" + std::to_string(tag);
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // utimensat takes the access time first and the modification time second; both get the same
  // value here.
  timespec t[2] = {{sec, nsec}, {sec, nsec}};
  // A failed ASSERT leaves only this helper, and the calling test goes on with the failure
  // recorded.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// The current tag is the newer file's (to the nanosecond), or the one there is; none: -1.
TEST(GetQuindleCkptTag, TheNewerOfTheTwoFiles) {
  // Times of a file that a row does not create are ignored.
  struct {
    const char* what;
    int have0, have1;
    time_t sec0;
    long nsec0;
    time_t sec1;
    long nsec1;
    int tag;
  } rows[] = {
      {"neither", 0, 0, 0, 0, 0, 0, -1},
      {"only ckpt_0", 1, 0, 1000, 0, 0, 0, 0},
      {"only ckpt_1", 0, 1, 0, 0, 1000, 0, 1},
      {"ckpt_1 newer", 1, 1, 1000, 0, 2000, 0, 1},
      {"ckpt_0 newer", 1, 1, 3000, 0, 2000, 0, 0},
      {"ckpt_0 newer within the second", 1, 1, 2000, 600, 2000, 500, 0},
      {"ckpt_1 newer within the second", 1, 1, 2000, 500, 2000, 600, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // A new directory for each row keeps one row's files out of the next.
    vt_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    if (r.have0) make(dir.path(), 0, r.sec0, r.nsec0);
    if (r.have1) make(dir.path(), 1, r.sec1, r.nsec1);
    EXPECT_EQ(getQuindleCkptTag(dir.path()), r.tag);
  }
  // A missing directory fails both stat calls, just as missing files do.
  EXPECT_EQ(getQuindleCkptTag("/nonexistent/vt_job"), -1);
}

}  // namespace
