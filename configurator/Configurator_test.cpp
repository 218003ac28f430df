// The configurator's pieces without a segment: the option orders, the rights of the caller,
// the master file's key line, the segment listing and the master found by its lock file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/MasterConfig.h"
#include "config/VtConfig.h"
#include "configurator/Configurator.h"
#include "configurator/ConfiguratorOptions.h"
#include "configurator/ConfiguratorPrivilege.h"
#include "configurator/MasterSignal.h"
#include "configurator/SaveShmKey.h"
#include "configurator/ShmListing.h"
#include "configurator/VtConfigToShm.h"
#include "tests/support/VtTestSupport.h"

namespace {

using Opt = ConfiguratorOptions;

ConfiguratorOptions parse(std::vector<std::string> args) {
  args.insert(args.begin(), "Vantrel_configurator");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return Opt::parse(static_cast<int>(args.size()), argv.data());
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(ConfiguratorOptions, OrdersOfOptions) {
  struct Case {
    std::vector<std::string> args;
    int mode;
    int op;
    Opt::Outcome outcome;
    int selected;
  } cases[] = {
      {{}, Opt::MODE_REFRESH, Opt::OP_NONE, Opt::RUN, Opt::MODE_REFRESH},
      // -c alone is the default refresh.
      {{"-c"}, Opt::MODE_REFRESH, Opt::OP_NONE, Opt::RUN, Opt::MODE_REFRESH},
      {{"-r", "-s"}, Opt::MODE_REFRESH | Opt::MODE_RAW | Opt::MODE_REGISTER, Opt::OP_NONE,
       Opt::RUN, Opt::MODE_REFRESH},
      {{"-rps"}, Opt::MODE_REFRESH | Opt::MODE_RAW | Opt::MODE_PROCEED | Opt::MODE_REGISTER,
       Opt::OP_NONE, Opt::RUN, Opt::MODE_REFRESH},
      // -d before -u: -u drops it and the update mode runs.
      {{"-d", "-u", "stop"}, Opt::MODE_UPDATE, Opt::OP_STOP, Opt::RUN, Opt::MODE_UPDATE},
      // -d after -u: the delete mode runs.
      {{"-u", "stop", "-d"}, Opt::MODE_UPDATE | Opt::MODE_DELETE, Opt::OP_STOP, Opt::RUN,
       Opt::MODE_DELETE},
      {{"-u", "reconfig"}, Opt::MODE_UPDATE, Opt::OP_RECONFIG, Opt::RUN, Opt::MODE_UPDATE},
      {{"-urecycle"}, Opt::MODE_UPDATE, Opt::OP_RECYCLE, Opt::RUN, Opt::MODE_UPDATE},
      // Another keyword: the update mode with no operation.
      {{"-u", "restart"}, Opt::MODE_UPDATE, Opt::OP_NONE, Opt::RUN, Opt::MODE_UPDATE},
      {{"-d"}, Opt::MODE_REFRESH | Opt::MODE_DELETE, Opt::OP_NONE, Opt::RUN, Opt::MODE_DELETE},
      // -v ends the reading, whatever follows.
      {{"-v", "-x", "-u"}, Opt::MODE_REFRESH, Opt::OP_NONE, Opt::VERSION, Opt::MODE_REFRESH},
      {{"-u"}, Opt::MODE_REFRESH, Opt::OP_NONE, Opt::USAGE, Opt::MODE_REFRESH},
      {{"-r", "-x"}, Opt::MODE_REFRESH | Opt::MODE_RAW, Opt::OP_NONE, Opt::USAGE,
       Opt::MODE_REFRESH},
      {{"plain"}, Opt::MODE_REFRESH, Opt::OP_NONE, Opt::USAGE, Opt::MODE_REFRESH},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    ConfiguratorOptions o = parse(c.args);
    EXPECT_EQ(o.outcome, c.outcome) << line;
    if (c.outcome != Opt::RUN) continue;
    EXPECT_EQ(o.mode, c.mode) << line;
    EXPECT_EQ(o.update_op, c.op) << line;
    EXPECT_EQ(Opt::selected(o.mode), c.selected) << line;
  }
  // An unknown letter echoes the whole command line, each argument followed by a blank.
  EXPECT_EQ(parse({"-r", "-x"}).echoed, "Vantrel_configurator -r -x ");
  EXPECT_EQ(parse({"-u"}).echoed, "");
}

TEST(ConfiguratorPrivilege, WhoMayUseWhichModes) {
  const uid_t me = getuid();
  struct passwd* pw = getpwuid(me);
  ASSERT_NE(pw, nullptr);
  const std::string my_name = pw->pw_name;
  const uid_t other = me == 65534 ? 65533 : 65534;
  struct Case {
    uid_t real;
    std::string userid;
    std::vector<std::string> admins;
    bool without_root;
    bool all_modes;
  } cases[] = {
      {0, "vt_no_such_user", {}, false, true},          // root
      {me, my_name, {}, true, true},                    // VantrelUserid
      {me, std::to_string(me), {}, true, true},         // VantrelUserid given as a number
      {other, my_name, {}, other == me, false},         // anybody else: the refresh alone
      {other, my_name, {std::to_string(other)}, false, true},   // an administrator
      {other, "", {"vt_no_such_user"}, false, false},
  };
  for (const Case& c : cases) {
    if (c.real == 0 && me != 0) continue;
    EXPECT_EQ(ConfiguratorPrivilege::mayRunWithoutRoot(c.real, c.userid), c.without_root)
        << c.real << " " << c.userid;
    EXPECT_EQ(ConfiguratorPrivilege::mayUseAllModes(c.real, c.userid, c.admins), c.all_modes)
        << c.real << " " << c.userid;
  }
  // The guarded modes are -d, -u, -r and -s; -p and -c are the refresh's.
  EXPECT_EQ(ConfiguratorPrivilege::guardedBits(Opt::MODE_REFRESH | Opt::MODE_PROCEED), 0);
  EXPECT_EQ(ConfiguratorPrivilege::guardedLetter(Opt::MODE_REFRESH | Opt::MODE_RAW), 'r');
  EXPECT_EQ(ConfiguratorPrivilege::guardedLetter(Opt::MODE_REFRESH | Opt::MODE_REGISTER), 's');
  EXPECT_EQ(ConfiguratorPrivilege::guardedLetter(Opt::MODE_UPDATE), 'u');
  EXPECT_EQ(ConfiguratorPrivilege::guardedLetter(Opt::MODE_REFRESH | Opt::MODE_DELETE), 'd');
}

TEST(ConfiguratorPrivilege, RaisedCallerChoosesNoFile) {
  setenv("VANTREL_CONFIG", "/nonexistent/Vantrel.cfg", 1);
  EXPECT_EQ(ConfiguratorPrivilege::masterFilePath(true), MasterConfig::DEFAULT_PATH);
  EXPECT_EQ(ConfiguratorPrivilege::masterFilePath(false), "/nonexistent/Vantrel.cfg");
  for (const char* name : ConfiguratorPrivilege::scrubbedVariables()) setenv(name, "x", 1);
  const char* home = getenv("HOME");
  std::string saved_home = home ? home : "";
  ConfiguratorPrivilege::scrubEnvironment();
  for (const char* name : {"VANTREL_CONFIG", "VANTREL_SHM_KEY", "VANTREL_MACHINE", "ODBCINI",
                           "ODBCSYSINI", "ODBCINSTINI", "ODBCSEARCH", "HOME"})
    EXPECT_EQ(getenv(name), nullptr) << name;
  if (!saved_home.empty()) setenv("HOME", saved_home.c_str(), 1);
}

TEST(SaveShmKey, KeyLineShapes) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "VantrelConfigShmKey = 0x4c4c0002\n"},
      {"VantrelUserid = vantrel\n", "VantrelUserid = vantrel\nVantrelConfigShmKey = 0x4c4c0002\n"},
      // The key line in the middle: removed there, the new one last.
      {"VantrelUserid = a\nVantrelConfigShmKey = 7\nVantrelDB = none\n",
       "VantrelUserid = a\nVantrelDB = none\nVantrelConfigShmKey = 0x4c4c0002\n"},
      // The key line last without its newline.
      {"VantrelUserid = a\nVantrelConfigShmKey = 7",
       "VantrelUserid = a\nVantrelConfigShmKey = 0x4c4c0002\n"},
      // Another last line without its newline keeps its own line.
      {"VantrelUserid = a", "VantrelUserid = a\nVantrelConfigShmKey = 0x4c4c0002\n"},
      // Every line that begins with the keyword, any case, blanks before it.
      {"VantrelConfigShmKey=1\n  vantrelconfigshmkey = 2\nVantrelUserid = a\n",
       "VantrelUserid = a\nVantrelConfigShmKey = 0x4c4c0002\n"},
      // Comments and longer keywords that only begin alike stay.
      {"# VantrelConfigShmKey = 3\nVantrelConfigShmKeyOld = 4\n",
       "# VantrelConfigShmKey = 3\nVantrelConfigShmKeyOld = 4\nVantrelConfigShmKey = 0x4c4c0002\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(withShmKeyLine(c.text, 0x4c4c0002), c.want) << c.text;
  // A key above 0x7fffffff reads back as the same key.
  EXPECT_EQ(withShmKeyLine("", static_cast<int32_t>(0xcafe0001u)),
            "VantrelConfigShmKey = 0xcafe0001\n");
}

// The file rewrite itself (mode, owner, links, failures) is MasterConfig::replace_text's,
// tested with it; here the key line lands in the file and every other line stays.
TEST(SaveShmKey, RewriteKeepsOtherLines) {
  vt_test::TempDir dir("vt_cfgkey");
  ASSERT_TRUE(dir.ok());
  const std::string file = dir.file("Vantrel.cfg");
  spit(file, "VantrelUserid = " + std::to_string(getuid()) +
                 "\nVantrelConfigShmKey = 5\nVantrelConfig = cluster\n");
  std::string why;
  ASSERT_EQ(saveShmKeyFile(0x12345678, file, why), 0) << why;
  EXPECT_EQ(slurp(file), "VantrelUserid = " + std::to_string(getuid()) +
                             "\nVantrelConfig = cluster\nVantrelConfigShmKey = 0x12345678\n");
  // The master file reads it back as its key.
  MasterConfig m;
  std::vector<std::string> errors;
  ASSERT_TRUE(m.read(file, errors)) << (errors.empty() ? "" : errors[0]);
  EXPECT_EQ(static_cast<uint32_t>(m.shm_key()), 0x12345678u);

  // A file that cannot be read is not made: -1 naming it.
  EXPECT_EQ(saveShmKeyFile(1, dir.file("missing.cfg"), why), -1);
  EXPECT_NE(why.find("missing.cfg"), std::string::npos);
  EXPECT_NE(access(dir.file("missing.cfg").c_str(), F_OK), 0);
}

TEST(ShmListing, ListsSegmentsAndLeavesOutTheSparedKey) {
  // Two segments of this test: one private (key 0), one with a key.
  const key_t key = static_cast<key_t>(0x7e570000 | (getpid() & 0xffff));
  int with_key = shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(with_key, 0) << strerror(errno);
  int priv = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  ASSERT_GE(priv, 0);
  std::vector<ShmEntry> all;
  std::string why;
  ASSERT_TRUE(listShmSegments(all, why)) << why;
  bool saw_key = false, saw_priv = false;
  for (const ShmEntry& e : all) {
    if (e.id == with_key) {
      saw_key = true;
      EXPECT_EQ(e.key, static_cast<uint32_t>(key));
      EXPECT_EQ(e.mode, 0600u);
      EXPECT_EQ(e.uid, geteuid());
    }
    if (e.id == priv) saw_priv = true;
  }
  EXPECT_TRUE(saw_key);
  EXPECT_TRUE(saw_priv);
  auto has = [](const std::vector<ShmEntry>& v, int id) {
    for (const ShmEntry& e : v)
      if (e.id == id) return true;
    return false;
  };
  std::vector<ShmEntry> candidates = removalCandidates(all, 0);
  EXPECT_TRUE(has(candidates, with_key));
  EXPECT_FALSE(has(candidates, priv));
  EXPECT_FALSE(has(removalCandidates(all, static_cast<uint32_t>(key)), with_key));
  shmctl(with_key, IPC_RMID, nullptr);
  shmctl(priv, IPC_RMID, nullptr);
}

TEST(MasterSignal, TheHolderOfTheLockFileRunningTheMaster) {
  vt_test::TempDir dir("vt_cfgsig");
  ASSERT_TRUE(dir.ok());
  std::string why;
  // No lock file: no master.
  EXPECT_EQ(findMasterPid(dir.path(), why), 0);
  EXPECT_NE(why.find("Vantrel_master.lock"), std::string::npos);
  // A lock file nobody holds (a master that died): no master.
  const std::string lock = dir.file("Vantrel_master.lock");
  spit(lock, "12345\n");
  EXPECT_EQ(findMasterPid(dir.path(), why), 0);
  EXPECT_NE(why.find("held by no process"), std::string::npos);
  // Held by a process that is not the master (this test): refused, naming the program.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = open(lock.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
    char b = 1;
    if (write(pipefd[1], &b, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(pipefd[1]);
  char b = 0;
  ASSERT_EQ(read(pipefd[0], &b, 1), 1);
  close(pipefd[0]);
  EXPECT_EQ(findMasterPid(dir.path(), why), 0);
  EXPECT_NE(why.find("pid " + std::to_string(child)), std::string::npos) << why;
  EXPECT_NE(why.find("not Vantrel_master"), std::string::npos) << why;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(executableName(getpid()), "configurator_test");
  EXPECT_EQ(updateSignal(Opt::OP_RECONFIG), SIGHUP);
  EXPECT_EQ(updateSignal(Opt::OP_STOP), SIGTERM);
  EXPECT_EQ(updateSignal(Opt::OP_RECYCLE), SIGINT);
  EXPECT_EQ(updateSignal(Opt::OP_NONE), 0);
}

TEST(ConfiguratorKeys, FirstKeyOfTheCycle) {
  vt_test::TempDir dir("vt_cfgkeys");
  ASSERT_TRUE(dir.ok());
  const std::string file = dir.file("Vantrel.cfg");
  const int32_t generated = VtConfig::generateShmKey(1, file);
  struct Case {
    const char* line;   // the key line of the master file
    const char* env;    // VANTREL_SHM_KEY; null: unset
    int32_t want;       // 0: the generated key of attempt 1
  } cases[] = {
      {"", "0x1234", 0},   // without the keyword the environment is not read
      {"VantrelConfigShmKey = 0\n", nullptr, 0},
      {"VantrelConfigShmKey = 0\n", "", 0},
      {"VantrelConfigShmKey = 0\n", "0", 0},
      {"VantrelConfigShmKey = 0\n", "0x1234", 0x1234},
      {"VantrelConfigShmKey = 0x4c4c0001\n", "0x1234", 0x4c4c0001},
  };
  for (const Case& c : cases) {
    spit(file, "VantrelUserid = " + std::to_string(getuid()) + "\n" + c.line);
    setenv("VANTREL_CONFIG", file.c_str(), 1);
    if (c.env)
      setenv("VANTREL_SHM_KEY", c.env, 1);
    else
      unsetenv("VANTREL_SHM_KEY");
    Configurator process(false);
    char name[] = "Vantrel_configurator";
    char* argv[] = {name, nullptr};
    process.initialize(1, argv);
    process.config();
    ASSERT_TRUE(process.haveMasterConfig()) << c.line;
    EXPECT_EQ(process.configObject()->firstKey(), c.want ? c.want : generated)
        << c.line << " / " << (c.env ? c.env : "(unset)");
    // Every key of the cycle is one of this master file's; another file's are not.
    EXPECT_TRUE(process.configObject()->isOwnKey(VtConfig::generateShmKey(254, file)));
    EXPECT_FALSE(process.configObject()->isOwnKey(VtConfig::generateShmKey(1, file + ".other")));
  }
  unsetenv("VANTREL_SHM_KEY");
  unsetenv("VANTREL_CONFIG");
}

}  // namespace
