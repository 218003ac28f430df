// A scale-across step over two clusters of the loopback (tests/harness/ClusterSet.h), end to
// end: main (the scale-across main cluster, 2 machines) and east (a local cluster, 3
// machines). A step submitted with vtsubmit -S on main is distributed to east, placed there,
// and started by both clusters: main with 110 to its schedd, east with 109 to main's schedd,
// which runs east's share on east's startds.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/VtStream.h"
#include "core/string.h"
#include "net/PeerCredential.h"
#include "net/TransAction.h"
#include "peers/startd/StepOrder.h"
#include "tests/harness/ClusterSet.h"

namespace vt_test {
namespace {

class ScaleAcrossRoad : public ClusterSet {
 protected:
  // D_CONFIG shares its bit with the scale-across lines.
  ScaleAcrossRoad() {
    negotiator_debug_ = "D_NEGOTIATE D_MUSTER D_CONFIG";
    // Only the backfill scheduler schedules a step over clusters.
    const std::string backfill = "SCHEDULER_TYPE = BACKFILL\n";
    specs_ = {{"main", true, true, 2, backfill, ""}, {"east", false, true, 3, backfill, ""}};
  }
  std::string logs() {
    std::string s;
    for (const char* c : {"main", "east"})
      s += std::string("---- ") + c + "'s central manager\n" + read_file(cm_log(c)) + "\n---- " + c +
           "'s schedd\n" + read_file(schedd_log(c)) + "\n---- " + c + "'s startds\n" + read_file(file(c, "log/StartLog"));
    return s;
  }
  bool logged(const std::string& f, const std::string& text, std::chrono::milliseconds bound = 90s) {
    return poll_until([&] { return count_in_file(f, text) >= 1; }, bound);
  }
  // vtsubmit -S on main of the road's step of 3 nodes (more than main has machines: its
  // nodes are other clusters'). Each task writes its number and machines, then waits until
  // the test lets its cluster's share end (the file go.main or go.east) and exits with its
  // number. The submission's exit status, what vtsubmit said in said.
  int submit_road(std::string& said) {
    const std::string out = file("main", "jobs/road.txt"), go = file("main", "jobs/go");
    return submit("main", "road.cmd",
                  "#!/bin/sh\n# @ job_type = parallel\n# @ node = 3\n# @ tasks_per_node = 1\n"
                  "# @ wall_clock_limit = 600\n# @ queue\n"
                  "echo $VT_TASK_ID $VT_MACHINE_LIST >> " + out + "\n"
                  "case \" $VT_MACHINE_LIST \" in *\" east\"*) f=" + go + ".east ;; *) f=" + go + ".main ;; esac\n"
                  "while [ ! -e $f ]; do sleep 0.1; done\nexit $VT_TASK_ID\n",
                  said, {"-S"});
  }
  // The pid of the startd that the master of machine m of the cluster runs; -1 when none.
  pid_t startd_of(const std::string& cluster, int m) { return daemon_of("Vantrel_startd", cluster, m); }
  // The pid of the daemon program that the master of machine m of the cluster runs; -1 when none.
  pid_t daemon_of(const std::string& program, const std::string& cluster, int m) {
    const pid_t master_pid = master(cluster, m).pid();
    pid_t found = -1;
    if (DIR* d = opendir("/proc")) {
      while (dirent* e = readdir(d)) {
        const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0) continue;
        // read_file, not an istreambuf_iterator: the read of a process that ends meanwhile
        // fails with ESRCH, which the iterator throws.
        const std::string text = read_file("/proc/" + std::string(e->d_name) + "/stat");
        // pid (comm) state ppid ...
        const size_t close = text.rfind(')');
        // The kernel keeps 15 characters of a command's name.
        if (close == std::string::npos || text.find("(" + program.substr(0, 15) + ")") == std::string::npos) continue;
        if (atoi(text.c_str() + close + 4) == master_pid) found = pid;
      }
      closedir(d);
    }
    return found;
  }
  // vtq -l of the step on the cluster: the line of its status.
  std::string status_of(const std::string& step, const std::string& cluster = "main") {
    std::string said;
    run_as(cluster, "", VT_VTQ_PATH, {"-l", step}, said);
    size_t at = said.find("Status: ");
    return at == std::string::npos ? said : said.substr(at, said.find('\n', at) - at);
  }
};

// The road: distribution, arrival, the synchronised passes, the placement of the step's 3
// nodes on east (main's central manager places no node on its own cluster's machines, only
// the step's main node), main's start of its share with 110, which runs on main's startd,
// and east's start of its share with 109 to main's schedd, believed there as east's central
// manager, whose tasks main's schedd runs on east's startds and reports to east's central
// manager (179, 175, 178). The step ends, on both clusters, only once both shares have ended.
TEST_F(ScaleAcrossRoad, AStepPlacedOnEastRunsOnBothClustersAndEndsWithBothShares) {
  if (getuid() != 0) GTEST_SKIP() << "vtsubmit runs as the jobs' owner";
  ASSERT_TRUE(logged(cm_log("main"), "Cluster east is marked UP.")) << logs();
  const std::string out = file("main", "jobs/road.txt");
  const std::string go = file("main", "jobs/go");
  std::string said;
  ASSERT_EQ(0, submit_road(said)) << said;
  ASSERT_EQ("vtsubmit: The job \"main1.1\" has been submitted.\n", said);
  const std::string step = "main1.1.0";

  ASSERT_TRUE(logged(cm_log("east"), "SA: Step " + step + " arrived\n")) << logs();
  // East's copy waits there since its arrival: east's central manager tells main's schedd,
  // the schedd of the copy's job, which takes it from east's central manager.
  EXPECT_TRUE(logged(schedd_log("main"), "JobEligible: step " + step + " is eligible to run on cluster east since "))
      << logs();
  // East offers its three machines (another cluster's schedd limits no step here); main places
  // the step there and orders its start.
  EXPECT_TRUE(logged(cm_log("main"), "SA: MetaScheduler::assign_step_main() queue MetaOrderAssignResources to "
                                     "cluster east, tasks/nodes [3/3], start_time_delta 0\n"))
      << logs();
  EXPECT_EQ(0, count_in_file(cm_log("east"), "max_jobs_scheduled=0 is exceeded")) << logs();
  EXPECT_TRUE(logged(cm_log("east"), "SA: MetaOrderStartStep(" + step + ") dispatch_time = ")) << logs();
  // Main's share: 110 to its schedd, which runs it on main's startd.
  EXPECT_TRUE(logged(cm_log("main"), "Sent ScaleAcrossJobStart (110) to schedd on main1 for step " + step)) << logs();
  EXPECT_TRUE(logged(file("main", "log/StartLog"), "Step " + step + ": started ")) << logs();
  // East's share: 109 with east's own name to main's schedd, from east's central manager;
  // main's schedd starts its tasks on east's three startds and reports them to east.
  EXPECT_TRUE(logged(cm_log("east"), "Sent RemoteJobStart (109) to schedd on main1 for step " + step)) << logs();
  EXPECT_EQ(0, count_in_file(cm_log("east"), "Unable to find local cluster information")) << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "Step " + step + ": the start of its share on cluster east dispatched at "))
      << logs();
  EXPECT_EQ(0, count_in_file(schedd_log("main"), "RemoteJobStart: the start of step")) << logs();
  EXPECT_TRUE(poll_until([&] { return count_in_file(file("east", "log/StartLog"), "Step " + step + ": started ") == 3; },
                         90s))
      << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "Step " + step + ": its share runs on all its 3 machines of cluster east.\n"))
      << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "RemoteJobStarted: step " + step + " reported to the central manager.\n"))
      << logs();
  EXPECT_TRUE(logged(cm_log("east"), "VT: Step " + step + ": state change ")) << logs();
  EXPECT_TRUE(poll_until([&] { return status_of(step) == "Status: Running"; }, 60s)) << status_of(step) << logs();
  // On east, vtq lists the copy: running, on the machines of east's share.
  EXPECT_TRUE(poll_until([&] { return status_of(step, "east") == "Status: Running"; }, 60s))
      << status_of(step, "east") << logs();
  {
    std::string listed;
    EXPECT_EQ(0, run_as("east", "", VT_VTQ_PATH, {"-l", step}, listed)) << listed;
    EXPECT_NE(std::string::npos, listed.find("   Allocated Hosts : east1::\n                   + east2::\n"
                                             "                   + east3::\n"))
        << listed;
    EXPECT_EQ(0, run_as("east", "", VT_VTQ_PATH, {}, listed)) << listed;
    EXPECT_NE(std::string::npos, listed.find(step + "                nobody")) << listed;
  }
  // All four tasks ran; three of them on east's machines.
  EXPECT_TRUE(poll_until([&] { return count_in_file(out, "\n") == 4; }, 60s)) << read_file(out) << logs();
  EXPECT_EQ(3, count_in_file(out, "east1 east2 east3")) << read_file(out);
  // Every task of the step has its own number: main's share first, east's after it (the
  // machine list of main's share names main's machines only).
  for (const char* line : {"0 main1\n", "1 main1 east1 east2 east3\n",
                           "2 main1 east1 east2 east3\n", "3 main1 east1 east2 east3\n"})
    EXPECT_EQ(1, count_in_file(out, line)) << line << read_file(out);

  // Main's share ends first: the step goes on running while east's share runs.
  ASSERT_TRUE(write_file(go + ".main", ""));
  EXPECT_TRUE(logged(schedd_log("main"), "Step " + step + ": ended (JobCompleted, exit code 0).")) << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "Step " + step + ": its end report waits for its share on cluster east.\n"))
      << logs();
  EXPECT_EQ(0, count_in_file(schedd_log("main"), "JobCompleted: step " + step)) << logs();
  EXPECT_EQ(0, count_in_file(cm_log("main"), "->COMPLETED(new)")) << logs();
  EXPECT_EQ(0, count_in_file(cm_log("east"), "->COMPLETED(new)")) << logs();
  EXPECT_EQ("Status: Running", status_of(step)) << logs();

  // East's share ends: reported to east (178), then the step's end to main (10).
  ASSERT_TRUE(write_file(go + ".east", ""));
  EXPECT_TRUE(logged(schedd_log("main"), "Step " + step + ": its share on cluster east ended (JobCompleted, exit code "))
      << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "RemoteJobCompleted: step " + step + " reported to the central manager.\n"))
      << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "Step " + step + ": both its shares have ended; its end is reported.\n"))
      << logs();
  EXPECT_TRUE(logged(cm_log("main"), "->COMPLETED(new)")) << logs();
  EXPECT_TRUE(logged(cm_log("east"), "->COMPLETED(new)")) << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "Job main1.1: all its steps have ended; it leaves the spool.")) << logs();
  EXPECT_EQ(0, count_in_file(schedd_log("main"), "JobEligible (235) from")) << logs();
  EXPECT_EQ(0, count_in_file(schedd_log("main"), "JobEligible from")) << logs();
}

