/*
 * Exercises the configuration segment against real System V segments and semaphore sets, with a
 * master file, cluster file and configurator script in a temporary directory. The fixture derives
 * its keys from the master file's path and removes whatever lies under them before and after each
 * test, since such objects outlive the process. write_segment plays the configurator: it takes the
 * lock, attaches, writes the image and sets the mode. The tests then read through VtShmConfig or
 * VtConfig, often after spoiling the segment with raw shm calls. Environment variables and the
 * default printer are shared by the whole process, so SetUp and TearDown must stay paired.
 */
#include "config/VtShmConfig.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/ConfigBuffers.h"
#include "config/ConfigFile.h"
#include "config/MasterConfig.h"
#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "config/VtConfigStats.h"
#include "log/Printer.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtTestSupport.h"

namespace {

// The name goes into the master file as VantrelUserid, so adminUid gives the uid of the test
// process and the segments it creates pass the owner check. A uid without a passwd entry falls
// back to root.
std::string me() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "root";
}

// Size 0 and flags 0 make both calls pure lookups: a missing object gives -1 and is skipped, not
// created. A removed segment that is still attached somewhere keeps its memory until the last
// detach.
void remove_ipc(key_t key) {
  int id = shmget(key, 0, 0);
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  int sem = semget(key, 0, 0);
  if (sem >= 0) semctl(sem, 0, IPC_RMID);
}

class VtShmConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.ok());
    dir = tmp.path();
    // node3 is in this file but in none of the segments written below, so finding it later shows
    // that the files were read.
    write("cluster.cfg", "CLUSTER_NAME = alpha\nmachine node2 {\n  address = 127.0.0.2\n}\n"
                         "machine node3 {\n  address = 127.0.0.3\n}\nclass short {\n}\n");
    // The configurator path points into the temporary directory, where nothing exists until a test
    // writes a script there.
    master_path = write("Vantrel.cfg", "VantrelUserid = " + me() +
                                           "\nVantrelConfig = cluster.cfg\nVantrelConfigurator = " +
                                           dir + "/configurator\n");
    std::vector<std::string> errors;
    ASSERT_TRUE(master.read(master_path, errors)) << errors[0];
    // The keys of attempts 1 to 4 cover the first key and the next ones a refused segment leads
    // to. The set drops duplicates.
    for (int a = 1; a <= 4; ++a) keys.insert(VtConfig::generateShmKey(a, master_path));
    for (key_t k : keys) remove_ipc(k);
    const char* old = getenv("VANTREL_CONFIG");
    // The value is copied before setenv, which may invalidate the pointer from getenv. had_env
    // tells an unset variable from an empty one.
    if (old) old_env = old, had_env = true;
    setenv("VANTREL_CONFIG", master_path.c_str(), 1);
    unsetenv("VANTREL_SHM_KEY");
    unsetenv("VANTREL_MACHINE");
    // The lambda holds this, so TearDown has to take the capture off before the fixture is
    // destroyed.
    Printer::defPrinter()->set_capture([this](uint64_t, const char* l) { messages.push_back(l); });
  }
  void TearDown() override {
    Printer::defPrinter()->set_capture(nullptr);
    for (key_t k : keys) remove_ipc(k);
    if (had_env) setenv("VANTREL_CONFIG", old_env.c_str(), 1);
    else unsetenv("VANTREL_CONFIG");
    unsetenv("VANTREL_MACHINE");
  }

  // The temporary stream closes at the end of its statement, so the text is in the file before the
  // path is returned. An existing file is truncated in place and keeps its permission bits.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  bool logged(const std::string& part) const {
    for (const std::string& m : messages)
      if (m.find(part) != std::string::npos) return true;
    return false;
  }

  // Writes the configuration of text into the segment of key, as the configurator does,
  // with the statistics of the sources now; mode 0744 unless told otherwise.
  void write_segment(key_t key, const std::string& text, mode_t mode = 0744) {
    // An ASSERT that fails in this helper returns from the helper alone; the calling test goes on.
    ConfigFile file;
    ASSERT_TRUE(file.parse(text, dir + "/cluster.cfg"));
    std::vector<std::string> errors;
    std::unique_ptr<StanzaTrees> trees = StanzaTrees::build(file, errors);
    ASSERT_TRUE(trees) << errors[0];
    ConfigBuffers b;
    std::string why;
    ASSERT_TRUE(b.prepareShmBuffers(*trees, ConfigBuffers::SHM_COMMAND, why)) << why;
    VtShmConfig shm(key, VtShmConfig::ATTACH_CREATE, VtShmConfig::adminUid(master));
    // The lock comes before the attach, so no other configurator can create or replace the segment
    // in between.
    shm.lock();
    shm.attachShm();
    ASSERT_TRUE(shm.verifyShm());
    std::vector<int32_t> types(ConfigBuffers::SHM_TYPES, ConfigBuffers::SHM_TYPES + 6);
    // The statistics describe the files on disk, not text. A segment whose text differs from
    // cluster.cfg therefore still counts as current, which the last test relies on.
    shm.writeImage(VtConfigStats::collect(master), types, b.buffers());
    // The mode comes last because 0744 is what tells readers the image is complete. Leaving the
    // function then detaches and releases the lock through the destructor.
    ASSERT_EQ(shm.setShmMode(mode), 0);
  }

  key_t first() const { return VtConfig::generateShmKey(1, master_path); }

  vt_test::TempDir tmp;
  std::string dir, master_path, old_env;
  bool had_env = false;
  MasterConfig master;
  std::set<key_t> keys;
  std::vector<std::string> messages;
};

