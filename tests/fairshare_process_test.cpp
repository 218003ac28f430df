// Fair share on the whole road's cluster under the backfill scheduler: recent CPU use lowers
// a group's SYSPRIO (GroupTotalShares - GroupUsedShares), vtfs shows, saves, resets and
// restores the used shares, the schedds bring them back to a central manager killed with
// SIGKILL and started again, orders to two schedds, a schedd down, a non-administrator, and
// vtsummary over the history file the schedd writes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/RoadCluster.h"
#include "model/HistoryRecord.h"

#ifndef VT_VTFS_PATH
#define VT_VTFS_PATH ""
#endif
#ifndef VT_VTSUMMARY_PATH
#define VT_VTSUMMARY_PATH ""
#endif

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

// One row of vtfs's table.
struct FsRow {
  std::string name, type;
  int allocated = -1, used = -1;
  bool operator==(const FsRow& o) const {
    return name == o.name && type == o.type && allocated == o.allocated && used == o.used;
  }
};

// vtfs's listing: its heading values and the rows in the order printed.
struct FsTable {
  bool ok = false;   // the heading lines and both table header lines were there
  int total = -1, interval = -1;
  std::vector<FsRow> rows;
  time_t read_from = 0, read_to = 0;   // the listing was asked for and printed in between
  const FsRow* find(const std::string& name, const std::string& type) const {
    for (const FsRow& r : rows)
      if (r.name == name && r.type == type) return &r;
    return nullptr;
  }
  int used(const std::string& name, const std::string& type) const {
    const FsRow* r = find(name, type);
    return r ? r->used : 0;
  }
  bool all_zero() const {
    for (const FsRow& r : rows)
      if (r.used != 0) return false;
    return true;
  }
};

std::ostream& operator<<(std::ostream& os, const FsRow& r) {
  return os << r.name << " " << r.type << " " << r.allocated << " " << r.used;
}

FsTable parse_vtfs(const std::string& text) {
  FsTable t;
  std::istringstream in(text);
  std::string line;
  bool time = false, header = false, dashes = false;
  while (std::getline(in, line)) {
    if (dashes) {
      std::istringstream row(line);
      FsRow r;
      if (row >> r.name >> r.type >> r.allocated >> r.used) t.rows.push_back(r);
      continue;
    }
    if (line.rfind("Current Time: ", 0) == 0) time = true;
    else if (sscanf(line.c_str(), "FAIR_SHARE_TOTAL_SHARES = %d", &t.total) == 1) continue;
    else if (sscanf(line.c_str(), "FAIR_SHARE_INTERVAL = %d hours", &t.interval) == 1) continue;
    else if (line == "Name                 Type  Allocated Shares Used Shares") header = true;
    else if (header && line == "-------------------- ----- ---------------- -----------") dashes = true;
  }
  t.ok = time && header && dashes && t.total >= 0 && t.interval >= 0;
  // The answer's order is the table's own: rows are compared as a set.
  std::sort(t.rows.begin(), t.rows.end(),
            [](const FsRow& x, const FsRow& y) { return x.type != y.type ? x.type < y.type : x.name < y.name; });
  return t;
}

// A command's exit status (-1 when it did not end normally) and what it printed.
struct Ran {
  int exit = -1;
  std::string out;
};

// The cluster of the road with fair share on: 100 shares decaying over one hour, one CPU a
// machine (three processors: 3 x 1 x 1200 / 100 = 36 CPU seconds make one used share),
// the test user as administrator, accounting on, and two groups of 50 shares each that the
// one jobs' owner submits to.
class FairShareRoad : public Road {
 protected:
  FairShareRoad() {
    extra_config_ =
        "SCHEDULER_TYPE = BACKFILL\nFAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 1\n"
        "SYSPRIO = GroupTotalShares - GroupUsedShares\nVANTREL_ADMIN = " + me() +
        "\nACCT = A_ON\nHISTORY = " + dir_.file("history") +
        "\ngroup a {\n  fair_shares = 50\n}\ngroup b {\n  fair_shares = 50\n}\n";
    negotiator_debug_ = "D_NEGOTIATE D_CONFIG D_FAIRSHARE";
    for (const auto& machine : kMachines) machine_keywords_[machine.first]["cpus"] = "1";
    servers_ready_ = [this] {
      for (const auto& machine : kMachines)
        if (count_in_file(cm_log(), "Adding machine " + machine.first + " to server list") == 0) return false;
      return true;
    };
  }

