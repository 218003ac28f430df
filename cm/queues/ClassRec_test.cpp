#include "cm/queues/ClassRec.h"

#include <gtest/gtest.h>

#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"
#include "util/BTreeManager.h"

namespace {

// No configuration: the class index finds neither the class's stanza nor a default one,
// refuses the class and the daemon goes on.
TEST(ClassRecIndex, MissingStanzaWithoutDefaultIsRefused) {
  vt_test::install_empty_config();
  vt_test::PrinterCapture cap;
  BTreeManager<ClassRec, char> index{class_name_compare};
  char name[] = "large";
  EXPECT_EQ(index.do_get(name), nullptr);
  EXPECT_EQ(index.count(), 0);
  EXPECT_EQ(cap.count_containing("ClassRec: Class stanza is NULL.\n"), 1);
  EXPECT_EQ(cap.count_containing("ClassRec large: no class stanza and no default class stanza.\n"), 1);
}

}  // namespace
