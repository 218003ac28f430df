// vtktsim and vtktrun as real processes over a fixture machine.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <set>

#include "KtTestSupport.h"
#include "ktbridge.h"

using namespace kttest;

namespace {

// Looks up the name of the real user id the tests run under, or gives an empty string when the
// password database has no entry. Tests list this name as a partition user or owner because
// vtktrun is started as the same user.
std::string me() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}

// Every test gets a fresh object, so each has its own folder with its own copy of the description
// and its own kt2.state beside it. Nothing that one test changes in the machine reaches another,
// and the folder goes away with m_.
class Tools : public ::testing::Test {
 protected:
  Tools() : m_("kt2x2x2.desc") {}
  Outcome sim(std::vector<std::string> args) {
    args.insert(args.begin(), {KT_VTKTSIM, "-f", m_.desc});
    return run(m_.dir, args);
  }
  // Builds only the argument list, so that a test can either spawn the launcher in the background
  // or run it to its end.
  std::vector<std::string> ktrun(std::vector<std::string> args) {
    args.insert(args.begin(), {KT_VTKTRUN, "-f", m_.desc});
    return args;
  }
  std::string show() { return sim({"show"}).out; }
  FixtureMachine m_;
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}   // namespace

// The bad state file stays in place for the whole test. Once the description is bad too, the
// expected error is the description's, so the description has to be read before the state.
TEST_F(Tools, VtktsimRefusesABadDescriptionNamingLineAndField) {
  // A state file that is not one is named too, and nothing is shown.
  writeText(m_.dir + "/kt2.state", "ktstate 1\npartition P 0 0\n");
  Outcome r = sim({"show"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vtktsim: " + m_.dir + "/kt2.state: line 2: bad partition (rc=-5)\n");
  EXPECT_EQ(r.out, "");

  // The expected text depends on the fixture's layout: it must have 18 lines with ionodes_per_bp
  // on the fifth, so that the appended line is the 19th.
  writeText(m_.desc, readText(m_.desc) + "ionodes_per_bp 12\n");
  const std::string said =
      "vtktsim: " + m_.desc + ":19: ionodes_per_bp: given twice (first on line 5)\n";
  r = sim({"show"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, said);
  EXPECT_EQ(r.out, "");
  // The same description named by the environment, and none named at all.
  r = run(m_.dir, {KT_VTKTSIM, "show"}, {"VT_KT_DESCRIPTION=" + m_.desc});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, said);
  // spawn replaces an inherited entry of the same name, so a VT_KT_DESCRIPTION set where the tests
  // run can't change the result.
  r = run(m_.dir, {KT_VTKTSIM, "show"}, {"VT_KT_DESCRIPTION="});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vtktsim: VT_KT_DESCRIPTION names no machine description\n");
}

TEST_F(Tools, VtktsimShowsAndChangesTheMachine) {
  // The 8 BPs have 3 switches each, 24 in all. Each switch has two wires to its BP, which makes
  // 48, and each of the 12 lines of two BPs adds two cables, which makes 72.
  std::string s = show();
  EXPECT_TRUE(has(
      s, "machine KT2: 2x2x2 BPs of 8x8x8 c-nodes, 8 I/O nodes per BP, 24 switches, 72 wires\n"))
      << s;
  EXPECT_TRUE(has(s, "BP R101 (1,0,1) UP\n")) << s;

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string shown;   // a line show then holds, or the error
  } cases[] = {
      {{"state", "bp", "R110", "down"}, 0, "BP R110 (1,1,0) DOWN\n"},
      {{"state", "nc", "R110-N03", "missing"}, 0, "down nc R110-N03 MISSING\n"},
      {{"state", "wire", "X_R000_X_R100", "error"}, 0, "down wire X_R000_X_R100 ERROR\n"},
      {{"state", "sw", "Z_R111", "down"}, 0, "down sw Z_R111 DOWN\n"},
      {{"state", "wire", "X_R000_X_R111", "error"},
       1,
       "vtktsim: the machine has no wire X_R000_X_R111 (rc=-2)\n"},
      {{"state", "bp", "R000", "broken"},
       1,
       "vtktsim: state must be up, down, missing or error (rc=-3)\n"},
      {{"partition", "NAMED", "-b", "R010,R011", "-o", "alice", "-u", "alice,bob", "-s", "READY",
        "-c", "TORUS"},
       0,
       "partition NAMED READY TORUS owner alice users alice bob BPs R010 R011 \"simulated "
       "partition\"\n"},
      {{"partition", "NAMED", "-b", "R010", "-s", "ERROR"},
       0,
       "partition NAMED ERROR MESH owner - users - BPs R010 \"simulated partition\"\n"},
      {{"partition", "SMALL", "-b", "R001", "-n", "N00,N01", "-u", "carol"},
       0,
       "partition SMALL FREE MESH owner - users carol BPs R001 node cards N00 N01 \"simulated "
       "partition\"\n"},
      {{"partition", "BAD", "-b", "R001,R000", "-n", "N00"},
       1,
       "vtktsim: a partition has BPs; a small one exactly one BP and its node cards (rc=-3)\n"},
      {{"fail", "rm_get_KT", "3"}, 0, "fail rm_get_KT next 3\n"},
      {{"fail", "rm_get_data", "1", "4004"}, 0, "fail rm_get_data next 1 at field 4004\n"},
      {{"fail", "rm_get_KT", "1", "4004"},
       1,
       "vtktsim: a field code is for rm_get_data and rm_set_data (rc=-3)\n"},
      {{"fail", "rm_launch", "1"}, 1, "vtktsim: no operation rm_launch (rc=-3)\n"},
      {{"resize", "3", "2", "1"},
       0,
       "machine KT2: 3x2x1 BPs of 8x8x8 c-nodes, 8 I/O nodes per BP, 18 switches"},
      {{"resize", "12", "1", "1"}, 1, "vtktsim: each side is 1 to 11 BPs (rc=-3)\n"},
  };
  // The cases run in order on one database, so later ones meet what earlier ones stored, as when
  // the second NAMED replaces the first. A change counts only when a separate show process sees
  // it, which proves that it reached the state file. A refusal must match the whole error text.
  for (auto& c : cases) {
    Outcome r = sim(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << ": " << r.err;
    if (c.status == 0)
      EXPECT_TRUE(has(show(), c.shown)) << c.shown << "\n" << show();
    else
      EXPECT_EQ(r.err, c.shown);
  }
  // A resized machine is what the bridge reports from then on: a machine of another size.
  char error[256];
  // The bridge now runs inside the test process and reads the state that the vtktsim processes
  // wrote.
  ASSERT_EQ(kt_bridge_load(m_.desc.c_str(), error, sizeof error), RM_OK);
  rm_KT_t* kt = nullptr;
  // The count is used up one call at a time, so the fourth call succeeds. The many show runs since
  // the failures were set did not use any of them, and the refused field 4004 case did not replace
  // the count.
  ASSERT_EQ(rm_get_KT(&kt), RM_FAILED);   // the three failures set above
  ASSERT_EQ(rm_get_KT(&kt), RM_FAILED);
  ASSERT_EQ(rm_get_KT(&kt), RM_FAILED);
  ASSERT_EQ(rm_get_KT(&kt), RM_OK);
  rm_size3D_t size{};
  ASSERT_EQ(rm_get_data(kt, RM_KT_SIZE, &size), RM_OK);
  // Packs the three sides into one number: 3, 2 and 1 give 321, so swapped axes would fail too.
  EXPECT_EQ(size.x * 100 + size.y * 10 + size.z, 321);
  int bps = 0;
  ASSERT_EQ(rm_get_data(kt, RM_KT_BP_NUM, &bps), RM_OK);
  EXPECT_EQ(bps, 6);
  rm_free_KT(kt);
  EXPECT_EQ(sim({"resize", "default"}).status, 0);
  EXPECT_TRUE(has(show(), "machine KT2: 2x2x2 BPs"));
}

// Each of the three switches of R011 has one cable going out and one coming in, which makes 6. The
// wires between the BP and its own switches stay up.
TEST_F(Tools, AFailingLinkCardMakesEveryCableOfItsMidplaneFaulty) {
  Outcome r = sim({"linkcard", "R011", "error"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "6 wires of R011 are faulty\n");
  char error[256];
  ASSERT_EQ(kt_bridge_load(m_.desc.c_str(), error, sizeof error), RM_OK);
  rm_KT_t* kt = nullptr;
  ASSERT_EQ(rm_get_KT(&kt), RM_OK);
  int n = 0;
  ASSERT_EQ(rm_get_data(kt, RM_KT_WIRE_NUM, &n), RM_OK);
  std::set<std::string> faulty;
  // The first read starts the walk over the wires and later ones advance it, so the count from
  // RM_KT_WIRE_NUM has to bound the loop.
  for (int i = 0; i < n; ++i) {
    rm_wire_t* w = nullptr;
    ASSERT_EQ(rm_get_data(kt, i ? RM_KT_NEXT_WIRE : RM_KT_FIRST_WIRE, &w), RM_OK);
    int state = 0;
    ASSERT_EQ(rm_get_data(w, RM_WIRE_STATE, &state), RM_OK);
    char* id = nullptr;
    ASSERT_EQ(rm_get_data(w, RM_WIRE_ID, &id), RM_OK);
    // The set keeps its own copy of the text, so id can be freed right after.
    if (state == RM_COMPONENT_ERROR) faulty.insert(id);
    free(id);
  }
  rm_free_KT(kt);
  EXPECT_EQ(faulty, (std::set<std::string>{"X_R011_X_R111", "X_R111_X_R011", "Y_R011_Y_R001",
                                           "Y_R001_Y_R011", "Z_R011_Z_R010", "Z_R010_Z_R011"}));
  EXPECT_EQ(sim({"linkcard", "R011", "up"}).status, 0);
  EXPECT_FALSE(has(show(), "down wire"));
}

// The launcher starts while the partition is still FREE, and only then does the test boot it. A
// fifo keeps the program alive while its job is inspected.
TEST_F(Tools, VtktrunWaitsForTheBootAndHoldsAJobWhileTheProgramRuns) {
  char error[256];
  ASSERT_EQ(kt_bridge_load(m_.desc.c_str(), error, sizeof error), RM_OK);
  ASSERT_EQ(sim({"partition", "VTP", "-b", "R000,R100", "-u", "alice," + me()}).status, 0);
  std::string fifo = m_.dir + "/go", started = m_.dir + "/started";
  // Opening a fifo to read blocks until a writer opens it, so the script's cat holds the program
  // at that point until the test lets it go.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The program records what the machine shows when it starts, then waits for the test.
  std::string script = std::string(KT_VTKTSIM) + " -f " + m_.desc + " show > " + started +
                       ".tmp; mv " + started + ".tmp " + started + "; cat " + fifo + "; exit 7";
  // No -j is given here, so the job takes its id from VT_STEP_ID, which is checked below.
  pid_t pid = spawn(ktrun({"-p", "VTP", "-t", "120", "/bin/sh", "-c", script}),
                    {"VT_STEP_ID=host.5.0"}, m_.dir + "/run.out", m_.dir + "/run.err");
  ASSERT_EQ(pm_create_partition("VTP"), RM_OK);
  // The script writes to a .tmp file and renames it when show has finished, so once this name
  // exists its content is complete.
  ASSERT_TRUE(waitFor([&] { return access(started.c_str(), F_OK) == 0; }))
      << readText(m_.dir + "/run.err");
  EXPECT_TRUE(has(readText(started), "partition VTP READY")) << readText(started);

  rm_job_list_t* jobs = nullptr;
  ASSERT_EQ(rm_get_jobs(RM_JOB_ALL_MASK, &jobs), RM_OK);
  int n = 0;
  ASSERT_EQ(rm_get_data(jobs, RM_JOB_LIST_NUM, &n), RM_OK);
  ASSERT_EQ(n, 1);
  rm_job_t* job = nullptr;
  ASSERT_EQ(rm_get_data(jobs, RM_JOB_LIST_FIRST, &job), RM_OK);
  char *id = nullptr, *part = nullptr;
  int state = -1, db_id = 0;
  ASSERT_EQ(rm_get_data(job, RM_JOB_ID, &id), RM_OK);
  ASSERT_EQ(rm_get_data(job, RM_JOB_PARTITION_ID, &part), RM_OK);
  ASSERT_EQ(rm_get_data(job, RM_JOB_STATE, &state), RM_OK);
  ASSERT_EQ(rm_get_data(job, RM_JOB_DB_ID, &db_id), RM_OK);
  EXPECT_STREQ(id, "host.5.0");
  EXPECT_STREQ(part, "VTP");
  EXPECT_EQ(state, RM_JOB_RUNNING);
  // The database was empty when the test began, so its first job gets number 1.
  EXPECT_EQ(db_id, 1);
  free(id);
  free(part);
  rm_free_job_list(jobs);

  // Opening and closing without writing gives cat an end of file, and the script moves on to exit
  // 7.
  int fd = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  close(fd);
  // The launcher hands on the program's own exit status. The job below still ends as TERMINATED
  // and not ERROR, although 7 is not success.
  EXPECT_EQ(waitExit(pid), 7);
  EXPECT_TRUE(has(show(), "job 1 host.5.0 TERMINATED on VTP\n"));
}

TEST_F(Tools, AStoppedVtktrunStopsItsProgramAndEndsItsJob) {
  char error[256];
  ASSERT_EQ(kt_bridge_load(m_.desc.c_str(), error, sizeof error), RM_OK);
  ASSERT_EQ(sim({"partition", "VTS", "-b", "R111", "-u", me(), "-s", "READY"}).status, 0);
  // Nobody opens this fifo for writing, so the program would wait forever and only the signal can
  // end it.
  std::string fifo = m_.dir + "/never";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string started = m_.dir + "/stop.started";
  // With exec, cat takes over the shell's process, so a signal sent to the program reaches cat
  // itself and no shell is left waiting in between.
  pid_t pid = spawn(
      ktrun({"-p", "VTS", "-j", "s.9", "/bin/sh", "-c", "touch " + started + "; exec cat " + fifo}),
      {}, m_.dir + "/stop.out", m_.dir + "/stop.err");
  // Once the program runs, the launcher takes the signal for it.
  ASSERT_TRUE(waitFor([&] { return access(started.c_str(), F_OK) == 0; }));
  // Seeing the job RUNNING first gives the TERMINATED check below its meaning. It also shows that
  // the job is stored by the time the program runs.
  EXPECT_TRUE(has(show(), "job 1 s.9 RUNNING on VTS\n"));
  kill(pid, SIGTERM);
  // waitExit gives this same value whether the launcher exits with it or dies of the signal, so
  // the job's state below is what proves that the launcher ended its job.
  EXPECT_EQ(waitExit(pid), 128 + SIGTERM);
  EXPECT_TRUE(has(show(), "job 1 s.9 TERMINATED on VTS\n")) << show();
}

// The three refusals are a READY partition that does not list the user, a listed user on a
// partition nobody boots, and a partition that does not exist. Each has to end after the one
// second given by -t.
TEST_F(Tools, VtktrunRefusesAUserTheProgramIsNotListedForAndStopsAtItsBound) {
  std::string marker = m_.dir + "/ran";
  struct Case {
    std::vector<std::string> partition;   // vtktsim partition arguments
    std::string error;
  } cases[] = {
      {{"partition", "OTHERS", "-b", "R001", "-o", "carol", "-u", "alice,bob", "-s", "READY"},
       "vtktrun: not started after 1 seconds: user " + me() +
           " is not a user of partition OTHERS\n"},
      {{"partition", "OTHERS", "-b", "R001", "-u", me(), "-s", "FREE"},
       "vtktrun: not started after 1 seconds: partition OTHERS is FREE\n"},
      {{"partition", "ELSE", "-b", "R001"},
       "vtktrun: not started after 1 seconds: no partition OTHERS\n"},
  };
  for (auto& c : cases) {
    // Removing the state file empties the database between cases. Without this, OTHERS from an
    // earlier case would still exist in the last one, which expects it to be absent.
    unlink((m_.dir + "/kt2.state").c_str());
    ASSERT_EQ(sim(c.partition).status, 0);
    Outcome r =
        run(m_.dir, ktrun({"-p", "OTHERS", "-t", "1", "/bin/touch", marker}), {"VT_STEP_ID=s.1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error);
    // The program's only effect is to create the marker, so its absence shows that the launcher
    // never started it. All cases share the path, so one wrong start would also fail the cases
    // after it.
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the program ran";
    // A refused start must not leave a job record behind, not even an ended one.
    EXPECT_FALSE(has(show(), "job "));
  }
  // The partition's owner runs on it without being listed among its users.
  unlink((m_.dir + "/kt2.state").c_str());
  ASSERT_EQ(sim({"partition", "OTHERS", "-b", "R001", "-o", me(), "-u", "alice", "-s", "READY"}).status, 0);
  Outcome owned = run(m_.dir, ktrun({"-p", "OTHERS", "-t", "1", "/bin/touch", marker}), {"VT_STEP_ID=s.1"});
  EXPECT_EQ(owned.status, 0) << owned.err;
  // The marker that was absent after every refusal exists now, so the program really ran.
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
}