  // What the case needs that this build lacks ("" when nothing).
  virtual std::string missing() const {
    return *VT_VTFS_PATH ? "" : "the vtfs program is not built";
  }

  void SetUp() override {
    if (std::string why = missing(); !why.empty()) GTEST_SKIP() << why;
    // Every program is given its configuration; none takes this process's.
    unsetenv("VANTREL_CONFIG");
    Road::SetUp();
  }

  void TearDown() override {
    for (const std::string& r : releases_) write_file(r, "");
    for (auto& [name, child] : children_)
      if (child->running()) child->signal(SIGCONT);
    Road::TearDown();
  }

  std::string config_env() const { return "VANTREL_CONFIG=" + dir_.file("Vantrel.cfg"); }

  // Runs a command as this test's user, or as the jobs' owner.
  Ran run(const std::vector<std::string>& argv, bool as_owner = false) {
    Ran r;
    std::string out = dir_.file("cmd." + std::to_string(++commands_) + ".out");
    if (as_owner) {
      pid_t pid = start_as_owner(argv, {config_env()}, out, jobs());
      int status = 0;
      if (pid > 0 && poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 90s) && WIFEXITED(status))
        r.exit = WEXITSTATUS(status);
    } else {
      Child c;
      std::vector<std::string> args(argv.begin() + 1, argv.end());
      if (c.start(argv[0], args, {config_env()}, out) && c.wait_exit(90s) && WIFEXITED(c.status()))
        r.exit = WEXITSTATUS(c.status());
    }
    r.out = read_file(out);
    return r;
  }
  Ran vtfs(std::vector<std::string> args = {}, bool as_owner = false) {
    args.insert(args.begin(), VT_VTFS_PATH);
    return run(args, as_owner);
  }
  // The listing, or a table that is not ok when vtfs failed.
  FsTable table() {
    time_t from = time(nullptr);
    Ran r = vtfs();
    last_listing_ = r.out;
    FsTable t = r.exit == 0 ? parse_vtfs(r.out) : FsTable{};
    t.read_from = from;
    t.read_to = time(nullptr);
    return t;
  }
  // Polls the listing until it satisfies pred; the last one read.
  FsTable table_until(const std::function<bool(const FsTable&)>& pred, std::chrono::milliseconds bound = 60s) {
    FsTable t;
    poll_until([&] { return (t = table()).ok && pred(t); }, bound);
    return t;
  }
  // The cluster's whole story, for a failure's message.
  std::string story() {
    return "--- last vtfs ---\n" + last_listing_ + "--- NegotiatorLog ---\n" + read_file(cm_log()) +
           "--- ScheddLog ---\n" + read_file(schedd_log());
  }

  // The job id of the submitted file.
  std::string submit(const std::string& name, const std::string& text) {
    std::string said;
    EXPECT_EQ(0, finish_submit(spawn_submit(name, text, false), name, said)) << said;
    return job_of(said);
  }
  bool running(const std::string& step) {
    return count_in_file(schedd_log(), "Step " + step + ": running on all its") > 0;
  }
  bool ended(const std::string& step) { return count_in_file(schedd_log(), "Step " + step + ": ended (") > 0; }
  // A file the test writes to let a step end; written at the latest when the test ends.
  std::string release(const std::string& name) {
    releases_.push_back(jobs() + "/release." + name);
    return releases_.back();
  }

  // A job of `steps` steps in group `group`, each of which spins until its shell has used
  // `seconds` CPU seconds of its own, then writes the clock ticks it used and the ticks of a
  // second into cpu.<step id>.
  std::string burn(const std::string& name, const std::string& group, int steps, int seconds) {
    std::string text = "#!/bin/sh\n# @ group = " + group + "\n# @ wall_clock_limit = 600\n";
    for (int i = 0; i < steps; ++i) text += "# @ queue\n";
    text +=
        "tck=$(getconf CLK_TCK)\nwant=$((" + std::to_string(seconds) + " * tck))\n"
        "while :; do\n"
        "  read -r s < /proc/$$/stat\n  set -- $s\n"
        "  [ $((${14} + ${15})) -ge $want ] && break\n"
        "  i=0; while [ $i -lt 2000 ]; do i=$((i + 1)); done\n"
        "done\n"
        "echo $((${14} + ${15})) $tck > cpu.$VT_STEP_ID\n";
    return submit(name, text);
  }
  // The CPU seconds the burning steps of the job wrote (each step's own shell).
  double burned(const std::string& job, int steps) {
    double total = 0;
    for (int i = 0; i < steps; ++i) {
      long used = 0, tck = 0;
      std::string text = read_file(jobs() + "/cpu." + job + "." + std::to_string(i));
      EXPECT_EQ(2, sscanf(text.c_str(), "%ld %ld", &used, &tck)) << job << "." << i << ": " << text;
      if (tck > 0) total += static_cast<double>(used) / static_cast<double>(tck);
    }
    return total;
  }
  bool all_ended(const std::string& job, int steps) {
    for (int i = 0; i < steps; ++i)
      if (!ended(job + "." + std::to_string(i))) return false;
    return true;
  }

  // The regular files of a directory.
  static std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        struct stat st;
        if (lstat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(e->d_name);
      }
      closedir(d);
    }
    return names;
  }

  // Makes a directory only this test's user (the central manager's) may write; its files
  // after vtfs -s saved there, which must have printed the one new file's name.
  std::string save_into(const std::string& name) {
    std::string dir = dir_.file(name);
    EXPECT_EQ(0, mkdir(dir.c_str(), 0700));
    Ran r = vtfs({"-s", dir});
    EXPECT_EQ(0, r.exit) << r.out << story();
    std::vector<std::string> files = files_in(dir);
    EXPECT_EQ(1u, files.size()) << r.out;
    if (files.size() != 1) return "";
    EXPECT_NE(std::string::npos, r.out.find(files[0])) << r.out;
    return dir + "/" + files[0];
  }

  // The rows of vtsummary's resource table of a section, each as "name jobs steps".
  static std::vector<std::string> summary_rows(const std::string& report, const std::string& section) {
    std::vector<std::string> rows;
    std::istringstream in(report);
    std::string line;
    bool in_table = false;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string name, jobs, steps, cpu;
      if (!in_table) {
        in_table = (words >> name >> jobs >> steps >> cpu) && name == section && jobs == "Jobs" && steps == "Steps";
        continue;
      }
      if (!(words >> name >> jobs >> steps)) break;
      rows.push_back(name + " " + jobs + " " + steps);
    }
    return rows;
  }

  // The jobs' owner's name.
  static std::string owner_name() {
    struct passwd* pw = getpwuid(owner_uid());
    return pw ? pw->pw_name : "";
  }

  // The last SYSPRIO the central manager logged for the step (0 when none).
  int logged_sysprio(const std::string& step) {
    const std::string log = read_file(cm_log()), text = "SYSPRIO for step " + step + " is ";
    int value = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
      value = atoi(log.c_str() + at + text.size());
    return value;
  }

  // Lines of the central manager's log that hold the text.
  int cm_count(const std::string& text) { return count_in_file(cm_log(), text); }

  std::vector<std::string> releases_;
  std::string last_listing_;
  int commands_ = 0;
};

