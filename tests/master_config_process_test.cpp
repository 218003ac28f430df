// The masters' configuration service: localhost (127.0.0.1) is the master of a configuration
// database; node2 (127.0.0.2) names localhost as its configuration host and gets its
// configuration by 79 from it. 79 answers the raw buffers and registers the proven host,
// 224 removes the registration, 13 answers the statistics and reconfigures once after a
// change; a peer that is not a daemon of a configured machine from its address gets nothing.
// A master of configuration files answers 79 and 13 with -1.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/VtConfigDB.h"
#include "tests/harness/ConfigServicePeer.h"
#include "tests/harness/Harness.h"
#include "tests/support/OdbcSupport.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

constexpr int STATS = 13, RAW = 79, DEREGISTER = 224;

#ifdef VT_CONFIGURATOR_PATH
const char* const kConfigurator = VT_CONFIGURATOR_PATH;
#else
const char* const kConfigurator = "";
#endif

// Sets an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : _name(name) {
    if (const char* old = getenv(name)) _old = old, _had = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { _had ? setenv(_name, _old.c_str(), 1) : unsetenv(_name); }

 private:
  const char* _name;
  std::string _old;
  bool _had = false;
};

class ConfigService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0711));
    for (const char* d : {"comm", "comm_node2", "spool", "log"})
      ASSERT_EQ(0, mkdir(dir_.file(d).c_str(), 0700));
    master_port = free_port();
    config_port = free_port();
    std::string cfg =
        "COMM = " + dir_.file("comm") + "\nSPOOL = " + dir_.file("spool") + "\nLOG = " + dir_.file("log") +
        "\nMASTER_STREAM_PORT = " + std::to_string(master_port) +
        "\nMASTER_DGRAM_PORT = " + std::to_string(free_port()) +
        "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(free_port()) +
        "\nMUNGE_SOCKET = " + PrivateMunged::shared().socket() +
        "\nMASTER = " + VT_MASTER_PATH + "\nVANTREL_ADMIN = " + me() +
        // The masters run with -n: the daemons are checked, never started.
        "\nNEGOTIATOR = /bin/true\nSTARTD = /bin/true\nSCHEDD = /bin/true" +
        "\nMASTER_SHUTDOWN_WAIT = 20\nMASTER_DEBUG = D_CONFIG\n"
        "machine localhost {\n  central_manager = true\n  address = 127.0.0.1\n}\n"
        "machine node2 {\n  address = 127.0.0.2\n  COMM = " + dir_.file("comm_node2") + "\n}\n";
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), cfg));
  }

  void TearDown() override {
    for (Child* c : {&node2, &primary})
      if (c->running()) {
        c->signal(SIGTERM);
        if (!c->wait_exit(30s)) c->kill_now();
      }
    // The segments the configurators wrote for the two master files.
    if (*kConfigurator)
      for (const std::string& f : written_master_files) {
        Child d;
        if (d.start(kConfigurator, {"-d"},
                    {"VANTREL_CONFIG=" + f, "VANTREL_MUNGE_SOCKET=" + PrivateMunged::shared().socket()},
                    dir_.file("cleanup.out")))
          d.wait_exit(30s);
      }
  }

  std::string master_file(const std::string& name) { return dir_.file(name + ".cfg"); }

  bool write_master_file(const std::string& name, const std::string& lines) {
    written_master_files.push_back(master_file(name));
    return write_file(master_file(name), "VantrelUserid = " + me() + "\n" + lines);
  }

  // The environment of a simulated host's programs: its master file, its machine, and, for
  // the configurator's 79 and 224 before any configuration is known, the test's munged and
  // the machine's address.
  std::vector<std::string> host_env(const std::string& machine, const std::string& file) {
    return {"VANTREL_CONFIG=" + master_file(file), "VANTREL_MACHINE=" + machine,
            "VANTREL_MUNGE_SOCKET=" + PrivateMunged::shared().socket(),
            std::string("VANTREL_MACHINE_ADDRESS=") + (machine == "node2" ? "127.0.0.2" : "127.0.0.1")};
  }

  bool start(Child& c, const std::string& machine, const std::string& file) {
    return c.start(VT_MASTER_PATH, {"-f", "-n"}, host_env(machine, file), dir_.file(machine + ".out"));
  }

  // The masters share LOG and so their log: the nth start line.
  bool wait_started(Child& c, int nth, std::chrono::milliseconds bound = 60s) {
    return poll_until([&] {
             return !c.running() || count_in_file(log(), "Vantrel_master: started.") >= nth;
           }, bound) &&
           c.running();
  }

  std::string log() const { return dir_.file("log/MasterLog"); }
  std::string diagnostics() {
    return "--- master log ---\n" + read_file(log()) + "--- localhost ---\n" +
           read_file(dir_.file("localhost.out")) + "--- node2 ---\n" + read_file(dir_.file("node2.out"));
  }
  // The start's run is logged before the log opens: on standard error.
  int configurator_runs() {
    return count_in_file(log(), " -r -s.\n") + count_in_file(dir_.file("localhost.out"), " -r -s.\n");
  }
  int reconfigurations() {
    return count_in_file(log(), "changed; reconfiguring.");
  }

  TempDir dir_;
  Child primary, node2;
  int master_port = -1;
  int config_port = -1;
  std::vector<std::string> written_master_files;
};

