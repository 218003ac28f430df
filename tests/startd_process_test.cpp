// Vantrel_startd as a process: steps ordered on its local socket run in process groups of
// their own and are reported with their exact end; files are opened as the owner and never
// through a planted link; the machine is reported to the central manager at start and on
// every change. Two startds on one host make a simulated cluster.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/Harness.h"
#include "tests/harness/StepClient.h"
#include "peers/startd/StepRecord.h"
#include "config/CpuManager.h"
#include "config/McmManager.h"
#include "core/NetStream.h"
#include "core/string.h"
#include "core/VtStream.h"
#include "model/VtMachine.h"
#include "model/CtlParms.h"
#include "model/VtMachineGroupInstance.h"
#include "model/VtRunpolicy.h"
#include "model/VtSwitchAdapter.h"
#include "net/PeerCredential.h"
#include "client/VtQueryZormStat.h"
#include "tests/support/VtConfigSupport.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

// What one machine report carried.
struct Report {
  std::string state;
  int running = -1;
  int cpus = -1;
  int mcms = -1;
  uint64_t memory = 0;
  // Each adapter as "name type", a switch adapter with " network windows mcm ready".
  std::vector<std::string> adapters;
  std::string from;   // the address the report came from
  int machine_cpus = -1;          // the CPU count of the machine record
  int64_t disk = -1;              // free KiB of the startd's file system
  int64_t real_memory = -1;
  std::vector<std::string> features;
  std::string machine_group;      // of the machine group instance ahead of the record
  std::map<std::string, int> drain;   // the drain flags of the run classes
  std::map<std::string, int> initiators;   // the initiators of the run classes
  int max_starters = -1, max_dstg_starters = -1;   // of the run policy
};

// A stand-in collector: accepts the startds' connections and decodes each machine report
// (code 20: one buffer holding the machine and its CPU model).
class Collector {
 public:
  Collector() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~Collector() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (auto& t : readers_) t.join();
  }

  std::vector<std::pair<std::string, Report>> reports() {
    std::lock_guard<std::mutex> g(lock_);
    return reports_;
  }
  bool has(const std::string& machine, const std::string& state) {
    for (auto& [m, r] : reports())
      if (m == machine && r.state == state) return true;
    return false;
  }
  // The machine's last report; an empty one before the first.
  Report last(const std::string& machine) {
    Report last;
    for (auto& [m, r] : reports())
      if (m == machine) last = r;
    return last;
  }
  // The state of the machine's last report; empty before the first.
  std::string last_state(const std::string& machine) {
    std::string state;
    for (auto& [m, r] : reports())
      if (m == machine) state = r.state;
    return state;
  }
  // The codes other than 20 that came in, each with the address it came from.
  std::vector<std::pair<int, std::string>> others() {
    std::lock_guard<std::mutex> g(lock_);
    return others_;
  }

  int port = 0;

 private:
  void acceptLoop() {
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      int c = accept4(fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
      if (c < 0) return;
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      std::string address = text;
      readers_.emplace_back([this, c, address] { read(c, address); });
    }
  }
  void read(int c, const std::string& from) {
    {
      // Every connection opens with the startd's credential.
      PeerCredential::Reader opening;
      if (opening.readFrom(c) != PeerCredential::Reader::DONE) {
        close(c);
        return;
      }
      VtStream s(c);
      s.decode();
      while (s.skiprecord()) {
        int code = 0, version = 0, origin = 0;
        if (!s.route(code) || !s.route(version) || !s.route(origin)) break;
        if (code != 20) {
          std::lock_guard<std::mutex> g(lock_);
          others_.emplace_back(code, from);
          continue;
        }
        datum d;
        if (!s.route(d)) break;
        VtStream in(d.dptr, static_cast<size_t>(d.dsize));
        datum_free(d);
        VtMachine m;
        CpuManager cpu;
        McmManager mcms;
        VtMachineGroupInstance instance;
        Element* ei = &instance;
        Element* em = &m;
        Element* ec = &cpu;
        Element* emc = &mcms;
        string name;
        if (!in.skiprecord() || !in.route(name) || !Element::route_decode(in, ei) || !Element::route_decode(in, em) ||
            !Element::route_decode(in, ec) || !Element::route_decode(in, emc))
          break;
        Report r;
        r.state = m.startd_state().c_str();
        r.machine_group = instance.machine_group_name().c_str();
        r.running = m.startd_running();
        r.cpus = cpu.cpuCount();
        r.mcms = mcms.count();
        if (VtResource* mem = m.resources().find(string("ConsumableMemory"))) r.memory = mem->total();
        for (int i = 0; i < m.adapterCount(); ++i) {
          VtAdapter* a = m.adapter(i);
          std::string text = std::string(a->adapterName().c_str()) + " " + a->networkType().c_str();
          if (auto* sw = dynamic_cast<VtSwitchAdapter*>(a))
            text += " " + std::to_string(sw->networkId()) + " " +
                    std::to_string(sw->windowIds().totalWindows()) + " " +
                    std::to_string(sw->mcmId()) + " " + std::to_string(sw->isReady());
          r.adapters.push_back(text);
        }
        r.from = from;
        r.machine_cpus = m.cpus();
        r.disk = m.disk();
        r.real_memory = m.real_memory();
        for (int i = 0; i < m.features().size(); ++i) r.features.emplace_back(m.features()[i].c_str());
        if (VtRunpolicy* p = m.runpolicy()) {
          UiList<VtRunclass>::cursor_t cur = nullptr;
          while (VtRunclass* rc = p->_classes.list().next(cur)) {
            r.drain[rc->_name.c_str()] = rc->_drain;
            r.initiators[rc->_name.c_str()] = rc->_initiators;
          }
          r.max_starters = p->_max_starters;
          r.max_dstg_starters = p->_max_dstg_starters;
        }
        std::lock_guard<std::mutex> g(lock_);
        reports_.emplace_back(name.c_str(), r);
      }
    }
    close(c);
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> readers_;
  std::mutex lock_;
  std::vector<std::pair<std::string, Report>> reports_;
  std::vector<std::pair<int, std::string>> others_;
};

// A host of startds sharing one configuration; each startd has its own machine stanza,
// port and communication directory.
class StartdCluster {
 public:
  explicit StartdCluster(int collector_port) {
    std::string d = dir_.path();
    // The steps' account (nobody when the test runs as root) reaches the work directory.
    chmod(d.c_str(), 0711);
    mkdir((d + "/log").c_str(), 0700);
    mkdir(work().c_str(), 0777);
    chmod(work().c_str(), 0777);
    collector_port_ = collector_port;
  }
  // Each startd still running stops on SIGTERM with 0: a fault at its exit fails the test.
  ~StartdCluster() {
    for (auto& c : children_) {
      if (c->running()) {
        c->signal(SIGTERM);
        bool ended = c->wait_exit(20s);
        if (!ended) c->kill_now();
        std::string name;
        for (auto& [m, child] : by_machine_)
          if (child == c.get()) name = m;
        EXPECT_TRUE(ended && WIFEXITED(c->status()) && WEXITSTATUS(c->status()) == 0)
            << name << ": " << out(name);
      }
    }
  }