// A startd of east's share that stops answering once its task runs (its master stopped, the
// startd killed, so that no startd answers on the machine) is taken for down as main's
// schedd takes its own machines, after the same ask: the share is vacated, its other
// tasks killed, reported vacated to east (177), and the step is vacated on main as well.
TEST_F(ScaleAcrossRoad, AShareMachineThatStopsAnsweringIsDownAndTheShareIsVacated) {
  if (getuid() != 0) GTEST_SKIP() << "vtsubmit runs as the jobs' owner";
  ASSERT_TRUE(logged(cm_log("main"), "Cluster east is marked UP.")) << logs();
  std::string said;
  ASSERT_EQ(0, submit_road(said)) << said;
  const std::string step = "main1.1.0";
  ASSERT_TRUE(logged(schedd_log("main"), "Step " + step + ": its share runs on all its 3 machines of cluster east.\n"))
      << logs();
  const pid_t startd = startd_of("east", 3);
  ASSERT_GT(startd, 0) << logs();
  ASSERT_TRUE(master("east", 3).signal(SIGSTOP));
  struct Resume {
    Child& master;
    ~Resume() { master.signal(SIGCONT); }
  } resume{master("east", 3)};
  ASSERT_EQ(0, kill(startd, SIGKILL));
  EXPECT_TRUE(logged(schedd_log("main"), "Step " + step + ": machine east3 of cluster east may be down; its startd is "
                                         "asked for the step again.\n", 180s))
      << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "Step " + step + ": machine east3 of cluster east is down; its share is "
                                         "vacated.\n", 180s))
      << logs();
  EXPECT_TRUE(poll_until([&] { return count_in_file(file("east", "log/StartLog"), ": killed.") >= 2; }, 90s)) << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "Step " + step + ": its share on cluster east ended (JobVacated: machine "
                                         "east3 is down)"))
      << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "RemoteJobVacated: step " + step + " reported to the central manager.\n"))
      << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "Step " + step + ": its share on cluster east was vacated; the step is "
                                         "vacated here.\n"))
      << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "Step " + step + ": ended (JobVacated")) << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "JobVacated: step " + step + " reported to the central manager.\n"))
      << logs();
}

