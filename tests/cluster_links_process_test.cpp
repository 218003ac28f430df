// The links between two clusters' central managers on real processes (harness/ClusterSet.h):
// main (the scale-across main cluster) and east (a local cluster), each with its own master,
// central manager, schedd and startd.
#include <gtest/gtest.h>

#include <string>

#include "tests/harness/ClusterSet.h"

namespace vt_test {
namespace {

class ClusterLinksTest : public ClusterSet {
 protected:
  // Lines of the central manager's log of the cluster that hold text.
  int cm_lines(const std::string& cluster, const std::string& text) { return count_in_file(cm_log(cluster), text); }
  bool east_up_on_main(int times = 1) {
    return poll_until([&] { return cm_lines("main", "Cluster east is marked UP.") >= times; }, 60s);
  }
};

// East contacts main at its start; main takes the contact and, on the reset notice that
// follows it, marks east up (down first only when it was up) and asks for contact back.
TEST_F(ClusterLinksTest, FirstContactMarksTheLocalClusterUp) {
  ASSERT_TRUE(east_up_on_main()) << read_file(cm_log("main")) << read_file(cm_log("east"));
  EXPECT_GE(cm_lines("main", "Contact from the central manager of cluster east"), 1);
  EXPECT_GE(cm_lines("east", "Contact with the central manager of cluster main is established."), 1);
  EXPECT_GE(cm_lines("main", "SA: Starting thread to reset cluster east state."), 1);
  EXPECT_EQ(cm_lines("main", "Cluster east is marked DOWN."), 0);
  EXPECT_TRUE(poll_until([&] { return cm_lines("main", "Contact with the central manager of cluster east is established.") >= 1; }, 60s));
  EXPECT_EQ(cm_lines("main", "Notice from"), 0) << read_file(cm_log("main"));
}

}  // namespace
}  // namespace vt_test
