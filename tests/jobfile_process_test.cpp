// Job command files against a real cluster (RoadCluster.h: a central manager, a schedd and
// three startds on the loopback, vtsubmit as the command): one row per file, with what
// vtsubmit says, how each step ends, what the daemons log and what the job's programs write.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/utsname.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/harness/RoadCluster.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

// A file a job writes: its lines in any order, each a text with placeholders (below), and
// its mode (-1 not checked).
struct Written {
  std::string name;   // in the jobs directory
  std::vector<std::string> lines{};
  int mode = -1;
};

// One job command file. Texts may hold placeholders: in the file {arch} (what uname -m
// says); in what is expected {job} (the job's id), {home}, {user} and {shell} (of the jobs'
// owner) and {machine} (any machine of the cluster).
struct Row {
  const char* file;
  std::string text;
  std::vector<std::string> ends{};   // "Step <id>.<n>: ended (<end>)." of each step, in order
  std::vector<std::string> logs{};   // lines the schedd's log holds
  std::vector<Written> written{};
  mode_t umask = 022;                // vtsubmit's
  int submit = 0;                    // vtsubmit's exit status
  std::string said{};                // a text vtsubmit prints; empty: none looked for
};

std::string completed(int wait_status) {
  return "JobCompleted, " + (WIFSIGNALED(wait_status) ? "signal " + std::to_string(WTERMSIG(wait_status))
                                                       : "exit code " + std::to_string(WEXITSTATUS(wait_status)));
}

std::string replaced(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values)
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

std::string escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// An expected line as a pattern: the placeholders' values, everything else literal.
std::regex pattern(const std::string& expect, const std::map<std::string, std::string>& values) {
  std::string machines;
  for (const auto& [name, address] : kMachines) machines += (machines.empty() ? "" : "|") + escaped(name);
  std::map<std::string, std::string> escaped_values = {{escaped("{machine}"), "(" + machines + ")"}};
  for (const auto& [key, value] : values) escaped_values[escaped(key)] = escaped(value);
  return std::regex(replaced(escaped(expect), escaped_values));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (size_t b = 0, e; b < text.size(); b = e + 1) {
    e = text.find('\n', b);
    if (e == std::string::npos) e = text.size();
    out.push_back(text.substr(b, e - b));
  }
  return out;
}

// Every expected line matches one line of the file of its own, and no line is left over.
bool holds_lines(const std::string& text, const std::vector<std::string>& expected,
                 const std::map<std::string, std::string>& values) {
  std::vector<std::string> got = lines_of(text);
  if (got.size() != expected.size()) return false;
  for (const std::string& e : expected) {
    std::regex p = pattern(e, values);
    auto it = std::find_if(got.begin(), got.end(), [&](const std::string& l) { return std::regex_match(l, p); });
    if (it == got.end()) return false;
    got.erase(it);
  }
  return true;
}

std::string machine_arch() {
  struct utsname u;
  return uname(&u) == 0 ? u.machine : "";
}

// The table runs on the whole road's cluster.
class JobFiles : public Road {};

}  // namespace