  std::string work() const { return dir_.file("work"); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string comm(const std::string& machine) const { return dir_.file("comm_" + machine); }
  std::string socket_path(const std::string& machine) const {
    return comm(machine) + "/Vantrel_startd_stream";
  }
  std::string log(const std::string& machine) const { return dir_.file("log/" + machine); }

  // The configuration with the machines as "name cpus mcms"; a machine with an address in
  // addresses gets it, the port shared_port when that is set, and the lines of more.
  void write_config(const std::vector<std::tuple<std::string, int, int>>& machines,
                    const std::map<std::string, std::string>& addresses = {},
                    int shared_port = 0, const std::string& more = "") {
    std::string d = dir_.path();
    std::string cfg;
    cfg += "COLLECTOR_STREAM_PORT = " + std::to_string(collector_port_) + "\n";
    cfg += "NEGOTIATOR_STREAM_PORT = " + std::to_string(free_port()) + "\n";
    cfg += "STARTD_STREAM_PORT = " + std::to_string(free_port()) + "\n";
    cfg += "LOG = " + d + "/log\nSPOOL = " + d + "/log\nCOMM = " + d + "/comm\n";
    cfg += "MUNGE_SOCKET = " + PrivateMunged::shared().socket() + "\n";
    cfg += "machine localhost {\n  central_manager = true\n  startd_runs_here = false\n}\n";
    cfg += "machine_group racks {\n}\n";
    for (auto& [name, cpus, mcms] : machines) {
      ports[name] = shared_port ? shared_port : free_port();
      auto a = addresses.find(name);
      cfg += "machine " + name + " {\n  startd_stream_port = " + std::to_string(ports[name]) +
             "\n  cpus = " + std::to_string(cpus) + "\n  mcms = " + std::to_string(mcms) +
             "\n  memory = 2048\n  feature = sim " + name + "\n  machine_group = racks\n" +
             (a == addresses.end() ? std::string() : "  address = " + a->second + "\n") + "}\n";
    }
    cfg += more;
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), cfg));
    ASSERT_TRUE(write_file(dir_.file("Vantrel.cfg"),
                           "VantrelUserid = " + me() + "\nVantrelConfig = Vantrel_config\n"));
  }

  bool start(const std::string& machine) {
    mkdir(comm(machine).c_str(), 0700);
    // The socket file is there from the bind on, before the startd listens: it serves once
    // it has logged its listener (one line more than before, for a startd started again).
    const std::string listening = "listening on path " + socket_path(machine) + ".";
    const int before = count_in_file(log("StartLog"), listening);
    auto c = std::make_unique<Child>();
    std::vector<std::string> env = {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg"),
                                    "VANTREL_MACHINE=" + machine};
    bool ok = c->start(VT_STARTD_PATH, {"-f", "-c", comm(machine)}, env,
                       dir_.file(machine + ".out"));
    children_.push_back(std::move(c));
    if (!ok) return false;
    Child* child = children_.back().get();
    by_machine_[machine] = child;
    return poll_until([&] {
      return !child->running() || count_in_file(log("StartLog"), listening) > before;
    }) && child->running();
  }

  std::string out(const std::string& machine) { return read_file(dir_.file(machine + ".out")); }

  // Adds a line to the machine's stanza of the configuration written.
  bool add_to_machine(const std::string& machine, const std::string& line) {
    std::string cfg = read_file(dir_.file("Vantrel_config"));
    std::string head = "machine " + machine + " {\n";
    size_t at = cfg.find(head);
    if (at == std::string::npos) return false;
    cfg.insert(at + head.size(), "  " + line + "\n");
    return write_file(dir_.file("Vantrel_config"), cfg);
  }

  // SIGKILL to the machine's startd, which leaves what it ran behind.
  void kill_hard(const std::string& machine) {
    if (Child* c = by_machine_[machine]) c->kill_now();
  }

  // SIGTERM to the machine's startd; true when it ended with 0.
  bool stop(const std::string& machine) {
    Child* c = by_machine_[machine];
    return c && c->signal(SIGTERM) && c->wait_exit(20s) && WIFEXITED(c->status()) &&
           WEXITSTATUS(c->status()) == 0;
  }

  std::map<std::string, int> ports;   // each machine's startd port

 private:
  TempDir dir_{"vt_startd"};
  int collector_port_ = 0;
  std::vector<std::unique_ptr<Child>> children_;
  std::map<std::string, Child*> by_machine_;
};

class StartdProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = std::make_unique<StartdCluster>(collector_.port);
    cluster_->write_config({{"node1", 2, 2}});
    ASSERT_TRUE(cluster_->start("node1")) << cluster_->out("node1");
    client_ = std::make_unique<StepClient>(cluster_->socket_path("node1"));
  }

  // A step running the shell with a script, as the owner the test can use.
  StepOrder shell(const std::string& id, const std::string& script) {
    StepOrder o;
    o.step_id = id;
    bool root = geteuid() == 0;
    struct passwd* pw = getpwuid(root ? 65534 : geteuid());
    o.owner = pw ? pw->pw_name : "";
    o.uid = root ? 65534 : static_cast<int32_t>(geteuid());
    o.gid = pw ? static_cast<int32_t>(pw->pw_gid) : static_cast<int32_t>(getegid());
    o.executable = "/bin/sh";
    o.arguments = {"-c", script};
    o.environment = {"PATH=/bin:/usr/bin", "VT_STEP_TEXT=hello"};
    o.initial_dir = cluster_->work();
    return o;
  }
  std::string work(const std::string& name) { return cluster_->work() + "/" + name; }

  Collector collector_;
  std::unique_ptr<StartdCluster> cluster_;
  std::unique_ptr<StepClient> client_;
};

}  // namespace

// Each end is reported exactly: a program that does not exist is a failed start with its
// reason (never an exit of 127), an exit status, a signal.
TEST_F(StartdProcess, EachEndIsReportedWithItsExactStatus) {
  StepOrder missing = shell("h.1.0", "");
  missing.executable = work("no_such_program");
  missing.arguments.clear();
  StepReport r = client_->start(missing);
  EXPECT_EQ(r.state, StepReport::START_FAILED) << r.reason;
  EXPECT_NE(r.reason.find("cannot execute the program"), std::string::npos) << r.reason;
  EXPECT_NE(r.reason.find("No such file or directory"), std::string::npos) << r.reason;
  EXPECT_EQ(client_->status("h.1.0").state, StepReport::START_FAILED);

  struct Case {
    const char* id;
    const char* script;
    int exit_status;
    int signal;
  } cases[] = {{"h.2.0", "exit 3", 3, 0},
               {"h.3.0", "exit 127", 127, 0},
               {"h.4.0", "kill -TERM $$", -1, SIGTERM}};
  for (const Case& c : cases) {
    StepReport started = client_->start(shell(c.id, c.script));
    EXPECT_TRUE(started.state == StepReport::RUNNING || started.state == StepReport::COMPLETED)
        << c.id << " " << started.reason;
    StepReport end = client_->wait_for(c.id, StepReport::COMPLETED);
    EXPECT_EQ(end.state, StepReport::COMPLETED) << c.id;
    EXPECT_EQ(end.exit_status, c.exit_status) << c.id;
    EXPECT_EQ(end.signal, c.signal) << c.id;
  }
  EXPECT_EQ(client_->status("h.9.0").state, StepReport::UNKNOWN);
}