// What group a burned: its CPU seconds as its steps measured them, and the times between
// which the steps ended. The used shares it makes at a time are bounded by the ageing law
// (docs/config.md: the usage falls by e^(-t / (FAIR_SHARE_INTERVAL x 1200 s))).
constexpr double kCpuPerShare = 36.0;   // CPU seconds of one used share on the road's cluster

struct Burned {
  double cpu = 0;
  time_t first_end = 0, last_end = 0;
  static double decay(double seconds) { return seconds > 0 ? std::exp(-seconds / 1200.0) : 1.0; }
  // The fewest used shares a read between from and to may show: the oldest end, the latest
  // read. The schedd's count of a step may hold a little more than the step's own shell.
  // A few seconds of slack for the schedd's stamp of a step's end.
  int least(time_t to) const {
    return static_cast<int>(cpu * decay(static_cast<double>(to - first_end)) / kCpuPerShare);
  }
  int most(time_t from) const {
    return static_cast<int>((cpu * 1.05 + 1.0) * decay(static_cast<double>(from - last_end - 5)) / kCpuPerShare);
  }
};

// The road: group a burns CPU; vtfs shows its used shares, which the ageing arithmetic of the
// burned seconds bounds, and which fall; a and b then submit together on a full cluster and
// b's steps start first. The table is saved, cleared by a reset (and stays clear when the
// schedd reports again), brought back by a restore from the saved file, and after a SIGKILL
// of the central manager the schedd's next table brings the same table back.
TEST_F(FairShareRoad, UsedSharesOrderTheStepsAndSurviveSaveResetRestoreAndRestart) {
  FsTable t = table();
  ASSERT_TRUE(t.ok) << last_listing_;
  EXPECT_EQ(100, t.total);
  EXPECT_EQ(1, t.interval);
  EXPECT_TRUE(t.rows.empty()) << last_listing_;

  // Group a burns: five steps, one a starter, 16 CPU seconds each (about 2.2 shares).
  const int kBurners = 5;
  Burned a_burned;
  a_burned.first_end = time(nullptr);
  const std::string burner = burn("burn.cmd", "a", kBurners, 16);
  ASSERT_FALSE(burner.empty());
  ASSERT_TRUE(poll_until([&] { return all_ended(burner, kBurners); }, 240s)) << story();
  a_burned.last_end = time(nullptr);
  a_burned.cpu = burned(burner, kBurners);
  ASSERT_GE(a_burned.cpu, kBurners * 16.0);
  // The table's group a against the arithmetic at the time of the read.
  auto a_within = [&](const FsTable& x) {
    int used = x.used("a", "group");
    return used >= a_burned.least(x.read_to) && used <= a_burned.most(x.read_from);
  };
  // The schedd sends its table at most once a second as steps end: the first reads may
  // hold only some of the steps.
  t = table_until(a_within);
  const int used_a = t.used("a", "group");
  EXPECT_TRUE(a_within(t)) << a_burned.cpu << " " << used_a << "\n" << story();
  ASSERT_GT(used_a, 0) << story();
  ASSERT_NE(nullptr, t.find("a", "group"));
  EXPECT_EQ(50, t.find("a", "group")->allocated);
  EXPECT_EQ(0, t.used("b", "group"));
  // The owner's own row holds what all of its groups used.
  EXPECT_GE(t.used(owner_name(), "user"), used_a) << last_listing_;

  // Five blockers fill the cluster's five starters.
  std::vector<std::string> blockers;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "blocker" + std::to_string(i);
    blockers.push_back(submit(name + ".cmd", "#!/bin/sh\n# @ wall_clock_limit = 600\n# @ queue\n"
                                             "while [ ! -e " + release(name) + " ]; do sleep 0.2; done\n") +
                       ".0");
  }
  ASSERT_TRUE(poll_until([&] {
    for (const std::string& s : blockers)
      if (!running(s)) return false;
    return true;
  }, 120s)) << story();
  // a submits first, then b: two steps each, which write their group into the order file.
  const std::string order = jobs() + "/order";
  auto contender = [&](const std::string& group) {
    return submit(group + ".cmd", "#!/bin/sh\n# @ group = " + group + "\n# @ wall_clock_limit = 60\n"
                                  "# @ queue\n# @ queue\necho " + group + " >> " + order + "\n");
  };
  const std::string a = contender("a"), b = contender("b");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // The central manager rates them by their groups' used shares: b at its 50 shares, a
  // below.
  int sysprio_a = 0;
  ASSERT_TRUE(poll_until([&] {
    return cm_count("SYSPRIO for step " + b + ".1 is 50 \n") > 0 && (sysprio_a = logged_sysprio(a + ".1")) != 0;
  }, 60s)) << story();
  EXPECT_LT(sysprio_a, 50) << story();
  EXPECT_GE(sysprio_a, 50 - used_a) << story();
  // One starter comes free: the four steps pass through it by SYSPRIO, b's first.
  ASSERT_TRUE(write_file(releases_[0], ""));
  ASSERT_TRUE(poll_until([&] { return read_file(order).size() >= 8; }, 120s)) << read_file(order) << story();
  EXPECT_EQ("b\nb\na\na\n", read_file(order)) << story();
  for (const std::string& r : releases_) ASSERT_TRUE(write_file(r, ""));
  ASSERT_TRUE(poll_until([&] {
    for (const std::string& s : blockers)
      if (!ended(s)) return false;
    return all_ended(a, 2) && all_ended(b, 2);
  }, 60s)) << story();
  // The table the save is compared with holds every step's use: two of the schedd's tables
  // merged after the last step ended (the first may have left before it).
  const int merged = cm_count("receiveNewData into globalCMFairShareHashtable");
  ASSERT_TRUE(poll_until([&] { return cm_count("receiveNewData into globalCMFairShareHashtable") >= merged + 2; }, 60s))
      << story();

  // With no new use of a the shares do not grow, and they follow the arithmetic.
  t = table();
  ASSERT_TRUE(t.ok) << last_listing_;
  EXPECT_LE(t.used("a", "group"), used_a);
  EXPECT_TRUE(a_within(t)) << story();

  // Saved: the file is in the directory, named by vtfs.
  const FsTable saved = t;
  const std::string file = save_into("saved");
  ASSERT_FALSE(file.empty());
  // The rows of a table as they stand, the used shares apart, and the same for the saved
  // table: no other row's use grew, group a's follows the arithmetic.
  auto as_saved = [&](const FsTable& x) {
    if (x.rows.size() != saved.rows.size() || !a_within(x)) return false;
    for (size_t i = 0; i < x.rows.size(); ++i) {
      const FsRow &now = x.rows[i], &then = saved.rows[i];
      if (now.name != then.name || now.type != then.type || now.allocated != then.allocated || now.used > then.used)
        return false;
    }
    return true;
  };

  // Reset: cleared once the schedd has acknowledged, and still clear after two more of its
  // tables (it cleared its own as well).
  Ran r = vtfs({"-r"});
  EXPECT_EQ(0, r.exit) << r.out;
  EXPECT_EQ("vtfs: request has been sent to Vantrel.\n", r.out);
  ASSERT_TRUE(poll_until([&] { return cm_count("RESET order received by Schedd localhost") == 1; }, 60s)) << story();
  const int merges = cm_count("receiveNewData into globalCMFairShareHashtable");
  ASSERT_TRUE(poll_until([&] { return cm_count("receiveNewData into globalCMFairShareHashtable") >= merges + 2; }, 60s))
      << story();
  t = table();
  ASSERT_TRUE(t.ok) << last_listing_;
  EXPECT_TRUE(t.all_zero()) << last_listing_ << story();
  r = vtfs({"-g", "a", "b"});
  t = parse_vtfs(r.out);
  EXPECT_EQ(0, r.exit) << r.out;
  EXPECT_EQ((std::vector<FsRow>{{"a", "group", 50, 0}, {"b", "group", 50, 0}}), t.rows) << r.out;

  // Restore: the saved table comes back through the schedd's acknowledgement, aged from the
  // save as if nothing had happened.
  r = vtfs({"-r", file});
  EXPECT_EQ(0, r.exit) << r.out;
  EXPECT_EQ("vtfs: request has been sent to Vantrel.\n", r.out);
  t = table_until(as_saved);
  EXPECT_TRUE(as_saved(t)) << story();
  EXPECT_EQ(1, cm_count("RESTORE order received by Schedd localhost")) << story();

  // SIGKILL and a new central manager on the same configuration: the schedd's next table
  // brings the same table back once the startds have told the new one of their CPUs (their
  // master would tell them of it; here a SIGHUP makes them report).
  Child& negotiator = *children_.front().second;
  ASSERT_TRUE(negotiator.signal(SIGKILL));
  ASSERT_TRUE(negotiator.wait_exit(30s));
  ASSERT_TRUE(start("negotiator_again", VT_NEGOTIATOR_PATH, {}, {}));
  ASSERT_TRUE(poll_until([&] { return cm_count("Vantrel_negotiator: started.") == 2; }, 60s)) << story();
  // Stopped first at the end, as the one it replaces.
  std::rotate(children_.begin(), children_.end() - 1, children_.end());
  for (auto& [name, child] : children_)
    if (name.rfind("startd_", 0) == 0) child->signal(SIGHUP);
  t = table_until(as_saved, 90s);
  EXPECT_TRUE(as_saved(t)) << story();

  // And the shares fall: below the first read by the time the arithmetic says they must.
  const int first = used_a;
  time_t due = a_burned.last_end;
  while (a_burned.most(due) >= first) due += 10;
  const auto bound = std::chrono::seconds(std::max<time_t>(due - time(nullptr), 0) + 60);
  t = table_until([&](const FsTable& x) { return x.used("a", "group") < first; }, bound);
  EXPECT_LT(t.used("a", "group"), first) << story();
  EXPECT_TRUE(a_within(t)) << story();
}