// Main's own share vacated (its startd flushed): east's share is vacated too, its tasks
// killed and reported vacated to east (177), and only then is the step's vacate reported to
// main's central manager, without waiting for east's tasks to end on their own.
TEST_F(ScaleAcrossRoad, AVacateOfMainsShareVacatesEastsShareBeforeItIsReported) {
  if (getuid() != 0) GTEST_SKIP() << "vtsubmit runs as the jobs' owner";
  ASSERT_TRUE(logged(cm_log("main"), "Cluster east is marked UP.")) << logs();
  std::string said;
  ASSERT_EQ(0, submit_road(said)) << said;
  const std::string step = "main1.1.0";
  ASSERT_TRUE(logged(schedd_log("main"), "Step " + step + ": its share runs on all its 3 machines of cluster east.\n"))
      << logs();
  ASSERT_TRUE(logged(schedd_log("main"), "Step " + step + ": running on all its 1 machines.\n")) << logs();
  EXPECT_EQ(0, run_as("main", "root", VT_VTCTL_PATH, {"-h", "main1", "flush"}, said)) << said;
  EXPECT_TRUE(logged(schedd_log("main"), "Step " + step + ": vacated here; its share on cluster east is vacated.\n"))
      << logs();
  EXPECT_TRUE(poll_until([&] { return count_in_file(file("east", "log/StartLog"), ": killed.") == 3; }, 90s)) << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "Step " + step + ": its share on cluster east ended (JobVacated")) << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "RemoteJobVacated: step " + step + " reported to the central manager.\n"))
      << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "JobVacated: step " + step + " reported to the central manager.\n"))
      << logs();
  // East's tasks never saw their go file: they were ended by the vacate, not by themselves.
  EXPECT_NE(0, access(file("main", "jobs/go.east").c_str(), F_OK));
}