// The report of an ended run carries what its processes used, its tasks' included (the
// leading process waits for them), to a schedd whose version reads it; an older schedd's
// report is the form it knows.
TEST_F(StartdProcess, AnEndedRunReportsItsRusage) {
  StepOrder o = shell("h.20.0", "i=0; while [ $i -lt 200000 ]; do i=$((i+1)); done");
  o.setMachines({"node1", "node1"}, "node1");
  ASSERT_EQ(o.tasks, 2);
  StepClient current(cluster_->socket_path("node1"), VT_PROTOCOL_VERSION);
  StepReport started = current.start(o);
  ASSERT_NE(started.state, StepReport::START_FAILED) << started.reason;
  StepReport end = current.wait_for("h.20.0", StepReport::COMPLETED);
  ASSERT_EQ(end.state, StepReport::COMPLETED);
  EXPECT_EQ(end.exit_status, 0);
  EXPECT_GT(end.rusage.cpuSeconds(), 0.1);
  EXPECT_GT(end.rusage.maxrss_kb, 0);
  StepReport old = client_->status("h.20.0");
  EXPECT_EQ(old.state, StepReport::COMPLETED);
  EXPECT_EQ(old.exit_status, 0);
  EXPECT_EQ(old.rusage, StepRusage());
}

// A removed step's whole process group is killed and the step reported killed by SIGKILL.
TEST_F(StartdProcess, RemovedStepLosesItsProcessGroup) {
  std::string pidfile = work("pid");
  StepReport r = client_->start(shell("h.5.0", "echo $$ > " + pidfile + "; sleep 300 & wait"));
  ASSERT_EQ(r.state, StepReport::RUNNING) << r.reason;
  ASSERT_TRUE(poll_until([&] { return !read_file(pidfile).empty(); }));
  pid_t group = std::stoi(read_file(pidfile));
  EXPECT_EQ(getpgid(group), group);   // the step leads its own group
  EXPECT_EQ(client_->remove("h.5.0"), 0);
  StepReport end = client_->wait_for("h.5.0", StepReport::COMPLETED);
  EXPECT_EQ(end.state, StepReport::COMPLETED);
  EXPECT_EQ(end.signal, SIGKILL);
  EXPECT_EQ(end.reason, "removed");
  EXPECT_TRUE(poll_until([&] { return kill(-group, 0) != 0 && errno == ESRCH; }));
  EXPECT_EQ(client_->remove("h.5.0"), -1);
  EXPECT_EQ(client_->remove("h.unknown"), -1);
}

