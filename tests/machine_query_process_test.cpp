// The machine query against a running central manager: Vantrel_negotiator on free loopback
// ports, two machines whose startds report to its collector port, and the commands' side in
// this process (VtQueryMachines, the cluster C query, vtq's schedd list) on TCP connections
// opened with the user's MUNGE credential.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/harness/Harness.h"
#include "tests/harness/ScheddPeer.h"
#include "tests/harness/StandInMaster.h"
#include "client/VtCQuery.h"
#include "client/VtQueryMachines.h"
#include "commands/Vtq_cmd_machines.h"
#include "core/VtStream.h"
#include "model/QueryParms.h"
#include "model/VtMachine.h"
#include "model/VtMachineGroupInstance.h"
#include "net/PeerCredential.h"
#include "process/ApiProcess.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

// A cluster of three machines in a private directory: localhost runs the central manager,
// node2 and node3 run startds (node4 is configured but never reports).
class Cluster {
 public:
  // Sets up what must exist before the daemon starts. A constructor cannot use ASSERT_*, which
  // returns from the function, so failures are kept in ok_ and start() refuses to go on.
  Cluster() {
    PrivateMunged& munged = PrivateMunged::shared();
    EXPECT_TRUE(munged.running()) << munged.why();
    munge_socket = munged.socket();
    // This process opens authenticated connections itself, so it is given the same MUNGE socket
    // that write_config() hands to the daemon.
    PeerCredential::configure(munge_socket, "localhost");
    ok_ = munged.running() && master_.start();
    std::string d = dir_.path();
    // These are the directories the configuration names as LOG, SPOOL and COMM.
    mkdir((d + "/log").c_str(), 0700);
    mkdir((d + "/spool").c_str(), 0700);
    mkdir((d + "/comm").c_str(), 0700);
  }
  ~Cluster() {
    if (child.running()) {
      child.signal(SIGTERM);
      child.wait_exit(20s);
    }
  }