// A cancel of the step on main reaches east's share: main's schedd kills its tasks on east's
// startds and reports the share removed to east (176); the step is removed on both clusters.
TEST_F(ScaleAcrossRoad, ACancelOnMainRemovesBothShares) {
  if (getuid() != 0) GTEST_SKIP() << "vtsubmit runs as the jobs' owner";
  ASSERT_TRUE(logged(cm_log("main"), "Cluster east is marked UP.")) << logs();
  std::string said;
  ASSERT_EQ(0, submit_road(said)) << said;
  const std::string step = "main1.1.0";
  ASSERT_TRUE(logged(schedd_log("main"), "Step " + step + ": its share runs on all its 3 machines of cluster east.\n"))
      << logs();
  ASSERT_TRUE(poll_until([&] { return status_of(step) == "Status: Running"; }, 60s)) << status_of(step) << logs();
  EXPECT_EQ(0, run_as("main", "", VT_VTCANCEL_PATH, {step}, said)) << said;
  EXPECT_TRUE(logged(schedd_log("main"), "Step " + step + ": its share on cluster east is removed.\n")) << logs();
  EXPECT_TRUE(poll_until([&] { return count_in_file(file("east", "log/StartLog"), ": killed.") == 3; }, 90s)) << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "Step " + step + ": its share on cluster east ended (JobRemoved")) << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "RemoteJobRemoved: step " + step + " reported to the central manager.\n"))
      << logs();
  EXPECT_TRUE(logged(cm_log("east"), "->REMOVED(new)")) << logs();
  EXPECT_TRUE(logged(cm_log("main"), "->REMOVED(new)")) << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "Job main1.1: all its steps have ended; it leaves the spool.")) << logs();
}

