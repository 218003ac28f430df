// SYSPRIO after a reconfiguration, on the whole road's cluster: the steps waiting when the
// central manager rereads its configuration are ordered by the new SYSPRIO expression in
// the next pass.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "tests/harness/RoadCluster.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

// One step of the user at a time (user default: maxjobs = 1); SYSPRIO orders by the class
// priorities and is never recomputed on a timer, so only the reread can change it.
class SysprioRoad : public Road {
 protected:
  void SetUp() override {
    extra_config_ =
        "SYSPRIO = 0 - ClassPrio\nNEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\n"
        "user default {\n  maxjobs = 1\n}\n"
        "class alpha {\n  priority = 1\n}\nclass beta {\n  priority = 2\n}\n";
    negotiator_debug_ = "D_NEGOTIATE D_CONFIG";
    Road::SetUp();
  }

  // A job of the class that writes its name into the order file when it runs, after
  // waiting for the release file when wait is set.
  std::string submit(const std::string& name, const char* cls, bool wait) {
    std::string text = "#!/bin/sh\n# @ class = " + std::string(cls) + "\n# @ queue\n";
    if (wait) text += "while [ ! -e release ]; do sleep 0.05; done\n";
    text += "echo " + name + " >> order\n";
    std::string said;
    EXPECT_EQ(0, finish_submit(spawn_submit(name + ".cmd", text, false), name + ".cmd", said))
        << said << read_file(schedd_log()) << read_file(dir_.file("schedd.out"));
    return job_of(said) + ".0";
  }

  std::string order() const { return read_file(jobs() + "/order"); }
};

TEST_F(SysprioRoad, AfterSighupTheWaitingStepsStartInTheOrderOfTheNewSysprio) {
  // The blocker takes the user's one running step.
  std::string blocker = submit("blocker", "alpha", true);
  ASSERT_TRUE(poll_until([&] { return count_in_file(schedd_log(), "Step " + blocker + ": running on all its") > 0; },
                         60s))
      << read_file(schedd_log());
  // Waiting behind it: a of class alpha (SYSPRIO -1, first under the old expression) and b of
  // class beta (-2).
  std::string a = submit("a", "alpha", false);
  std::string b = submit("b", "beta", false);
  ASSERT_TRUE(poll_until([&] { return count_in_file(cm_log(), "SYSPRIO for step " + a + " is -1 \n") > 0 &&
                                      count_in_file(cm_log(), "SYSPRIO for step " + b + " is -2 \n") > 0; }))
      << read_file(cm_log());

  // The new expression favours the higher class priority: b.
  std::string config = read_file(dir_.file("Vantrel_config"));
  size_t at = config.find("SYSPRIO = 0 - ClassPrio");
  ASSERT_NE(at, std::string::npos);
  config.replace(at, 23, "SYSPRIO = ClassPrio");
  ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), config));
  ASSERT_TRUE(children_.front().second->signal(SIGHUP));
  ASSERT_TRUE(poll_until([&] { return count_in_file(cm_log(), "Re reading config file") == 1; }));
  // The reread evaluates both steps anew (and is done with them once both are logged).
  EXPECT_TRUE(poll_until([&] { return count_in_file(cm_log(), "SYSPRIO for step " + b + " is 2 \n") > 0 &&
                                      count_in_file(cm_log(), "SYSPRIO for step " + a + " is 1 \n") > 0; }))
      << read_file(cm_log());

  ASSERT_TRUE(write_file(jobs() + "/release", ""));
  ASSERT_TRUE(poll_until([&] { return order() == "blocker\nb\na\n" || order().size() >= 11; }, 90s))
      << order() << read_file(cm_log());
  EXPECT_EQ(order(), "blocker\nb\na\n") << read_file(cm_log());
}

}  // namespace
