// Vantrel_configurator as a program: the refresh writes a segment that a reader of the core
// library rebuilds, a current segment is left alone, a refused key gives way to the next
// one (written back into the master file), -r hands the eight buffers to the parent, -d
// removes this master file's segments only (one wait for an attached reader), -u signals
// the master that holds this host's lock file, and the callers without the right are
// refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "config/ConfigBuffers.h"
#include "config/MasterConfig.h"
#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "config/VtShmConfig.h"
#include "core/NetRecordStream.h"
#include "net/PeerCredential.h"
#include "tests/harness/Harness.h"
#include "tests/harness/StandInMaster.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

const char* const kConfigurator = VT_CONFIGURATOR_PATH;
const char* const kMaster = VT_MASTER_PATH;

// One run of a program: its exit status and what it wrote.
struct Outcome {
  int status = -1;   // exit status; -1 when it did not end in time or was killed
  std::string out, err;
  double seconds = 0;
};

// Runs program with args and exactly the environment env, as uid (with its group) when
// uid is not -1; stdin is /dev/null.
Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env, const TempDir& dir, uid_t uid = (uid_t)-1,
                gid_t gid = (gid_t)-1) {
  static int n = 0;
  const std::string out = dir.file("run" + std::to_string(++n) + ".out");
  const std::string err = dir.file("run" + std::to_string(n) + ".err");
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envs = env;
  envs.push_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    int nul = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || nul < 0) _exit(126);
    dup2(o, 1);
    dup2(e, 2);
    dup2(nul, 0);
    if (uid != (uid_t)-1) {
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(125);
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  Outcome r;
  if (pid < 0) return r;
  int status = 0;
  bool ended = poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 120s);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (ended && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

// The segment and semaphore set of a key, removed.
void remove_key(key_t key) {
  int shm = shmget(key, 0, 0);
  if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
  int sem = semget(key, 0, 0);
  if (sem >= 0) semctl(sem, 0, IPC_RMID);
}

bool segment_exists(key_t key) { return shmget(key, 0, 0) >= 0; }

// A private installation: a master file naming this test's user and a cluster file. Every
// segment of its keys is removed at the end.
class Installation {
 public:
  explicit Installation(const std::string& name = "vt_cfgr") : dir_(name) {
    for (const char* sub : {"/log", "/spool", "/comm"}) mkdir((dir_.path() + sub).c_str(), 0755);
    chmod(dir_.path().c_str(), 0755);
    write_cluster("");
    write_master("");
  }
  ~Installation() {
    for (int attempt = 1; attempt <= 254; ++attempt)
      remove_key(VtConfig::generateShmKey(attempt, master_file()));
    for (key_t k : extra_keys) remove_key(k);
  }

  void write_cluster(const std::string& extra) {
    std::string d = dir_.path();
    std::string cfg = "LOG = " + d + "/log\nSPOOL = " + d + "/spool\nCOMM = " + d + "/comm\n" +
                      "MUNGE_SOCKET = " + PrivateMunged::shared().socket() + "\n" +
                      "VANTREL_ADMIN = " + me() + "\n" + extra +
                      "machine localhost {\n  central_manager = " + cm + "\n  schedd_runs_here = "
                      "false\n  startd_runs_here = false\n}\n";
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), cfg));
  }
  void write_master(const std::string& extra, const std::string& userid = me()) {
    ASSERT_TRUE(write_file(master_file(), "VantrelUserid = " + userid +
                                              "\nVantrelConfig = Vantrel_config\n"
                                              "VantrelConfigurator = " +
                                              std::string(kConfigurator) + "\n" + extra));
  }

  std::string master_file() const { return dir_.file("Vantrel.cfg"); }
  std::string cm = "false";
  std::vector<std::string> env() const { return {"VANTREL_CONFIG=" + master_file()}; }
  Outcome configurator(const std::vector<std::string>& args) const {
    return run_program(kConfigurator, args, env(), dir_);
  }
  key_t first_key() const { return VtConfig::generateShmKey(1, master_file()); }
  MasterConfig master() const {
    MasterConfig m;
    std::vector<std::string> errors;
    EXPECT_TRUE(m.read(master_file(), errors)) << (errors.empty() ? "" : errors[0]);
    return m;
  }
  // The bytes of the segment of key ("" without one).
  std::string segment_bytes(key_t key) const {
    int id = shmget(key, 0, 0);
    if (id < 0) return std::string();
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) return std::string();
    void* p = shmat(id, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void*>(-1)) return std::string();
    std::string bytes(static_cast<const char*>(p), ds.shm_segsz);
    shmdt(p);
    return bytes;
  }

  TempDir dir_;
  std::vector<key_t> extra_keys;
};