// The road with main's schedd polling its steps' startds only once an hour: what it hears of
// east's share it hears from east's startds' end reports.
class ScaleAcrossEnd : public ScaleAcrossRoad {
 protected:
  ScaleAcrossEnd() { specs_[0].config += "SCHEDD_STEP_STATUS_INTERVAL = 3600\n"; }
  // An end report (255) of step, completed with exit code 0, sent to main's schedd from
  // address `from` with a daemon's credential (this test's user is the daemons') that speaks
  // for `machine`. True when it was written.
  bool forge_step_end(const std::string& from, const std::string& machine, const std::string& step) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(schedd_port()));
    if (fd < 0 || inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 ||
        inet_pton(AF_INET, address(0).c_str(), &dst.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      if (fd >= 0) close(fd);
      return false;
    }
    PeerCredential::configure(PrivateMunged::shared().socket(), "");
    std::string cred, err;
    bool ok = PeerCredential::make(PeerCredential::socketPath(), machine, cred, err) == 0;
    std::string bytes = PeerCredential::openingRecord(cred);
    ok = ok && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    if (ok) {
      VtStream s(fd);
      s.encode();
      TransActionHeader h;
      h.route_word = 255;
      h.version = VT_PROTOCOL_VERSION;
      h.origin = 2;
      StepReport r;
      r.step_id = step;
      r.state = StepReport::COMPLETED;
      r.exit_status = 0;
      ok = h.route(s) && r.route(s, VT_PROTOCOL_VERSION) && s.endofrecord(1);
      // The answer, when the connection was taken: the report was read.
      int32_t taken = -1;
      s.decode();
      if (ok && s.skiprecord()) s.route(taken);
    }
    close(fd);
    return ok;
  }
};

// East's share ends: each of east's startds sends its end report to main's schedd at its
// host and the installation's schedd port, main's schedd takes it from the share's machine at
// once (no status order goes out within the hour), reports the share's end to east's central
// manager (178), and the step ends on both clusters once main's share has ended too.
TEST_F(ScaleAcrossEnd, EastsStartdsReportTheShareEndToMainsScheddAtOnce) {
  if (getuid() != 0) GTEST_SKIP() << "vtsubmit runs as the jobs' owner";
  ASSERT_TRUE(logged(cm_log("main"), "Cluster east is marked UP.")) << logs();
  std::string said;
  ASSERT_EQ(0, submit_road(said)) << said;
  const std::string step = "main1.1.0", go = file("main", "jobs/go");
  ASSERT_TRUE(logged(schedd_log("main"), "Step " + step + ": its share runs on all its 3 machines of cluster east.\n"))
      << logs();
  ASSERT_TRUE(write_file(go + ".east", ""));
  for (const char* m : {"east1", "east2", "east3"})
    EXPECT_TRUE(logged(schedd_log("main"), "StepEnded: the report of step " + step + " from " + m + " of cluster east "
                                           "is taken.\n"))
        << m << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "Step " + step + ": its share on cluster east ended (JobCompleted, exit code "))
      << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "RemoteJobCompleted: step " + step + " reported to the central manager.\n"))
      << logs();
  EXPECT_TRUE(logged(cm_log("east"), "->COMPLETED(new)")) << logs();
  EXPECT_EQ(0, count_in_file(file("east", "log/StartLog"), "machine main1 of its schedd is not a machine")) << logs();
  ASSERT_TRUE(write_file(go + ".main", ""));
  EXPECT_TRUE(logged(cm_log("main"), "->COMPLETED(new)")) << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "Job main1.1: all its steps have ended; it leaves the spool.")) << logs();
  EXPECT_EQ(0, count_in_file(schedd_log("main"), "StepEnded from")) << logs();
}