TEST_F(JobFiles, EachFileDoesWhatItSays) {
  struct passwd* pw = getpwuid(owner_uid());
  ASSERT_NE(pw, nullptr);
  const std::string shell = pw->pw_shell && *pw->pw_shell ? pw->pw_shell : "/bin/sh";
  const std::string env_line = "{home}|{user}|{user}|{shell}|{job}|{job}.0|0|{machine}";
  const Row rows[] = {
      // The account's variables, a default PATH and the ids, nothing of the startd's own
      // environment; files made with the job's mask.
      {.file = "env.cmd",
       .text = "#!/bin/sh\n# @ output = env.out\n# @ error = env.err\n# @ queue\n"
               "echo \"$HOME|$USER|$LOGNAME|$SHELL|$VT_JOB_ID|$VT_STEP_ID|$VT_TASK_ID|$VT_MACHINE_LIST\"\n"
               "echo \"$PATH\"; umask; env | grep -c ^VANTREL; echo oops >&2\n",
       .ends = {completed(0)},
       .written = {{"env.out", {env_line, "/usr/local/bin:/usr/bin:/bin", "0027", "0"}, 0640},
                   {"env.err", {"oops"}, 0640}},
       .umask = 027},
      // The job's own items are set, and its PATH replaces the default.
      {.file = "given.cmd",
       .text = "#!/bin/sh\n# @ output = given.out\n# @ environment = PATH=/usr/bin:/bin; GIVEN=yes\n"
               "# @ queue\necho \"$PATH|$GIVEN|$VT_STEP_ID\"\n",
       .ends = {completed(0)},
       .written = {{"given.out", {"/usr/bin:/bin|yes|{job}.0"}}}},
      // A step over two machines: each task its number and the list; both tasks' lines kept.
      {.file = "parallel.cmd",
       .text = "#!/bin/sh\n# @ node = 2\n# @ output = parallel.out\n# @ error = parallel.err\n# @ queue\n"
               "echo \"$VT_STEP_ID $VT_TASK_ID $VT_MACHINE_LIST\"; echo \"task $VT_TASK_ID\" >&2\n",
       .ends = {completed(0)},
       .logs = {"Step {job}.0: running on all its 2 machines."},
       .written = {{"parallel.out", {"{job}.0 0 {machine} {machine}", "{job}.0 1 {machine} {machine}"}},
                   {"parallel.err", {"task 0", "task 1"}}}},
      // The documentation's requirement, with this host's architecture.
      {.file = "arch.cmd",
       .text = "#!/bin/sh\n# @ requirements = (Arch == \"{arch}\")\n# @ queue\nexit 4\n",
       .ends = {completed(4 << 8)}},
      // A signal ends the program: the log names the signal, not a wait status.
      {.file = "signal.cmd", .text = "#!/bin/sh\n# @ queue\nkill -TERM $$\n", .ends = {completed(SIGTERM)}},
      // Dependencies read an earlier step's exit value: true runs, false is Not Run, and a
      // step that waits on one that did not run is Not Run too.
      {.file = "deps.cmd",
       .text = "#!/bin/sh\n# @ step_name = first\n# @ queue\n"
               "# @ step_name = on_three\n# @ dependency = (first == 3)\n# @ queue\n"
               "# @ step_name = on_zero\n# @ dependency = (first == 0)\n# @ queue\n"
               "# @ step_name = after_skipped\n# @ dependency = (on_zero == 0)\n# @ queue\nexit 3\n",
       .ends = {completed(3 << 8), completed(3 << 8)},
       .logs = {"Step {job}.2: not run: ", "Step {job}.3: not run: "}},
      // Refused at submission from what the cluster's configuration shows.
      {.file = "class.cmd",
       .text = "#!/bin/sh\n# @ class = nightly\n# @ queue\n",
       .submit = 1,
       .said = "line 2: keyword \"class\": \"nightly\" is not a class of the configuration"},
      {.file = "variable.cmd",
       .text = "#!/bin/sh\n# @ requirements = (Colour == \"blue\")\n# @ queue\n",
       .submit = 1,
       .said = "line 2: keyword \"requirements\": \"Colour\" is not a variable a machine reports"},
  };

  const std::map<std::string, std::string> file_values = {{"{arch}", machine_arch()}};
  std::map<std::string, std::string> job_of_row;
  for (const Row& r : rows) {
    mode_t old = umask(r.umask);
    pid_t pid = spawn_submit(r.file, replaced(r.text, file_values), false);
    umask(old);
    std::string said;
    ASSERT_EQ(r.submit, finish_submit(pid, r.file, said)) << r.file << ": " << said;
    if (!r.said.empty()) {
      EXPECT_NE(said.find(r.said), std::string::npos) << r.file << ": " << said;
    }
    job_of_row[r.file] = job_of(said);
  }

  for (const Row& r : rows) {
    const std::string job = job_of_row[r.file];
    const std::map<std::string, std::string> values = {
        {"{job}", job}, {"{home}", pw->pw_dir}, {"{user}", pw->pw_name}, {"{shell}", shell}};
    for (size_t i = 0; i < r.ends.size(); ++i) {
      std::string line = "Step " + job + "." + std::to_string(i) + ": ended (" + r.ends[i] + ").";
      EXPECT_TRUE(poll_until([&] { return count_in_file(schedd_log(), line) == 1; }, 60s))
          << r.file << ": " << line << "\n" << read_file(schedd_log());
    }
    for (const std::string& l : r.logs)
      EXPECT_TRUE(poll_until([&] { return count_in_file(schedd_log(), replaced(l, values)) == 1; }, 60s))
          << r.file << ": " << l << "\n" << read_file(schedd_log());
    for (const Written& w : r.written) {
      std::string path = jobs() + "/" + w.name;
      EXPECT_TRUE(holds_lines(read_file(path), w.lines, values))
          << r.file << ": " << w.name << " holds:\n" << read_file(path);
      struct stat st {};
      if (w.mode >= 0) {
        EXPECT_TRUE(stat(path.c_str(), &st) == 0 && static_cast<int>(st.st_mode & 07777) == w.mode)
            << r.file << ": " << w.name << " has mode " << std::oct << st.st_mode;
      }
    }
  }
}
