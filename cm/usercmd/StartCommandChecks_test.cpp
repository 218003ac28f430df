// The external start's usage checks: the machine list against the step's node shape, the
// adapter usage entries (devices, protocols, subsystems), and the network usages given or
// chosen for the step.
#include <string>
#include <vector>

#include "core/VtStream.h"
#include "cm/dispatch/SchedulerTestSupport.h"
#include "cm/usercmd/StartCommand.h"
#include "config/VtConfig.h"
#include "model/Machine.h"
#include "model/VtNetworkUsage.h"

namespace {

using sched_test::SchedulerFixture;

class StartChecks : public SchedulerFixture {
 protected:
  // One node of per_machine tasks a machine on min to max machines.
  void shape(int per_machine, int min, int max, int blocking = 0) {
    node->set_initiatorCount(per_machine);
    node->set_instances(min, max);
    s->stepVars().set_blocking(blocking);
  }
  // Machines A and B, each with the switch adapter sw0 (B's named by b_adapter).
  void two_machines(const char* b_adapter = "sw0") {
    a = machine("A");
    b = machine("B");
    switch_adapter(a, "sw0", "switch", 8);
    switch_adapter(b, b_adapter, "switch", 8);
  }
  Vector<cmMachine*> list(const std::string& names) {
    Vector<cmMachine*> v(0, 5);
    for (char n : names) v.insert(n == 'A' ? a : b);
    return v;
  }
  static Vector<string> strings(const std::vector<const char*>& items) {
    Vector<string> v(0, 5);
    for (const char* i : items) v.insert(string(i));
    return v;
  }
  int verify(const std::string& names, const std::vector<const char*>& devices,
             const std::vector<const char*>& protocols, const std::vector<const char*>& subsystems) {
    Vector<cmMachine*> m = list(names);
    Vector<string> d = strings(devices), p = strings(protocols), u = strings(subsystems);
    VtStream stream;
    StartCommand cmd(stream, nullptr);
    return cmd.verifyUsage(s, &m, d, p, u);
  }
  cmMachine* a = nullptr;
  cmMachine* b = nullptr;
};

// The machine list against the node's shape under each blocking: the order of the
// machines, the groups of one machine's tasks, the task and machine counts.
TEST_F(StartChecks, MachineListShapesByBlocking) {
  struct Case {
    const char* what;
    int blocking;   // 0 none, -1 unlimited, else tasks per block
    const char* machines;
    int code;
  } cases[] = {
      {"two groups of two", 0, "AABB", StartCommand::OK},
      {"a machine back after another", 0, "ABAB", StartCommand::OUT_OF_ORDER},
      {"one machine for both groups", 0, "AAAA", StartCommand::BAD_TASK_COUNT},
      {"five tasks, four at most", 0, "AABBB", StartCommand::BAD_TASK_COUNT},
      {"one task, two at least", 0, "A", StartCommand::BAD_TASK_COUNT},
      {"a group cut short", 0, "AB", StartCommand::BAD_TASK_COUNT},
      {"one group", 0, "AA", StartCommand::OK},
      {"blocks of two", 2, "AABB", StartCommand::OK},
      {"a block of two machines", 2, "ABAB", StartCommand::BAD_TASK_COUNT},
      {"blocks of two, the last one short", 2, "AAB", StartCommand::OK},
      {"unlimited blocking checks no shape", -1, "ABAB", StartCommand::OK},
      {"unlimited blocking still counts the tasks", -1, "ABABA", StartCommand::BAD_TASK_COUNT},
  };
  for (const Case& k : cases) {
    start();
    two_machines();
    shape(2, 1, 2, k.blocking);
    EXPECT_EQ(verify(k.machines, {}, {}, {}), k.code) << k.what;
    TearDown();
  }
}

// The device of each group's first entry must be an adapter of that machine; the walk
// takes device 0 on the first group and d + P per further entry after it.
TEST_F(StartChecks, DevicesMustBeAdaptersOfTheirMachines) {
  struct Case {
    const char* what;
    const char* b_adapter;
    std::vector<const char*> devices;
    int code;
  } cases[] = {
      {"both machines have sw0", "sw0", {"sw0", "sw0", "sw0", "sw0"}, StartCommand::OK},
      {"B has no sw0", "sw1", {"sw0", "sw0", "sw0", "sw0"}, StartCommand::NO_ADAPTER},
      {"B's own adapter named for its group", "sw1", {"sw0", "sw1", "sw1", "sw1"}, StartCommand::OK},
      {"an adapter no machine has", "sw0", {"sw9", "sw0", "sw0", "sw0"}, StartCommand::NO_ADAPTER},
  };
  for (const Case& k : cases) {
    start();
    cap.clear();
    two_machines(k.b_adapter);
    shape(2, 1, 2);
    EXPECT_EQ(verify("AABB", k.devices, {"MPI", "MPI", "MPI", "MPI"}, {"US", "US", "US", "US"}), k.code)
        << k.what;
    if (k.code == StartCommand::NO_ADAPTER) {
      EXPECT_EQ(cap.count_containing("could not be found for machine"), 1) << k.what;
    }
    TearDown();
  }
}

// The protocol and subsystem lists: one layout for every task, one subsystem per
// protocol, the protocols that exclude others, and lists that cannot be laid out per task.
TEST_F(StartChecks, ProtocolLists) {
  struct Case {
    const char* what;
    const char* machines;   // one task a machine
    std::vector<const char*> devices, protocols, subsystems;
    int code;
    const char* message;    // logged, or null
  } cases[] = {
      {"one window a task", "AB", {"sw0", "sw0"}, {"MPI", "MPI"}, {"US", "US"}, StartCommand::OK, nullptr},
      {"lower case names", "AB", {"sw0", "sw0"}, {"mpi", "mpi"}, {"us", "us"}, StartCommand::OK, nullptr},
      {"MPI over user space and IP", "AB", {"sw0", "sw0"}, {"MPI", "MPI"}, {"US", "IP"}, StartCommand::IP_AND_US,
       "The protocol for MPI communication is specified as both IP and User\n"},
      {"two protocols of one task", "A", {"sw0", "sw0"}, {"MPI", "TIRP"}, {"US", "IP"}, StartCommand::OK, nullptr},
      {"MPI_TIRP beside MPI", "A", {"sw0", "sw0"}, {"MPI_TIRP", "MPI"}, {"US", "US"},
       StartCommand::EXCLUSIVE_PROTOCOL, "MPI_TIRP cannot be specified with any other protocol\n"},
      {"PVM beside TIRP", "A", {"sw0", "sw0"}, {"PVM", "TIRP"}, {"IP", "IP"}, StartCommand::EXCLUSIVE_PROTOCOL,
       "PVM cannot be specified with any other protocol\n"},
      {"another task's window differs", "AB", {"sw0", "sw0"}, {"MPI", "TIRP"}, {"US", "US"},
       StartCommand::PROTOCOL_MISMATCH, "Window 0 on task 1 has protocol TIRP but previous tasks had protocol MPI.\n"},
      {"windows compared with case", "AB", {"sw0", "sw0"}, {"MPI", "mpi"}, {"US", "US"},
       StartCommand::PROTOCOL_MISMATCH, nullptr},
      {"a protocol outside the four", "AB", {"sw0", "sw0"}, {"LAPI", "LAPI"}, {"US", "US"},
       StartCommand::UNKNOWN_PROTOCOL, nullptr},
      {"a subsystem neither US nor IP", "AB", {"sw0", "sw0"}, {"MPI", "MPI"}, {"XX", "XX"},
       StartCommand::BAD_SUBSYSTEM, "XX is an unrecognized protocol\n"},
      {"five usages for two tasks", "AB", {"sw0", "sw0", "sw0", "sw0", "sw0"}, {"MPI", "MPI", "MPI", "MPI", "MPI"},
       {"US", "US", "US", "US", "US"}, StartCommand::BAD_PROTOCOL_COUNT, nullptr},
      // No division by D = 0: fewer usages than tasks.
      {"one usage for two tasks", "AB", {"sw0"}, {"MPI"}, {"US"}, StartCommand::BAD_PROTOCOL_COUNT,
       "fewer adapter usages than tasks"},
      {"a subsystem missing", "AB", {"sw0", "sw0"}, {"MPI", "MPI"}, {"US"}, StartCommand::BAD_PROTOCOL_COUNT,
       "the adapter usage lists differ in length"},
      {"a device missing", "AB", {"sw0"}, {"MPI", "MPI"}, {"US", "US"}, StartCommand::BAD_PROTOCOL_COUNT,
       "the adapter usage lists differ in length"},
      {"devices without protocols", "AB", {"sw0", "sw0"}, {}, {}, StartCommand::BAD_PROTOCOL_COUNT, nullptr},
      {"no adapter usages", "AB", {}, {}, {}, StartCommand::OK, "No adapter resources being assigned"},
  };
  for (const Case& k : cases) {
    start();
    two_machines();
    shape(1, 1, 2);
    cap.printer()->add_flags(D_CONFIG);
    cap.clear();
    EXPECT_EQ(verify(k.machines, k.devices, k.protocols, k.subsystems), k.code) << k.what;
    if (k.message) {
      EXPECT_EQ(cap.count_containing(k.message), 1) << k.what;
    }
    if (k.code == StartCommand::UNKNOWN_PROTOCOL) {
      EXPECT_EQ(cap.count_containing("LAPI"), 0) << "logged";
    }
    TearDown();
  }
}

// ---- verifyNetworkUsage ----

// The cluster's networks are those its machines' switch adapters report: the machines of
// these tests are filed in the machine directory.
class NetworkChecks : public StartChecks {
 protected:
  void begin() {
    start();
    c->installScheduler(VtCluster::API);
    cap.printer()->add_flags(D_CONFIG | D_NEGOTIATE);
    cap.clear();
  }
  cmMachine* filed(const char* name) {
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name));
    m->setConfigCount(VtConfig::global_config_count.load());
    directory.push_back(m);
    return m;
  }
  // A and B filed, with switch adapters of the networks given (sn_single by their type).
  void wire(const std::vector<uint64_t>& a_networks, const std::vector<uint64_t>& b_networks,
            const char* type = "sn_single", bool a_ready = true, bool b_ready = true) {
    a = filed("A");
    b = filed("B");
    for (uint64_t n : a_networks)
      switch_adapter(a, ("sa" + std::to_string(n)).c_str(), type, 8, a_ready)->setNetworkId(n);
    for (uint64_t n : b_networks)
      switch_adapter(b, ("sb" + std::to_string(n)).c_str(), type, 8, b_ready)->setNetworkId(n);
  }
  VtNetworkUsage* usage(int type, uint64_t id, int mode) {
    VtNetworkUsage* u = new VtNetworkUsage();
    u->_network_type = type;
    u->_network_id = id;
    u->_mode = mode;
    usages.insert(u);
    return u;
  }
  // Under the start command's locks: "Update Queues" and the step's, written.
  int check(const std::string& names, uint64_t& id) {
    Vector<cmMachine*> m = list(names);
    VtStream stream;
    StartCommand cmd(stream, nullptr);
    c->update_queues_lock.p();
    s->stepLock().p();
    int rc = cmd.verifyNetworkUsage(s, &m, usages, id);
    s->stepLock().v();
    c->update_queues_lock.v();
    return rc;
  }
  void TearDown() override {
    for (int i = 0; i < usages.size(); ++i) delete usages[i];
    usages.clear();
    for (cmMachine* m : directory) {
      Machine::MachineSync.p();
      Machine::machineNamePath.remove(m);
      Machine::MachineSync.v();
      m->rel_ref("test");
    }
    directory.clear();
    StartChecks::TearDown();
  }
  Vector<VtNetworkUsage*> usages{0, 5};
  std::vector<cmMachine*> directory;
};