// An end report of the step's share from no machine of the share is refused, and the share
// runs on: from a host no cluster configures, from a share machine's name at another
// address (both refused with the connection), and from a share machine for a step whose
// share it does not run (refused with the report).
TEST_F(ScaleAcrossEnd, AForgedEndReportFromNoMachineOfTheShareIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "vtsubmit runs as the jobs' owner";
  ASSERT_TRUE(logged(cm_log("main"), "Cluster east is marked UP.")) << logs();
  std::string said;
  ASSERT_EQ(0, submit_road(said)) << said;
  const std::string step = "main1.1.0", go = file("main", "jobs/go");
  ASSERT_TRUE(logged(schedd_log("main"), "Step " + step + ": its share runs on all its 3 machines of cluster east.\n"))
      << logs();
  // A host of east's range that no stanza names, known by name as the others are.
  ASSERT_TRUE(write_file(hosts_file(), read_file(hosts_file()) + "127.0.2.9 east9\n"));
  const struct {
    const char* from;
    const char* machine;
    const char* step;
    std::string refusal;
  } forged[] = {
      {"127.0.2.9", "east9", "main1.1.0", "refused: it speaks for machine east9, which is not configured"},
      {"127.0.2.9", "east2", "main1.1.0", "refused: it speaks for machine east2, which is not configured"},
      {"127.0.2.1", "east1", "main1.7.0",
       "machine east1 refused: machine east1 is no machine of this cluster and runs no share of step main1.7.0.\n"},
  };
  for (const auto& f : forged) {
    SCOPED_TRACE(f.machine);
    ASSERT_TRUE(forge_step_end(f.from, f.machine, f.step));
    EXPECT_TRUE(logged(schedd_log("main"), f.refusal)) << logs();
  }
  EXPECT_EQ(0, count_in_file(schedd_log("main"), "StepEnded: the report of step")) << logs();
  EXPECT_EQ(0, count_in_file(schedd_log("main"), "does not know the step")) << logs();
  EXPECT_EQ(0, count_in_file(schedd_log("main"), "Step " + step + ": its share on cluster east ended")) << logs();
  EXPECT_EQ("Status: Running", status_of(step)) << logs();
  // The true ends are taken.
  ASSERT_TRUE(write_file(go + ".east", ""));
  ASSERT_TRUE(write_file(go + ".main", ""));
  EXPECT_TRUE(logged(schedd_log("main"), "Step " + step + ": its share on cluster east ended (JobCompleted, exit code "))
      << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "Job main1.1: all its steps have ended; it leaves the spool.")) << logs();
}

