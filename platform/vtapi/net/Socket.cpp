/*
 * Opens, accepts, connects and closes stream sockets for TCP and local paths. The static functions
 * do the setup and report failure through err; the listen functions wrap their descriptor in a
 * Socket that owns it, while the connect functions return a bare descriptor the caller must close.
 * Each connect works against a monotonic deadline. Host names pass through the hosts file before
 * the system's resolver, and TCP connects start from a process-wide source address kept under a
 * lock.
 */
#include "net/Socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/string.h"
#include "sync/Clock.h"

namespace {

int set_unix_address(const char* path, struct sockaddr_un& a, string& err) {
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  // A length equal to the size of sun_path is refused too, as the terminating null needs a place;
  // this check is what keeps the strcpy below within bounds.
  if (!path || !*path || strlen(path) >= sizeof a.sun_path) {
    err = "local socket path is empty or too long";
    return -1;
  }
  strcpy(a.sun_path, path);
  return 0;
}

// Non-blocking connect bounded by the deadline; restores blocking mode on success.
int connect_bounded(int fd, const struct sockaddr* a, socklen_t len, int64_t deadline) {
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int rc = ::connect(fd, a, len);
  // After EINTR the kernel goes on connecting in the background, so it is waited for just like
  // EINPROGRESS. On failure the descriptor stays non-blocking; connectInet closes it.
  if (rc < 0 && errno != EINPROGRESS && errno != EINTR) return -1;
  if (rc < 0) {
    for (;;) {
      // Worked out again on each round, so interrupted polls do not lengthen the total wait. A
      // poll that times out also comes back here, where the deadline becomes ETIMEDOUT.
      int left = static_cast<int>(deadline - monotonic_ms());
      if (left <= 0) {
        errno = ETIMEDOUT;
        return -1;
      }
      struct pollfd p = {fd, POLLOUT, 0};
      int n = poll(&p, 1, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) continue;
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      // The socket turns writable when the connect fails as well as when it succeeds; only
      // SO_ERROR tells the two apart.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) < 0) return -1;
      if (soerr != 0) {
        errno = soerr;
        return -1;
      }
      break;
    }
  }
  fcntl(fd, F_SETFL, fl);
  return 0;
}

// Guards the address and its length as a pair; length 0 means no source is set.
std::mutex g_source_lock;
struct sockaddr_storage g_source {};
socklen_t g_source_len = 0;

}  // namespace

void Socket::setOutboundSource(const char* numeric_address) {
  std::lock_guard<std::mutex> g(g_source_lock);
  // Cleared before anything is parsed, so null, empty or non-numeric text leaves no source set
  // rather than the previous one.
  g_source_len = 0;
  if (!numeric_address || !*numeric_address) return;
  struct addrinfo hints {};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(numeric_address, nullptr, &hints, &res) != 0 || !res) return;
  memcpy(&g_source, res->ai_addr, res->ai_addrlen);
  g_source_len = res->ai_addrlen;
  freeaddrinfo(res);
}

string Socket::outboundSource() {
  std::lock_guard<std::mutex> g(g_source_lock);
  if (g_source_len == 0) return string();
  char num[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<struct sockaddr*>(&g_source), g_source_len, num, sizeof num,
                  nullptr, 0, NI_NUMERICHOST) != 0)
    return string();
  return string(num);
}

Socket::Socket(int fd) : _fd(fd) {}

Socket::~Socket() { close(); }

