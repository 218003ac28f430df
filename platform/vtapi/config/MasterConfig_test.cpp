/*
 * Exercises the master file from its path to its use: where the path comes from, what a parse
 * yields or refuses, the bounded read, the rewrite that must replace a file whole or leave it
 * alone, and the effect of a full configuration read on the process. The tests work on real files
 * in a temporary directory held by the fixture, which also puts the environment variable back
 * afterwards. A recurring pattern is a good read followed by refused ones, after which the earlier
 * state must still be there. The rewrite test is a table of rows, and some of them run only as
 * root.
 */
#include "config/MasterConfig.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/VtTestSupport.h"
#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "sync/SemaphoreConfig.h"

namespace {

// The environment belongs to the whole process, so the value found at the start is saved and put
// back; otherwise one test's master file would still be named when the next one runs.
class MasterConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.ok());
    dir = tmp.path();
    const char* old = getenv("VANTREL_CONFIG");
    // Kept apart from the text, because a variable that is set but empty must be restored as empty
    // and not removed.
    had_env = old != nullptr;
    if (old) old_env = old;
  }
  void TearDown() override {
    if (had_env) setenv("VANTREL_CONFIG", old_env.c_str(), 1);
    else unsetenv("VANTREL_CONFIG");
  }

  // The stream is a temporary that closes at the end of its statement, so the text is in the file
  // before the path is returned. A second call with the same name replaces the content.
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

// Unset and empty must both give the default. With the variable set, file_path returns the name
// whether or not the file exists, while get_vantrel_cfg returns it once the file is there.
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
  // The indented, lower-case line without spaces round its equals sign checks trimming and that
  // keywords match in any case.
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
  // "none" leaves the database name empty, so its flag stays off and the sum is 2 + 8 = 10.
  EXPECT_EQ(m.source_flags(), MasterConfig::SOURCE_FILES | MasterConfig::SOURCE_SHM_KEY);

  // Read into the same object on purpose: the user, key and key flag of the first file must not
  // survive into the second.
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
  // Fatal on a mismatch, since the checks below index the list.
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[0], bad + ":2: unknown keyword \"VantrelShmKey\"");
  EXPECT_EQ(errors[1], bad + ":3: VantrelConfigShmKey \"-4\" is not a 32-bit number");
  EXPECT_EQ(errors[2], bad + ":4: VantrelUserid is already set at line 1");
  EXPECT_EQ(errors[3], bad + ":5: expected \"keyword = value\"");
  EXPECT_EQ(errors[4], bad + ":6: VantrelGroupid has no value");
  EXPECT_EQ(m.userid(), "keep");
  EXPECT_EQ(m.path(), good);

  // read appends to the list, so it is emptied to make the next fault errors[0].
  errors.clear();
  EXPECT_FALSE(m.read(dir + "/missing.cfg", errors));
  EXPECT_EQ(errors[0], dir + "/missing.cfg: cannot open the master configuration file: No such file or directory");
}

TEST_F(MasterConfigTest, ReadTextIsBounded) {
  std::string text = "kept", error;
  // One byte above the bound here and exactly the bound in full.cfg below, so a limit that is off
  // by one in either direction fails the test.
  std::string big = write("big.cfg", std::string(MasterConfig::MAX_FILE_SIZE + 1, '#'));
  EXPECT_FALSE(MasterConfig::read_text(big, text, error));
  EXPECT_EQ(error, big + ": the master configuration file is larger than 1048576 bytes");
  // A directory can be opened for reading, so it is the file type check that turns it away.
  EXPECT_FALSE(MasterConfig::read_text(dir, text, error));
  EXPECT_EQ(error, dir + ": the master configuration file is not a regular file");
  std::string fifo = dir + "/fifo.cfg";   // refused at once, not waited on
  // A FIFO with no writer would block an ordinary open for reading; this test would then hang
  // instead of failing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(MasterConfig::read_text(fifo, text, error));
  EXPECT_EQ(text, "kept");
  std::string full = write("full.cfg", std::string(MasterConfig::MAX_FILE_SIZE, '#'));
  ASSERT_TRUE(MasterConfig::read_text(full, text, error)) << error;
  EXPECT_EQ(text.size(), MasterConfig::MAX_FILE_SIZE);
}

