/*
 * Carries transactions over UDP, one to a datagram, each behind an opening record that holds a
 * credential. On the way out, a queue's delivery thread calls openStream(), which gets a connected
 * socket from connectInet() and wraps it in a DatagramStream, whose send() builds the datagram. On
 * the way in, splitOpening() takes the opening off a received datagram and tells where the
 * transaction record starts. The destination is shared by callers and the delivery thread, under
 * _dest_lock.
 */
#include "net/DatagramSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "core/string.h"
#include "log/Printer.h"
#include "net/PeerCredential.h"
#include "net/Socket.h"

namespace {

// Reads big-endian. The bytes go through unsigned char so that one of 0x80 or more is not
// sign-extended into the higher bits.
uint32_t get_word(const char* p) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

}  // namespace

int DatagramSocket::bindInet(int port, string& err, const char* address) {
  if (port < 0 || port > 65535) {
    err = "port out of range";
    return -1;
  }
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // A null or empty address leaves INADDR_ANY in place. A bad one is refused before there is a
  // descriptor to close.
  if (address && *address && inet_pton(AF_INET, address, &a.sin_addr) != 1) {
    err = string("not a numeric IPv4 address: ") + address;
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = Socket::errtext("socket", errno);
    return -1;
  }
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) < 0) {
    // The text is made before close(), which may change errno.
    err = Socket::errtext("bind", errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

int DatagramSocket::connectInet(const char* host, int port, string& err) {
  struct addrinfo* res = Socket::resolveInet(host, port, SOCK_DGRAM, err);
  if (!res) return -1;
  // Sent from this machine's own address, so that the receiver can match it.
  struct addrinfo* src = nullptr;
  string source = Socket::outboundSource();
  if (!source.empty()) {
    struct addrinfo sh {};
    sh.ai_flags = AI_NUMERICHOST;
    sh.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(source.c_str(), nullptr, &sh, &src) != 0) src = nullptr;
  }
  int fd = -1;
  // Reported when the loop skips all resolved addresses for their family, so that no system call
  // has set an error.
  int last = ECONNREFUSED;
  for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (src && src->ai_family != ai->ai_family) continue;
    fd = ::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = errno;
      continue;
    }
    // connect() on UDP sends nothing, it only fixes the peer; a refused port shows up at a later
    // send or receive.
    if ((src && ::bind(fd, src->ai_addr, src->ai_addrlen) < 0) ||
        ::connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
      last = errno;
      ::close(fd);
      fd = -1;
      continue;
    }
    break;
  }
  if (src) freeaddrinfo(src);
  freeaddrinfo(res);
  if (fd < 0) err = Socket::errtext("connect", last);
  return fd;
}

// The layout is mark, magic, credential length, credential, then padding to a multiple of 4. For
// "abcde" the length is 5 and the padding 3, so the fragment must be 8 + 5 + 3 = 16 and the
// transaction record starts at 4 + 16 = 20.
int DatagramSocket::splitOpening(const char* data, size_t len, std::string& credential,
                                 size_t& body_offset) {
  // The minimum of 12 also keeps len - 4 below from wrapping around.
  if (!data || len < 12) return 0;
  uint32_t mark = get_word(data);
  uint32_t frag = mark & 0x7fffffffu;
  // One fragment, long enough for magic and length, within the bounds of an opening.
  if (!(mark & 0x80000000u) || frag < 8 || frag > PeerCredential::MAX_OPENING ||
      frag > len - 4)
    return 0;
  if (get_word(data + 4) != PeerCredential::OPENING_MAGIC) return 0;
  uint32_t n = get_word(data + 8);
  if (n == 0 || n > PeerCredential::MAX_CREDENTIAL) return 0;
  uint32_t pad = (4 - n % 4) % 4;
  if (8 + n + pad != frag) return 0;
  credential.assign(data + 12, n);
  body_offset = 4 + frag;
  return 1;
}

DatagramStream::DatagramStream(int fd, bool owns_fd)
    : VtStream(fd, false), _fd_seen(fd), _owns(owns_fd) {}

DatagramStream::DatagramStream(const void* data, size_t len, int fd)
    : VtStream(data, len), _fd_seen(fd), _owns(false) {}

DatagramStream::~DatagramStream() {
  if (_owns && _fd_seen >= 0) ::close(_fd_seen);
}

int DatagramStream::send(const void* buf, int len) {
  const char* p = static_cast<const char*>(buf);
  // Exactly one complete record: its last fragment, nothing behind it.
  if (len < 4 || !(get_word(p) & 0x80000000u) ||
      (get_word(p) & 0x7fffffffu) != static_cast<uint32_t>(len - 4)) {
    dprintfx(D_ALWAYS, "%s: a record that does not fit one datagram is not sent.\n",
             dprintf_command());
    errno = EMSGSIZE;
    return -1;
  }
  std::string cred, err;
  if (PeerCredential::make(PeerCredential::socketPath(), PeerCredential::machineName(), cred,
                           err) < 0) {
    dprintfx(D_ALWAYS, "%s: MUNGE: %s\n", dprintf_command(), err.c_str());
    errno = EACCES;
    return -1;
  }
  std::string d = PeerCredential::openingRecord(cred);
  d.append(p, static_cast<size_t>(len));
  if (d.size() > DatagramSocket::MAX_DATAGRAM) {
    errno = EMSGSIZE;
    return -1;
  }
  ssize_t n;
  do {
    n = ::send(_fd_seen, d.data(), d.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(d.size())) return -1;
  // The caller gets its own record's length back; the opening in front is not counted.
  return len;
}

DatagramMachineQueue::DatagramMachineQueue(const char* label, const char* host, int port,
                                           TransActionCounter* counter)
    : MachineQueue(label, counter), _host(host ? host : ""), _port(port) {}

// The delivery thread is joined while _host, _dest_lock and this class's openStream() still exist.
DatagramMachineQueue::~DatagramMachineQueue() { stopDelivery(); }

void DatagramMachineQueue::setDestination(const char* host, int port) {
  MutexGuard g(_dest_lock);
  _host = host ? host : "";
  _port = port;
}

VtStream* DatagramMachineQueue::openStream(string& err) {
  std::string host;
  int port;
  {
    // Copied out so that name lookup and connecting do not hold up setDestination().
    MutexGuard g(_dest_lock);
    host = _host;
    port = _port;
  }
  int fd = DatagramSocket::connectInet(host.c_str(), port, err);
  if (fd < 0) return nullptr;
  VtStream* s = new (std::nothrow) DatagramStream(fd, true);
  if (!s) {
    ::close(fd);
    err = "out of memory";
  }
  return s;
}
