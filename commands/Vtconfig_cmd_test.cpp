// vtconfig as a program, on a private odbc.ini and master configuration file, against SQLite
// and (when a server can be started) PostgreSQL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "commands/Vtconfig_cmd_text.h"
#include "tests/support/OdbcSupport.h"
#include "vtdbapi/DBConnectionPool.h"
#include "vtdbapi/TxObject.h"

namespace {

// Runs the built vtconfig in a child process and judges it by exit status, combined output and the
// master file it leaves. The fixture gives each test its own directory, master file and TMPDIR,
// passed on through the environment, and drops the tables so that -i meets an empty database. The
// ODBC setup and the PostgreSQL server are shared by the tests of one process. The fixture tests
// run once per data source; the command line cases need neither.
struct Result {
  int status = -1;
  std::string out;
};

// Runs vtconfig with args, input on its standard input; as nobody when as_nobody.
Result vtconfig(const std::vector<std::string>& args, const std::string& input = "", bool as_nobody = false) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // Both output streams go into one pipe, so the tests can search messages without knowing which
    // stream carried them.
    dup2(out[1], 2);
    // The child must drop its copy of the writing end, or it would never see the end of its own
    // standard input.
    close(in[1]);
    close(out[0]);
    if (as_nobody) {
      struct passwd* pw = getpwnam("nobody");
      // Groups go first: after setuid the process no longer has the right to change them. 126
      // marks a failure here and 127 a failed execv, apart from the statuses the tests expect.
      if (!pw || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(126);
    }
    std::vector<char*> argv = {const_cast<char*>(VT_VTCONFIG)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VT_VTCONFIG, argv.data());
    _exit(127);
  }
  close(in[0]);
  // While the parent held this end open, the read loop below would never reach the end of the
  // output.
  close(out[1]);
  // Written in full before any output is read, so the input has to be short enough for the pipe's
  // buffer.
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
  }
  // Ends the child's input; with an empty input string this is how the tests produce an end of
  // file at a question.
  close(in[1]);
  Result r;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // Waiting comes after the output has been drained, since a child blocked on a full pipe would
  // not exit.
  waitpid(pid, &status, 0);
  // -1 stands for a child ended by a signal, and matches no status the tests expect.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Has to stay below vtconfig: there, read and write mean the system calls, which these two helpers
// would hide. A file that cannot be read shows up as an empty string.
std::string read(const std::string& path) {
  std::string t;
  read_text_file(path, t);
  return t;
}
void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// node2 gets max_starters through its group g1 alone, which lets the display test see a value
// taken from a machine group.
const char* cluster = "MAX_TOP_DOGS = 3\nmachine localhost {\n    central_manager = true\n}\n"
                      "machine_group g1 {\n    max_starters = 2\n}\nmachine node2 {\n    machine_group = g1\n}\n";