TEST_F(VtShmConfigTest, KeysFollowTheMasterFile) {
  key_t k1 = VtConfig::generateShmKey(1, master_path);
  EXPECT_EQ(k1, VtConfig::generateShmKey(1, master_path));
  EXPECT_NE(k1, VtConfig::generateShmKey(2, master_path));
  EXPECT_NE(k1, VtConfig::generateShmKey(1, dir + "/other.cfg"));
  // The same file by another path name gives the same key.
  ASSERT_EQ(symlink(master_path.c_str(), (dir + "/link.cfg").c_str()), 0);
  EXPECT_EQ(k1, VtConfig::generateShmKey(1, dir + "/link.cfg"));
  // Key 0 is IPC_PRIVATE, which would give each caller a separate segment, and 0xffffffff is -1,
  // the error value of ftok.
  for (int a = 1; a <= VtShmConfig::MAX_ATTEMPTS; ++a) {
    key_t k = VtConfig::generateShmKey(a, master_path);
    ASSERT_NE(k, 0);
    ASSERT_NE(static_cast<uint32_t>(k), 0xffffffffu);
  }

  struct Case {
    const char* key_line;   // null: no VantrelConfigShmKey line
    const char* env;        // null: VANTREL_SHM_KEY unset
    bool use_env;
    // Since 0 is not a usable key, it can stand for the generated one. For example, key line "0"
    // with environment "0x1234" expects 0x1234 when use_env is true, but generateShmKey(1, path)
    // when it is false.
    key_t expect;           // 0: generateShmKey(1)
  } cases[] = {
      {"0x4c4c0001", nullptr, true, 0x4c4c0001},
      {"0x4c4c0001", "0x1234", true, 0x4c4c0001},
      {"0", nullptr, true, 0},
      {"0", "", true, 0},
      {"0", "0", true, 0},
      {"0", "0x1234", true, 0x1234},
      {"0", "0x1234", false, 0},       // a set-user-id run ignores the environment
      {"0", "junk", true, 0},
      {nullptr, "0x1234", true, 0},    // without the keyword the environment is not asked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key_line ? c.key_line : "-") + " / " + (c.env ? c.env : "-"));
    std::string path = write("k.cfg", std::string("VantrelConfig = cluster.cfg\n") +
                                          (c.key_line ? std::string("VantrelConfigShmKey = ") + c.key_line + "\n" : ""));
    MasterConfig m;
    std::vector<std::string> errors;
    ASSERT_TRUE(m.read(path, errors));
    if (c.env) setenv("VANTREL_SHM_KEY", c.env, 1);
    else unsetenv("VANTREL_SHM_KEY");
    // The generated key follows k.cfg, the file this case reads, not the fixture's master_path.
    EXPECT_EQ(VtShmConfig::firstKey(m, c.use_env), c.expect ? c.expect : VtConfig::generateShmKey(1, path));
  }
  unsetenv("VANTREL_SHM_KEY");
}

