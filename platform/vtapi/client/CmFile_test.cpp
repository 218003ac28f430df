/*
 * Tests the command helpers against real files in a temporary directory and by direct calls.
 * ReadCmRec's result is freed after each successful read, as the string belongs to the caller.
 */
#include "client/CmFile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/VtTestSupport.h"

namespace {

void write(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

TEST(CmFile, RecordKeepsNoLineEndInTheHostName) {
  vt_test::TempDir d;
  write(d.file("Vantrel_CM"), "cm1.example.com\n");
  char* host = ReadCmRec(d.path().c_str());
  ASSERT_TRUE(host);
  EXPECT_STREQ("cm1.example.com", host);
  free(host);
  write(d.file("Vantrel_CM"), "cm2\r\n");
  host = ReadCmRec(d.path().c_str());
  EXPECT_STREQ("cm2", host);
  free(host);
}

TEST(CmFile, RecordReadsAtMost256BytesAndAnEmptyFileIsEmpty) {
  vt_test::TempDir d;
  // There is no line end in these 300 bytes, so the 256-byte read limit alone decides the length.
  write(d.file("Vantrel_CM"), std::string(300, 'h'));
  char* host = ReadCmRec(d.path().c_str());
  ASSERT_TRUE(host);
  EXPECT_EQ(256u, strlen(host));
  free(host);
  write(d.file("Vantrel_CM"), "");
  host = ReadCmRec(d.path().c_str());
  ASSERT_TRUE(host);
  EXPECT_STREQ("", host);
  free(host);
}

TEST(CmFile, NoDirectoryOrNoFileGivesNullAndKeepsTheUmask) {
  // umask returns the mask it replaces, so the last call of this test both checks that 077
  // survived and restores the original.
  mode_t before = umask(077);
  EXPECT_EQ(nullptr, ReadCmRec(nullptr));
  vt_test::TempDir d;
  EXPECT_EQ(nullptr, ReadCmRec(d.path().c_str()));
  EXPECT_EQ(077u, umask(before));
}

TEST(CmFile, TooLongAPathIsRefusedNotCut) {
  // 5000 characters exceed PATH_MAX, which is 4096 on Linux.
  std::string dir(5000, 'd');
  EXPECT_EQ(nullptr, OpenCmFile(dir.c_str(), "rb"));
}

TEST(CmFile, CommandLineCheckStopsAtTheFirstNonAsciiWord) {
  char a0[] = "vtcmd", a1[] = "-v", a2[] = "h\xe9", a3[] = "x";
  char* argv[] = {a0, a1, a2, a3};
  EXPECT_NE(0, NLS_CommandLineCheck(4, argv, "vtcmd"));
  EXPECT_EQ(0, NLS_CommandLineCheck(2, argv, "vtcmd"));
  EXPECT_EQ(0, NLS_CommandLineCheck(0, argv, "vtcmd"));
}

TEST(CmFile, ColumnArithmetic) {
  EXPECT_EQ(-1, z_imax(-5, 10));
  EXPECT_EQ(3, z_imax(7, 3));
  EXPECT_EQ(3, z_imax(3, 7));
  EXPECT_EQ(-2, z_imax(0, -2));
  std::string ten(10, 'a');
  const char* r = trunc_string(ten.c_str(), 10);
  // Pointers are compared here: ten characters at limit 10 are copied to the shared buffer, while
  // limit 11 returns the argument itself.
  EXPECT_NE(ten.c_str(), r);
  EXPECT_EQ(ten, r);
  EXPECT_EQ(ten.c_str(), trunc_string(ten.c_str(), 11));
  std::string big(6000, 'b');
  EXPECT_EQ(4095u, strlen(trunc_string(big.c_str(), 5000)));
  EXPECT_EQ(big.c_str(), trunc_string(big.c_str(), -1));
}

TEST(CmFile, ExitCode) {
  EXPECT_EQ(0, get_rc());
  set_rc(4);
  EXPECT_EQ(4, get_rc());
  // The code is global to the process, so it goes back to 0 for tests that run later.
  set_rc(0);
}

}  // namespace