// A peer that is not a daemon of a configured machine from one of its addresses.
struct Stranger {
  const char* from;
  const char* machine;
  const char* what;
};
const Stranger kStrangers[] = {
    {"127.0.0.3", "node3", "a machine the configuration does not name"},
    {"127.0.0.1", "node2", "node2's credential from localhost's address"},
    {"127.0.0.2", "", "a credential that speaks for no machine"},
};

TEST_F(ConfigService, FileConfiguredMasterAnswersMinusOneAndRefusesStrangers) {
  ASSERT_TRUE(write_master_file("files", "VantrelConfig = Vantrel_config\n"));
  ASSERT_TRUE(start(primary, "localhost", "files"));
  ASSERT_TRUE(wait_started(primary, 1)) << diagnostics();
  EXPECT_EQ(0, count_in_file(log(), "the configuration service listens"))
      << "a master of configuration files has no configuration listener";

  for (int code : {RAW, STATS}) {
    ConfigAnswer a = config_service_request("127.0.0.2", master_port, code, "node2");
    EXPECT_TRUE(a.answered) << code << "\n" << diagnostics();
    EXPECT_EQ(-1, a.ack) << code;
    EXPECT_EQ(-1, a.count) << "nothing follows the -1 of " << code;
  }
  int not_db = count_in_file(log(), "Vantrel is not configured to use a database.");
  EXPECT_EQ(2, not_db);
  // 224 has no answer: the master logs that it has no database to deregister from.
  config_service_request("127.0.0.2", master_port, DEREGISTER, "node2");
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(log(), "Vantrel is not configured to use a database.") == not_db + 1;
  })) << diagnostics();

  for (const Stranger& s : kStrangers)
    for (int code : {RAW, STATS}) {
      ConfigAnswer a = config_service_request(s.from, master_port, code, s.machine);
      EXPECT_FALSE(a.answered) << code << " from " << s.what << " was answered " << a.ack;
    }
  EXPECT_TRUE(primary.running()) << diagnostics();
  EXPECT_EQ(not_db + 1, count_in_file(log(), "Vantrel is not configured to use a database."));
  EXPECT_EQ(0, count_in_file(log(), "registered as configured from"));
}

// The database kinds the two-master test runs on.
enum class Db { SQLITE, POSTGRES };

class ConfigServiceDb : public ConfigService, public ::testing::WithParamInterface<Db> {
 protected:
  // Kept past TearDown, whose configurator -d reaches the database to deregister.
  std::unique_ptr<PostgresServer> pg;
  PrivateOdbc odbc;
};