  void write_config() {
    std::string d = dir_.path();
    std::string cfg;
    cfg += "NEGOTIATOR_STREAM_PORT = " + std::to_string(stream_port) + "\n";
    cfg += "COLLECTOR_STREAM_PORT = " + std::to_string(collector_port) + "\n";
    cfg += "MASTER_STREAM_PORT = " + std::to_string(master_.port()) + "\n";
    // 60 is also the negotiator interval that the test expects in the cluster's record.
    cfg += "MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\n";
    cfg += "LOG = " + d + "/log\nSPOOL = " + d + "/spool\nCOMM = " + d + "/comm\n";
    cfg += "NEGOTIATOR_LOG = " + log_path() + "\n";
    cfg += "NEGOTIATOR_DEBUG = D_CONFIG\n";
    cfg += "MUNGE_SOCKET = " + munge_socket + "\n";
    // The test reads this resource back as 4 in total and 4 available, since no step is there to
    // take any.
    cfg += "SCHEDULE_BY_RESOURCES = Licenses\nFLOATING_RESOURCES = Licenses(4)\n";
    // The order of the stanzas matters: the cluster's record is expected to list the machines in
    // just this order, node4 included.
    cfg += "machine localhost {\n  central_manager = true\n  address = 127.0.0.1\n"
           "  schedd_runs_here = false\n  startd_runs_here = false\n}\n"
           "machine node2 {\n  address = 127.0.0.2\n  startd_runs_here = true\n}\n"
           "machine node3 {\n  address = 127.0.0.3\n  startd_runs_here = true\n  schedd_runs_here = true\n}\n"
           "machine node4 {\n  address = 127.0.0.4\n  startd_runs_here = true\n}\n";
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), cfg));
    // VANTREL_CONFIG points at this small file, which in turn names the configuration written
    // above.
    ASSERT_TRUE(write_file(dir_.file("Vantrel.cfg"), "VantrelConfig = Vantrel_config\n"));
  }

  // Starts the daemon and waits until it serves. A port found free can be taken before the daemon
  // binds it, so up to three pairs of ports are tried.
  bool start() {
    if (!ok_) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      stream_port = free_port();
      collector_port = free_port();
      // The two ports are looked up one after the other and may come out equal; such a pair uses
      // up one attempt.
      if (collector_port == stream_port) continue;
      write_config();
      if (!child.start(VT_NEGOTIATOR_PATH, {}, {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")},
                       dir_.file("negotiator.out")))
        return false;
      // The wait ends on the started line or on the daemon's exit, so that an early death does not
      // cost the whole timeout; running() afterwards tells the two apart.
      if (poll_until([&] {
            return !child.running() || count_in_file(log_path(), "Vantrel_negotiator: started.") > 0;
          }) &&
          child.running())
        return true;
      // Only a port that could not be listened on is worth another try with new numbers; any other
      // failure would come again.
      if (count_in_file(log_path(), "cannot listen on port") == 0) return false;
    }
    return false;
  }

  // The startd of machine reports it (20) from its own address.
  bool report(const std::string& machine, const std::string& from, const std::string& state) {
    ScheddPeer peer;
    if (!peer.connect_as(from, machine, collector_port)) return false;
    // The record is first encoded into a stream of its own and then sent as one counted block, so
    // the connection's stream carries a single datum.
    auto fields = [&](VtStream& s) {
      VtStream out;
      string name(machine.c_str());
      VtMachineGroupInstance instance;
      instance.set_machine_group_name(string("default"));
      VtMachine m;
      m.set_startd_state(string(state.c_str()));
      m.set_cpus(2);
      // The order is part of the message: machine name, group instance, machine, then the end of
      // the record.
      if (!out.route(name) || !out.route(static_cast<Element&>(instance)) ||
          !out.route(static_cast<Element&>(m)) || !out.endofrecord(1))
        return false;
      std::string b(out.buffer().data(), out.buffer().size());
      // The datum only points into b, which has to live until route() returns.
      datum d;
      d.dptr = b.data();
      d.dsize = static_cast<int>(b.size());
      return s.route(d) != 0;
    };
    peer.transact(20, fields, 0);
    // One line in the log is enough, so this confirms a machine's first report only; a second one
    // for the same machine would be satisfied by the old line.
    return poll_until([&] {
      return count_in_file(log_path(), "Marking startd available in machine object for " + machine) > 0;
    });
  }

  // The schedd of machine reports itself available (23) on the stream port.
  bool schedd_up(const std::string& machine, const std::string& from) {
    // Unlike the startd's report, this goes to the stream port and not to the collector's.
    ScheddPeer peer;
    if (!peer.connect_as(from, machine, stream_port)) return false;
    peer.transact(23, [](VtStream& s) {
      VtMachine m;
      m.set_schedd_state(0);
      return s.route(static_cast<Element&>(m)) != 0;
    }, 0);
    return poll_until([&] { return count_in_file(log_path(), "Schedd on machine " + machine + " is up") > 0; });
  }

  std::string log_path() const { return dir_.file("log/NegotiatorLog"); }
  std::string diagnostics() {
    return "--- log ---\n" + read_file(log_path()) + "--- output ---\n" + read_file(dir_.file("negotiator.out"));
  }

  TempDir dir_;
  StandInMaster master_;
  Child child;
  // Both ports stay -1 until start() picks them, so report() and schedd_up() may be called only
  // after it.
  int stream_port = -1;
  int collector_port = -1;
  std::string munge_socket;

 private:
  bool ok_ = false;
};

// Walks an answer from the object getObjs() returned through nextObj() to null. A null first gives
// an empty set, and a name that comes twice is kept once.
std::set<std::string> names_of(VtQueryMachines& q, VtMachine* first) {
  std::set<std::string> out;
  for (VtMachine* m = first; m; m = q.nextObj()) out.insert(m->name().c_str());
  return out;
}