// Usages given: as many as the step's requirements, each switch network known; a parallel
// step without requirements runs over one IP usage.
TEST_F(NetworkChecks, GivenUsages) {
  struct Case {
    const char* what;
    int requirements;
    bool parallel;
    std::vector<std::vector<uint64_t>> usages;   // type, id, mode (1 user space)
    int code;
  } cases[] = {
      {"two usages for one requirement", 1, true, {{0, 1, 1}, {0, 1, 1}}, StartCommand::USAGES_NOT_SUFFICIENT},
      {"a known network", 1, true, {{0, 2, 1}}, StartCommand::OK},
      {"an unknown network", 1, true, {{0, 9, 1}}, StartCommand::NO_FABRIC},
      {"network 0 is not looked up", 1, true, {{0, 0, 1}}, StartCommand::OK},
      {"an ethernet usage is not looked up", 1, true, {{1, 9, 0}}, StartCommand::OK},
      {"a serial step needs none", 0, false, {{0, 9, 1}, {0, 9, 1}}, StartCommand::OK},
      {"implicit IP: one usage", 0, true, {{1, VtNetworkUsage::ANY_NETWORK, 0}}, StartCommand::OK},
      {"implicit IP: two usages", 0, true, {{1, 0, 0}, {1, 0, 0}}, StartCommand::USAGES_NOT_SUFFICIENT},
      {"implicit IP in user space", 0, true, {{0, 1, 1}}, StartCommand::IMPLICIT_IP},
  };
  for (const Case& k : cases) {
    begin();
    wire({1}, {2});
    shape(1, 1, 2);
    s->set_jobType(k.parallel ? 1 : 0);
    for (int r = 0; r < k.requirements; ++r) adapter_req("sn_single", 0, 1);
    for (const auto& u : k.usages) usage(int(u[0]), u[1], int(u[2]));
    uint64_t id = 0;
    EXPECT_EQ(check("AB", id), k.code) << k.what;
    EXPECT_EQ(id, 0u) << k.what;
    TearDown();
  }
}