// The step's environment, directory, input, output and error; as root it runs as its owner.
TEST_F(StartdProcess, FilesEnvironmentAndIdentity) {
  ASSERT_TRUE(write_file(work("in"), "from input\n"));
  chmod(work("in").c_str(), 0644);
  StepOrder o = shell("h.6.0", "cat; echo \"$VT_STEP_TEXT\"; pwd; id -u; echo oops >&2");
  o.input = work("in");
  o.output = work("out");
  o.error = work("err");
  StepReport r = client_->start(o);
  ASSERT_NE(r.state, StepReport::START_FAILED) << r.reason;
  EXPECT_EQ(client_->wait_for("h.6.0", StepReport::COMPLETED).exit_status, 0);
  std::string uid = std::to_string(geteuid() == 0 ? 65534 : geteuid());
  EXPECT_EQ(read_file(work("out")),
            "from input\nhello\n" + cluster_->work() + "\n" + uid + "\n");
  EXPECT_EQ(read_file(work("err")), "oops\n");
  struct stat st;
  ASSERT_EQ(stat(work("out").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(std::stoul(uid)));
  EXPECT_GT(count_in_file(cluster_->log("StartLog"), "the step runs as uid"), geteuid() == 0 ? -1 : 0);
}

// A link planted where the output goes is refused: the step does not start and the link's
// target is untouched.
TEST_F(StartdProcess, PlantedLinkIsRefused) {
  ASSERT_TRUE(write_file(work("target"), "keep\n"));
  chmod(work("target").c_str(), 0666);   // only the link stands in the way
  ASSERT_EQ(symlink(work("target").c_str(), work("planted").c_str()), 0);
  StepOrder o = shell("h.7.0", "echo overwritten");
  o.output = work("planted");
  StepReport r = client_->start(o);
  EXPECT_EQ(r.state, StepReport::START_FAILED);
  EXPECT_NE(r.reason.find("cannot open the output file"), std::string::npos) << r.reason;
  EXPECT_NE(r.reason.find("Too many levels of symbolic links"), std::string::npos) << r.reason;
  EXPECT_EQ(read_file(work("target")), "keep\n");
}

// A stop with steps running: the ends of the steps it kills are not reported after the
// shutdown notice, which would show the central manager a startd that is up again.
TEST_F(StartdProcess, NoMachineReportFollowsTheShutdownNotice) {
  for (const char* id : {"h.11.0", "h.12.0"})
    ASSERT_EQ(client_->start(shell(id, "sleep 300")).state, StepReport::RUNNING) << id;
  ASSERT_TRUE(cluster_->stop("node1"));
  std::string log = read_file(cluster_->log("StartLog"));
  size_t notice = log.find("StartdShutdown: sent to the central manager.");
  ASSERT_NE(notice, std::string::npos) << log;
  EXPECT_EQ(log.find("StartdInfo: machine report", notice), std::string::npos) << log;
  // The killed steps were reaped: their records are gone with the lock and the socket.
  std::vector<std::string> left;
  if (DIR* d = opendir(cluster_->comm("node1").c_str())) {
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.') left.emplace_back(e->d_name);
    closedir(d);
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

namespace {

// Whether the process is there and not a zombie.
bool alive(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(')');
  return at != std::string::npos && at + 2 < stat.size() && stat[at + 2] != 'Z';
}

}  // namespace

// At the hard wall clock limit the step's process group is killed, and on time. The step
// itself watches from outside its group (setsid): 1 second after its start it must still
// live, 6 seconds after it must be gone; the limit is 2. Both checks are the step's own
// clock, so the bound is on the startd's timer alone (4 seconds of slack), not on how fast
// the test sees the end.
TEST_F(StartdProcess, WallClockLimitKillsTheStepOnTime) {
  std::string seen = work("seen");
  std::string look = "if grep -q '^[0-9]* ([^)]*) [^Z]' /proc/\\$0/stat 2>/dev/null; then echo alive; "
                     "else echo gone; fi >> " + seen;
  StepOrder o = shell("h.10.0", "setsid sh -c \"sleep 1; " + look + "; sleep 5; " + look +
                                    "\" $$ </dev/null >/dev/null 2>&1 & exec sleep 300");
  o.wall_clock_limit = 2;
  ASSERT_EQ(client_->start(o).state, StepReport::RUNNING);
  StepReport end = client_->wait_for("h.10.0", StepReport::COMPLETED);
  EXPECT_EQ(end.signal, SIGKILL);
  EXPECT_EQ(end.reason, "hard wall clock limit reached");
  EXPECT_TRUE(poll_until([&] { return read_file(seen) == "alive\ngone\n"; })) << read_file(seen);
}

// A startd killed with SIGKILL while a step runs: started again, it ends what still runs of
// that step before it serves any order, so the step started anew never runs beside its
// earlier run. Each run holds a lock on one file while any of its processes lives; a run
// that finds the lock taken writes "twice". A record naming a pid that now belongs to
// another process (another start time) kills nothing.
TEST_F(StartdProcess, AStepOfAKilledStartdNeverRunsTwiceAtOnce) {
  std::string lock = work("lock"), runs = work("runs"), twice = work("twice"), pidfile = work("pid");
  StepOrder o = shell("h.20.0", "exec 9>>" + lock + "; flock -n 9 || echo twice >> " + twice +
                                    "; echo $$ > " + pidfile + "; echo run >> " + runs +
                                    "; sleep 300 & wait");
  o.dispatch_time = 7;
  ASSERT_EQ(client_->start(o).state, StepReport::RUNNING);
  ASSERT_TRUE(poll_until([&] { return read_file(runs) == "run\n"; })) << read_file(runs);
  pid_t group = std::stoi(read_file(pidfile));
  std::string dir = cluster_->comm("node1");
  StepRecord kept;
  ASSERT_EQ(StepRecord::read(StepRecord::path(dir, group), kept), 1);
  EXPECT_EQ(kept.step_id, "h.20.0");
  EXPECT_EQ(kept.dispatch_time, 7);

  cluster_->kill_hard("node1");
  EXPECT_TRUE(alive(group));   // the step outlives its startd

  // A process of its own group that a stale record names with another start time.
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    setpgid(0, 0);
    execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(other, other);
  StepRecord stale;
  stale.step_id = "h.21.0";
  stale.pgid = other;
  stale.boot_id = StepRecord::bootId();
  char state = 0;
  ASSERT_TRUE(StepRecord::processStart(other, stale.start_ticks, state));
  stale.start_ticks -= 1;
  std::string err;
  ASSERT_EQ(stale.write(dir, err), 0) << err;

  ASSERT_TRUE(cluster_->start("node1")) << cluster_->out("node1");
  // Served only now: nothing of the earlier run is left.
  EXPECT_TRUE(StepRecord::liveMembers(group).empty());
  EXPECT_EQ(client_->status("h.20.0").state, StepReport::UNKNOWN);
  StepReport again = client_->start(o);
  EXPECT_EQ(again.state, StepReport::RUNNING) << again.reason;
  EXPECT_TRUE(poll_until([&] { return read_file(runs) == "run\nrun\n"; })) << read_file(runs);
  EXPECT_EQ(read_file(twice), "");
  EXPECT_TRUE(alive(other));
  EXPECT_NE(access(StepRecord::path(dir, other).c_str(), F_OK), 0);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  EXPECT_EQ(client_->remove("h.20.0"), 0);
  // Reaped, the step leaves no record.
  EXPECT_TRUE(poll_until([&] {
    return client_->status("h.20.0").state == StepReport::COMPLETED &&
           access(StepRecord::path(dir, std::stoi(read_file(pidfile))).c_str(), F_OK) != 0;
  }));
}

// Over TCP a machine of the configuration is served: a status order from 127.0.0.1
// (localhost) is answered.
// The same start order again reports the run it started; a later run of an ended step
// (another dispatch time) runs it again, and one of a step still running is refused.
TEST_F(StartdProcess, ARunIsKnownByItsDispatchTime) {
  std::string runs = work("runs");
  StepOrder o = shell("h.8.0", "echo run >> " + runs + "; exec sleep 300");
  o.dispatch_time = 5;
  ASSERT_EQ(client_->start(o).state, StepReport::RUNNING);
  EXPECT_EQ(client_->start(o).dispatch_time, 5);
  StepOrder later = o;
  later.dispatch_time = 6;
  StepReport refused = client_->start(later);
  EXPECT_EQ(refused.state, StepReport::START_FAILED);
  EXPECT_EQ(refused.dispatch_time, 6);
  // The first run has written its line before it is removed: Running means executed, not
  // that the script got that far.
  ASSERT_TRUE(poll_until([&] { return read_file(runs) == "run\n"; })) << read_file(runs);
  ASSERT_EQ(client_->remove("h.8.0"), 0);
  ASSERT_EQ(client_->wait_for("h.8.0", StepReport::COMPLETED).state, StepReport::COMPLETED);
  EXPECT_EQ(client_->start(o).state, StepReport::COMPLETED);   // the same run, not again
  StepReport again = client_->start(later);
  EXPECT_EQ(again.state, StepReport::RUNNING) << again.reason;
  EXPECT_EQ(again.dispatch_time, 6);
  EXPECT_TRUE(poll_until([&] { return read_file(runs) == "run\nrun\n"; })) << read_file(runs);
  EXPECT_EQ(client_->remove("h.8.0"), 0);
}

TEST_F(StartdProcess, StatusOrderOverTcp) {
  ASSERT_EQ(client_->start(shell("h.11.0", "exit 0")).state == StepReport::START_FAILED, false);
  client_->wait_for("h.11.0", StepReport::COMPLETED);
  int fd = connect_loopback(cluster_->ports["node1"]);
  ASSERT_GE(fd, 0);
  // The connection opens with this test's credential for localhost.
  std::string cred, err;
  ASSERT_EQ(PeerCredential::make(PrivateMunged::shared().socket(), "localhost", cred, err), 0)
      << err;
  std::string opening = PeerCredential::openingRecord(cred);
  ASSERT_EQ(write(fd, opening.data(), opening.size()), static_cast<ssize_t>(opening.size()));
  StepReport r;
  {
    VtStream s(fd);
    s.encode();
    int code = 252, version = 212, origin = 0;
    string id("h.11.0");
    ASSERT_TRUE(s.route(code) && s.route(version) && s.route(origin) && s.route(id) &&
                s.endofrecord(1));
    s.decode();
    ASSERT_TRUE(s.skiprecord() && r.route(s, version));
  }
  close(fd);
  EXPECT_EQ(r.state, StepReport::COMPLETED);
  EXPECT_EQ(r.exit_status, 0);
}

// The machine is reported at start (Idle) and again when a step runs (Running: fewer steps
// than CPUs), with the configured size.
TEST_F(StartdProcess, MachineReportedAtStartAndOnChange) {
  ASSERT_TRUE(poll_until([&] { return collector_.has("node1", "Idle"); }));
  Report first = collector_.reports().front().second;
  EXPECT_EQ(first.cpus, 2);
  EXPECT_GT(first.disk, 0);   // what a step's executable size is measured against
  EXPECT_EQ(first.mcms, 2);
  EXPECT_EQ(first.memory, 2048u);
  EXPECT_EQ(first.running, 0);
  EXPECT_EQ(first.machine_cpus, 2);
  EXPECT_EQ(first.real_memory, 2048);
  EXPECT_EQ(first.features, (std::vector<std::string>{"sim", "node1"}));
  EXPECT_EQ(first.machine_group, "racks");
  ASSERT_EQ(client_->start(shell("h.8.0", "sleep 300")).state, StepReport::RUNNING);
  EXPECT_TRUE(poll_until([&] { return collector_.has("node1", "Running"); }));
  EXPECT_EQ(client_->remove("h.8.0"), 0);
  EXPECT_EQ(client_->wait_for("h.8.0", StepReport::COMPLETED).signal, SIGKILL);
  EXPECT_TRUE(poll_until([&] {
    auto all = collector_.reports();
    return !all.empty() && all.back().second.state == "Idle";
  }));
}

// Two startds on one host, each with its own machine, port and size.
TEST(StartdCluster, TwoStartdsReportTheirOwnMachines) {
  Collector collector;
  StartdCluster cluster(collector.port);
  cluster.write_config({{"node1", 1, 1}, {"node2", 4, 2}});
  ASSERT_TRUE(cluster.start("node1")) << cluster.out("node1");
  ASSERT_TRUE(cluster.start("node2")) << cluster.out("node2");
  ASSERT_TRUE(poll_until([&] { return collector.has("node1", "Idle") && collector.has("node2", "Idle"); }));
  for (auto& [m, r] : collector.reports()) {
    EXPECT_EQ(r.cpus, m == "node1" ? 1 : 4) << m;
    EXPECT_EQ(r.mcms, m == "node1" ? 1 : 2) << m;
  }
  StepClient one(cluster.socket_path("node1"));
  StepOrder o;
  o.step_id = "h.1.0";
  o.executable = "/bin/sleep";
  o.arguments = {"300"};
  o.owner = geteuid() == 0 ? "nobody" : me();
  o.uid = geteuid() == 0 ? 65534 : static_cast<int32_t>(geteuid());
  struct passwd* pw = getpwuid(static_cast<uid_t>(o.uid));
  o.gid = pw ? static_cast<int32_t>(pw->pw_gid) : -1;
  ASSERT_EQ(one.start(o).state, StepReport::RUNNING);
  // One step on one CPU: Busy.
  EXPECT_TRUE(poll_until([&] { return collector.has("node1", "Busy"); }));
  EXPECT_EQ(StepClient(cluster.socket_path("node2")).status("h.1.0").state, StepReport::UNKNOWN);
  EXPECT_EQ(one.remove("h.1.0"), 0);
}

namespace {

// A TCP connection to to:port from the address from, opened with a credential that speaks
// for machine; the descriptor or -1.
int connect_as(const std::string& machine, const std::string& from, const std::string& to,
               int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &a.sin_addr);
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, to.c_str(), &b.sin_addr);
  std::string cred, err;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0 ||
      PeerCredential::make(PrivateMunged::shared().socket(), machine, cred, err) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  std::string opening = PeerCredential::openingRecord(cred);
  if (write(fd, opening.data(), opening.size()) != static_cast<ssize_t>(opening.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// The master's order (an empty record) to the startd at to:port, as the master of machine.
bool send_order(int code, const std::string& machine, const std::string& from,
                const std::string& to, int port) {
  int fd = connect_as(machine, from, to, port);
  if (fd < 0) return false;
  bool ok;
  {
    VtStream s(fd);
    s.encode();
    int version = 212, origin = 9;
    ok = s.route(code) && s.route(version) && s.route(origin) && s.endofrecord(1);
  }
  close(fd);
  return ok;
}

// The master's control request (85, 86, 61) to the startd at to:port, as the master of
// machine.
bool send_request(int code, const CtlParms& request, const std::string& machine,
                  const std::string& from, const std::string& to, int port) {
  int fd = connect_as(machine, from, to, port);
  if (fd < 0) return false;
  bool ok;
  {
    VtStream s(fd);
    s.encode();
    int version = VT_PROTOCOL_VERSION, origin = 9;
    // Written field by field: a request the receiver must refuse is written too.
    int32_t op = request.operation, uid = request.uid, n = static_cast<int32_t>(request.names.size());
    string user(request.user.c_str());
    ok = s.route(code) && s.route(version) && s.route(origin) && s.route(op) && s.route(user) &&
         s.route(uid) && s.route(n);
    for (const std::string& name : request.names) {
      string t(name.c_str());
      ok = ok && s.route(t);
    }
    ok = ok && s.endofrecord(1);
  }
  close(fd);
  return ok;
}

CtlParms request_of(int operation, const std::vector<std::string>& names) {
  CtlParms r;
  r.operation = operation;
  r.user = "root";
  r.names = names;
  return r;
}

// The state letter of a process in /proc; ' ' when it is gone.
char process_state(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(')');
  return at == std::string::npos || at + 2 >= stat.size() ? ' ' : stat[at + 2];
}

const char* const kAdapters =
    "adapter node2_eth0 {\n  adapter_name = eth0\n}\n"
    "adapter node2_sw0 {\n  adapter_name = sw0\n  network_type = switch\n  network_id = 7\n"
    "  windows = 16\n  mcm = 1\n}\n";

}  // namespace

// A simulated cluster on one host: each startd listens on its own machine's loopback
// address (both on one port), reports from it with its configured adapters, and tells the
// central manager from there when it stops.
TEST(StartdCluster, EachStartdOnItsOwnAddress) {
  Collector collector;
  StartdCluster cluster(collector.port);
  int port = free_port();
  cluster.write_config({{"node1", 1, 1}, {"node2", 2, 1}},
                       {{"node1", "127.0.0.2"}, {"node2", "127.0.0.3"}}, port, kAdapters);
  ASSERT_TRUE(cluster.add_to_machine("node2", "adapter_stanzas = node2_eth0 node2_sw0"));
  ASSERT_TRUE(cluster.start("node1")) << cluster.out("node1");
  ASSERT_TRUE(cluster.start("node2")) << cluster.out("node2");
  ASSERT_TRUE(poll_until([&] { return collector.has("node1", "Idle") && collector.has("node2", "Idle"); }));
  for (auto& [m, r] : collector.reports()) {
    EXPECT_EQ(r.from, m == "node1" ? "127.0.0.2" : "127.0.0.3") << m;
    std::vector<std::string> adapters;
    if (m == "node2") adapters = {"eth0 ethernet", "sw0 switch 7 16 1 1"};
    EXPECT_EQ(r.adapters, adapters) << m;
  }
  // Each is reached at its own address only: 127.0.0.1 on that port is nobody's.
  EXPECT_LT(connect_loopback(port), 0);
  int fd = connect_as("node2", "127.0.0.3", "127.0.0.3", port);
  ASSERT_GE(fd, 0);
  close(fd);

  ASSERT_TRUE(cluster.stop("node2"));
  EXPECT_TRUE(poll_until([&] {
    for (auto& [code, from] : collector.others())
      if (code == 27 && from == "127.0.0.3") return true;
    return false;
  }));
  EXPECT_EQ(1, count_in_file(cluster.log("StartLog"), "StartdShutdown: sent to the central manager."));
}

// An adapter stanza the machine names must exist: the startd does not start without it.
TEST(StartdCluster, AMissingAdapterStanzaStopsTheStart) {
  Collector collector;
  StartdCluster cluster(collector.port);
  cluster.write_config({{"node1", 1, 1}});
  ASSERT_TRUE(cluster.add_to_machine("node1", "adapter_stanzas = node1_ib0"));
  EXPECT_FALSE(cluster.start("node1"));
  EXPECT_NE(std::string::npos,
            (cluster.out("node1") + read_file(cluster.log("StartLog")))
                .find("machine node1 names the adapter stanza node1_ib0, which the "
                      "configuration does not have"))
      << cluster.out("node1");
}

// The master of the machine drains, suspends and resumes its startd; another machine's
// master is refused.
TEST(StartdCluster, TheMastersOrders) {
  Collector collector;
  StartdCluster cluster(collector.port);
  cluster.write_config({{"node1", 1, 1}, {"node2", 2, 1}},
                       {{"node1", "127.0.0.2"}, {"node2", "127.0.0.3"}});
  ASSERT_TRUE(cluster.start("node2")) << cluster.out("node2");
  ASSERT_TRUE(poll_until([&] { return collector.has("node2", "Idle"); }));
  int port = cluster.ports["node2"];
  StepClient client(cluster.socket_path("node2"));
  StepOrder o;
  o.step_id = "h.1.0";
  o.executable = "/bin/sleep";
  o.arguments = {"300"};
  o.owner = geteuid() == 0 ? "nobody" : me();
  o.uid = geteuid() == 0 ? 65534 : static_cast<int32_t>(geteuid());
  struct passwd* pw = getpwuid(static_cast<uid_t>(o.uid));
  o.gid = pw ? static_cast<int32_t>(pw->pw_gid) : -1;

  ASSERT_TRUE(send_order(45, "node2", "127.0.0.3", "127.0.0.3", port));
  ASSERT_TRUE(poll_until([&] { return collector.last_state("node2") == "Drain"; }));
  StepReport refused = client.start(o);
  EXPECT_EQ(refused.state, StepReport::START_FAILED);
  EXPECT_EQ(refused.reason, "the startd is drained");

  ASSERT_TRUE(send_order(46, "node2", "127.0.0.3", "127.0.0.3", port));
  ASSERT_TRUE(poll_until([&] { return collector.last_state("node2") == "Idle"; }));
  StepReport started = client.start(o);
  ASSERT_EQ(started.state, StepReport::RUNNING) << started.reason;
  ASSERT_TRUE(poll_until([&] { return collector.last_state("node2") == "Running"; }));
  const std::string started_line = "started /bin/sleep as pid ";
  std::string log = read_file(cluster.log("StartLog"));
  size_t at = log.find(started_line);
  ASSERT_NE(at, std::string::npos) << log;
  pid_t pid = std::stoi(log.substr(at + started_line.size()));

  // Another machine's master is not this startd's.
  ASSERT_TRUE(send_order(48, "node1", "127.0.0.2", "127.0.0.3", port));
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(cluster.log("StartLog"), "only the master of machine node2 gives it") == 1;
  }));
  EXPECT_EQ(process_state(pid), 'S');

  ASSERT_TRUE(send_order(48, "node2", "127.0.0.3", "127.0.0.3", port));
  ASSERT_TRUE(poll_until([&] { return collector.last_state("node2") == "Suspend"; }));
  EXPECT_TRUE(poll_until([&] { return process_state(pid) == 'T'; }));
  EXPECT_EQ(client.start([&] { StepOrder x = o; x.step_id = "h.2.0"; return x; }()).reason,
            "the startd is suspended");
  ASSERT_TRUE(send_order(46, "node2", "127.0.0.3", "127.0.0.3", port));
  ASSERT_TRUE(poll_until([&] { return collector.last_state("node2") == "Running"; }));
  EXPECT_TRUE(poll_until([&] { return process_state(pid) == 'S'; }));
  EXPECT_EQ(client.remove("h.1.0"), 0);
}

// Each startd reports its data-staging starters (max_dstg_starters) in its run policy and as
// the initiators of the class data_stage; a machine that gives none reports none.
TEST(StartdCluster, DataStagingStartersAreReported) {
  Collector collector;
  StartdCluster cluster(collector.port);
  cluster.write_config({{"node1", 1, 1}, {"node2", 2, 1}},
                       {{"node1", "127.0.0.2"}, {"node2", "127.0.0.3"}}, 0,
                       "class short {\n  maxjobs = 10\n}\nclass data_stage {\n  maxjobs = 10\n}\n");
  ASSERT_TRUE(cluster.add_to_machine("node1", "max_starters = 3\n  max_dstg_starters = 2"));
  ASSERT_TRUE(cluster.start("node1")) << cluster.out("node1");
  ASSERT_TRUE(cluster.start("node2")) << cluster.out("node2");
  ASSERT_TRUE(poll_until([&] { return collector.has("node1", "Idle") && collector.has("node2", "Idle"); }));
  struct Want {
    const char* machine;
    int starters, dstg;
    std::map<std::string, int> initiators;
  } wants[] = {{"node1", 3, 2, {{"", 3}, {"data_stage", 2}, {"short", 3}}},
               {"node2", 2, 0, {{"", 2}, {"data_stage", 0}, {"short", 2}}}};
  for (const Want& w : wants) {
    Report r = collector.last(w.machine);
    EXPECT_EQ(r.max_starters, w.starters) << w.machine;
    EXPECT_EQ(r.max_dstg_starters, w.dstg) << w.machine;
    EXPECT_EQ(r.initiators, w.initiators) << w.machine;
  }
}

// The master's class drain and resume (85, 86) and accounting event (61): the drained
// classes carry their mark in every report until resumed, a name not configured is logged
// and skipped, a name over the bound fails its record, another machine's master changes
// nothing; the event logs each running step's usage so far under its name.
TEST(StartdCluster, TheMastersClassOrdersAndAccountingEvent) {
  Collector collector;
  StartdCluster cluster(collector.port);
  cluster.write_config({{"node1", 1, 1}, {"node2", 2, 1}},
                       {{"node1", "127.0.0.2"}, {"node2", "127.0.0.3"}}, 0,
                       "class short {\n  maxjobs = 10\n}\nclass long {\n  maxjobs = 10\n}\n");
  ASSERT_TRUE(cluster.start("node2")) << cluster.out("node2");
  ASSERT_TRUE(poll_until([&] { return collector.has("node2", "Idle"); }));
  const int port = cluster.ports["node2"];
  const std::string log = cluster.log("StartLog");
  auto drains = [&] { return collector.last("node2").drain; };
  std::map<std::string, int> none = {{"", 0}, {"long", 0}, {"short", 0}};
  EXPECT_EQ(drains(), none);

  // Each refused or malformed request changes nothing; the startd serves on.
  const std::string too_long(CtlParms::MAX_NAME_LENGTH + 1, 's');
  ASSERT_TRUE(send_request(85, request_of(CtlParms::DRAINCLASS, {"short"}), "node1", "127.0.0.2",
                           "127.0.0.3", port));
  ASSERT_TRUE(send_request(85, request_of(CtlParms::DRAINCLASS, {"short", too_long}), "node2",
                           "127.0.0.3", "127.0.0.3", port));
  ASSERT_TRUE(send_request(61, request_of(CtlParms::CAPTURE, {}), "node2", "127.0.0.3",
                           "127.0.0.3", port));
  ASSERT_TRUE(send_request(61, request_of(CtlParms::CAPTURE, {"early"}), "node1", "127.0.0.2",
                           "127.0.0.3", port));
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(log, "DrainClass from ") == 1 && count_in_file(log, "AcctEvent from ") == 1 &&
           count_in_file(log, "DrainClass: cannot receive the class list from ") == 1 &&
           count_in_file(log, "AcctEvent: the request names no event; nothing is captured.") == 1;
  })) << read_file(log);
  EXPECT_EQ(count_in_file(log, "class drained:"), 0);
  EXPECT_EQ(count_in_file(log, "AcctEvent early"), 0);

  // Drain of short and a class not configured: short alone carries the mark.
  const int reports = static_cast<int>(collector.reports().size());
  ASSERT_TRUE(send_request(85, request_of(CtlParms::DRAINCLASS, {"short", "nightly", "short"}), "node2",
                           "127.0.0.3", "127.0.0.3", port));
  ASSERT_TRUE(poll_until([&] { return drains()["short"] == VtRunclass::DRAIN_CLASS; })) << read_file(log);
  EXPECT_GT(static_cast<int>(collector.reports().size()), reports);
  EXPECT_EQ(drains(), (std::map<std::string, int>{{"", 0}, {"long", 0}, {"short", 2}}));
  EXPECT_EQ(count_in_file(log, "class nightly is not configured here; skipped."), 1);
  EXPECT_EQ(count_in_file(log, "class drained: short.\n"), 1) << read_file(log);

  // A running step's usage under the event's name; the next report keeps the drain.
  StepClient client(cluster.socket_path("node2"));
  StepOrder o;
  o.step_id = "h.1.0";
  o.executable = "/bin/sh";
  const std::string burnt = cluster.work() + "/burnt";
  o.arguments = {"-c", "i=0; while [ $i -lt 200000 ]; do i=$((i+1)); done; echo > " + burnt +
                           "; exec sleep 300"};
  o.environment = {"PATH=/bin:/usr/bin"};
  o.owner = geteuid() == 0 ? "nobody" : me();
  o.uid = geteuid() == 0 ? 65534 : static_cast<int32_t>(geteuid());
  struct passwd* pw = getpwuid(static_cast<uid_t>(o.uid));
  o.gid = pw ? static_cast<int32_t>(pw->pw_gid) : -1;
  o.initial_dir = cluster.work();
  ASSERT_EQ(client.start(o).state, StepReport::RUNNING);
  ASSERT_TRUE(poll_until([&] { return collector.last_state("node2") == "Running"; }));
  EXPECT_EQ(drains()["short"], VtRunclass::DRAIN_CLASS);
  // Once the loop is over its CPU time is more than nothing.
  ASSERT_TRUE(poll_until([&] { return access(burnt.c_str(), F_OK) == 0; }, 60s));
  ASSERT_TRUE(send_request(61, request_of(CtlParms::CAPTURE, {"end of shift"}), "node2",
                           "127.0.0.3", "127.0.0.3", port));
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(log, "AcctEvent end of shift: 1 running steps captured.") == 1;
  })) << read_file(log);
  std::string text = read_file(log);
  const std::string line = "AcctEvent end of shift: step h.1.0: CPU time ";
  size_t at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  long long cpu = -1, memory = -1;
  EXPECT_EQ(sscanf(text.c_str() + at + line.size(), "%lld ms, largest memory %lld KiB.", &cpu, &memory), 2)
      << text.substr(at);
  EXPECT_GT(cpu, 0);
  EXPECT_GT(memory, 0);

  // Resume of every class: no mark is left.
  ASSERT_TRUE(send_request(86, request_of(CtlParms::RESUMECLASS, {"allclasses"}), "node2",
                           "127.0.0.3", "127.0.0.3", port));
  ASSERT_TRUE(poll_until([&] { return drains() == none; })) << read_file(log);
  EXPECT_EQ(client.remove("h.1.0"), 0);
}