// The history case needs the schedd's accounting and vtsummary, not vtfs.
class FairShareSummary : public FairShareRoad {
 protected:
  std::string missing() const override {
    return *VT_VTSUMMARY_PATH ? "" : "the vtsummary program is not built";
  }
};

// Every ended step is one record of the history file, which vtsummary counts: steps of both
// groups, two in one job and one in another.
TEST_F(FairShareSummary, VtsummaryCountsEachStepOfTheHistoryFile) {
  const std::string a = burn("a.cmd", "a", 2, 1), b = burn("b.cmd", "b", 1, 1);
  ASSERT_TRUE(poll_until([&] { return all_ended(a, 2) && all_ended(b, 1); }, 120s)) << story();
  const std::string history = dir_.file("history");
  std::map<std::string, HistoryRecord> records;
  ASSERT_TRUE(poll_until([&] {
    records.clear();
    std::string error;
    return readHistoryFile(history, [&](const HistoryRecord& r) { return records.emplace(r.step_id, r).second; },
                           error) == 0 &&
           records.size() >= 3;
  }, 30s)) << read_file(history) << story();
  ASSERT_EQ(3u, records.size()) << read_file(history);
  const std::vector<std::pair<std::string, std::string>> steps = {{a + ".0", "a"}, {a + ".1", "a"}, {b + ".0", "b"}};
  for (const auto& [step, group] : steps) {
    ASSERT_EQ(1u, records.count(step)) << step << "\n" << read_file(history);
    const HistoryRecord& r = records[step];
    EXPECT_EQ(group, r.group) << step;
    EXPECT_EQ(owner_name(), r.owner) << step;
    EXPECT_GE(r.cpu_seconds, 1.0) << step;
    EXPECT_EQ(0, r.exit_status) << step;
    EXPECT_GE(r.completion_time, r.dispatch_time) << step;
    EXPECT_GT(r.dispatch_time, 0) << step;
  }

  // The default report: resource use by user, group, class and account; every table ends
  // with its TOTAL row, which counts each step once.
  Ran r = run({VT_VTSUMMARY_PATH, history});
  EXPECT_EQ(0, r.exit) << r.out;
  const std::map<std::string, std::vector<std::string>> expected = {
      {"User", {owner_name() + " 2 3", "TOTAL 2 3"}},
      {"Group", {"a 1 2", "b 1 1", "TOTAL 2 3"}},
  };
  for (const auto& [section, rows] : expected) {
    std::vector<std::string> got = summary_rows(r.out, section);
    EXPECT_EQ(rows, got) << section << "\n" << r.out;
  }
}

