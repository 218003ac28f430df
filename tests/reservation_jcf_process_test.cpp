// vtmkres -f on the whole road's cluster: the job command file is submitted with every step
// asking for the reservation being made, and the make binds each step of the job; a job
// submitted by vtsubmit and named by -j has only the named step bound; vtchres -f binds
// every step of its job too.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "tests/harness/ReservationCluster.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

// Two steps for node2 (held when hold is "user").
std::string two_step_job(const std::string& hold = "") {
  std::string text = "#!/bin/sh\n";
  for (const char* name : {"first", "second"}) {
    text += std::string("# @ step_name = ") + name + "\n# @ requirements = (Machine == \"node2\")\n" +
            "# @ wall_clock_limit = 60\n";
    if (!hold.empty()) text += "# @ hold = " + hold + "\n";
    text += "# @ queue\n";
  }
  return text + "exit 0\n";
}

// The job vtmkres -f submitted ("" when it names none).
std::string submitted_job(const std::string& said) {
  const std::string head = "The job \"";
  const size_t at = said.find(head);
  if (at == std::string::npos) return "";
  const size_t b = at + head.size();
  return said.substr(b, said.find('"', b) - b);
}

TEST_F(Reservations, AJobCommandFileHasEveryStepBoundAndANamedStepAloneIsBound) {
  const std::string start = time_text(time(nullptr) + 3 * 3600);
  const std::string file = dir_.file("jobs/two.cmd");
  ASSERT_TRUE(write_file(file, two_step_job()));
  ASSERT_EQ(0, chmod(file.c_str(), 0644));

  Said made = command("vtmkres", {"-t", start, "-d", "60", "-f", file});
  ASSERT_EQ(0, made.status) << made.out << logs();
  const std::string id = made_id(made.out), job = submitted_job(made.out);
  ASSERT_FALSE(id.empty()) << made.out;
  ASSERT_FALSE(job.empty()) << made.out;
  Said l;
  EXPECT_TRUE(qres_until({"-l", "-R", id}, [&](const std::string& o) {
    return field(o, "Job Steps") == "2" && o.find(job + ".0") != std::string::npos &&
           o.find(job + ".1") != std::string::npos;
  }, l)) << l.out << logs();
  EXPECT_EQ(0, count_in_file(cm_log(), "requested_reservation_id is not MAKERES")) << logs();

  // vtsubmit's job (held, so that it waits) asks for no reservation: -j binds the step it
  // names, not its sibling.
  const std::string plain = submit("plain.cmd", two_step_job("user"));
  ASSERT_FALSE(plain.empty());
  Said by_step = command("vtmkres", {"-t", start, "-d", "60", "-j", plain + ".0"});
  ASSERT_EQ(0, by_step.status) << by_step.out << logs();
  const std::string second = made_id(by_step.out);
  ASSERT_FALSE(second.empty()) << by_step.out;
  EXPECT_TRUE(qres_until({"-l", "-R", second}, [&](const std::string& o) {
    return field(o, "Job Steps") == "1" && o.find(plain + ".0") != std::string::npos;
  }, l)) << l.out << logs();
  EXPECT_EQ(std::string::npos, l.out.find(plain + ".1")) << l.out;
}

// vtchres -f sends its change as soon as the job is submitted, before the central manager
// knows the job's steps: the change waits for them and binds every step.
TEST_F(Reservations, AChangeByJobCommandFileBindsEveryStepOfItsJob) {
  const std::string start = time_text(time(nullptr) + 6 * 3600);
  Said made = command("vtmkres", {"-t", start, "-d", "60", "-n", "1"});
  ASSERT_EQ(0, made.status) << made.out << logs();
  const std::string id = made_id(made.out);
  ASSERT_FALSE(id.empty()) << made.out;
  const std::string file = dir_.file("jobs/change.cmd");
  ASSERT_TRUE(write_file(file, two_step_job()));
  ASSERT_EQ(0, chmod(file.c_str(), 0644));

  Said changed = command("vtchres", {"-R", id, "-f", file});
  ASSERT_EQ(0, changed.status) << changed.out << logs();
  const std::string job = submitted_job(changed.out);
  ASSERT_FALSE(job.empty()) << changed.out;
  Said l;
  EXPECT_TRUE(qres_until({"-l", "-R", id}, [&](const std::string& o) {
    return field(o, "Job Steps") == "2" && o.find(job + ".0") != std::string::npos &&
           o.find(job + ".1") != std::string::npos;
  }, l)) << l.out << logs();
}

}  // namespace