// Main's schedd killed while both shares run: its master starts it again, it reads east's
// share back from its spool and follows it as before; once both shares end, the step is
// Completed on both clusters and the job and its share file leave the spool.
TEST_F(ScaleAcrossRoad, MainsScheddRestartedWhileEastsShareRunsFollowsItAgain) {
  if (getuid() != 0) GTEST_SKIP() << "vtsubmit runs as the jobs' owner";
  ASSERT_TRUE(logged(cm_log("main"), "Cluster east is marked UP.")) << logs();
  std::string said;
  ASSERT_EQ(0, submit_road(said)) << said;
  const std::string step = "main1.1.0", go = file("main", "jobs/go"), share_file = file("main", "spool/share.1");
  ASSERT_TRUE(logged(schedd_log("main"), "Step " + step + ": its share runs on all its 3 machines of cluster east.\n"))
      << logs();
  ASSERT_TRUE(logged(schedd_log("main"), "Step " + step + ": running on all its 1 machines.\n")) << logs();
  EXPECT_TRUE(poll_until([&] { return access(share_file.c_str(), F_OK) == 0; }, 30s)) << logs();
  const pid_t schedd = daemon_of("Vantrel_schedd", "main", 1);
  ASSERT_GT(schedd, 0) << logs();
  ASSERT_EQ(0, kill(schedd, SIGKILL));
  EXPECT_TRUE(poll_until([&] { return count_in_file(schedd_log("main"), "Vantrel_schedd: started.") >= 2; }, 120s))
      << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "Step " + step + ": its share on cluster east dispatched at ")) << logs();
  EXPECT_TRUE(logged(schedd_log("main"), " is followed again, on 3 machines.\n")) << logs();
  EXPECT_EQ(0, count_in_file(schedd_log("main"), "cannot be read")) << logs();
  // The restarted schedd hands the job to east again (reset, all its jobs, queue enabled);
  // the shares end once east has taken it, not within that exchange, where east meets the
  // step's end in the jobs it asked for and ends it without its completion.
  EXPECT_TRUE(poll_until(
      [&] {
        return count_in_file(schedd_log("main"),
                             "RemoteEnableNegotiatorQueue: the central manager of cluster east took the jobs.") >= 2;
      },
      120s))
      << logs();
  ASSERT_TRUE(write_file(go + ".main", ""));
  ASSERT_TRUE(write_file(go + ".east", ""));
  EXPECT_TRUE(logged(schedd_log("main"), "Step " + step + ": its share on cluster east ended (JobCompleted, exit code "))
      << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "RemoteJobCompleted: step " + step + " reported to the central manager.\n"))
      << logs();
  EXPECT_TRUE(logged(cm_log("east"), "->COMPLETED(new)")) << logs();
  EXPECT_TRUE(logged(cm_log("main"), "->COMPLETED(new)")) << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "Job main1.1: all its steps have ended; it leaves the spool.")) << logs();
  EXPECT_TRUE(poll_until([&] { return access(share_file.c_str(), F_OK) != 0; }, 30s)) << logs();
}