// The rewrite every writer of the master file goes through (the configurator's key line,
// vtconfig -i). Rows marked root need root: they give files to nobody or run the rewrite
// as nobody.
TEST_F(MasterConfigTest, ReplaceTextKeepsModeOwnerAndLinkOrLeavesTheFile) {
  enum Link { NO_LINK, TO_FILE, DANGLING };
  enum Dir { OPEN, LOCKED, MISSING };
  // One row of the table: the first fields set the scene in a folder of its own, and ok says
  // whether the rewrite must succeed.
  struct Case {
    const char* name;
    mode_t mode;          // of the file there; 0: none
    bool nobody_owns;     // under root: the file belongs to nobody
    bool nobody_runs;     // under root: the directory belongs to nobody, who rewrites
    Link link;
    Dir dir;
    bool big;             // a text above MAX_FILE_SIZE
    bool root;            // the row needs root
    bool ok;
  } cases[] = {
      {"mode kept", 0640, false, false, NO_LINK, OPEN, false, false, true},
      {"a new file is made 0644", 0, false, false, NO_LINK, OPEN, false, false, true},
      {"through a link: the target rewritten, the link kept", 0600, false, false, TO_FILE, OPEN, false, false, true},
      {"a link to nothing: refused", 0, false, false, DANGLING, OPEN, false, false, false},
      {"a missing directory: refused", 0, false, false, NO_LINK, MISSING, false, false, false},
      {"a text above the bound: refused", 0644, false, false, NO_LINK, OPEN, true, false, false},
      {"a directory not writable: the file unchanged", 0644, true, true, NO_LINK, LOCKED, false, false, false},
      {"owner and set-user-id bit kept", 04750, true, false, NO_LINK, OPEN, false, true, true},
      {"another owner's file: refused, nothing left beside it", 0644, false, true, NO_LINK, OPEN, false, true, false},
  };
  // Root is not held back by directory permission bits, so the locked row would succeed under
  // root. That row sets nobody_runs: under root the rewrite runs as nobody, and otherwise the
  // test's own user does it directly.
  const bool root = geteuid() == 0;
  struct passwd* nobody = root ? getpwnam("nobody") : nullptr;
  if (root && !nobody) GTEST_SKIP() << "running as root and there is no user nobody";
  if (root) {
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);   // nobody reaches the rows' folders
  }
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root && !root) continue;
    const bool as_nobody = root && c.nobody_runs;
    std::string folder = dir + "/row" + std::to_string(row++);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string file = folder + "/Vantrel.cfg";
    if (c.mode) {
      std::ofstream(file) << "VantrelUserid = old\n";
      ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
      if (root && c.nobody_owns) { ASSERT_EQ(chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0); }
      ASSERT_EQ(chmod(file.c_str(), c.mode), 0);   // chown cleared the set-id bits
    }
    std::string path = file;
    if (c.link != NO_LINK) {
      path = folder + "/link.cfg";
      // The target is a bare name, so the link resolves inside the row's folder; nothing.cfg is
      // never created there.
      ASSERT_EQ(symlink(c.link == TO_FILE ? "Vantrel.cfg" : "nothing.cfg", path.c_str()), 0);
    }
    if (c.dir == MISSING) path = folder + "/no/such/Vantrel.cfg";
    if (as_nobody) { ASSERT_EQ(chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0); }
    // Locked after the file is in place. Mode 0555 still lets the file be found but forbids
    // creating the temporary one beside it.
    if (c.dir == LOCKED) { ASSERT_EQ(chmod(folder.c_str(), 0555), 0); }
    // Owner, mode and inode before the call. The inode later tells a replaced file from an
    // untouched one.
    struct stat before = {};
    if (c.mode) { ASSERT_EQ(stat(file.c_str(), &before), 0); }
    const std::string text = c.big ? std::string(MasterConfig::MAX_FILE_SIZE + 1, '#') : "VantrelUserid = new\n";

    bool ok = false;
    std::string error;
    if (!as_nobody) {
      ok = MasterConfig::replace_text(path, text, error);
    } else {
      // Giving up root cannot be undone in this process, so a child does it and runs the rewrite.
      // Its result comes back as the exit status and its error text through the pipe.
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(fds[0]);
        // The groups and the group id go first, because after setuid the process no longer has the
        // right to change them. Status 3 marks a failed switch, so it is not mistaken for a
        // refused rewrite.
        if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
        std::string why;
        bool done = MasterConfig::replace_text(path, text, why);
        if (::write(fds[1], why.data(), why.size()) < 0) _exit(4);
        // _exit leaves without running the exit handlers or flushing the buffers the child
        // inherited from the test program.
        _exit(done ? 0 : 1);
      }
      // The parent must close its copy of the write end, or the read loop below would never see
      // end of file.
      close(fds[1]);
      char buf[512];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) error.append(buf, static_cast<size_t>(n));
      close(fds[0]);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // 0 and 1 are answers from the rewrite; a higher status or a signal means the row was not
      // tried properly.
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << status;
      ok = WEXITSTATUS(status) == 0;
    }
    // Unlocked before the check that may end the test, since entries cannot be removed from a
    // directory without write permission.
    if (c.dir == LOCKED) chmod(folder.c_str(), 0755);
    ASSERT_EQ(ok, c.ok) << error;

    struct stat after = {};
    if (c.ok) {
      EXPECT_EQ(slurp(file), text);
      ASSERT_EQ(stat(file.c_str(), &after), 0);
      // The row with 04750 would show 0750 here if the mode were set before the owner, as a change
      // of owner can drop the set-user-id bit.
      EXPECT_EQ(after.st_mode & 07777, c.mode ? c.mode : 0644u);
      EXPECT_EQ(after.st_uid, c.mode ? before.st_uid : geteuid());
      // The group is compared for existing files alone: that of a new file can come from its
      // directory instead of the process.
      if (c.mode) { EXPECT_EQ(after.st_gid, before.st_gid); }
      if (c.mode) {
        EXPECT_NE(after.st_ino, before.st_ino);   // replaced by rename, never half-written
      }
      struct stat l;
      // lstat looks at the link itself; a rename over the link would have left a regular file
      // under that name.
      if (c.link == TO_FILE) { EXPECT_TRUE(lstat(path.c_str(), &l) == 0 && S_ISLNK(l.st_mode)); }
    } else {
      EXPECT_NE(error.find(path), std::string::npos) << error;
      if (c.mode) {
        EXPECT_EQ(slurp(file), "VantrelUserid = old\n");
        ASSERT_EQ(stat(file.c_str(), &after), 0);
        // The same inode shows that no rename took place, so the file was not even replaced by an
        // equal copy.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode & 07777, c.mode);
      }
    }
    // Nothing but the file and the link is left in the folder.
    std::set<std::string> names;
    // A forgotten temporary file would show up here as an extra name beginning with .Vantrel.cfg.
    // In the row with another owner's file, nobody can create it but cannot give it to root, so
    // this checks the removal after a failed fchown.
    if (DIR* d = opendir(folder.c_str())) {
      while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.insert(e->d_name);
      closedir(d);
    }
    std::set<std::string> want;
    // The file is expected if it was there at the start or if a successful rewrite made it.
    if (c.mode || c.ok) want.insert("Vantrel.cfg");
    if (c.link != NO_LINK) want.insert("link.cfg");
    EXPECT_EQ(names, want);
  }
}