// With EXECUTE the records are in <EXECUTE>/<machine>; a step whose record cannot be
// written is a failed start and its program never runs.
TEST(StartdCluster, AStepWithoutItsRecordDoesNotRun) {
  Collector collector;
  StartdCluster cluster(collector.port);
  std::string execute = cluster.file("execute");
  ASSERT_EQ(0, mkdir(execute.c_str(), 0700));
  cluster.write_config({{"node1", 2, 1}}, {}, 0, "EXECUTE = " + execute + "\n");
  ASSERT_TRUE(cluster.start("node1")) << cluster.out("node1");
  std::string dir = execute + "/node1";
  struct stat st;
  ASSERT_EQ(0, stat(dir.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  StepClient client(cluster.socket_path("node1"));
  StepOrder o;
  o.step_id = "h.1.0";
  o.executable = "/bin/sh";
  std::string ran = cluster.work() + "/ran";
  o.arguments = {"-c", "echo ran > " + ran + "; exec sleep 300"};
  o.owner = geteuid() == 0 ? "nobody" : me();
  o.uid = geteuid() == 0 ? 65534 : static_cast<int32_t>(geteuid());
  struct passwd* pw = getpwuid(static_cast<uid_t>(o.uid));
  o.gid = pw ? static_cast<int32_t>(pw->pw_gid) : -1;
  ASSERT_EQ(client.start(o).state, StepReport::RUNNING);
  EXPECT_TRUE(poll_until([&] { return read_file(ran) == "ran\n"; }));
  std::vector<std::string> records;
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') records.emplace_back(e->d_name);
  closedir(d);
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(client.remove("h.1.0"), 0);
  EXPECT_TRUE(poll_until([&] { return client.status("h.1.0").state == StepReport::COMPLETED; }));

  // The directory gone, a file in its place: no record, no run.
  ASSERT_EQ(0, rename(dir.c_str(), (execute + "/moved").c_str()));
  ASSERT_TRUE(write_file(dir, ""));
  unlink(ran.c_str());
  o.step_id = "h.2.0";
  StepReport r = client.start(o);
  EXPECT_EQ(r.state, StepReport::START_FAILED);
  EXPECT_NE(r.reason.find("cannot keep the step's record " + dir + "/step."), std::string::npos)
      << r.reason;
  // Answered once the child was reaped: it never ran.
  EXPECT_EQ(read_file(ran), "");
}

namespace {

// A shell step as the account the test can use.
StepOrder shell_step(const StartdCluster& cluster, const std::string& id, const std::string& script) {
  StepOrder o;
  o.step_id = id;
  bool root = geteuid() == 0;
  struct passwd* pw = getpwuid(root ? 65534 : geteuid());
  o.owner = pw ? pw->pw_name : "";
  o.uid = root ? 65534 : static_cast<int32_t>(geteuid());
  o.gid = pw ? static_cast<int32_t>(pw->pw_gid) : static_cast<int32_t>(getegid());
  o.executable = "/bin/sh";
  o.arguments = {"-c", script};
  o.environment = {"PATH=/bin:/usr/bin"};
  o.initial_dir = cluster.work();
  return o;
}

// The startd's answer to the workload statistics query of step on machine, as vtq asks it.
int32_t ask_workload(const std::string& machine, const std::string& step, ZormStat& out) {
  VtQueryZormStat q;
  std::string id = step;
  char* list[] = {id.data(), nullptr};
  if (q.setRequest(VtQueryZormStat::QUERY_STEP, list, 0, 0) != 0) return -100;
  int count = 0, error = 0;
  ZormStat* s = q.getObjs(VtQueryZormStat::STARTD, machine.c_str(), &count, &error);
  if (s) out = *s;
  EXPECT_EQ(count, s ? 1 : 0);
  return error;
}

// A startd on 127.0.0.1 with ZORM as given, its configuration in force in this process too.
struct WorkloadHost {
  explicit WorkloadHost(bool zorm) : cluster(collector.port) {
    cluster.write_config({{"node1", 2, 2}}, {{"node1", "127.0.0.1"}}, 0,
                         zorm ? "ZORM = true\n" : "");
    install_config(read_file(cluster.file("Vantrel_config")));
  }
  Collector collector;
  StartdCluster cluster;
};

}  // namespace

// vtq -w's query: a step that has burnt some CPU is measured over its process group (the
// shell and its child); a step that does not run there is 2; a malformed request is one
// log line and the startd goes on. The requester is the connection's uid.
TEST(StartdWorkload, FiguresOfARunningStep) {
  WorkloadHost host(true);
  StartdCluster& cluster = host.cluster;
  ASSERT_TRUE(cluster.start("node1")) << cluster.out("node1");
  StepClient client(cluster.socket_path("node1"));
  std::string burnt = cluster.work() + "/burnt";
  ASSERT_EQ(client.start(shell_step(cluster, "h.w.0",
                                    "i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done; "
                                    "sleep 300 & echo $$ > " + burnt + "; wait")).state,
            StepReport::RUNNING);
  ASSERT_TRUE(poll_until([&] { return !read_file(burnt).empty(); }));
  // The group is the shell and its sleep: more resident than the shell alone.
  std::string shell = read_file("/proc/" + std::to_string(std::stoi(read_file(burnt))) + "/status");
  size_t at = shell.find("VmRSS:");
  ASSERT_NE(at, std::string::npos);
  long shell_rss = strtol(shell.c_str() + at + 6, nullptr, 10);
  ZormStat s;
  ASSERT_EQ(ask_workload("node1", "h.w.0", s), VtQueryZormStat::OK);
  EXPECT_EQ(s.step_id, "h.w.0");
  EXPECT_GT(s.cpu_total, 0);
  EXPECT_GT(s.cpu_snapshot, 0);
  EXPECT_GT(s.real_memory_snapshot, shell_rss);
  EXPECT_GE(s.real_memory_high_water, s.real_memory_snapshot);
  EXPECT_GT(s.virtual_memory_snapshot, s.real_memory_snapshot);
  EXPECT_GE(s.virtual_memory_high_water, s.virtual_memory_snapshot);
  EXPECT_EQ(s.large_page_snapshot, 0);
  EXPECT_GT(count_in_file(cluster.log("StartLog"),
                          "ZormStat: step h.w.0 for uid " + std::to_string(geteuid()) + ": 0."),
            0);

  EXPECT_EQ(ask_workload("node1", "h.none.0", s), VtQueryZormStat::NOT_RUNNING);

  // A request without its step id: logged, the connection closed, the startd serves on.
  int fd = connect_loopback(cluster.ports["node1"]);
  ASSERT_GE(fd, 0);
  {
    std::string cred, err;
    ASSERT_EQ(PeerCredential::make(PrivateMunged::shared().socket(), "", cred, err), 0) << err;
    std::string opening = PeerCredential::openingRecord(cred);
    ASSERT_EQ(write(fd, opening.data(), opening.size()), static_cast<ssize_t>(opening.size()));
    VtStream st(fd);
    st.encode();
    int code = VtQueryZormStat::CODE, version = VT_PROTOCOL_VERSION, origin = 0, flags = 4;
    ASSERT_TRUE(st.route(code) && st.route(version) && st.route(origin) && st.route(flags) &&
                st.endofrecord(1));
    st.decode();
    int answer = 0;
    EXPECT_FALSE(st.skiprecord() && st.route(answer));   // no answer: the connection is closed
  }
  close(fd);
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(cluster.log("StartLog"), "ZormStat: cannot receive the request") == 1;
  }));

  ASSERT_EQ(client.remove("h.w.0"), 0);
  ASSERT_EQ(client.wait_for("h.w.0", StepReport::COMPLETED).state, StepReport::COMPLETED);
  EXPECT_EQ(ask_workload("node1", "h.w.0", s), VtQueryZormStat::NOT_RUNNING);
}

// A machine that does not enforce consumable resources answers 3, even for a running step.
TEST(StartdWorkload, NotEnforcedWithoutZorm) {
  WorkloadHost host(false);
  StartdCluster& cluster = host.cluster;
  ASSERT_TRUE(cluster.start("node1")) << cluster.out("node1");
  StepClient client(cluster.socket_path("node1"));
  ASSERT_EQ(client.start(shell_step(cluster, "h.z.0", "sleep 300")).state, StepReport::RUNNING);
  ZormStat s;
  EXPECT_EQ(ask_workload("node1", "h.z.0", s), VtQueryZormStat::NOT_ENFORCED);
  EXPECT_EQ(client.remove("h.z.0"), 0);
}