// A second schedd on node4, a machine that runs no startd, with a spool, a log and a
// history of its own.
class FairShareTwoSchedds : public FairShareRoad {
 protected:
  FairShareTwoSchedds() {
    extra_config_ += "machine node4 {\n  address = 127.0.0.4\n  schedd_runs_here = true\n  COMM = " +
                     dir_.file("comm_node4") + "\n}\n";
  }
  void SetUp() override {
    FairShareRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string cfg = read_file(dir_.file("Vantrel_config"));
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"\nSPOOL = " + dir_.file("spool") + "\n",
              "\nSPOOL = " + dir_.file("spool_node4") + "\nSCHEDD_LOG = " + node4_log() + "\n"},
             {"\nHISTORY = " + dir_.file("history") + "\n", "\nHISTORY = " + dir_.file("history_node4") + "\n"}}) {
      size_t at = cfg.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      cfg.replace(at, from.size(), to);
    }
    ASSERT_EQ(0, mkdir(dir_.file("spool_node4").c_str(), 0700));
    ASSERT_EQ(0, mkdir(dir_.file("comm_node4").c_str(), 0700));
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config_node4"), cfg));
    ASSERT_TRUE(write_file(dir_.file("Vantrel_node4.cfg"), "VantrelConfig = Vantrel_config_node4\n"));
    children_.emplace_back("schedd_node4", std::make_unique<Child>());
    Child& c = *children_.back().second;
    ASSERT_TRUE(c.start(VT_SCHEDD_PATH, {"-f", "-c", dir_.file("comm_node4")},
                        {"VANTREL_CONFIG=" + dir_.file("Vantrel_node4.cfg"), "VANTREL_MACHINE=node4"},
                        dir_.file("schedd_node4.out")));
    ASSERT_TRUE(poll_until([&] { return count_in_file(node4_log(), "Vantrel_schedd: started.") == 1 || !c.running(); },
                           60s));
    ASSERT_TRUE(c.running()) << read_file(dir_.file("schedd_node4.out")) << read_file(node4_log());
    // Both schedds have sent their tables.
    for (const char* m : {"localhost", "node4"})
      ASSERT_TRUE(poll_until([&] { return cm_count(std::string("Added ") + m + " to contributing_schedds") > 0; }, 60s))
          << m << "\n" << story();
  }
  std::string node4_log() const { return dir_.file("log/ScheddLog_node4"); }
  Child& schedd(const std::string& name) {
    for (auto& [n, c] : children_)
      if (n == name) return *c;
    return *children_.front().second;
  }
  // One short step of group a on localhost's schedd: the table then holds the owner and a.
  void run_a_step() {
    const std::string job = burn("one.cmd", "a", 1, 1);
    ASSERT_TRUE(poll_until([&] { return all_ended(job, 1); }, 120s)) << story();
    FsTable t = table_until([&](const FsTable& x) { return x.find("a", "group") != nullptr; });
    ASSERT_NE(nullptr, t.find("a", "group")) << story();
  }
};