TEST_F(MasterConfigTest, ReadInstallsAndAFailedRereadChangesNothing) {
  std::string master = write("Vantrel.cfg", "VantrelConfig = Vantrel_config\n");
  write("Vantrel_config", "MAX_TOP_DOGS = 4\nuser alice {\n  maxjobs = 2\n}\n");
  setenv("VANTREL_CONFIG", master.c_str(), 1);

  VtConfig process_config;
  // Each read of the process configuration in this test is made between p and v of the
  // configuration lock.
  configuration_lock().p("test");
  ASSERT_EQ(process_config.read(), 0);
  configuration_lock().v("test");
  // The pointer and the counter are remembered, to show later that the refused reads neither
  // installed a new cluster nor counted as a pass.
  VtCluster* cluster = VtConfig::this_cluster;
  int pass = VtConfig::global_config_count;
  ASSERT_TRUE(cluster);
  EXPECT_EQ(cluster->max_top_dogs(), 4);
  EXPECT_EQ(VtConfig::current()->master().path(), master);
  EXPECT_EQ(VtConfig::current()->config_file(), dir + "/Vantrel_config");

  // A broken file (and then a missing one, and a database source) is refused whole.
  write("Vantrel_config", "MAX_TOP_DOGS = 9\nuser alice {\n  maxjobs = lots\n}\n");
  configuration_lock().p("test");
  // MAX_TOP_DOGS = 9 comes before the faulty maxjobs, so the 4 found afterwards shows that a
  // refused file is not applied in part.
  EXPECT_EQ(process_config.read(), -1);
  unlink((dir + "/Vantrel_config").c_str());
  EXPECT_EQ(process_config.read(), -1);
  write("Vantrel.cfg", "VantrelConfig = Vantrel_config\nVantrelDB = vtdb\n");
  // The cluster file is put back, so that the next refusal no longer comes from its absence.
  write("Vantrel_config", "");
  EXPECT_EQ(process_config.read(), -1);
  // Neither a file nor a database nor hosts are named here, so there is no source to read from.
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
  // The database case again, through StanzaTrees::load, because read returns just -1 and the
  // wording of the fault is wanted here. The master file was overwritten above, so it is written
  // anew.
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
  // The order is that of the line, and the double space between two names adds no empty host.
  EXPECT_EQ(m.config_hosts(), (std::vector<std::string>{"cfg1", "127.0.0.1", "cfg2.example.com"}));
  EXPECT_EQ(m.config_port(), 9700);
  // The first file named a cluster file and this one does not, so the flag for files must be gone
  // too.
  EXPECT_EQ(m.source_flags(), MasterConfig::SOURCE_HOSTS);
  // A named database wins over the hosts: no flag 4.
  std::string both = write("both.cfg", "VantrelDB = vtdb\nVantrelConfigHosts = cfg1\n");
  ASSERT_TRUE(m.read(both, errors));
  EXPECT_EQ(m.source_flags(), MasterConfig::SOURCE_DB);

  // Each row becomes a file of one line, so its fault must carry line number 1. The two numeric
  // ports lie outside 1 to 65535, one on each side.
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
    // Exactly one error: a bad value is reported once, without a second message following from it.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(bad + ":1: "), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.fault), std::string::npos) << errors[0];
  }
  EXPECT_EQ(m.path(), both);   // the record of the last good read stays
}

}  // namespace