class Vtconfig : public ::testing::TestWithParam<const char*> {
 protected:
  // Runs once for the suite; the PostgreSQL server is left to SetUp because not each run needs it.
  static void SetUpTestSuite() {
    odbc = new vt_test::PrivateOdbc;
    odbc->add_sqlite("vc_sqlite");
  }
  static void TearDownTestSuite() {
    delete pg;
    delete odbc;
    pg = nullptr;
    odbc = nullptr;
  }
  void SetUp() override {
    dsn = GetParam();
    // The server is started for the first test that asks for it (ctest runs each alone).
    if (dsn == "vc_pg" && !pg && pg_why.empty()) {
      // A failed start leaves its reason in pg_why, which keeps later tests from trying again and
      // becomes the skip message.
      pg = vt_test::PostgresServer::start(pg_why).release();
      if (pg) odbc->add_postgres(dsn, *pg);
    }
    if (dsn == "vc_pg" && !pg) GTEST_SKIP() << pg_why;
    dir = vt_test::odbc_temp_dir("vtconfig");
    // Opens the directory to other users, as one test runs the command as nobody.
    chmod(dir.c_str(), 0755);
    master = dir + "/Vantrel.cfg";
    write(dir + "/Vantrel_config", cluster);
    // VantrelConfigShmKey begins with the letters of VantrelConfig, so commenting out the shorter
    // keyword must not touch it.
    master_text = "VantrelUserid = vantrel\nVantrelConfig = Vantrel_config\nVantrelConfigShmKey = 0x77\nVantrelDB = " +
                  dsn + "\n";
    write(master, master_text);
    // A mode that differs from common defaults, so the first test can see that the rewrite
    // preserves it.
    chmod(master.c_str(), 0640);
    tmp = dir + "/tmp";
    // A TMPDIR of its own makes leftover temporary files visible.
    mkdir(tmp.c_str(), 0700);
    setenv("VANTREL_CONFIG", master.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    // A fresh database for each test: the tables of the last one dropped.
    ASSERT_EQ(DBConnectionPool::init(dsn, 1, 1), 0);
    {
      // The transaction ends with its block, before the pool is closed; vtconfig then opens its
      // own connections.
      TxObject tx(DBConnectionPool::Instance());
      for (const char* t : {"vt_schema", "vt_cluster", "vt_config", "vt_change", "vt_host"})
        tx.execute(std::string("DROP TABLE IF EXISTS ") + t);
    }
    DBConnectionPool::terminate();
  }
  void TearDown() override {
    unsetenv("VANTREL_CONFIG");
    unsetenv("TMPDIR");
    vt_test::odbc_remove_tree(dir);
  }

  static vt_test::PrivateOdbc* odbc;
  static vt_test::PostgresServer* pg;
  static std::string pg_why;
  std::string dsn, dir, master, master_text, tmp;
};

vt_test::PrivateOdbc* Vtconfig::odbc = nullptr;
vt_test::PostgresServer* Vtconfig::pg = nullptr;
std::string Vtconfig::pg_why;

TEST_P(Vtconfig, InitialiseThenDisplayAndChange) {
  Result r = vtconfig({"-i", "-q"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Vantrel tables are being created in the " + dsn + " database."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("vtconfig: The database initialization has completed."), std::string::npos);
  // VantrelConfig commented, the key line kept, mode kept.
  EXPECT_EQ(read(master), "VantrelUserid = vantrel\n#VantrelConfig = Vantrel_config\nVantrelConfigShmKey = 0x77\n"
                          "VantrelDB = " + dsn + "\n");
  struct stat st;
  ASSERT_EQ(stat(master.c_str(), &st), 0);
  // The master file is replaced and not edited in place, so its mode has to be carried over.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Two hosts times two keywords, answered host by host: the default has 3 and no max_starters,
  // while node2 falls back to the default 3 and to the 2 of its group.
  r = vtconfig({"-h", "default", "node2", "-d", "MAX_TOP_DOGS", "max_starters"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "MAX_TOP_DOGS = 3\nNo configured default value has been set for max_starters.\n"
            "No configured value has been set for MAX_TOP_DOGS on node2.\nThe configured default value: 3 is used.\n"
            "No configured value has been set for max_starters on node2.\n"
            "The configured value from machine group g1 2 is used.\n");
  // The item arrives as three arguments and has to be joined before it is applied.
  r = vtconfig({"-c", "MAX_TOP_DOGS", "=", "5"});
  ASSERT_EQ(r.status, 0) << r.out;
  r = vtconfig({"-d", "MAX_TOP_DOGS"});
  EXPECT_EQ(r.out, "MAX_TOP_DOGS = 5\n");
  r = vtconfig({"-c", "MAX_TOP_DOGS=many"});
  // An exit status keeps eight bits: -3 from vt_config arrives as 256 - 3 = 253.
  EXPECT_EQ(r.status, 253) << r.out;
  EXPECT_NE(r.out.find("2544-013"), std::string::npos);
  r = vtconfig({"-h", "bad;host", "-d", "MAX_TOP_DOGS"});
  EXPECT_EQ(r.status, 255) << r.out;   // -1 from vt_config
  EXPECT_NE(r.out.find("is not a host name"), std::string::npos);

  // Data present: the question; "n" (and the end of input) leave database and file alone.
  std::string before = read(master);
  // A plain refusal, the end of input, and an unknown answer followed by a capital "N" all have to
  // count as no, with status 0.
  for (const char* answer : {"n\n", "", "x\nN\n"}) {
    r = vtconfig({"-i"}, answer);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("already contains Vantrel configuration data"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The database was not initialized."), std::string::npos) << r.out;
    EXPECT_EQ(read(master), before);
  }
  // The value 5 set by -c shows that the refused runs did not reload the 3 from the file.
  r = vtconfig({"-d", "MAX_TOP_DOGS"});
  EXPECT_EQ(r.out, "MAX_TOP_DOGS = 5\n");
  // "y" to both questions replaces it from -f.
  r = vtconfig({"-i", "-f", dir + "/Vantrel_config"}, "y\ny\n");
  EXPECT_EQ(r.status, 0) << r.out;
  // Back to 3, the file's value. -f was needed because the first -i had commented out
  // VantrelConfig.
  r = vtconfig({"-d", "MAX_TOP_DOGS"});
  EXPECT_EQ(r.out, "MAX_TOP_DOGS = 3\n");
}

TEST_P(Vtconfig, AFailedSetUpLeavesTheMasterFileAlone) {
  write(dir + "/bad", "MAX_TOP_DOGS = many\n");
  Result r = vtconfig({"-i", "-q", "-f", dir + "/bad"});
  EXPECT_EQ(r.status, 253) << r.out;
  EXPECT_NE(r.out.find("The database was not initialized."), std::string::npos);
  // The VantrelConfig line is still active, so the rewrite prepared in memory was not written.
  EXPECT_EQ(read(master), master_text);

  // No file to load: exit 1, the file unchanged.
  write(master, "VantrelUserid = nosuchuser_vt\nVantrelDB = " + dsn + "\n");
  std::string text = read(master);
  r = vtconfig({"-i", "-q"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("2544-012"), std::string::npos) << r.out;
  EXPECT_EQ(read(master), text);

  // No data source anywhere.
  write(master, "VantrelUserid = vantrel\nVantrelConfig = Vantrel_config\n");
  r = vtconfig({"-i", "-q"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("2544-011"), std::string::npos);
  r = vtconfig({"-d", "MAX_TOP_DOGS"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("2544-017"), std::string::npos);
}

TEST_P(Vtconfig, ALocationFileNamesTheSourceAndTheMasterFileFollows) {
  // The location file lies beside the master file; its comment line has to be skipped to find the
  // name.
  write(dir + "/Vantrel.cfgloc", "# the configuration database\n" + dsn + "\n");
  // The commented line must stay as it is, the active "other" must become a comment, and the new
  // VantrelDB line goes to the end.
  write(master, "VantrelUserid = vantrel\n#VantrelDB = older\nVantrelDB = other\nVantrelConfig = Vantrel_config\n");
  Result r = vtconfig({"-i", "-q"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read(master), "VantrelUserid = vantrel\n#VantrelDB = older\n#VantrelDB = other\n"
                          "#VantrelConfig = Vantrel_config\nVantrelDB = " + dsn + "\n");
  // No master file: one is made, naming the source.
  unlink(master.c_str());
  // With no master file there is no VantrelConfig to follow, so the file is named with -f; the new
  // master file has just the three standard lines.
  r = vtconfig({"-i", "-q", "-f", dir + "/Vantrel_config"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read(master), "VantrelUserid = vantrel\nVantrelGroupid = vantrel\nVantrelDB = " + dsn + "\n");
}

TEST_P(Vtconfig, ATopologyFileIsConvertedIntoTemporaryFilesThatGoAway) {
  write(dir + "/topo", "vt-config:\nSCHEDULER_TYPE = BACKFILL\nmachine localhost {\n}\n");
  // Without VantrelConfig the topology file is the file under test in the list.
  write(master, "VantrelUserid = vantrel\nVantrelDB = " + dsn + "\n");
  Result r = vtconfig({"-i", "-q", "-t", dir + "/topo"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(dir + "/topo\n"), std::string::npos) << r.out;   // its own name in the list
  r = vtconfig({"-d", "SCHEDULER_TYPE"});
  EXPECT_EQ(r.out, "SCHEDULER_TYPE = BACKFILL\n");
  // rmdir succeeds on an empty directory alone, which proves that both temporary files are gone.
  EXPECT_EQ(rmdir(tmp.c_str()), 0) << "temporary files left in " << tmp;
}

// Root drops to nobody for the run. Another user keeps his identity and instead gets a master file
// whose administrator does not exist, so the name check refuses him.
TEST_P(Vtconfig, SetUpIsForRootOrTheAdministrator) {
  if (geteuid() == 0) {
    Result r = vtconfig({"-i", "-q"}, "", true);
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("vtconfig: 2539-615 The -i command must be run as root."), std::string::npos) << r.out;
  } else {
    write(master, "VantrelUserid = nosuchuser_vt\nVantrelDB = " + dsn + "\n");
    Result r = vtconfig({"-i", "-q"});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("2539-615"), std::string::npos);
  }
}

// The names are data source names; SetUp recognizes "vc_pg" to start the server or skip the test.
INSTANTIATE_TEST_SUITE_P(Backends, Vtconfig, ::testing::Values("vc_sqlite", "vc_pg"));

// These cases end before the ODBC library or a master file is needed. Conflicting actions give 1
// in whichever order they come, while missing operands, misplaced options and unknown letters give
// 255.
TEST(VtconfigCommandLine, UsageAndExits) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"-?"}, 1, "Usage: vtconfig"},
      {{"-H"}, 0, "Options:"},
      {{}, 255, "Usage: vtconfig"},
      {{"-q"}, 255, "Usage: vtconfig"},
      {{"-d", "A", "-c", "B=1"}, 1, "2512-038 The -d option and the -c option are not compatible."},
      {{"-i", "-d", "A"}, 1, "2512-038 The -i option and the -d option are not compatible."},
      {{"-c", "B=1", "-i"}, 1, "2512-038 The -i option and the -c option are not compatible."},
      {{"-c"}, 255, "Usage"},
      {{"-f", "x"}, 255, "Usage"},
      {{"-h", "n1"}, 255, "Usage"},
      {{"-c", "word", "A=1"}, 255, "Usage"},
      {{"-c", "A<=1"}, 255, "Usage"},
      {{"-x"}, 255, "Usage"},
      {{"-d", "caf\xc3\xa9"}, 255, "2512-297"},
  };
  for (const Case& c : cases) {
    Result r = vtconfig(c.args);
    EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]) << ": " << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
}

}  // namespace
