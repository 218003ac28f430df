#include "config/MasterConfig.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/VtTestSupport.h"
#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "sync/SemaphoreConfig.h"

namespace {

class MasterConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.ok());
    dir = tmp.path();
    const char* old = getenv("VANTREL_CONFIG");
    had_env = old != nullptr;
    if (old) old_env = old;
  }
  void TearDown() override {
    if (had_env) setenv("VANTREL_CONFIG", old_env.c_str(), 1);
    else unsetenv("VANTREL_CONFIG");
  }

  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  vt_test::TempDir tmp{"vtconfig"};
  std::string dir;
  bool had_env = false;
  std::string old_env;
};

TEST_F(MasterConfigTest, PathComesFromVantrelConfigElseEtc) {
  unsetenv("VANTREL_CONFIG");
  EXPECT_EQ(MasterConfig::file_path(), "/etc/Vantrel.cfg");
  setenv("VANTREL_CONFIG", "", 1);
  EXPECT_EQ(MasterConfig::file_path(), "/etc/Vantrel.cfg");

  std::string path = dir + "/Vantrel.cfg";
  setenv("VANTREL_CONFIG", path.c_str(), 1);
  EXPECT_EQ(MasterConfig::file_path(), path);
  EXPECT_EQ(get_vantrel_cfg(), "");   // not there yet
  write("Vantrel.cfg", "VantrelConfig = x\n");
  EXPECT_EQ(get_vantrel_cfg(), path);
}

TEST_F(MasterConfigTest, KeysSourcesAndRelativeClusterFile) {
  std::string path = write("Vantrel.cfg",
                           "# master file\n"
                           "VantrelUserid = vtadmin\n"
                           "  vantrelgroupid=vtgroup\n"
                           "VantrelConfig = etc/Vantrel_config\n"
                           "VantrelDB = none\n"
                           "VantrelConfigShmKey = 0x4c4c0001\n");
  MasterConfig m;
  std::vector<std::string> errors;
  ASSERT_TRUE(m.read(path, errors)) << errors[0];
  EXPECT_EQ(m.userid(), "vtadmin");
  EXPECT_EQ(m.groupid(), "vtgroup");
  EXPECT_EQ(m.config_file(), dir + "/etc/Vantrel_config");
  EXPECT_EQ(m.db(), "");
  EXPECT_EQ(m.shm_key(), 0x4c4c0001);
  EXPECT_EQ(m.source_flags(), MasterConfig::SOURCE_FILES | MasterConfig::SOURCE_SHM_KEY);

  std::string other = write("other.cfg", "VantrelConfig = /abs/Vantrel_config\nVantrelDB = vtdb\n");
  ASSERT_TRUE(m.read(other, errors));
  EXPECT_EQ(m.config_file(), "/abs/Vantrel_config");
  EXPECT_EQ(m.userid(), "vantrel");   // unset: the default administrator
  EXPECT_EQ(m.db(), "vtdb");
  EXPECT_EQ(m.source_flags(), MasterConfig::SOURCE_DB | MasterConfig::SOURCE_FILES);
}

TEST_F(MasterConfigTest, FaultsNameTheLineAndKeepTheRecord) {
  std::string good = write("good.cfg", "VantrelUserid = keep\nVantrelConfig = c\n");
  MasterConfig m;
  std::vector<std::string> errors;
  ASSERT_TRUE(m.read(good, errors));
  std::string bad = write("bad.cfg",
                          "VantrelUserid = other\n"
                          "VantrelShmKey = 3\n"
                          "VantrelConfigShmKey = -4\n"
                          "VantrelUserid = again\n"
                          "just words\n"
                          "VantrelGroupid =\n");
  EXPECT_FALSE(m.read(bad, errors));
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[0], bad + ":2: unknown keyword \"VantrelShmKey\"");
  EXPECT_EQ(errors[1], bad + ":3: VantrelConfigShmKey \"-4\" is not a 32-bit number");
  EXPECT_EQ(errors[2], bad + ":4: VantrelUserid is already set at line 1");
  EXPECT_EQ(errors[3], bad + ":5: expected \"keyword = value\"");
  EXPECT_EQ(errors[4], bad + ":6: VantrelGroupid has no value");
  EXPECT_EQ(m.userid(), "keep");
  EXPECT_EQ(m.path(), good);

  errors.clear();
  EXPECT_FALSE(m.read(dir + "/missing.cfg", errors));
  EXPECT_EQ(errors[0], dir + "/missing.cfg: cannot open the master configuration file");
}