TEST_F(VtShmConfigTest, AWrittenSegmentIsReadBackWhole) {
  key_t key = first();
  write_segment(key, "CLUSTER_NAME = alpha\nmachine node2 {\n  address = 127.0.0.2\n}\n");
  // The writer object is gone by now; the segment stays under its key until it is removed.
  VtShmConfig reader(key, VtShmConfig::ATTACH_EXISTING, VtShmConfig::adminUid(master));
  reader.attachShm();
  EXPECT_TRUE(reader.verifyShm());
  ShmImage image;
  std::string why;
  ASSERT_TRUE(reader.readImage(image, why)) << why;
  EXPECT_EQ(image.stats, VtConfigStats::collect(master));
  EXPECT_TRUE(image.stats.isUpToDate());
  ASSERT_EQ(image.buffers.size(), 6u);
  std::vector<std::string> errors;
  std::unique_ptr<StanzaTrees> trees = ConfigBuffers::readShmBuffers(image.buffers, master, errors);
  ASSERT_TRUE(trees);
  EXPECT_STREQ(trees->local_cluster()->name().c_str(), "alpha");
  EXPECT_TRUE(trees->find("node2", VT_MACHINE_STANZA)->has_address("127.0.0.2"));
  struct ipc_perm perm;
  ASSERT_EQ(reader.getShmPerm(perm), 0);
  // The mask drops status flags the system may keep in mode above the nine permission bits.
  EXPECT_EQ(perm.mode & 0777, 0744);
}