// The whole cluster in both data filters, a host list, nothing matched, vtq's schedds, the
// cluster's record, and a malformed request whose connection is closed while the daemon
// goes on.
TEST(MachineQueryProcess, TheCommandsSideAsksTheRunningCentralManager) {
  Cluster c;
  ASSERT_TRUE(c.start()) << c.diagnostics();
  ASSERT_TRUE(c.report("node2", "127.0.0.2", "Idle")) << c.diagnostics();
  ASSERT_TRUE(c.report("node3", "127.0.0.3", "Busy")) << c.diagnostics();
  std::set<std::string> full_names;   // the whole cluster in the full form
  ASSERT_TRUE(c.schedd_up("node3", "127.0.0.3")) << c.diagnostics();
  // Set after start(), which has written the final ports to the file, and before
  // ApiProcess::create(), so that this process finds the same configuration as the daemon.
  setenv("VANTREL_CONFIG", c.dir_.file("Vantrel.cfg").c_str(), 1);
  ApiProcess* process = ApiProcess::create(1);
  ASSERT_TRUE(process && process->haveConfig());

  {  // The whole cluster: the machines that reported, with what their startds said.
    VtQueryMachines q;
    ASSERT_EQ(q.setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0), 0);
    int count = 0, error = 0;
    VtMachine* first = q.getObjs(VtQueryMachines::CENTRAL_MANAGER, nullptr, &count, &error);
    ASSERT_NE(first, nullptr) << error << " " << q.reason() << c.diagnostics();
    EXPECT_EQ(q.centralManagerHost(), "localhost");
    EXPECT_EQ(q.administrator(), 0);
    std::set<std::string> names;
    for (VtMachine* m = first; m; m = q.nextObj()) {
      names.insert(m->name().c_str());
      if (m->name() == "node3") {
        EXPECT_EQ(m->startd_state(), "Busy");
        EXPECT_EQ(m->cpus(), 2);
        EXPECT_EQ(m->queryFacts().startd_runs_here, 1);
      }
    }
    // A set drops duplicates, so equality shows that no machine came twice: three records with two
    // different names would give 2 against 3.
    EXPECT_EQ(static_cast<int>(names.size()), count);
    EXPECT_TRUE(names.count("node2") && names.count("node3")) << count;
    EXPECT_FALSE(names.count("node4"));
    full_names = names;
  }
  {  // The short form: the standard listing's fields, the same machines.
    VtQueryMachines q;
    // The third argument, 0 in the request before, chooses the short form when it is 1.
    ASSERT_EQ(q.setRequest(QueryParms::QUERY_ALL, nullptr, 1, 0), 0);
    int count = 0, error = 0;
    VtMachine* first = q.getObjs(VtQueryMachines::CENTRAL_MANAGER, nullptr, &count, &error);
    ASSERT_NE(first, nullptr) << error << " " << q.reason() << c.diagnostics();
    std::set<std::string> names;
    for (VtMachine* m = first; m; m = q.nextObj()) {
      names.insert(m->name().c_str());
      if (m->name() == "node3") {
        EXPECT_EQ(m->startd_state(), "Busy");
        EXPECT_EQ(m->cpus(), 2);
      }
    }
    EXPECT_EQ(names, full_names);
  }
  {  // A host list: only what it names and has reported; then nothing matched.
    // The list is an array of writable strings ended by a null pointer: one machine configured but
    // silent, one that reported, and one the configuration does not know.
    char node3[] = "node3", node4[] = "node4", nope[] = "nope";
    char* list[] = {node4, node3, nope, nullptr};
    VtQueryMachines q;
    ASSERT_EQ(q.setRequest(QueryParms::QUERY_HOST, list, 0, 0), 0);
    int count = 0, error = 0;
    EXPECT_EQ(names_of(q, q.getObjs(2, nullptr, &count, &error)), (std::set<std::string>{"node3"}));
    char* silent[] = {node4, nullptr};
    VtQueryMachines none;
    ASSERT_EQ(none.setRequest(QueryParms::QUERY_HOST, silent, 0, 0), 0);
    EXPECT_EQ(none.getObjs(2, nullptr, &count, &error), nullptr);
    // A null result alone could also be a failure; the error code tells that the query worked and
    // matched nothing.
    EXPECT_EQ(error, VtQueryMachines::VT_QUERY_NOTHING);
    EXPECT_EQ(count, 0);
  }
  {  // vtq's schedds: the reported machines whose schedd is available.
    Vector<string> schedds(0, 5);
    // node2 has reported its startd but no schedd, so node3 alone is expected.
    EXPECT_EQ(getActiveScheddList(schedds), 1);
    ASSERT_EQ(schedds.size(), 1);
    EXPECT_EQ(schedds[0], "node3");
  }
  {  // The cluster's record through the C query of kind 3.
    void* q = vt_query(VT_QUERY_CLUSTER);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(vt_set_request(q, 1, nullptr, 0), 0);
    int count = 0, error = 0;
    void* cluster = vt_get_objs(q, 2, nullptr, &count, &error);
    ASSERT_NE(cluster, nullptr) << error << c.diagnostics();
    EXPECT_EQ(count, 1);
    void* r = nullptr;
    ASSERT_EQ(vt_get_data(cluster, VT_CLUSTER_FIRST_FLOATING, &r), 0);
    ASSERT_NE(r, nullptr);
    char* name = nullptr;
    uint64_t total = 0, available = 0;
    ASSERT_EQ(vt_get_data(r, VT_FLOATING_NAME, &name), 0);
    EXPECT_STREQ(name, "Licenses");
    // Strings fetched through vt_get_data() are the caller's to free, while numbers are written
    // straight into the variable.
    free(name);
    EXPECT_EQ(vt_get_data(r, VT_FLOATING_TOTAL, &total), 0);
    EXPECT_EQ(vt_get_data(r, VT_FLOATING_AVAILABLE, &available), 0);
    EXPECT_EQ(total, 4u);
    EXPECT_EQ(available, 4u);
    // r still holds the first resource here, so the null checked next must come from this call:
    // the end of the list is a null pointer with return value 0, not an error.
    ASSERT_EQ(vt_get_data(cluster, VT_CLUSTER_NEXT_FLOATING, &r), 0);
    EXPECT_EQ(r, nullptr);
    char* text = nullptr;
    ASSERT_EQ(vt_get_data(cluster, VT_CLUSTER_SCHEDULER_TYPE, &text), 0);
    // The configuration sets no scheduler type, so this is the value the daemon uses by itself.
    EXPECT_STREQ(text, "HOLD_AND_DEFER");
    free(text);
    ASSERT_EQ(vt_get_data(cluster, VT_CLUSTER_SERVING_CM, &text), 0);
    EXPECT_STREQ(text, "localhost");
    free(text);
    int interval = -1;
    ASSERT_EQ(vt_get_data(cluster, VT_CLUSTER_NEGOTIATOR_INTERVAL, &interval), 0);
    EXPECT_EQ(interval, 60);
    char** machines = nullptr;
    ASSERT_EQ(vt_get_data(cluster, VT_CLUSTER_MACHINES, &machines), 0);
    std::vector<std::string> listed;
    // The array ends with a null pointer; each name is freed on its own and then the array.
    for (char** p = machines; *p; ++p) {
      listed.push_back(*p);
      free(*p);
    }
    free(machines);
    EXPECT_EQ(listed, (std::vector<std::string>{"localhost", "node2", "node3", "node4"}));
    // The objects are released through the query, so this has to come before the query itself is
    // deallocated.
    vt_free_objs(q);
    vt_deallocate(q);
  }
  {  // A malformed request is logged and its connection closed unanswered; the daemon
     // goes on answering.
    ScheddPeer user;
    ASSERT_TRUE(user.connect_as("127.0.0.1", "", c.stream_port));
    // Begins with the type tag of a QueryParms, so the daemon starts to decode one and fails on
    // what follows.
    auto garbage = [](VtStream& s) {
      int v[] = {VT_TYPE_QUERY_PARMS, 58999, 37, 1, -1};
      for (int x : v)
        if (!s.route(x)) return false;
      return true;
    };
    EXPECT_EQ(user.transact(32, garbage, 3), std::vector<int>{}) << c.diagnostics();
    // Exactly one line also shows that none of the well-formed requests before was refused this
    // way.
    EXPECT_TRUE(poll_until([&] { return count_in_file(c.log_path(), "QueryMachines cannot receive QueryParms") == 1; }))
        << c.diagnostics();
    VtQueryMachines q;
    ASSERT_EQ(q.setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0), 0);
    int count = 0, error = 0;
    EXPECT_NE(q.getObjs(2, nullptr, &count, &error), nullptr) << error << " " << q.reason() << c.diagnostics();
    // Nothing restarts the child, so this is still the process that received the malformed
    // request.
    EXPECT_TRUE(c.child.running());
  }
  // The queries live in the inner blocks and are gone by now. The process object and the variable
  // are global to the test program, so both are cleared for the tests that follow.
  ApiProcess::destroy();
  unsetenv("VANTREL_CONFIG");
}

}  // namespace