TEST_P(ConfigServiceDb, TwoMastersExchangeRawConfigurationStatisticsAndDeregistration) {
  if (!*kConfigurator || access(kConfigurator, X_OK) != 0)
    GTEST_SKIP() << "Vantrel_configurator is not built on this branch: VantrelConfigurator "
                    "names no program";
  std::string dsn;
  if (GetParam() == Db::POSTGRES) {
    std::string why;
    pg = PostgresServer::start(why);
    if (!pg) GTEST_SKIP() << why;
    dsn = odbc.add_postgres("vtpg", *pg);
  } else {
    dsn = odbc.add_sqlite("vtdb");
  }
  std::string common = "VantrelConfigurator = " + std::string(kConfigurator) +
                       "\nVantrelConfigPort = " + std::to_string(config_port) + "\n";
  ASSERT_TRUE(write_master_file("database", "VantrelDB = " + dsn + "\n" + common));
  ASSERT_TRUE(write_master_file("client", "VantrelConfigHosts = localhost\n" + common));
  {
    // The database gets the configuration of the files.
    ScopedEnv cfg("VANTREL_CONFIG", master_file("database"));
    std::string path = dir_.file("Vantrel_config");
    char* list[] = {path.data(), nullptr};
    VtConfigError* error = nullptr;
    int rc = vt_config(410, 0, list, nullptr, nullptr, &error);
    vt_error(error, 1);
    ASSERT_EQ(0, rc) << "vt_config -i";
  }
  std::string pool_error;
  ASSERT_NE(0, VtConfigDB::initDBConnectionPool(dsn, 1, 2, &pool_error)) << pool_error;
  struct PoolEnd {
    ~PoolEnd() { VtConfigDB::terminateDBConnectionPool(); }
  } pool_end;
  auto registered = [] {
    std::vector<std::string> names;
    VtConfigDB::getRegisteredHostNames(names);
    return names;
  };
  auto has = [](const std::vector<std::string>& v, const std::string& n) {
    return std::find(v.begin(), v.end(), n) != v.end();
  };

  ASSERT_TRUE(start(primary, "localhost", "database"));
  ASSERT_TRUE(wait_started(primary, 1)) << diagnostics();
  EXPECT_EQ(1, count_in_file(log(), "the configuration service listens on port " +
                                        std::to_string(config_port) + " of 127.0.0.1."))
      << diagnostics();
  EXPECT_EQ(1, configurator_runs());

  // node2's configurator asks localhost by 79 and node2 is registered under its proven name.
  ASSERT_TRUE(start(node2, "node2", "client"));
  ASSERT_TRUE(wait_started(node2, 2, 90s)) << diagnostics();
  EXPECT_TRUE(poll_until([&] { return has(registered(), "node2"); })) << diagnostics();
  EXPECT_GE(count_in_file(log(), "node2 is registered as configured from localhost."), 1);

  // The stand-in configurator of node2: the eight buffers, registered again.
  ConfigAnswer raw = config_service_request("127.0.0.2", config_port, RAW, "node2");
  ASSERT_TRUE(raw.answered) << diagnostics();
  EXPECT_EQ(0, raw.ack);
  EXPECT_EQ(8, raw.count);
  ASSERT_EQ(8u, raw.buffers.size());
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(raw.buffers[i].empty()) << "buffer " << i;

  // 13: the statistics, no reconfiguration while nothing changed.
  int runs = configurator_runs();
  ConfigAnswer st = config_service_request("127.0.0.2", config_port, STATS, "node2");
  ASSERT_TRUE(st.answered) << diagnostics();
  EXPECT_EQ(0, st.ack);
  EXPECT_TRUE(st.stats_read);
  EXPECT_EQ(master_file("database"), st.stats.masterFile());
  EXPECT_EQ(runs, configurator_runs());
  EXPECT_EQ(0, reconfigurations());

  // A changed master file: the next 13 reconfigures once, the one after not again.
  ASSERT_TRUE(write_file(master_file("database"),
                         read_file(master_file("database")) + "# changed by the test\n"));
  st = config_service_request("127.0.0.2", config_port, STATS, "node2");
  EXPECT_EQ(0, st.ack) << diagnostics();
  EXPECT_TRUE(st.stats_read);
  EXPECT_EQ(1, reconfigurations());
  EXPECT_EQ(runs + 1, configurator_runs());
  st = config_service_request("127.0.0.2", config_port, STATS, "node2");
  EXPECT_EQ(0, st.ack);
  EXPECT_EQ(1, reconfigurations());
  EXPECT_EQ(runs + 1, configurator_runs());

  // A changed database likewise.
  {
    ScopedEnv cfg("VANTREL_CONFIG", master_file("database"));
    std::string item = "MAX_MASTER_LOG = 4194304";
    char* list[] = {item.data(), nullptr};
    std::string all = "default";
    char* hosts[] = {all.data(), nullptr};
    VtConfigError* error = nullptr;
    int rc = vt_config(410, 1, list, nullptr, hosts, &error);
    vt_error(error, 1);
    ASSERT_EQ(0, rc) << "vt_config -c";
  }
  // Three requests at once after the change: one reconfiguration between them.
  std::vector<ConfigAnswer> answers(3);
  {
    std::vector<std::thread> askers;
    for (ConfigAnswer& a : answers)
      askers.emplace_back([&a, this] { a = config_service_request("127.0.0.2", config_port, STATS, "node2"); });
    for (std::thread& t : askers) t.join();
  }
  for (const ConfigAnswer& a : answers) EXPECT_EQ(0, a.ack) << diagnostics();
  EXPECT_EQ(2, reconfigurations());
  EXPECT_EQ(runs + 2, configurator_runs());

  // Strangers get nothing, and nothing of them is registered or removed.
  for (const Stranger& s : kStrangers)
    for (int code : {RAW, STATS}) {
      ConfigAnswer a = config_service_request(s.from, config_port, code, s.machine);
      EXPECT_FALSE(a.answered) << code << " from " << s.what << " was answered " << a.ack;
    }
  config_service_request("127.0.0.1", config_port, DEREGISTER, "node2");
  EXPECT_FALSE(has(registered(), "node3"));
  EXPECT_TRUE(has(registered(), "node2")) << "224 from another machine's address removed node2";
  EXPECT_EQ(2, reconfigurations());

  // node2's configurator -d sends 224: its registration goes.
  node2.signal(SIGTERM);
  ASSERT_TRUE(node2.wait_exit(60s));
  Child d;
  ASSERT_TRUE(d.start(kConfigurator, {"-d"}, host_env("node2", "client"), dir_.file("deregister.out")));
  ASSERT_TRUE(d.wait_exit(60s));
  EXPECT_TRUE(poll_until([&] { return !has(registered(), "node2"); }))
      << diagnostics() << read_file(dir_.file("deregister.out"));
  EXPECT_TRUE(primary.running()) << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Databases, ConfigServiceDb, ::testing::Values(Db::SQLITE, Db::POSTGRES),
                         [](const ::testing::TestParamInfo<Db>& i) {
                           return i.param == Db::SQLITE ? std::string("SQLite") : std::string("PostgreSQL");
                         });

}  // namespace
