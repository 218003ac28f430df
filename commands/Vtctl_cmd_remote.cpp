#include "commands/Vtctl_cmd_remote.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace vtctl {

std::string shell_quote(const std::string& word) {
  const char* const plain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-./:,@+%";
  if (!word.empty() && word.find_first_not_of(plain) == std::string::npos) return word;
  std::string q = "'";
  for (char c : word) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

std::vector<std::string> remote_argv(const std::string& rsh, const std::string& host,
                                     const std::vector<std::string>& words,
                                     const std::string& lang) {
  std::vector<std::string> argv = {rsh, host, "-n"};
  // An assignment word is not quoted: it is a checked locale name.
  if (valid_locale(lang)) argv.push_back("LANG=" + lang);
  for (const std::string& w : words) argv.push_back(shell_quote(w));
  return argv;
}

bool valid_locale(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                "0123456789_.-@") == std::string::npos;
}

int run_argv(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child reports a failed exec through a close-on-exec pipe.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    return -1;
  }
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0 && null != 0) {
      dup2(null, 0);
      close(null);
    }
    for (int fd = 3; fd < 256; ++fd)
      if (fd != report[1]) close(fd);
    execv(args[0], args.data());
    int e = errno;
    (void)!write(report[1], &e, sizeof e);
    _exit(127);
  }
  close(report[1]);
  int e = 0;
  ssize_t n;
  do {
    n = read(report[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof e) || r != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string vtrctl_path(const std::string& bin) {
  if (bin.empty()) return "";
  return bin + (bin.back() == '/' ? "" : "/") + "vtrctl";
}

}  // namespace vtctl
