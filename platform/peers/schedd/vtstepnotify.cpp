// vtstepnotify: the step-notification program. The schedd runs it when a step of a job
// submitted with vtsubmit -s has ended:
//   vtstepnotify <host:port:token> <step id> <exit status> <signal>
// It connects to the waiting vtsubmit and sends one notice line, which starts with the
// token, and waits (at most 20 seconds) until the command has closed the connection.
// Exit status: 0 delivered, 1 wrong arguments, 2 the notice could not be delivered.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "core/string.h"
#include "net/Socket.h"
#include "peers/schedd/StepNotice.h"

namespace {

const char* const kName = "vtstepnotify";
// Time to reach the waiting vtsubmit.
constexpr int CONNECT_MS = 10000;
constexpr int SEND_S = 20;

bool read_int(const char* text, int32_t& value) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

int usage() {
  fprintf(stderr, "%s: Usage: %s <host:port:token> <step id> <exit status> <signal>\n", kName,
          kName);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return usage();
  StepNotice notice;
  std::string error;
  int32_t exit_status = 0, signal = 0;
  if (!notice.parseDestination(argv[1], error) || !StepNotice::checkStepId(argv[2], error)) {
    fprintf(stderr, "%s: %s.\n", kName, error.c_str());
    return 1;
  }
  if (!read_int(argv[3], exit_status) || !read_int(argv[4], signal)) {
    fprintf(stderr, "%s: the exit status \"%s\" and the signal \"%s\" must be integers.\n", kName,
            argv[3], argv[4]);
    return 1;
  }
  string err;
  int fd = Socket::connectInet(notice.host().c_str(), notice.port(), CONNECT_MS, err);
  if (fd < 0) {
    fprintf(stderr, "%s: cannot reach %s port %d: %s.\n", kName, notice.host().c_str(),
            notice.port(), err.c_str());
    return 2;
  }
  Socket::setTimeout(fd, SEND_S);
  std::string line = notice.line(argv[2], exit_status, signal);
  size_t sent = 0;
  while (sent < line.size()) {
    ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // Taken once the waiting command has read the token and closed (a close with the rest of
  // the line unread may come as a reset).
  bool closed = false;
  // The command reads the token only, then closes: its reset can come before the shutdown
  // or before the last bytes went out, and it is the sign that the token was read.
  auto reset = [] { return errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN; };
  if (sent < line.size()) {
    closed = sent > 0 && reset();
  } else if (::shutdown(fd, SHUT_WR) != 0) {
    closed = reset();
  } else {
    char buf[256];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      closed = n == 0 || (n < 0 && errno == ECONNRESET);
      if (n <= 0) break;
    }
  }
  ::close(fd);
  if (!closed) {
    fprintf(stderr, "%s: the notice of step %s could not be delivered to %s port %d.\n", kName,
            argv[2], notice.host().c_str(), notice.port());
    return 2;
  }
  return 0;
}