// A restore with two contributing schedds: one gets the restored table, the other a reset;
// the central manager's table stays empty until the first acknowledges, then holds the saved
// records.
TEST_F(FairShareTwoSchedds, RestoreGoesToOneScheddAndResetToTheOther) {
  run_a_step();
  const FsTable saved = table();
  ASSERT_TRUE(saved.ok);
  const std::string file = save_into("saved");
  ASSERT_FALSE(file.empty());

  // Neither schedd answers while stopped: the orders wait for their acknowledgements.
  ASSERT_TRUE(schedd("schedd").signal(SIGSTOP));
  ASSERT_TRUE(schedd("schedd_node4").signal(SIGSTOP));
  Ran r = vtfs({"-r", file});
  EXPECT_EQ(0, r.exit) << r.out;
  EXPECT_EQ("vtfs: request has been sent to Vantrel.\n", r.out);
  ASSERT_TRUE(poll_until([&] { return cm_count("RESTORE order has been sent to Schedd ") == 1; }, 30s)) << story();
  const bool first_local = cm_count("RESTORE order has been sent to Schedd localhost") == 1;
  const std::string first = first_local ? "localhost" : "node4", second = first_local ? "node4" : "localhost";
  EXPECT_EQ(1, cm_count("RESTORE order has been sent to Schedd " + first)) << story();
  EXPECT_EQ(1, cm_count("RESET order has been sent to Schedd " + second)) << story();
  FsTable t = table();
  ASSERT_TRUE(t.ok) << last_listing_;
  EXPECT_TRUE(t.rows.empty()) << last_listing_;

  ASSERT_TRUE(schedd("schedd").signal(SIGCONT));
  ASSERT_TRUE(schedd("schedd_node4").signal(SIGCONT));
  EXPECT_TRUE(poll_until([&] { return cm_count("RESTORE order received by Schedd " + first) == 1 &&
                                      cm_count("RESET order received by Schedd " + second) == 1; }, 60s))
      << story();
  t = table_until([&](const FsTable& x) { return x.rows == saved.rows; });
  EXPECT_EQ(saved.rows, t.rows) << story();
}

