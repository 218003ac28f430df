// The fair share save file: the reader against good and bad files, a save read back, a
// failing write, and the safe opening of save and restore files.
#include "cm/fairshare/FairShareSaveFile.h"
#include "cm/fairshare/cmFairShareHashtable.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cm/model/cmFairShare.h"
#include "model/FairShare.h"
#include "model/FairShareData.h"
#include "sync/Clock.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

namespace {

// The fixed present of these tests, in seconds; the test clock takes it in milliseconds. Stamps
// are given relative to it, such as T0 - 60 for a minute ago.
constexpr int64_t T0 = 1700000000;

// The file's bytes for lines of plain text: each character but the newline shifted.
std::string shifted(const std::string& text) {
  // The newline stays as it is so that the file can still be split into lines. Going through
  // unsigned char makes the addition start from a value that is not negative.
  std::string out = text;
  for (char& c : out)
    if (c != '\n') c = static_cast<char>(static_cast<unsigned char>(c) + cmFairShareHashtable::SAVE_SHIFT);
  return out;
}

// Lets a unique_ptr own a FILE, so the stream is closed even when a failed ASSERT returns early
// from a test.
struct Closer {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};
using File = std::unique_ptr<FILE, Closer>;

// The rewind puts the reader at the first byte; without it reading would begin where the writing
// ended. The result is null when no temporary file could be made, which the callers should assert
// before use.
File memory_file(const std::string& bytes) {
  FILE* f = tmpfile();
  if (f) {
    fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
  }
  return File(f);
}

// Gives each test a fixed clock, a known configuration and an empty table, so that time stamps and
// aged usage come out the same on every run.
class SaveFile : public ::testing::Test {
 protected:
  void SetUp() override {
    vt_test::install_config("MAX_CM_CYCLE_DELAY = 60\nFAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 2\n");
    // The processor count is stored before the CPU per share is calculated. Both are static and
    // outlive the fixture, which is why TearDown writes them back.
    cmFairShare::number_of_processors.store(10);
    cmFairShare::calculateCpuPerShare("test");
  }
  void TearDown() override {
    cmFairShare::number_of_processors.store(0);
    cmFairShare::cpu_per_share.store(DBL_MAX);
  }
  FairShareData* find(FairShareHashtable* t, const char* key) { return t->do_find(string(key)); }
  TestClock clock{T0 * 1000};
  vt_test::PrinterCapture cap;
  cmFairShareHashtable table{"globalCMFairShareHashtable"};
};

// Each case is a whole file with the number of records it must give: 0 is an accepted file without
// records, -1 a refused one. Many cases differ from a good line in one detail, so a failure points
// at one rule of the format.
TEST_F(SaveFile, ReaderTakesAGoodFileWholeAndRefusesABadOneWhole) {
  const std::string stamp = std::to_string(T0 - 60) + "\n";
  // The name has 1,017 letters, and the six characters of " 0 1 0" bring the line to 1,023. One
  // more "n" makes 1,024, which must be refused, so the two cases pin the bound from both sides.
  const std::string long_name(1023 - 6, 'n');   // with " 0 1 0": 1,023 characters
  struct Case {
    const char* what;
    std::string text;   // before shifting
    int records;        // -1: refused
  } cases[] = {
      {"empty file", "", -1},
      {"time stamp 0", "0\n", -1},
      {"negative time stamp", "-5\n", -1},
      {"time stamp in the future", std::to_string(T0 + 1) + "\n", -1},
      {"time stamp with text after it", std::to_string(T0 - 60) + "x\n", -1},
      {"time stamp now", std::to_string(T0) + "\n", 0},
      {"time line only: an empty table", stamp, 0},
      {"a user and a group", stamp + "alice 0 120.5 0\nstaff 1 30 7.25\n", 2},
      {"Ketra units left out", stamp + "alice 0 120.5\n", 1},
      {"last line without its newline", stamp + "alice 0 120.5 3", 1},
      {"negative zero", stamp + "alice 0 -0.0 0\n", 1},
      {"a line of 1,023 characters", stamp + long_name + " 0 1 0\n", 1},
      {"a line of 1,024 characters", stamp + long_name + "n 0 1 0\n", -1},
      {"a line far over the bound, its tail a record", stamp + std::string(1500, 'x') + " 0 1 0\n", -1},
      {"type 2", stamp + "alice 2 1 0\n", -1},
      {"type -1", stamp + "alice -1 1 0\n", -1},
      {"type of two digits", stamp + "alice 01 1 0\n", -1},
      {"negative CPU seconds", stamp + "alice 0 -1.0 0\n", -1},
      {"negative Ketra units", stamp + "alice 0 1 -0.5\n", -1},
      {"CPU seconds not a number", stamp + "alice 0 nan 0\n", -1},
      {"infinite Ketra units", stamp + "alice 0 1 inf\n", -1},
      {"no CPU seconds", stamp + "alice 0 \n", -1},
      {"no blank", stamp + "alice\n", -1},
      {"an empty line", stamp + "alice 0 1 0\n\n", -1},
      {"text after the Ketra units", stamp + "alice 0 1 2 3\n", -1},
      {"tab in the name", stamp + "ali\tce 0 1 0\n", -1},
      {"empty name", stamp + " 0 1 0\n", -1},
      {"a bad line after good ones", stamp + "alice 0 1 0\nbob 0 1 0\ncarol 0 x 0\n", -1},
  };
  for (const Case& c : cases) {
    File f = memory_file(shifted(c.text));
    ASSERT_TRUE(f) << c.what;
    std::unique_ptr<FairShareHashtable> t(table.restoreFromFile(f.get(), "FairShareHashtableWithDataRestoredFrom/x"));
    // Refused means null, not a table of the lines read so far: the last case has two good records
    // before its bad line and still expects null.
    if (c.records < 0) {
      EXPECT_EQ(t, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(t, nullptr) << c.what;
    EXPECT_EQ(t->count(), c.records) << c.what;
  }
  EXPECT_EQ(table.restoreFromFile(nullptr, "x"), nullptr);
  EXPECT_EQ(table.count(), 0);   // the reader never touches the table

  // The cases above check counts only; here the values are checked too. Type 0 gives a "USER_" key
  // and type 1 a "GROUP_" key, "1e3" is read as 1000, and bob's missing last number becomes 0.
  File f = memory_file(shifted(stamp + "alice 0 120.5 0\nstaff 1 30 7.25\nbob 0 1e3\n"));
  std::unique_ptr<FairShareHashtable> t(table.restoreFromFile(f.get(), "restored"));
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->name().c_str(), "restored");
  struct Want {
    const char* key;
    int32_t type;
    double cpu, ktu;
  } wants[] = {{"USER_alice", 0, 120.5, 0}, {"GROUP_staff", 1, 30, 7.25}, {"USER_bob", 0, 1000, 0}};
  for (const Want& w : wants) {
    FairShareData* d = find(t.get(), w.key);
    ASSERT_NE(d, nullptr) << w.key;
    EXPECT_EQ(d->fs_type, w.type) << w.key;
    EXPECT_DOUBLE_EQ(d->fs_cpu, w.cpu) << w.key;
    EXPECT_DOUBLE_EQ(d->fs_ktu, w.ktu) << w.key;
    // A record line has no time of its own, so each record takes the stamp from the file's first
    // line.
    EXPECT_EQ(d->fs_time_stamp, T0 - 60) << w.key;
  }
}

// Takes two records through receiveNewData, saveToFile and restoreFromFile, and compares what
// comes back with what the table holds.
TEST_F(SaveFile, ASaveReadsBackAsSaved) {
  auto in = std::make_unique<FairShareHashtable>("CM::sa");
  // 1000.0 / 3 has no short decimal form, so it shows whether the text keeps enough digits for an
  // exact double. This record is 600 seconds old while the next is stamped T0, so the save meets
  // both an old and a current one.
  in->insert(string("USER_alice"), new FairShareData(string("alice"), 1000.0 / 3, T0 - 600, 0, -1, 2.5), "test");
  in->insert(string("GROUP_staff"), new FairShareData(string("staff"), 7200, T0, 1, -1, 0), "test");
  table.receiveNewData(string("sa"), in.get(), "test");
  File f(tmpfile());
  ASSERT_TRUE(f);
  ASSERT_EQ(table.saveToFile(f.get()), 0);

  // Every character but the newline is stored shifted; the first line is the save time.
  rewind(f.get());
  char raw[64] = "";
  // fgets can find the end of the line because the newline is stored unshifted.
  ASSERT_NE(fgets(raw, sizeof raw, f.get()), nullptr);
  EXPECT_EQ(std::string(raw), shifted(std::to_string(T0) + "\n"));

  rewind(f.get());
  std::unique_ptr<FairShareHashtable> back(table.restoreFromFile(f.get(), "back"));
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->count(), 2);
  for (const char* key : {"USER_alice", "GROUP_staff"}) {
    // Looked up after the save, because saving ages the records in the table. The comparison is
    // with those aged values, not with the numbers inserted above, and it is exact.
    FairShareData* saved = table.do_find(string(key));
    FairShareData* read = find(back.get(), key);
    ASSERT_NE(read, nullptr) << key;
    EXPECT_EQ(saved->fs_time_stamp, T0) << key;   // aged to the save time
    EXPECT_EQ(read->fs_time_stamp, T0) << key;
    EXPECT_EQ(read->fs_name, saved->fs_name) << key;
    EXPECT_EQ(read->fs_type, saved->fs_type) << key;
    EXPECT_EQ(read->fs_cpu, saved->fs_cpu) << key;
    EXPECT_EQ(read->fs_ktu, saved->fs_ktu) << key;
  }
  EXPECT_EQ(table.saveToFile(nullptr), -1);
  // Linux lets /dev/full be opened but fails writes to it with ENOSPC. Where it cannot be opened,
  // this check is skipped.
  File full(fopen("/dev/full", "w"));
  if (full) {
    EXPECT_NE(table.saveToFile(full.get()), 0);   // the flush fails: no space
  }
}

// A file that cannot be opened gives an empty string, just like an empty file, so compare the
// result with text that is not empty.
std::string contents(const std::string& path) {
  std::string out;
  if (FILE* f = fopen(path.c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
  }
  return out;
}

// First checks which names are accepted, then follows one save to its commit and another that is
// dropped halfway.
TEST(SaveFileOpening, SaveNamesAreCheckedAndTheFileAppearsOnlyWhenCommitted) {
  vt_test::TempDir dir("fs_save");
  ASSERT_TRUE(dir.ok());
  const std::string d = dir.path();
  struct Case {
    const char* what;
    std::string savedir, savefile;
    bool opens;
  } cases[] = {
      {"relative directory", "fs", "fs/a", false},
      {"empty directory", "", "/a", false},
      {"\"..\" in the directory", d + "/sub/..", d + "/sub/../a", false},
      {"file outside the directory", d, "/tmp/a", false},
      {"file in a subdirectory", d, d + "/sub/a", false},
      {"no file name", d, d + "/", false},
      {"\"..\" as the name", d, d + "/..", false},
      {"a directory that does not exist", d + "/none", d + "/none/a", false},
      {"a file in the directory", d, d + "/fair_share.1", true},
      {"the directory with a trailing slash", d + "/", d + "/fair_share.2", true},
  };
  // The cases that open are never committed, so the destructor removes their temporary file at the
  // end of each turn.
  for (const Case& c : cases) {
    FairShareSaveFile file;
    std::string error;
    int rc = openSaveFile(c.savedir, c.savefile, file, error);
    EXPECT_EQ(rc == 0, c.opens) << c.what << ": " << error;
    EXPECT_EQ(file.stream() != nullptr, c.opens) << c.what;
    if (!c.opens) {
      EXPECT_FALSE(error.empty()) << c.what;
    }
  }

  // Written, committed: the file holds what was written, mode 0600, no temporary left.
  // An existing symbolic link at the name is replaced, its target left alone.
  const std::string target = dir.file("target");
  FILE* t = fopen(target.c_str(), "w");
  ASSERT_NE(t, nullptr);
  fputs("keep", t);
  fclose(t);
  ASSERT_EQ(symlink(target.c_str(), dir.file("saved").c_str()), 0);
  {
    FairShareSaveFile file;
    std::string error;
    ASSERT_EQ(openSaveFile(d, dir.file("saved"), file, error), 0) << error;
    std::string temporary = file.temporary();
    // The temporary file has to be in the save directory itself, since a rename cannot cross file
    // systems.
    EXPECT_EQ(temporary.compare(0, d.size() + 1, d + "/"), 0);
    fputs("saved data\n", file.stream());
    EXPECT_NE(access(temporary.c_str(), F_OK), -1);
    EXPECT_NE(access(dir.file("saved").c_str(), F_OK), -1);   // still the link
    ASSERT_EQ(commitSaveFile(file, error), 0) << error;
    EXPECT_EQ(access(temporary.c_str(), F_OK), -1);
  }
  struct stat st;
  // lstat looks at the name itself. stat would follow a link still standing there and report its
  // target, a regular file as well.
  ASSERT_EQ(lstat(dir.file("saved").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mode is the one the temporary file was created with; the rename carries it over to the
  // final name.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(contents(dir.file("saved")), "saved data\n");
  EXPECT_EQ(contents(target), "keep");

  // Discarded (or never committed): nothing is left.
  std::string temporary;
  {
    // The inner block ends the file's life before the checks, as the removal happens in its
    // destructor. The temporary path is copied to a string outside the block so that it can still
    // be tested afterwards.
    FairShareSaveFile file;
    std::string error;
    ASSERT_EQ(openSaveFile(d, dir.file("dropped"), file, error), 0) << error;
    temporary = file.temporary();
    fputs("half", file.stream());
  }
  EXPECT_EQ(access(temporary.c_str(), F_OK), -1);
  EXPECT_EQ(access(dir.file("dropped").c_str(), F_OK), -1);
}

// The refused paths include some that do lead to a readable regular file, so it is the way there
// that is tested and not just the file at the end.
TEST(SaveFileOpening, RestoreOpensOnlyARegularFileReachedWithoutLinks) {
  vt_test::TempDir dir("fs_restore");
  ASSERT_TRUE(dir.ok());
  // openRestoreFile walks from "/", so the good cases also need the path of the test directory to
  // be free of symbolic links.
  const std::string d = dir.path();
  FILE* f = fopen(dir.file("good").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("x\n", f);
  fclose(f);
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink(dir.file("good").c_str(), dir.file("link").c_str()), 0);
  // This link leads to the directory that holds "good", so "dirlink/good" names an existing file
  // and fails only because of the link.
  ASSERT_EQ(symlink(d.c_str(), dir.file("dirlink").c_str()), 0);
  // Nothing ever writes to this FIFO, so an open that waited for a writer would hang the test
  // instead of failing it.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string path;
    bool opens;
  } cases[] = {
      {"a regular file", dir.file("good"), true},
      {"doubled slashes and \".\"", d + "//./good", true},
      {"relative path", "good", false},
      {"\"..\" on the way", dir.file("sub") + "/../good", false},
      {"a symbolic link", dir.file("link"), false},
      {"through a linked directory", dir.file("dirlink") + "/good", false},
      {"a directory", dir.file("sub"), false},
      {"a FIFO (not waited on)", dir.file("fifo"), false},
      {"missing", dir.file("none"), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    std::string error;
    // File closes an opened stream at the end of each turn; a refused path leaves it null.
    File opened(openRestoreFile(c.path, error));
    EXPECT_EQ(opened != nullptr, c.opens) << c.what << ": " << error;
    if (!c.opens) {
      EXPECT_FALSE(error.empty()) << c.what;
    }
  }
}

}  // namespace