// East's central manager killed while the step runs, and started again by its master:
// main's schedd sends the copy again (180, 181) as it is on east, so east neither places nor
// starts it a second time, and the step ends on both clusters once both shares have ended.
// ended_first: the share ("main" or "east") that has ended before the restart, or none. While
// east's share runs, east lists the copy running on that share's machines; once it has
// ended there, east has it ended (no job listed), as before the restart.
class ScaleAcrossRestart : public ScaleAcrossRoad {
 protected:
  void restart_east_while_the_step_runs(const std::string& ended_first) {
    ASSERT_TRUE(logged(cm_log("main"), "Cluster east is marked UP.")) << logs();
    const std::string go = file("main", "jobs/go");
    std::string said;
    ASSERT_EQ(0, submit_road(said)) << said;
    const std::string step = "main1.1.0";
    ASSERT_TRUE(logged(schedd_log("main"), "Step " + step + ": its share runs on all its 3 machines of cluster east.\n"))
        << logs();
    ASSERT_TRUE(poll_until([&] { return status_of(step, "east") == "Status: Running"; }, 60s))
        << status_of(step, "east") << logs();
    if (ended_first == "main") {
      ASSERT_TRUE(write_file(go + ".main", ""));
      ASSERT_TRUE(logged(schedd_log("main"), "Step " + step + ": its end report waits for its share on cluster east.\n"))
          << logs();
    } else if (ended_first == "east") {
      ASSERT_TRUE(write_file(go + ".east", ""));
      ASSERT_TRUE(logged(schedd_log("main"), "RemoteJobCompleted: step " + step + " reported to the central manager.\n"))
          << logs();
      ASSERT_TRUE(logged(cm_log("east"), "->COMPLETED(new)")) << logs();
    }
    const std::string sent = "RemoteSendAllJobs: 1 scale-across job(s) sent to the central manager of cluster east.";
    const int sent_before = count_in_file(schedd_log("main"), sent);
    const std::string started_share = "Step " + step + ": the start of its share on cluster east dispatched at ";
    ASSERT_EQ(1, count_in_file(schedd_log("main"), started_share)) << logs();

    const pid_t cm = daemon_of("Vantrel_negotiator", "east", 1);
    ASSERT_GT(cm, 0) << logs();
    ASSERT_EQ(0, kill(cm, SIGKILL));
    EXPECT_TRUE(poll_until([&] {
      const pid_t again = daemon_of("Vantrel_negotiator", "east", 1);
      return again > 0 && again != cm;
    }, 120s)) << logs();
    EXPECT_TRUE(poll_until([&] { return count_in_file(schedd_log("main"), sent) > sent_before; }, 180s)) << logs();
    EXPECT_TRUE(poll_until([&] { return count_in_file(cm_log("east"), "SA: Step " + step + " arrived\n") >= 2; }, 90s))
        << logs();
    std::string listed;
    if (ended_first == "east") {
      EXPECT_TRUE(poll_until([&] {
        return count_in_file(cm_log("east"), "Job main1.1 terminated") >= 2;
      }, 90s)) << logs();
      run_as("east", "", VT_VTQ_PATH, {"-l", step}, listed);
      EXPECT_EQ("vtq: There is currently no job status to report.\n", listed) << logs();
    } else {
      // East lists the copy as it is: running on the three machines of its share.
      EXPECT_TRUE(poll_until([&] { return status_of(step, "east") == "Status: Running"; }, 90s))
          << status_of(step, "east") << logs();
      EXPECT_EQ(0, run_as("east", "", VT_VTQ_PATH, {"-l", step}, listed)) << listed;
      EXPECT_NE(std::string::npos, listed.find("   Allocated Hosts : east1::\n                   + east2::\n"
                                               "                   + east3::\n"))
          << listed << logs();
    }
    EXPECT_EQ("Status: Running", status_of(step)) << logs();

    // The shares end, main's first (its end report then waits for east's); east's copy was
    // never started again.
    if (ended_first != "main") {
      ASSERT_TRUE(write_file(go + ".main", ""));
      if (ended_first != "east")
        ASSERT_TRUE(logged(schedd_log("main"), "Step " + step + ": its end report waits for its share on cluster east.\n"))
            << logs();
    }
    if (ended_first != "east") ASSERT_TRUE(write_file(go + ".east", ""));
    if (ended_first != "east")
      EXPECT_TRUE(logged(schedd_log("main"), "Step " + step + ": both its shares have ended; its end is reported.\n"))
          << logs();
    EXPECT_TRUE(logged(cm_log("main"), "->COMPLETED(new)")) << logs();
    EXPECT_TRUE(logged(cm_log("east"), "->COMPLETED(new)")) << logs();
    EXPECT_TRUE(logged(schedd_log("main"), "Job main1.1: all its steps have ended; it leaves the spool.")) << logs();
    // No second start order (109) reached main's schedd: neither taken nor refused.
    EXPECT_EQ(1, count_in_file(schedd_log("main"), started_share)) << logs();
    EXPECT_EQ(0, count_in_file(schedd_log("main"), "RemoteJobStart: the start of step " + step)) << logs();
    EXPECT_EQ(1, count_in_file(cm_log("east"), "Sent RemoteJobStart (109) to schedd on main1 for step " + step))
        << logs();
    EXPECT_EQ(3, count_in_file(file("east", "log/StartLog"), "Step " + step + ": started ")) << logs();
  }
};

TEST_F(ScaleAcrossRestart, ACopyRunningOnBothKeepsRunningOnEastAcrossARestartOfEastsCentralManager) {
  if (getuid() != 0) GTEST_SKIP() << "vtsubmit runs as the jobs' owner";
  restart_east_while_the_step_runs("");
}

TEST_F(ScaleAcrossRestart, ACopyWhoseMainShareEndedKeepsRunningOnEastAcrossARestartOfEastsCentralManager) {
  if (getuid() != 0) GTEST_SKIP() << "vtsubmit runs as the jobs' owner";
  restart_east_while_the_step_runs("main");
}

TEST_F(ScaleAcrossRestart, ACopyWhoseEastShareEndedStaysEndedOnEastAcrossARestartOfEastsCentralManager) {
  if (getuid() != 0) GTEST_SKIP() << "vtsubmit runs as the jobs' owner";
  restart_east_while_the_step_runs("east");
}

}  // namespace
}  // namespace vt_test
