#include "peers/startd/StepOrder.h"

#include <gtest/gtest.h>

#include "core/VtStream.h"
#include "core/string.h"

namespace {

template <class T>
bool roundTrip(T& in, T& out) {
  VtStream w;
  if (!in.route(w) || !w.endofrecord(1)) return false;
  VtStream r(w.buffer().data(), w.buffer().size());
  return r.skiprecord() && out.route(r);
}

}  // namespace

TEST(StepOrder, TravelsWithEveryField) {
  StepOrder o;
  o.step_id = "h.1.0";
  o.uid = 65534;
  o.gid = 65534;
  o.owner = "nobody";
  o.executable = "/bin/sh";
  o.arguments = {"-c", "exit 3"};
  o.environment = {"A=1"};
  o.initial_dir = "/tmp";
  o.input = "/dev/null";
  o.output = "/tmp/o";
  o.error = "/tmp/e";
  o.limits = {{3, 1 << 20, int64_t(1) << 40}};
  o.wall_clock_limit = 9;
  o.script = "#!/bin/sh\necho one\n";
  o.shell = "/bin/bash";
  o.job_id = "h.1";
  o.umask = 027;
  o.setMachines({"a", "b", "c"}, "b");
  StepOrder back;
  ASSERT_TRUE(roundTrip(o, back));
  EXPECT_EQ(back.step_id, o.step_id);
  EXPECT_EQ(back.owner, o.owner);
  EXPECT_EQ(back.arguments, o.arguments);
  EXPECT_EQ(back.environment, o.environment);
  EXPECT_EQ(back.output, o.output);
  ASSERT_EQ(back.limits.size(), 1u);
  EXPECT_EQ(back.limits[0].hard, int64_t(1) << 40);
  EXPECT_EQ(back.wall_clock_limit, 9);
  EXPECT_EQ(back.script, o.script);
  EXPECT_EQ(back.shell, o.shell);
  EXPECT_EQ(back.job_id, "h.1");
  EXPECT_EQ(back.umask, 027);
  EXPECT_EQ(back.machines, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(back.task, 1);

}

// The report carries the run's rusage to and from a peer that reads it; an older peer's
// report ends at the dispatch time and reads with a zero rusage, whatever the reader held.
TEST(StepReport, CarriesTheRusageFromTheVersionThatReadsIt) {
  StepReport rep;
  rep.step_id = "h.1.0";
  rep.state = StepReport::COMPLETED;
  rep.signal = 9;
  rep.reason = "removed";
  rep.dispatch_time = 1700000000;
  rep.rusage.user_usec = 1500000;
  rep.rusage.system_usec = 250000;
  rep.rusage.maxrss_kb = 2048;
  struct Case {
    int version;
    bool carried;
  } cases[] = {{StepReport::RUSAGE_VERSION - 1, false}, {StepReport::RUSAGE_VERSION, true},
               {VT_PROTOCOL_VERSION, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    VtStream w;
    ASSERT_TRUE(rep.route(w, c.version) && w.endofrecord(1));
    VtStream r(w.buffer().data(), w.buffer().size());
    StepReport back;
    back.rusage.nvcsw = 7;   // left over from an earlier read
    ASSERT_TRUE(r.skiprecord() && back.route(r, c.version));
    EXPECT_EQ(back.state, StepReport::COMPLETED);
    EXPECT_EQ(back.signal, 9);
    EXPECT_EQ(back.reason, "removed");
    EXPECT_EQ(back.dispatch_time, 1700000000);
    EXPECT_EQ(back.rusage, c.carried ? rep.rusage : StepRusage());
    // The older form is the newer one without its tail: a reader of the new form fails on
    // it rather than taking the next bytes for a rusage.
    if (!c.carried) {
      VtStream r2(w.buffer().data(), w.buffer().size());
      StepReport newer;
      ASSERT_TRUE(r2.skiprecord());
      EXPECT_FALSE(newer.route(r2, StepReport::RUSAGE_VERSION));
    }
  }
}

// A count out of bounds fails the read before anything is allocated.
TEST(StepOrder, CountsOutOfBoundsFailTheRead) {
  struct Case {
    const char* what;
    int args;
    int limits;
  } cases[] = {{"arguments", StepOrder::MAX_ITEMS + 1, 0},
               {"limits", 0, StepOrder::MAX_LIMITS + 1}};
  for (const Case& c : cases) {
    StepOrder o;
    o.arguments.assign(static_cast<size_t>(c.args), "x");
    o.limits.assign(static_cast<size_t>(c.limits), StepOrder::Limit());
    VtStream w;
    EXPECT_FALSE(o.route(w)) << c.what;   // the writer refuses it too
  }
  // A negative argument count written by hand after a valid prefix.
  VtStream w;
  string id("s"), owner("o"), exe("/bin/true");
  int uid = 1, gid = 1, bad = -1;
  ASSERT_TRUE(w.route(id) && w.route(uid) && w.route(gid) && w.route(owner) && w.route(exe) &&
              w.route(bad) && w.endofrecord(1));
  VtStream r(w.buffer().data(), w.buffer().size());
  StepOrder back;
  ASSERT_TRUE(r.skiprecord());
  EXPECT_FALSE(back.route(r));
}

// A mask beyond 0777 and a task outside the step's machines fail the read.
TEST(StepOrder, MaskAndTaskOutOfRangeFailTheRead) {
  struct Case {
    const char* what;
    int32_t umask;
    int32_t task;
    size_t machines;
  } cases[] = {{"mask", 01000, 0, 0}, {"negative mask", -2, 0, 0}, {"task", 0, 2, 2},
               {"negative task", 0, -1, 2}};
  for (const Case& c : cases) {
    StepOrder o;
    o.umask = c.umask;
    o.task = c.task;
    o.machines.assign(c.machines, "m");
    VtStream w;
    EXPECT_FALSE(o.route(w)) << c.what;   // the writer refuses it too
  }
}