// A contributing schedd whose machine went silent: reset and restore are refused with -38
// and nothing changes.
class FairShareScheddDown : public FairShareTwoSchedds {
 protected:
  FairShareScheddDown() { extra_config_ = "MACHINE_UPDATE_INTERVAL = 5\n" + extra_config_; }
};

TEST_F(FairShareScheddDown, ResetAndRestoreAreRefusedWithMinus38) {
  run_a_step();
  const FsTable before = table();
  ASSERT_TRUE(before.ok);
  const std::string file = save_into("saved");
  ASSERT_FALSE(file.empty());
  Child& node4 = schedd("schedd_node4");
  ASSERT_TRUE(node4.signal(SIGTERM));
  ASSERT_TRUE(node4.wait_exit(30s));
  ASSERT_TRUE(poll_until([&] { return cm_count("Schedd on node4 no longer available.") > 0; }, 60s)) << story();

  for (const std::vector<std::string>& args : {std::vector<std::string>{"-r"}, std::vector<std::string>{"-r", file}}) {
    Ran r = vtfs(args);
    EXPECT_EQ(1, r.exit) << args.size() << " " << r.out;
    EXPECT_EQ("vtfs: A schedd that has sent fair share data is down; the request was not carried out.\n"
              "vtfs: Check the central manager log for more information.\n",
              r.out);
  }
  EXPECT_EQ(2, cm_count("1 Schedd machines known to the CM is down. The request can't be processed.")) << story();
  EXPECT_EQ(0, cm_count("Clear globalCMFairShareHashtable")) << story();
  EXPECT_EQ(0, cm_count("order has been sent to Schedd")) << story();
  FsTable t = table();
  EXPECT_EQ(before.rows, t.rows) << last_listing_;
}