// No usages given: the first network on which every machine of the step can serve its
// requirements is chosen; "sn_all" tries the first network alone.
TEST_F(NetworkChecks, ChosenNetwork) {
  struct Case {
    const char* what;
    const char* requirement;
    std::vector<uint64_t> a_networks, b_networks;   // the machines' switch adapters
    bool a_ready, b_ready;
    int code;
    uint64_t id;
    int checks_of_a;   // adapter checks of machine A: one per network tried
  } cases[] = {
      {"both machines on both networks", "sn_single", {1, 2}, {1, 2}, true, true, StartCommand::OK, 1, 1},
      {"only network 2 reaches B", "sn_single", {1, 2}, {2}, true, true, StartCommand::OK, 2, 2},
      {"no network reaches both", "sn_single", {1}, {2}, true, true, StartCommand::REQUIREMENTS, 0, 2},
      {"B's adapters not ready", "sn_single", {1, 2}, {1, 2}, true, false, StartCommand::REQUIREMENTS, 0, 2},
      {"every network tried for A", "sn_single", {1, 2}, {1, 2}, false, true, StartCommand::REQUIREMENTS, 0, 2},
      {"sn_all takes the first network", "sn_all", {1, 2}, {2}, true, true, StartCommand::OK, 1, 1},
      {"sn_all tries the first network alone", "sn_all", {1, 2}, {1, 2}, false, true, StartCommand::REQUIREMENTS, 0,
       1},
      {"sn_all without networks", "sn_all", {}, {}, true, true, StartCommand::REQUIREMENTS, 0, 0},
      {"no networks, nothing to choose", "sn_single", {}, {}, true, true, StartCommand::OK, 0, 0},
  };
  for (const Case& k : cases) {
    begin();
    wire(k.a_networks, k.b_networks, k.requirement, k.a_ready, k.b_ready);
    shape(2, 1, 2);   // A A B B: A and B are checked, once each
    s->set_jobType(1);
    adapter_req(k.requirement, 0, 1);
    uint64_t id = 0;
    EXPECT_EQ(check("AABB", id), k.code) << k.what;
    EXPECT_EQ(id, k.id) << k.what;
    EXPECT_EQ(cap.count_containing(" checking adapters on machine A "), k.checks_of_a) << k.what;
    if (k.code == StartCommand::OK && k.id) {
      EXPECT_EQ(cap.count_containing("could satisfy.\n"), 1) << k.what;
    }
    TearDown();
  }
}

}  // namespace
