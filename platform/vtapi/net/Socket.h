// Socket: one socket descriptor with the operations listeners and machine queues need.
#pragma once

#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>

class string;
struct addrinfo;

class Socket {
 public:
  explicit Socket(int fd);
  virtual ~Socket();   // closes
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return _fd.load(); }
  // Shuts the socket down (a thread blocked in accept or read on it returns) and closes it.
  // Safe to call more than once and from another thread.
  virtual void close();
  // Shuts the socket down without closing it: a thread blocked in accept or read on it
  // returns, and the descriptor cannot be reused under that thread before close.
  void wake();

  // Waits for a connection; the new descriptor (close-on-exec) or -1 when the socket is
  // closed or failed. The peer's address is stored in addr.
  int accept(struct sockaddr_storage& addr, socklen_t& len);
  // Port the socket is bound to; -1 when it is not an internet socket.
  int localPort() const;

  // A listening TCP socket at port (0: any free port) on the numeric address given, else on
  // every address. Null on failure, with the reason in err.
  static Socket* listenInet(int port, string& err, const char* address = nullptr);
  // A listening local stream socket at path. A socket file that nobody listens on is
  // replaced; a live one or any other file there is a failure.
  static Socket* listenUnix(const char* path, string& err);

  // A TCP connection to host:port within timeout_ms; the descriptor or -1. The connection
  // is bound to the outbound source address when one is set.
  static int connectInet(const char* host, int port, int timeout_ms, string& err);
  // The addresses of host:port for sockets of `socktype` (freeaddrinfo them), or null with
  // err set when the host or port is missing or the host does not resolve.
  static struct addrinfo* resolveInet(const char* host, int port, int socktype, string& err);
  // The numeric addresses of host: the hosts file that VANTREL_HOSTS names, when it names
  // the host, else the system's resolver. Empty when it does not resolve.
  static std::vector<std::string> hostAddresses(const char* host);
  // The numeric address the hosts file of VANTREL_HOSTS gives host ("address name..." lines,
  // '#' comments, as hosts(5)); empty when there is no such file or it does not name host.
  // Several clusters on one machine name their hosts there (each on its loopback range).
  static std::string hostsFileAddress(const char* host);
  // "what: <the text of errno err>".
  static string errtext(const char* what, int err);
  // The numeric address outgoing TCP connections of this process start from (its own
  // machine's address, so that peers can match it); empty: the kernel's choice.
  static void setOutboundSource(const char* numeric_address);
  static string outboundSource();
  static constexpr int DEFAULT_UNIX_CONNECT_MS = 10000;
  // A connection to the local stream socket at path within timeout_ms (a listener whose
  // backlog stays full fails with ETIMEDOUT); the descriptor or -1.
  static int connectUnix(const char* path, string& err,
                         int timeout_ms = DEFAULT_UNIX_CONNECT_MS);

  // Kernel credentials of the process at the other end of a local socket: 0, or -1.
  static int peerCredentials(int fd, pid_t& pid, uid_t& uid, gid_t& gid);
  // Bounds every later blocking read and write on fd (0: no bound).
  static void setTimeout(int fd, int seconds);

 private:
  std::atomic<int> _fd;
};