void Socket::close() {
  // The exchange hands the descriptor to one caller only. A second or concurrent close gets -1 and
  // returns, and so cannot close a number the system has since given to another file.
  int fd = _fd.exchange(-1);
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

void Socket::wake() {
  int fd = _fd.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

int Socket::accept(struct sockaddr_storage& addr, socklen_t& len) {
  for (;;) {
    // Loaded again on each round, so a close from another thread ends the retries.
    int fd = _fd.load();
    if (fd < 0) return -1;
    // accept4 overwrites len with the size of the peer's address, so it has to be reset before
    // each attempt.
    len = sizeof addr;
    int c = ::accept4(fd, reinterpret_cast<struct sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (c >= 0) return c;
    // These concern an interrupted call or a single connection that died in the queue; the
    // listener itself still works.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    // Out of descriptors or memory: back off briefly instead of spinning.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // 100 ms.
      struct timespec ts = {0, 100 * 1000000L};
      nanosleep(&ts, nullptr);
      continue;
    }
    return -1;
  }
}

int Socket::localPort() const {
  struct sockaddr_storage a {};
  socklen_t len = sizeof a;
  if (getsockname(_fd.load(), reinterpret_cast<struct sockaddr*>(&a), &len) < 0) return -1;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<struct sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<struct sockaddr_in6*>(&a)->sin6_port);
  return -1;
}

Socket* Socket::listenInet(int port, string& err, const char* address) {
  // Port 0 is allowed and lets the kernel choose; localPort then tells which one it took.
  if (port < 0 || port > 65535) {
    err = string("port out of range: ") + port;
    return nullptr;
  }
  struct sockaddr_storage a {};
  socklen_t alen = 0;
  if (address && *address) {
    struct addrinfo hints {};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    string service(port);
    int rc = getaddrinfo(address, service.c_str(), &hints, &res);
    if (rc != 0 || !res || res->ai_addrlen > sizeof a) {
      err = string("not a numeric address: ") + address;
      if (res) freeaddrinfo(res);
      return nullptr;
    }
    memcpy(&a, res->ai_addr, res->ai_addrlen);
    alen = res->ai_addrlen;
    freeaddrinfo(res);
  } else {
    struct sockaddr_in* in = reinterpret_cast<struct sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(static_cast<uint16_t>(port));
    alen = sizeof *in;
  }
  int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errtext("socket", errno);
    return nullptr;
  }
  int on = 1;
  // Lets a restarted daemon bind its port while old connections on it are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&a), alen) < 0) {
    err = errtext("bind", errno);
    ::close(fd);
    return nullptr;
  }
  if (::listen(fd, SOMAXCONN) < 0) {
    err = errtext("listen", errno);
    ::close(fd);
    return nullptr;
  }
  return new Socket(fd);
}

Socket* Socket::listenUnix(const char* path, string& err) {
  struct sockaddr_un a;
  if (set_unix_address(path, a, err) < 0) return nullptr;
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link counts as "not a socket" and is left
  // alone, even when it points to one.
  if (lstat(path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      err = string("not a socket: ") + path;
      return nullptr;
    }
    string cerr;
    // The probe decides whether the file may go. A connection or a timeout means a live listener,
    // ECONNREFUSED means nobody listens, and any other error settles nothing, so the file stays.
    // This relies on connectUnix leaving the cause in errno when it returns -1.
    int probe = connectUnix(path, cerr, 1000);
    if (probe >= 0 || errno == ETIMEDOUT) {
      // Connected or busy (backlog full): a live listener.
      if (probe >= 0) ::close(probe);
      err = string("another process listens on ") + path;
      return nullptr;
    }
    if (errno != ECONNREFUSED) {
      err = string("cannot probe ") + path + ": " + cerr;
      return nullptr;
    }
    unlink(path);   // left behind by a process that has gone
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errtext("socket", errno);
    return nullptr;
  }
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) < 0) {
    err = errtext("bind", errno);
    ::close(fd);
    return nullptr;
  }
  // Anyone may connect: each peer is identified by its kernel credentials.
  chmod(path, 0666);
  if (::listen(fd, SOMAXCONN) < 0) {
    err = errtext("listen", errno);
    ::close(fd);
    // bind created the file, so a failed listen removes it again.
    unlink(path);
    return nullptr;
  }
  return new Socket(fd);
}

string Socket::errtext(const char* what, int err) {
  char buf[128];
  string s(what);
  s += ": ";
  // This is the GNU strerror_r: it returns the text, which may be a static string and not buf, so
  // the returned pointer is what must be used.
  s += strerror_r(err, buf, sizeof buf);
  return s;
}

std::string Socket::hostsFileAddress(const char* host) {
  const char* file = getenv("VANTREL_HOSTS");
  if (!file || !*file || !host || !*host) return std::string();
  FILE* f = fopen(file, "re");
  if (!f) return std::string();
  std::string found;
  char line[1024];
  // Bounded: a line longer than the buffer is read in pieces, none of which names a host
  // by accident of being cut (a piece that starts mid-line is skipped).
  bool whole = true;
  while (found.empty() && fgets(line, sizeof line, f)) {
    // Tells whether this piece begins a line, that is, whether the previous piece ended in a
    // newline. A line of 1500 characters comes as 1023 and then the rest: the first piece is
    // parsed, the second skipped.
    bool starts = whole;
    whole = strchr(line, '\n') != nullptr;
    if (!starts) continue;
    if (char* hash = strchr(line, '#')) *hash = 0;
    char* save = nullptr;
    char* address = strtok_r(line, " \t\r\n", &save);
    if (!address) continue;
    for (char* name = strtok_r(nullptr, " \t\r\n", &save); name; name = strtok_r(nullptr, " \t\r\n", &save))
      if (strcmp(name, host) == 0) {
        found = address;
        break;
      }
  }
  fclose(f);
  return found;
}