// No administrator: the listing and every order of the jobs' owner are refused (-41), and
// nothing is cleared.
class FairShareNotAdministrator : public FairShareRoad {
 protected:
  FairShareNotAdministrator() {
    size_t at = extra_config_.find("VANTREL_ADMIN = ");
    extra_config_.erase(at, extra_config_.find('\n', at) - at + 1);
  }
};

TEST_F(FairShareNotAdministrator, ListingAndOrdersAreRefusedWithMinus41) {
  const std::string refused = "vtfs: 2512-025 Only the Vantrel administrator is permitted to issue this command.\n";
  Ran r = vtfs({}, true);
  EXPECT_EQ(1, r.exit) << r.out;
  EXPECT_EQ(refused, r.out);
  std::string dir = dir_.file("saved");
  ASSERT_EQ(0, mkdir(dir.c_str(), 0777));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-r"}, std::vector<std::string>{"-r", dir + "/none"},
        std::vector<std::string>{"-s", dir}}) {
    r = vtfs(args, true);
    EXPECT_EQ(1, r.exit) << args[0] << " " << r.out;
    EXPECT_NE(std::string::npos, r.out.find(refused)) << args[0] << " " << r.out;
  }
  EXPECT_TRUE(files_in(dir).empty());
  EXPECT_EQ(0, cm_count("Clear globalCMFairShareHashtable")) << story();
}

}  // namespace