// A segment of another program on key: no magic of ours, readable by all.
int foreign_segment(key_t key) {
  int id = shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0744);
  if (id < 0) return -1;
  void* p = shmat(id, nullptr, 0);
  if (p != reinterpret_cast<void*>(-1)) {
    memcpy(p, "NOTOURS!another program's data", 30);
    shmdt(p);
  }
  return id;
}

TEST(ConfiguratorProcess, RefreshWritesASegmentThatAReaderRebuilds) {
  Installation inst;
  Outcome r = inst.configurator({});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const key_t key = inst.first_key();
  ASSERT_TRUE(segment_exists(key));
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(shmget(key, 0, 0), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0744u);
  std::string why;
  std::unique_ptr<StanzaTrees> trees = VtConfig::readFromShm(inst.master(), key, why);
  ASSERT_TRUE(trees) << why;
  EXPECT_NE(trees->find("localhost", VT_MACHINE_STANZA), nullptr);
  EXPECT_EQ(trees->comm_directory("localhost"), inst.dir_.file("comm"));
  // The first key worked: the master file is not touched.
  EXPECT_EQ(read_file(inst.master_file()).find("VantrelConfigShmKey"), std::string::npos);

  // Current: a second run leaves the segment as it is.
  const std::string before = inst.segment_bytes(key);
  r = inst.configurator({"-c"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(inst.segment_bytes(key) == before) << "the current segment was rewritten";

  // A changed cluster file: new content.
  inst.write_cluster("MAX_MASTER_LOG = 777777\n");
  r = inst.configurator({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(inst.segment_bytes(key) == before) << "the segment was not rewritten";
  trees = VtConfig::readFromShm(inst.master(), key, why);
  ASSERT_TRUE(trees) << why;
  EXPECT_EQ(trees->local_cluster()->get_int("MAX_MASTER_LOG"), 777777);
}

TEST(ConfiguratorProcess, ARefusedKeyGivesWayAndTheNewKeyIsWrittenBack) {
  Installation inst;
  // The configured key holds another program's segment.
  const key_t taken = static_cast<key_t>(0x7e5a0000 | (getpid() & 0xffff));
  inst.extra_keys.push_back(taken);
  ASSERT_GE(foreign_segment(taken), 0) << strerror(errno);
  char line[64];
  snprintf(line, sizeof line, "VantrelConfigShmKey = 0x%08x\n", static_cast<unsigned>(taken));
  inst.write_master(line);
  Outcome r = inst.configurator({});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The other program's segment is left, the key of attempt 2 is used and published.
  EXPECT_NE(inst.segment_bytes(taken).find("NOTOURS!"), std::string::npos);
  const key_t second = VtConfig::generateShmKey(2, inst.master_file());
  EXPECT_TRUE(segment_exists(second));
  std::string text = read_file(inst.master_file());
  char want[64];
  snprintf(want, sizeof want, "VantrelConfigShmKey = 0x%08x\n", static_cast<unsigned>(second));
  EXPECT_NE(text.find(want), std::string::npos) << text;
  EXPECT_EQ(text.find(line), std::string::npos) << text;
  EXPECT_EQ(static_cast<key_t>(inst.master().shm_key()), second);
  // The next run takes the published key at once and finds it current.
  const std::string before = inst.segment_bytes(second);
  r = inst.configurator({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(inst.segment_bytes(second) == before) << "the current segment was rewritten";
}

TEST(ConfiguratorProcess, RawBuffersGoToTheParent) {
  Installation inst;
  Outcome r = inst.configurator({"-r"});
  ASSERT_EQ(r.status, 0) << r.err;
  NetRecordStream in(r.out.data(), r.out.size());
  std::vector<datum> buffers;
  std::string why;
  ASSERT_TRUE(ConfigBuffers::readChannel(in, buffers, why)) << why;
  ASSERT_EQ(buffers.size(), ConfigBuffers::RAW_COUNT);
  std::vector<std::string> errors;
  std::unique_ptr<StanzaTrees> trees = ConfigBuffers::readRawBuffers(buffers, inst.master(), errors);
  for (datum& d : buffers) datum_free(d);
  ASSERT_TRUE(trees) << (errors.empty() ? "" : errors[0]);
  EXPECT_NE(trees->find("localhost", VT_MACHINE_STANZA), nullptr);
  // -r also writes the segment.
  EXPECT_TRUE(segment_exists(inst.first_key()));
}

TEST(ConfiguratorProcess, DeleteRemovesOnlyThisMasterFilesSegments) {
  Installation inst("vt_cfgr_a");
  Installation other("vt_cfgr_b");
  ASSERT_EQ(inst.configurator({}).status, 0);
  ASSERT_EQ(other.configurator({}).status, 0);
  const key_t mine = inst.first_key(), theirs = other.first_key();
  ASSERT_NE(mine, theirs);
  ASSERT_TRUE(segment_exists(mine));
  ASSERT_TRUE(segment_exists(theirs));
  const key_t foreign = static_cast<key_t>(0x7e5b0000 | (getpid() & 0xffff));
  inst.extra_keys.push_back(foreign);
  ASSERT_GE(foreign_segment(foreign), 0) << strerror(errno);

  // A reader stays attached to the segment being removed: one wait, then it goes anyway.
  void* reader = shmat(shmget(mine, 0, 0), nullptr, SHM_RDONLY);
  ASSERT_NE(reader, reinterpret_cast<void*>(-1));
  Outcome r = inst.configurator({"-d"});
  shmdt(reader);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("vtctl: 1 Vantrel configuration semaphores and 1 Vantrel shared memory "
                       "segments have been removed from "),
            std::string::npos)
      << r.out << r.err;
  EXPECT_GE(r.seconds, 4.5);
  EXPECT_FALSE(segment_exists(mine));
  EXPECT_LT(semget(mine, 0, 0), 0);
  // Another master file's segment and another program's stay.
  EXPECT_TRUE(segment_exists(theirs));
  EXPECT_TRUE(segment_exists(foreign));

  // Nothing left of this master file: the count is 0.
  r = inst.configurator({"-d"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("vtctl: 0 Vantrel configuration semaphores and 0 Vantrel shared memory"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(segment_exists(theirs));
}

TEST(ConfiguratorProcess, UpdateSignalsTheMasterHoldingTheLockFile) {
  Installation inst;
  inst.cm = "true";
  int master_port = free_port(), dgram_port = free_port();
  inst.write_cluster("MASTER_STREAM_PORT = " + std::to_string(master_port) +
                     "\nMASTER_DGRAM_PORT = " + std::to_string(dgram_port) +
                     "\nNEGOTIATOR = " + std::string(VT_TEST_DAEMON_PATH) +
                     "\nMASTER = " + std::string(kMaster) + "\nMASTER_LOG = " +
                     inst.dir_.file("log/MasterLog") + "\n");
  // No master: -u removes the segments.
  ASSERT_EQ(inst.configurator({}).status, 0);
  ASSERT_TRUE(segment_exists(inst.first_key()));
  Outcome r = inst.configurator({"-u", "reconfig"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Deleting shared memory"), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(segment_exists(inst.first_key()));

  Child master;
  ASSERT_TRUE(master.start(kMaster, {"-f"}, inst.env(), inst.dir_.file("master.out")));
  const std::string log = inst.dir_.file("log/MasterLog");
  ASSERT_TRUE(poll_until([&] {
    return !master.running() || count_in_file(log, "Vantrel_master: started.") > 0;
  }) && master.running())
      << read_file(log) << read_file(inst.dir_.file("master.out"));
  // The master read its configuration from the segment its configurator wrote.
  char read_line[160];
  snprintf(read_line, sizeof read_line,
           "The configuration was read from the configuration segment 0x%08x written by %s.",
           static_cast<unsigned>(inst.first_key()), kConfigurator);
  EXPECT_EQ(count_in_file(log, read_line) + count_in_file(inst.dir_.file("master.out"), read_line), 1)
      << read_file(log) << read_file(inst.dir_.file("master.out"));
  EXPECT_TRUE(segment_exists(inst.first_key()));
  // A keyword other than the three: no signal, status 0.
  r = inst.configurator({"-u", "restart"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = inst.configurator({"-u", "reconfig"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Sending SIGHUP(reconfig) to Vantrel_master(" +
                       std::to_string(master.pid()) + ")"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_TRUE(poll_until([&] { return count_in_file(log, "Received SIGHUP") == 1; }))
      << read_file(log);
  EXPECT_TRUE(master.running());
  r = inst.configurator({"-u", "stop"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Sending SIGTERM(shutdown) to Vantrel_master"), std::string::npos) << r.out;
  ASSERT_TRUE(master.wait_exit(60s)) << read_file(log);
  EXPECT_TRUE(WIFEXITED(master.status()) && WEXITSTATUS(master.status()) == 0);
}

TEST(ConfiguratorProcess, UsageVersionAndModeErrors) {
  Installation inst;
  Outcome r = inst.configurator({"-v", "-d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Vantrel_configurator", 0), 0u) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  r = inst.configurator({"-r", "-x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(std::string(kConfigurator) + " -r -x \n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Usage: Vantrel_configurator [-v] [-c] [-r] [-p] [-s] [-u <keyword>]\n"),
            std::string::npos)
      << r.err;
  r = inst.configurator({"-u"});
  EXPECT_EQ(r.status, 2);
  // A cluster file that does not read: the refresh ends with 8 and names the fault.
  ASSERT_TRUE(write_file(inst.dir_.file("Vantrel_config"), "machine localhost {\n"));
  r = inst.configurator({});
  EXPECT_EQ(r.status, 8) << r.err;
  EXPECT_NE(r.err.find("Vantrel_config"), std::string::npos) << r.err;
}

void put_word(std::vector<uint8_t>& b, int32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(uint8_t(uint32_t(v) >> shift));
}

void put_bytes(std::vector<uint8_t>& b, const datum& d) {
  put_word(b, d.dsize);
  b.insert(b.end(), d.dptr, d.dptr + d.dsize);
  while (b.size() % 4) b.push_back(0);
}

// The credential of an opening record (mark, magic, XDR string); empty when it is none.
std::string opening_credential(const StandInMaster::Record& r) {
  if (StandInMaster::word(r, 0) != static_cast<int32_t>(PeerCredential::OPENING_MAGIC)) return "";
  int32_t len = StandInMaster::word(r, 1);
  if (len < 0 || r.size() < 8 + static_cast<size_t>(len)) return "";
  return std::string(r.begin() + 8, r.begin() + 8 + len);
}

TEST(ConfiguratorProcess, ConfigurationFromAConfigurationHost) {
  // The configuration host's buffers: those of a cluster file of its own.
  Installation host("vt_cfgr_host");
  host.write_cluster("MAX_MASTER_LOG = 424242\n");
  std::vector<std::string> errors;
  std::unique_ptr<StanzaTrees> served = StanzaTrees::load(host.master(), errors);
  ASSERT_TRUE(served) << (errors.empty() ? "" : errors[0]);
  ConfigBuffers raw;
  std::string why;
  ASSERT_TRUE(raw.prepareRawConfigBuffers(*served, why)) << why;

  struct Case {
    const char* what;
    int ack;
    int count;   // -1: no count; 8 with the buffers
    int status;
    const char* logged;
  } cases[] = {
      {"the eight buffers", 0, 8, 0, ""},
      {"not configured for a database", -1, -1, 8,
       "Vantrel on 127.0.0.1 is not configured to use a database."},
      {"a count of 7", 0, 7, 8, "received a count of 7 raw buffers from 127.0.0.1; 8 were expected"},
      {"no statistics", -2, -1, 8, "unable to provide configuration statistics"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Installation client("vt_cfgr_client");
    StandInMaster config_host;
    config_host.set_reply([&](size_t, const StandInMaster::Record& r) {
      std::vector<uint8_t> body;
      if ((StandInMaster::word(r, 0) & 0xffffff) != 79) return body;
      put_word(body, k.ack);
      if (k.count >= 0) put_word(body, k.count);
      if (k.count == 8)
        for (const datum& d : raw.buffers()) put_bytes(body, d);
      return StandInMaster::mark_record(body);
    });
    ASSERT_TRUE(config_host.start());
    ASSERT_TRUE(write_file(client.master_file(),
                           "VantrelUserid = " + me() + "\nVantrelConfigHosts = 127.0.0.1\n" +
                               "VantrelConfigPort = " + std::to_string(config_host.port()) + "\n"));
    std::vector<std::string> env = client.env();
    env.push_back("VANTREL_MACHINE=node2");
    env.push_back("VANTREL_MACHINE_ADDRESS=127.0.0.2");
    env.push_back("VANTREL_MUNGE_SOCKET=" + PrivateMunged::shared().socket());
    Outcome r = run_program(kConfigurator, {}, env, client.dir_);
    EXPECT_EQ(r.status, k.status) << r.err;
    EXPECT_NE(r.err.find(k.logged), std::string::npos) << r.err;
    // One connection: the credential names node2, then 79 with nothing after its header.
    std::vector<StandInMaster::Connection> conns = config_host.snapshot();
    ASSERT_EQ(conns.size(), 1u);
    ASSERT_GE(conns[0].records.size(), 2u);
    PeerCredential::Identity who;
    std::string err;
    ASSERT_EQ(PeerCredential::check(PrivateMunged::shared().socket(),
                                    opening_credential(conns[0].records[0]), who, err),
              0)
        << err;
    EXPECT_EQ(who.machine, "node2");
    EXPECT_EQ(StandInMaster::word(conns[0].records[1], 0) & 0xffffff, 79);
    EXPECT_EQ(conns[0].records[1].size(), 12u);
    const key_t key = client.first_key();
    if (k.status == 0) {
      std::unique_ptr<StanzaTrees> trees = VtConfig::readFromShm(client.master(), key, why);
      ASSERT_TRUE(trees) << why;
      EXPECT_EQ(trees->local_cluster()->get_int("MAX_MASTER_LOG"), 424242);
    } else {
      EXPECT_NE(r.err.find(k.ack == -1 ? "Failed to read configuration data from raw configuration buffers."
                                       : "No Vantrel daemon is available on the configuration hosts"),
                std::string::npos)
          << r.err;
    }
  }

  // -d deregisters by 224: the credential names node2, nothing follows the header, no
  // answer is awaited.
  {
    Installation client("vt_cfgr_client");
    StandInMaster config_host;
    ASSERT_TRUE(config_host.start());
    ASSERT_TRUE(write_file(client.master_file(),
                           "VantrelUserid = " + me() + "\nVantrelConfigHosts = 127.0.0.1\n" +
                               "VantrelConfigPort = " + std::to_string(config_host.port()) + "\n"));
    std::vector<std::string> env = client.env();
    env.push_back("VANTREL_MACHINE=node2");
    env.push_back("VANTREL_MUNGE_SOCKET=" + PrivateMunged::shared().socket());
    Outcome r = run_program(kConfigurator, {"-d"}, env, client.dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("vtctl: 0 Vantrel configuration semaphores"), std::string::npos) << r.out;
    ASSERT_TRUE(poll_until([&] { return config_host.count_records_starting_with(224) == 1; }));
    std::vector<StandInMaster::Connection> conns = config_host.snapshot();
    ASSERT_EQ(conns.size(), 1u);
    PeerCredential::Identity who;
    std::string err;
    ASSERT_EQ(PeerCredential::check(PrivateMunged::shared().socket(),
                                    opening_credential(conns[0].records[0]), who, err),
              0)
        << err;
    EXPECT_EQ(who.machine, "node2");
    EXPECT_EQ(conns[0].records[1].size(), 12u);
  }

  // No configuration host answers.
  Installation client("vt_cfgr_client");
  int closed = free_port();
  ASSERT_TRUE(write_file(client.master_file(), "VantrelUserid = " + me() +
                                                   "\nVantrelConfigHosts = 127.0.0.1\n" +
                                                   "VantrelConfigPort = " + std::to_string(closed) + "\n"));
  Outcome r = client.configurator({});
  EXPECT_EQ(r.status, 8);
  EXPECT_NE(r.err.find("No Vantrel daemon is available on the configuration hosts to provide "
                       "configuration data for this node."),
            std::string::npos)
      << r.err;
}

// The uid and gid of nobody; false when the system has none.
bool nobody(uid_t& uid, gid_t& gid) {
  struct passwd* pw = getpwnam("nobody");
  if (!pw) return false;
  uid = pw->pw_uid;
  gid = pw->pw_gid;
  return true;
}

TEST(ConfiguratorProcess, WithoutRootOnlyVantrelUseridRuns) {
  Installation inst;
  Outcome r;
  if (geteuid() == 0) {
    // nobody, not the master file's VantrelUserid (root), cannot become root.
    uid_t uid;
    gid_t gid;
    if (!nobody(uid, gid)) GTEST_SKIP() << "no user nobody";
    chmod(inst.master_file().c_str(), 0644);
    // A copy nobody can reach, wherever the build tree lies.
    const std::string copy = inst.dir_.file("Vantrel_configurator");
    ASSERT_TRUE(write_file(copy, read_file(kConfigurator)));
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    r = run_program(copy, {}, inst.env(), inst.dir_, uid, gid);
  } else {
    // This user, while the master file names another VantrelUserid.
    inst.write_master("", "root");
    r = inst.configurator({});
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("The Vantrel_configurator binary must be owned by root and have its "
                       "set-user-id bit set.\n"),
            std::string::npos)
      << r.err;
  // The system-log entry, logged too.
  EXPECT_NE(r.err.find("Error log entry 7E329831: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Vantrel_configurator owner must be root, and set-user-id bit set. Exiting."),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(segment_exists(inst.first_key()));
}

TEST(ConfiguratorProcess, ARaisedCallerGetsTheRefreshAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "a set-user-id root copy needs root to make";
  uid_t uid;
  gid_t gid;
  if (!nobody(uid, gid)) GTEST_SKIP() << "no user nobody";
  Installation inst;
  struct statvfs vfs;
  if (statvfs(inst.dir_.path().c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOSUID))
    GTEST_SKIP() << inst.dir_.path() << " is mounted nosuid";
  // A set-user-id root copy of the program.
  const std::string copy = inst.dir_.file("Vantrel_configurator");
  ASSERT_TRUE(write_file(copy, read_file(kConfigurator)));
  ASSERT_EQ(chown(copy.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
  // The master file the caller names would make nobody VantrelUserid: a raised caller's
  // VANTREL_CONFIG is ignored, so nobody is no one here and may only refresh.
  inst.write_master("", "nobody");
  chmod(inst.master_file().c_str(), 0644);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-d"}, {"-u", "stop"}, {"-r"}, {"-s"}, {"-c", "-s"}}) {
    Outcome r = run_program(copy, args, inst.env(), inst.dir_, uid, gid);
    EXPECT_EQ(r.status, 1) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("may only refresh the configuration segment"), std::string::npos)
        << args[0] << ": " << r.err;
  }
  // The refresh itself runs (with the fixed master file; its outcome is this machine's).
  Outcome r = run_program(copy, {}, inst.env(), inst.dir_, uid, gid);
  EXPECT_NE(r.status, 1) << r.err;
  EXPECT_EQ(r.err.find("may only refresh"), std::string::npos) << r.err;
  // It read the fixed master file, not the one VANTREL_CONFIG names.
  if (access(MasterConfig::DEFAULT_PATH, F_OK) != 0) {
    EXPECT_EQ(r.status, 8) << r.err;
    EXPECT_NE(r.err.find(MasterConfig::DEFAULT_PATH), std::string::npos) << r.err;
  }
  EXPECT_FALSE(segment_exists(inst.first_key()));
}

}  // namespace