std::vector<std::string> Socket::hostAddresses(const char* host) {
  std::vector<std::string> out;
  if (!host || !*host) return out;
  std::string mapped = hostsFileAddress(host);
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // An address from the hosts file must be numeric; anything else there gives an empty result and
  // not a further look-up.
  if (!mapped.empty()) hints.ai_flags = AI_NUMERICHOST;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(mapped.empty() ? host : mapped.c_str(), nullptr, &hints, &res) != 0) return out;
  for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string a = text;
    bool seen = false;
    // Drops repeated addresses while keeping the resolver's order.
    for (const std::string& x : out) seen = seen || x == a;
    if (!seen) out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

struct addrinfo* Socket::resolveInet(const char* host, int port, int socktype, string& err) {
  if (!host || !*host || port <= 0 || port > 65535) {
    err = "no host or port";
    return nullptr;
  }
  std::string mapped = hostsFileAddress(host);
  // host now points into mapped, which therefore has to live until the last use of host in the
  // error text.
  if (!mapped.empty()) host = mapped.c_str();
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  struct addrinfo* res = nullptr;
  string service(port);
  int rc = getaddrinfo(host, service.c_str(), &hints, &res);
  if (rc != 0) {
    err = string("cannot resolve ") + host + ": " + gai_strerror(rc);
    return nullptr;
  }
  return res;
}

int Socket::connectInet(const char* host, int port, int timeout_ms, string& err) {
  struct addrinfo* res = resolveInet(host, port, SOCK_STREAM, err);
  if (!res) return -1;
  // One deadline is shared by all the addresses tried, so a host with several does not multiply
  // the wait. A timeout of zero or less counts as 1 ms.
  int64_t deadline = monotonic_ms() + (timeout_ms > 0 ? timeout_ms : 1);
  struct sockaddr_storage source {};
  socklen_t source_len = 0;
  {
    // Copied under the lock and used after it is released, so a slow connect does not hold up
    // setOutboundSource.
    std::lock_guard<std::mutex> g(g_source_lock);
    source = g_source;
    source_len = g_source_len;
  }
  int fd = -1;
  // This is reported when no address was tried at all, for example when the source is IPv4 and the
  // host has only IPv6 addresses.
  int last = ECONNREFUSED;
  for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
    // A socket cannot be bound to an address of another family, so such candidates are passed
    // over.
    if (source_len && source.ss_family != ai->ai_family) continue;
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errno;
      continue;
    }
    // The source address alone: the port is chosen by connect for the whole 4-tuple, so
    // outgoing connections do not each hold a port of their own (nor search for one).
    if (source_len) {
      int on = 1;
      setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    }
    if (source_len && ::bind(fd, reinterpret_cast<struct sockaddr*>(&source), source_len) < 0) {
      last = errno;
      ::close(fd);
      fd = -1;
      continue;
    }
    if (connect_bounded(fd, ai->ai_addr, ai->ai_addrlen, deadline) == 0) break;
    last = errno;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) {
    err = errtext("connect", last);
    return -1;
  }
  int on = 1;
  // Sends small writes at once instead of holding them back until earlier data is acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

int Socket::connectUnix(const char* path, string& err, int timeout_ms) {
  struct sockaddr_un a;
  if (set_unix_address(path, a, err) < 0) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errtext("socket", errno);
    return -1;
  }
  // A local connect either completes at once or finds the backlog full (EAGAIN); a
  // blocking one would wait for the listener without a bound.
  int64_t deadline = monotonic_ms() + (timeout_ms > 0 ? timeout_ms : 1);
  int rc;
  for (;;) {
    rc = ::connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
    // Success or a final error leaves the loop. EINTR retries at once, while EAGAIN sleeps 10 ms
    // between attempts until the deadline turns it into ETIMEDOUT.
    if (rc == 0 || (errno != EINTR && errno != EAGAIN)) break;
    if (errno == EAGAIN) {
      if (monotonic_ms() >= deadline) {
        errno = ETIMEDOUT;
        break;
      }
      struct timespec ts = {0, 10 * 1000000L};
      nanosleep(&ts, nullptr);
    }
  }
  if (rc < 0) {
    // Saved because building the text and closing the descriptor can change errno, on which
    // listenUnix bases its decision about a stale file.
    int e = errno;
    err = errtext("connect", e);
    ::close(fd);
    errno = e;
    return -1;
  }
  // Callers get a blocking descriptor; the non-blocking mode served only the bounded connect.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int Socket::peerCredentials(int fd, pid_t& pid, uid_t& uid, gid_t& gid) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // The outputs are set only after a complete answer, so on -1 the caller's values are unchanged.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || len != sizeof cred) return -1;
  pid = cred.pid;
  uid = cred.uid;
  gid = cred.gid;
  return 0;
}

void Socket::setTimeout(int fd, int seconds) {
  struct timeval tv {};
  // A zero timeval switches the timeout off, and negative seconds are treated the same way.
  tv.tv_sec = seconds > 0 ? seconds : 0;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
