// Vantrel_master: the root daemon of every host.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "master/Master.h"
#include "process/NetProcess.h"

int main(int argc, char** argv) {
  NetProcess::blockStartSignals();
  // Only a first argument of -f keeps the master in the foreground.
  if (argc > 1 && strncmp(argv[1], "-f", 2) == 0) Master::background = 0;
  if (Master::background && getppid() != 0) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
      fprintf(stderr, "%s: 2539-477 Cannot fork child process. errno = %d\n", argv[0], errno);
      return 1;
    }
    pid_t child = fork();
    if (child < 0) {
      fprintf(stderr, "%s: 2539-477 Cannot fork child process. errno = %d\n", argv[0], errno);
      return 1;
    }
    if (child > 0) {
      // The caller learns how the start went: 0 once the master has started, else the
      // status of the child that ended during its start.
      close(ready[1]);
      char b = 0;
      ssize_t n;
      do {
        n = read(ready[0], &b, 1);
      } while (n < 0 && errno == EINTR);
      if (n == 1) return 0;
      int status = 0;
      pid_t r;
      do {
        r = waitpid(child, &status, 0);
      } while (r < 0 && errno == EINTR);
      if (r == child && WIFEXITED(status)) return WEXITSTATUS(status);
      return 1;
    }
    close(ready[0]);
    Master::startup_fd = ready[1];
    setsid();
  }
  Master master;
  return master.main(argc, argv);
}
