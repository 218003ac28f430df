// Helpers of the bridge's tests: a private folder with a copy of a fixture description, waits
// with a deadline, and programs run as processes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace kttest {

inline std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// A fresh folder holding the fixture under the name "kt.desc".
struct FixtureMachine {
  std::string dir, desc;
  explicit FixtureMachine(const std::string& fixture, const std::string& extra = "") {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ktbridge.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    dir = mkdtemp(buf.data());
    desc = dir + "/kt.desc";
    writeText(desc, readText(std::string(KT_TESTDATA) + "/" + fixture) + extra);
  }
  ~FixtureMachine() { (void)!system(("rm -rf '" + dir + "'").c_str()); }
};

// Polls pred until it holds or 60 seconds pass.
inline bool waitFor(const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    poll(nullptr, 0, 10);
  }
  return pred();
}

struct Outcome {
  int status = -1;   // exit status, or 128 + signal
  std::string out, err;
};

inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& out, const std::string& err) {
  // Everything the child needs is made before the fork: it only opens, duplicates and execs.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    for (auto& mine : env)
      replaced = replaced || kv.substr(0, kv.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
    if (!replaced) envs.push_back(kv);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

inline int waitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a program to its end with its output collected in dir.
inline Outcome run(const std::string& dir, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env = {}) {
  static int n = 0;
  std::string base = dir + "/run" + std::to_string(getpid()) + "." + std::to_string(n++);
  Outcome r;
  r.status = waitExit(spawn(argv, env, base + ".out", base + ".err"));
  r.out = readText(base + ".out");
  r.err = readText(base + ".err");
  return r;
}

}   // namespace kttest
