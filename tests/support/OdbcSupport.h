// Test helpers for the configuration database: a private odbc.ini (ODBCINI) in a temporary
// folder naming the tests' data sources, and a PostgreSQL server of the test's own.
//
//   vt_test::PrivateOdbc odbc;                 // ODBCINI names odbc.ini in odbc.dir()
//   std::string dsn = odbc.add_sqlite("vtdb"); // a database file in that folder
//   std::string why;
//   auto pg = vt_test::PostgresServer::start(why);   // null: GTEST_SKIP() << why
//   std::string pg_dsn = odbc.add_postgres("vtpg", *pg);
//
// The server listens on a socket in its own folder alone (no TCP port, so no port to pick):
// the port number only names the socket file there. initdb refuses root, so under root the
// server's folder belongs to nobody and initdb and pg_ctl run as nobody.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vt_test {

inline std::string odbc_temp_dir(const char* stem) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + ".XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return std::string();
  return buf.data();
}

inline void odbc_remove_tree(const std::string& dir) {
  if (dir.empty() || dir.find("/.") != std::string::npos) return;
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/rm", "rm", "-rf", "--", dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
}

class PostgresServer;

// A private odbc.ini: the environment's ODBCINI names it while the object lives.
class PrivateOdbc {
 public:
  PrivateOdbc() {
    _dir = odbc_temp_dir("vtodbc");
    if (const char* old = getenv("ODBCINI")) _old = std::string(old);
    setenv("ODBCINI", ini_path().c_str(), 1);
    write();
  }
  ~PrivateOdbc() {
    if (_old) setenv("ODBCINI", _old->c_str(), 1);
    else unsetenv("ODBCINI");
    odbc_remove_tree(_dir);
  }
  PrivateOdbc(const PrivateOdbc&) = delete;
  PrivateOdbc& operator=(const PrivateOdbc&) = delete;

  const std::string& dir() const { return _dir; }
  std::string ini_path() const { return _dir + "/odbc.ini"; }

  // An SQLite data source (driver "SQLite3") on the database file name in the folder.
  std::string add_sqlite(const std::string& name, const std::string& file = std::string()) {
    std::string db = _dir + "/" + (file.empty() ? name + ".db" : file);
    _sections += "[" + name + "]\nDriver = SQLite3\nDatabase = " + db +
                 "\nTimeout = 30000\nSyncPragma = NORMAL\n\n";
    write();
    return name;
  }
  // A PostgreSQL data source (driver "PostgreSQL Unicode") on the server's database.
  inline std::string add_postgres(const std::string& name, const PostgresServer& server);
  // Any section, as written.
  void add_section(const std::string& text) {
    _sections += text + "\n";
    write();
  }

 private:
  void write() const {
    std::ofstream out(ini_path(), std::ios::trunc);
    out << _sections;
  }

  std::string _dir;
  std::string _sections;
  std::optional<std::string> _old;
};

// A PostgreSQL server in a temporary folder, stopped and removed when the object ends.
class PostgresServer {
 public:
  static constexpr int PORT = 54329;   // names the socket file in the private folder only

  // The server, or null with the reason (no initdb or pg_ctl in PATH or `pg_config --bindir`,
  // or what initdb or pg_ctl said).
  static std::unique_ptr<PostgresServer> start(std::string& why_not) {
    std::string bindir = find_bindir();
    if (bindir.empty()) {
      why_not = "PostgreSQL not found: no initdb and pg_ctl in PATH or `pg_config --bindir`";
      return nullptr;
    }
    std::unique_ptr<PostgresServer> s(new PostgresServer);
    s->_bindir = bindir;
    s->_dir = odbc_temp_dir("vtpg");
    if (s->_dir.empty()) {
      why_not = "cannot make a temporary folder for PostgreSQL";
      return nullptr;
    }
    if (geteuid() == 0) {
      struct passwd* pw = getpwnam("nobody");
      if (!pw) {
        why_not = "running as root and there is no user nobody for initdb";
        return nullptr;
      }
      s->_uid = pw->pw_uid;
      s->_gid = pw->pw_gid;
      if (chown(s->_dir.c_str(), s->_uid, s->_gid) != 0) {
        why_not = "cannot give the PostgreSQL folder to nobody";
        return nullptr;
      }
    }
    std::string data = s->_dir + "/data";
    if (s->run({bindir + "/initdb", "-D", data, "-U", s->user(), "-A", "trust", "--no-locale",
                "-E", "UTF8", "--no-sync"}) != 0) {
      why_not = "initdb failed: " + s->log_tail();
      return nullptr;
    }
    std::string options = "-c listen_addresses= -k " + s->_dir + " -p " + std::to_string(PORT) +
                          " -c fsync=off -c max_connections=40 -c shared_buffers=16MB";
    if (s->run({bindir + "/pg_ctl", "-D", data, "-l", s->_dir + "/server.log", "-w", "-t", "120",
                "-o", options, "start"}) != 0) {
      why_not = "pg_ctl start failed: " + s->log_tail();
      return nullptr;
    }
    s->_running = true;
    return s;
  }

  ~PostgresServer() {
    if (_running) run({_bindir + "/pg_ctl", "-D", _dir + "/data", "-m", "immediate", "-w", "stop"});
    odbc_remove_tree(_dir);
  }

  const std::string& socket_dir() const { return _dir; }
  int port() const { return PORT; }
  std::string user() const { return "vtadmin"; }
  std::string database() const { return "postgres"; }

 private:
  PostgresServer() = default;

  static bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

  static std::string find_bindir() {
    if (const char* path = getenv("PATH")) {
      std::stringstream dirs(path);
      std::string d;
      while (std::getline(dirs, d, ':'))
        if (!d.empty() && executable(d + "/initdb") && executable(d + "/pg_ctl")) return d;
    }
    FILE* p = popen("pg_config --bindir 2>/dev/null", "r");
    if (!p) return std::string();
    char line[4096] = {0};
    std::string d = fgets(line, sizeof line, p) ? std::string(line) : std::string();
    pclose(p);
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
    if (!d.empty() && executable(d + "/initdb") && executable(d + "/pg_ctl")) return d;
    return std::string();
  }

  // Runs a program (as nobody under root), its output to the folder's command log; the exit
  // status, or -1.
  int run(const std::vector<std::string>& args) {
    std::string log = _dir + "/commands.log";
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        if (_uid != static_cast<uid_t>(-1) && fchown(fd, _uid, _gid) != 0) _exit(126);
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
      int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0) dup2(devnull, 0);
      if (chdir(_dir.c_str()) != 0) _exit(126);
      if (_uid != static_cast<uid_t>(-1)) {
        if (setgroups(0, nullptr) != 0 || setgid(_gid) != 0 || setuid(_uid) != 0) _exit(126);
      }
      setenv("LC_ALL", "C", 1);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string log_tail() const {
    std::ifstream in(_dir + "/commands.log");
    std::stringstream text;
    text << in.rdbuf();
    std::string t = text.str();
    return t.size() > 600 ? t.substr(t.size() - 600) : t;
  }

  std::string _bindir;
  std::string _dir;
  uid_t _uid = static_cast<uid_t>(-1);
  gid_t _gid = static_cast<gid_t>(-1);
  bool _running = false;
};

inline std::string PrivateOdbc::add_postgres(const std::string& name, const PostgresServer& server) {
  _sections += "[" + name + "]\nDriver = PostgreSQL Unicode\nServername = " + server.socket_dir() +
               "\nPort = " + std::to_string(server.port()) + "\nDatabase = " + server.database() +
               "\nUsername = " + server.user() + "\n\n";
  write();
  return name;
}

}  // namespace vt_test