TEST_F(VtShmConfigTest, ABadSegmentIsRefusedNamingKeyAndCauseAndTheNextKeyIsTried) {
  struct Case {
    const char* what;
    const char* cause;
    void (*spoil)(key_t key);
  } cases[] = {
      {"foreign content", "magic",
       [](key_t key) {
         // The segment from write_segment has at least MIN_SEGMENT (65536) bytes, so asking for
         // 4096 finds that one despite IPC_CREAT. The 19 bytes copied to its start cover the 8
         // bytes of the magic.
         int id = shmget(key, 4096, IPC_CREAT | 0744);
         char* p = static_cast<char*>(shmat(id, nullptr, 0));
         memcpy(p, "SOMEONE ELSE'S DATA", 19);
         shmdt(p);
       }},
      {"writable by group", "writable by group or others",
       [](key_t key) {
         int id = shmget(key, 0, 0);
         struct shmid_ds ds;
         shmctl(id, IPC_STAT, &ds);
         // 0764 is 0744 plus the group write bit 020; the content stays valid, so the mode alone
         // is the cause.
         ds.shm_perm.mode = 0764;
         shmctl(id, IPC_SET, &ds);
       }},
      {"owner given away", "its owner (uid 65534)",
       [](key_t key) {
         int id = shmget(key, 0, 0);
         struct shmid_ds ds;
         shmctl(id, IPC_STAT, &ds);
         // IPC_SET changes the owner but not the creator. The test user, still the creator, may
         // therefore remove the segment afterwards.
         ds.shm_perm.uid = 65534;
         shmctl(id, IPC_SET, &ds);
       }},
      {"created by another user", "its creator (uid 65534)",
       [](key_t key) {
         // IPC_SET cannot change a creator, so the segment is removed and made anew by a child
         // that has switched to uid 65534. The child leaves with _exit to skip the exit handlers
         // inherited from the test process.
         int id = shmget(key, 0, 0);
         shmctl(id, IPC_RMID, nullptr);
         pid_t pid = fork();
         if (pid == 0) {
           if (setuid(65534) != 0) _exit(1);
           _exit(shmget(key, 4096, IPC_CREAT | 0744) >= 0 ? 0 : 1);
         }
         int st = 0;
         waitpid(pid, &st, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case left its spoiled segment under the first key; each case has to start from
    // none.
    for (key_t k : keys) remove_ipc(k);
    key_t key = first();
    write_segment(key, "machine node2 {\n}\n");
    // The lambdas capture nothing and convert to plain function pointers, which is why they can be
    // compared here.
    if (c.spoil == cases[3].spoil && getuid() != 0) continue;   // needs root to make it
    c.spoil(key);
    int attempts = 0;
    std::vector<std::string> refusals;
    std::unique_ptr<VtShmConfig> shm = VtShmConfig::attachFirstGood(master, key, attempts, refusals);
    ASSERT_TRUE(shm);
    // Attempt 1 is refused and attempt 2 succeeds, hence two attempts but one refusal.
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(shm->key(), VtConfig::generateShmKey(2, master_path));
    ASSERT_EQ(refusals.size(), 1u);
    char k[16];
    // "0x" and eight digits take 10 characters plus the terminator. The cast is needed because
    // key_t is signed and %x expects an unsigned value.
    snprintf(k, sizeof k, "0x%08x", static_cast<unsigned>(key));
    EXPECT_NE(refusals[0].find(k), std::string::npos) << refusals[0];
    EXPECT_NE(refusals[0].find(c.cause), std::string::npos) << refusals[0];
    // A reader refuses it too, with the same cause.
    std::string why;
    EXPECT_FALSE(VtConfig::readFromShm(master, key, why));
    EXPECT_NE(why.find(c.cause), std::string::npos) << why;
  }
}

TEST_F(VtShmConfigTest, ReadersCheckTheirCopy) {
  key_t key = first();
  write_segment(key, "machine node2 {\n}\n");
  int id = shmget(key, 0, 0);
  char* p = static_cast<char*>(shmat(id, nullptr, 0));
  // shmat reports failure as the pointer -1, not as null.
  ASSERT_NE(p, reinterpret_cast<char*>(-1));
  struct Case {
    const char* what;
    // Offsets into the raw segment, so they must follow any change of the layout. With the low
    // byte stored first, flipping bit 0 at offset 8 turns version 1 into 0, and at offset 16 it
    // makes an even generation odd.
    size_t at;
    unsigned char flip;
    const char* cause;
  } cases[] = {
      {"a changed byte of the body", 300, 0x20, "checksum"},
      {"another layout version", 8, 0x01, "layout version"},
      {"a length beyond the segment", 28, 0x40, "lengths outside the segment"},
      {"a write in progress", 16, 0x01, "being rewritten"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    p[c.at] ^= c.flip;
    std::string why;
    EXPECT_FALSE(VtConfig::readFromShm(master, key, why));
    EXPECT_NE(why.find(c.cause), std::string::npos) << why;
    // The same XOR restores the byte. The read that follows shows that the flip alone caused the
    // refusal and that the failed read left the segment usable.
    p[c.at] ^= c.flip;
    EXPECT_TRUE(VtConfig::readFromShm(master, key, why)) << why;
  }
  shmdt(p);

  // Incomplete (0700): not read.
  write_segment(key, "machine node2 {\n}\n", 0700);
  // This image was written in full with a matching checksum; the bits 0700 alone make the reader
  // refuse it.
  std::string why;
  EXPECT_FALSE(VtConfig::readFromShm(master, key, why));
  EXPECT_NE(why.find("not complete"), std::string::npos) << why;
}

TEST_F(VtShmConfigTest, AConfigurationThatOutgrowsItsSegmentGetsANewOne) {
  key_t key = first();
  write_segment(key, "machine node2 {\n}\n");
  int old_id = shmget(key, 0, 0);
  // This reader must attach before the larger image is written: its attachment keeps the old
  // memory alive once the key leads to a new segment.
  VtShmConfig old_reader(key, VtShmConfig::ATTACH_EXISTING, VtShmConfig::adminUid(master));
  old_reader.attachShm();

  std::string big;
  // The 3000 stanzas come to 118890 bytes of text, well above the 65536 of MIN_SEGMENT. The
  // encoded buffers have another size, so the check of shm_segsz below confirms that they outgrow
  // it too.
  for (int i = 0; i < 3000; ++i) big += "machine n" + std::to_string(i) + " {\n  address = 127.0.0.1\n}\n";
  write_segment(key, big);
  int new_id = shmget(key, 0, 0);
  EXPECT_NE(new_id, old_id);
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(new_id, IPC_STAT, &ds), 0);
  EXPECT_GT(ds.shm_segsz, VtShmConfig::MIN_SEGMENT);
  // The reader attached before keeps the old, whole configuration.
  ShmImage image;
  std::string why;
  ASSERT_TRUE(old_reader.readImage(image, why)) << why;
  std::vector<std::string> errors;
  std::unique_ptr<StanzaTrees> t = ConfigBuffers::readShmBuffers(image.buffers, master, errors);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->machine_list().size(), 1u);
  // This call looks the key up afresh and so finds the new segment, while old_reader still sees
  // one machine.
  t = VtConfig::readFromShm(master, key, why);
  ASSERT_TRUE(t) << why;
  EXPECT_EQ(t->machine_list().size(), 3000u);
}

TEST_F(VtShmConfigTest, ALockHeldByADeadProcessIsFree) {
  key_t key = first();
  pid_t pid = fork();
  if (pid == 0) {
    // The set is created by the test user, so getuid() as administrator makes it pass the owner
    // check.
    VtShmConfig shm(key, VtShmConfig::ATTACH_CREATE, getuid());
    try {
      shm.lock();
    } catch (...) {
      _exit(1);
    }
    // _exit skips the destructor of shm, which would release the lock; the release is left to the
    // system.
    _exit(0);   // no unlock
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  // Exit code 0 proves that the child did get the lock; without that the next lock would show
  // nothing.
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  VtShmConfig shm(key, VtShmConfig::ATTACH_CREATE, getuid());
  // If the dead child's hold remained, this call would wait forever and the test would hang, not
  // fail.
  shm.lock();
  EXPECT_TRUE(shm.locked());
  shm.unlock();
}

TEST_F(VtShmConfigTest, StatisticsFollowTheSources) {
  VtConfigStats s = VtConfigStats::collect(master);
  // The two files are the master file and the cluster file it names.
  ASSERT_EQ(s.files().size(), 2u);
  EXPECT_EQ(s.masterFile(), master_path);
  EXPECT_TRUE(s.isUpToDate());
  std::string db_now = "t1";
  // The database part is compared when a current value is passed in; with no argument it plays no
  // role, so "t1" against "t2" is stale in one call and current in the next.
  s.setDatabasePart("t1");
  EXPECT_TRUE(s.isUpToDate(&db_now));
  db_now = "t2";
  EXPECT_FALSE(s.isUpToDate(&db_now));
  EXPECT_TRUE(s.isUpToDate());   // without a database connection: files only

  VtConfigStats back;
  std::string bytes = s.toBytes();
  ASSERT_TRUE(back.fromBytes(bytes.data(), bytes.size()));
  EXPECT_EQ(back, s);
  // Half of the bytes must be refused as cut short, not decoded in part.
  EXPECT_FALSE(back.fromBytes(bytes.data(), bytes.size() / 2));

  // A changed cluster file (same size, new time) is seen.
  struct stat st;
  ASSERT_EQ(stat(master.config_file().c_str(), &st), 0);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Entry 1 is the modification time. A step of 10 seconds shows even where file times are coarse,
  // and utimensat leaves the size alone.
  times[1].tv_sec += 10;
  ASSERT_EQ(utimensat(AT_FDCWD, master.config_file().c_str(), times, 0), 0);
  EXPECT_FALSE(s.isUpToDate());
}

TEST_F(VtShmConfigTest, ReadTakesACurrentSegmentElseTheFiles) {
  // A configurator stand-in that only records that it ran.
  std::string ran = dir + "/ran";
  write("configurator", "#!/bin/sh\necho run >> " + ran + "\nexit 0\n");
  // The bit set here survives the later rewrite of the script by write(), so the failing version
  // can be executed too.
  chmod((dir + "/configurator").c_str(), 0755);
  key_t key = first();
  char k[16];
  snprintf(k, sizeof k, "0x%08x", static_cast<unsigned>(key));
  // The p and v calls enclose the whole read. The result is checked through VtConfig::current(),
  // which outlives the local reader.
  auto read = [&] {
    configuration_lock().p("test");
    VtConfig reader;
    int rc = reader.read();
    configuration_lock().v("test");
    return rc;
  };

  // No segment: the configurator runs, writes none; the files are read, logged with the key.
  ASSERT_EQ(read(), 0);
  EXPECT_TRUE(VtConfig::current()->find("node3", VT_MACHINE_STANZA));
  EXPECT_TRUE(std::ifstream(ran).good());
  EXPECT_TRUE(logged(k)) << k;
  // The marker is removed so that its absence after the next read shows the configurator was not
  // run.
  unlink(ran.c_str());

  // A current segment: taken as it is, the configurator not run. Its content differs from
  // the files, so the source shows.
  write_segment(key, "CLUSTER_NAME = alpha\nmachine node2 {\n}\nmachine node9 {\n  address = 127.0.0.9\n}\n");
  setenv("VANTREL_MACHINE", "node9", 1);
  ASSERT_EQ(read(), 0);
  EXPECT_TRUE(VtConfig::current()->find("node9", VT_MACHINE_STANZA));
  EXPECT_FALSE(std::ifstream(ran).good());
  // Each reader marks its own machine.
  ASSERT_TRUE(VtConfig::current()->local_machine());
  EXPECT_STREQ(VtConfig::current()->local_machine()->name().c_str(), "node9");
  // The same segment is read again with another local machine, so the mark has to come from the
  // reader and not from the shared image.
  setenv("VANTREL_MACHINE", "node2", 1);
  ASSERT_EQ(read(), 0);
  EXPECT_STREQ(VtConfig::current()->local_machine()->name().c_str(), "node2");
  EXPECT_FALSE(VtConfig::current()->find("node9", VT_MACHINE_STANZA)->is_local_machine());

  // The cluster file changes: the segment is stale, the configurator runs, the files win.
  write("cluster.cfg", "CLUSTER_NAME = alpha\nmachine node2 {\n}\nmachine node4 {\n}\n");
  // The new cluster file is also shorter than the old one, so staleness does not hang on the time
  // stamp alone.
  ASSERT_EQ(read(), 0);
  EXPECT_TRUE(VtConfig::current()->find("node4", VT_MACHINE_STANZA));
  EXPECT_TRUE(std::ifstream(ran).good());

  // A configurator that fails: the files, logged always.
  write("configurator", "#!/bin/sh\nexit 3\n");
  messages.clear();
  ASSERT_EQ(read(), 0);
  EXPECT_TRUE(logged("configurator ended with 3; the configuration files are read directly")) << k;

  // No configurator installed: the files, logged under the configuration's debug category.
  unlink((dir + "/configurator").c_str());
  messages.clear();
  ASSERT_EQ(read(), 0);
  EXPECT_FALSE(logged("there is no configurator"));
  // The category is switched on for a single read and off again, because the default printer is
  // shared with other tests.
  Printer::defPrinter()->add_flags(D_CONFIG);
  ASSERT_EQ(read(), 0);
  Printer::defPrinter()->remove_flags(D_CONFIG);
  EXPECT_TRUE(logged("there is no configurator"));
  // The segment written above is still under the key but stale, while the other wording fits a key
  // with no segment; either one names the key and the cause.
  EXPECT_TRUE(logged(std::string(k) + ": there is no such segment") || logged(std::string(k) + " is not current"));
  EXPECT_TRUE(logged("read directly"));
}

}  // namespace