TEST_F(MasterConfigTest, ReadInstallsAndAFailedRereadChangesNothing) {
  std::string master = write("Vantrel.cfg", "VantrelConfig = Vantrel_config\n");
  write("Vantrel_config", "MAX_TOP_DOGS = 4\nuser alice {\n  maxjobs = 2\n}\n");
  setenv("VANTREL_CONFIG", master.c_str(), 1);

  VtConfig process_config;
  configuration_lock().p("test");
  ASSERT_EQ(process_config.read(), 0);
  configuration_lock().v("test");
  VtCluster* cluster = VtConfig::this_cluster;
  int pass = VtConfig::global_config_count;
  ASSERT_TRUE(cluster);
  EXPECT_EQ(cluster->max_top_dogs(), 4);
  EXPECT_EQ(VtConfig::current()->master().path(), master);
  EXPECT_EQ(VtConfig::current()->config_file(), dir + "/Vantrel_config");

  // A broken file (and then a missing one, and a database source) is refused whole.
  write("Vantrel_config", "MAX_TOP_DOGS = 9\nuser alice {\n  maxjobs = lots\n}\n");
  configuration_lock().p("test");
  EXPECT_EQ(process_config.read(), -1);
  unlink((dir + "/Vantrel_config").c_str());
  EXPECT_EQ(process_config.read(), -1);
  write("Vantrel.cfg", "VantrelConfig = Vantrel_config\nVantrelDB = vtdb\n");
  write("Vantrel_config", "");
  EXPECT_EQ(process_config.read(), -1);
  write("Vantrel.cfg", "VantrelUserid = vantrel\n");
  EXPECT_EQ(process_config.read(), -1);
  configuration_lock().v("test");
  EXPECT_EQ(VtConfig::this_cluster, cluster);
  EXPECT_EQ(VtConfig::global_config_count, pass);
  EXPECT_EQ(cluster->max_top_dogs(), 4);
  VtConfig* alice = VtConfig::find_stanza("alice", VT_USER_STANZA);
  ASSERT_TRUE(alice);
  EXPECT_TRUE(alice->isCurrent());
  EXPECT_EQ(alice->get_int("maxjobs"), 2);
  alice->rel_ref("test");

  std::vector<std::string> errors;
  write("Vantrel.cfg", "VantrelConfig = Vantrel_config\nVantrelDB = vtdb\n");
  EXPECT_FALSE(StanzaTrees::load(master, errors));
  EXPECT_NE(errors.back().find("VantrelDB names the configuration database \"vtdb\""),
            std::string::npos);
}

TEST_F(MasterConfigTest, ConfiguratorHostsAndPort) {
  MasterConfig m;
  std::vector<std::string> errors;
  std::string plain = write("plain.cfg", "VantrelConfig = c\n");
  ASSERT_TRUE(m.read(plain, errors));
  EXPECT_EQ(m.configurator(), "/usr/bin/Vantrel_configurator");
  EXPECT_TRUE(m.config_hosts().empty());
  EXPECT_EQ(m.config_port(), 9601);

  std::string hosts = write("hosts.cfg",
                            "VantrelConfigurator = /opt/vt/Vantrel_configurator\n"
                            "VantrelConfigHosts = cfg1 127.0.0.1  cfg2.example.com\n"
                            "VantrelConfigPort = 9700\n");
  ASSERT_TRUE(m.read(hosts, errors)) << errors[0];
  EXPECT_EQ(m.configurator(), "/opt/vt/Vantrel_configurator");
  EXPECT_EQ(m.config_hosts(), (std::vector<std::string>{"cfg1", "127.0.0.1", "cfg2.example.com"}));
  EXPECT_EQ(m.config_port(), 9700);
  EXPECT_EQ(m.source_flags(), MasterConfig::SOURCE_HOSTS);
  // A named database wins over the hosts: no flag 4.
  std::string both = write("both.cfg", "VantrelDB = vtdb\nVantrelConfigHosts = cfg1\n");
  ASSERT_TRUE(m.read(both, errors));
  EXPECT_EQ(m.source_flags(), MasterConfig::SOURCE_DB);

  struct Case {
    const char* line;
    const char* fault;
  } cases[] = {
      {"VantrelConfigurator = Vantrel_configurator", "is not an absolute path"},
      {"VantrelConfigurator =", "is not an absolute path"},
      {"VantrelConfigHosts = cfg1 `reboot`", "is not a host name"},
      {"VantrelConfigPort = 0", "is not a port number"},
      {"VantrelConfigPort = 70000", "is not a port number"},
      {"VantrelConfigPort = ninety", "is not a port number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    errors.clear();
    std::string bad = write("bad.cfg", std::string(c.line) + "\n");
    EXPECT_FALSE(m.read(bad, errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(bad + ":1: "), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.fault), std::string::npos) << errors[0];
  }
  EXPECT_EQ(m.path(), both);   // the record of the last good read stays
}

}  // namespace
