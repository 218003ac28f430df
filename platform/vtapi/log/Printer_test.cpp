#include "log/Printer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "VtTestSupport.h"
#include "log/VtAssert.h"

namespace {

// Collects what the default printer prints; restores its categories afterwards.
using Capture = vt_test::PrinterCaptureTest;

TEST_F(Capture, CategoriesGateMessages) {
  p->set_flags(0);
  dprintfx(D_LOCKING, "hidden %d\n", 1);
  dprintfx(D_ALWAYS, "shown %d\n", 2);
  dprintfx(D_ERROR | D_CATALOG, "error %d\n", 3);
  EXPECT_FALSE(Printer::enabled(D_LOCKING));
  p->add_flags(D_LOCKING | D_RESERVATION);
  EXPECT_TRUE(Printer::enabled(D_LOCKING));
  EXPECT_TRUE(dprintf_flag_is_set(D_RESERVATION));
  EXPECT_FALSE(Printer::enabled(D_TIMER));
  dprintfx(D_LOCKING, "now %s\n", "shown");
  dprintfx(D_RESERVATION, "64-bit category\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "shown 2\n");
  EXPECT_EQ(lines[1], "error 3\n");
  EXPECT_EQ(lines[2], "now shown\n");
  EXPECT_EQ(lines[3], "64-bit category\n");
}

TEST_F(Capture, CatalogFallsBackToDefaultTextWithPositionalArguments) {
  Printer::catalog("vantrel-test-missing.cat", nullptr, 0);
  dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", "prog", "FIELD", 5004L,
           "encoder");
  dprintfx(D_ALWAYS | D_CATALOG, 1, 1, "%2$s before %1$s\n", "first", "second");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "prog: Failed to route FIELD (5004) in encoder\n");
  EXPECT_EQ(lines[1], "second before first\n");
  Printer::catalog("vantrel.cat", nullptr, 0);
}

TEST_F(Capture, CatalogTextIsUsedWhenPresent) {
  vt_test::TempDir dir("vtcat");
  ASSERT_TRUE(dir.ok());
  std::string msg = dir.file("t.msg"), cat = dir.file("t.cat");
  FILE* f = fopen(msg.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("$set 7\n3 %2$s: catalog text for %1$d\\n\n", f);
  fclose(f);
  std::string cmd = "gencat " + cat + " " + msg + " 2>/dev/null";
  if (system(cmd.c_str()) != 0) GTEST_SKIP() << "gencat is not available";
  Printer::catalog(cat.c_str(), nullptr, 0);
  dprintfx(D_ALWAYS, 7, 3, "%2$s: default text for %1$d\n", 42, "prog");
  dprintfx(D_ALWAYS, 7, 4, "%1$s: not in the catalog\n", "prog");
  Printer::catalog("vantrel.cat", nullptr, 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "prog: catalog text for 42\n");
  EXPECT_EQ(lines[1], "prog: not in the catalog\n");
}

TEST_F(Capture, DisabledPrinterPrintsNothing) {
  Printer own;
  own.set_capture(collector());
  Printer::setDefPrinter(&own);
  dprintfx(D_ALWAYS, "one\n");
  own.disablePrint();
  EXPECT_FALSE(Printer::enabled(D_ALWAYS));
  dprintfx(D_ALWAYS, "two\n");
  Printer::setDefPrinter(nullptr);
  dprintfx(D_ALWAYS, "three\n");
  Printer::setDefPrinter(p);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "one\n");
}

TEST(Fatal, ReportsFileLineAndMessage) {
  EXPECT_DEATH(vt_fatal("some_file.cpp", 77, "broken invariant"),
               "line 77 in file some_file.cpp: broken invariant");
}

}  // namespace

