#include "process/DatagramListener.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "log/Printer.h"
#include "net/DatagramSocket.h"
#include "net/PeerCredential.h"
#include "net/PeerIdentity.h"
#include "process/VtNetProcess.h"
#include "sync/Clock.h"
#include "sync/Thread.h"

namespace {
// Longest wait of one poll, so that a stop is seen.
constexpr int POLL_SLICE_MS = 500;
}  // namespace

DatagramListener::~DatagramListener() { stop(); }

int DatagramListener::start(int port, string& err, const char* address) {
  if (_fd >= 0) return 0;
  int fd = DatagramSocket::bindInet(port, err, address);
  if (fd < 0) return -1;
  struct sockaddr_in a {};
  socklen_t len = sizeof a;
  _port = getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port)
                                                                             : port;
  _fd = fd;
  _stop = false;
  int rc = pthread_create(&_thread, nullptr, &DatagramListener::thread_main, this);
  if (rc != 0) {
    ::close(_fd);
    _fd = -1;
    err = "cannot start the datagram listener thread";
    return -1;
  }
  _started = true;
  return 0;
}

void DatagramListener::stop() {
  _stop = true;
  if (_started) {
    pthread_join(_thread, nullptr);
    _started = false;
  }
  if (_fd >= 0) {
    ::close(_fd);
    _fd = -1;
  }
}

void* DatagramListener::thread_main(void* self) {
  static_cast<DatagramListener*>(self)->run();
  return nullptr;
}

void DatagramListener::run() {
  Thread self;
  Thread::adopt(&self);
  std::vector<char> buf(DatagramSocket::MAX_DATAGRAM + 1);
  while (!_stop) {
    struct pollfd p = {_fd, POLLIN, 0};
    int n = poll(&p, 1, POLL_SLICE_MS);
    flushDrops();
    if (n <= 0) continue;
    struct sockaddr_storage from {};
    socklen_t from_len = sizeof from;
    ssize_t got = recvfrom(_fd, buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<struct sockaddr*>(&from), &from_len);
    if (got < 0) continue;
    if (static_cast<size_t>(got) > DatagramSocket::MAX_DATAGRAM) {
      dropped("too long", PeerIdentity::numericAddress(reinterpret_cast<struct sockaddr*>(&from),
                                                       from_len).c_str());
      continue;
    }
    handle(buf.data(), static_cast<size_t>(got), reinterpret_cast<struct sockaddr*>(&from),
           from_len);
  }
  Thread::adopt(nullptr);
}

void DatagramListener::dropped(const char* why, const char* from) {
  // The key: source (an address or a peer's description, both safe to print), then the
  // cause, which log_escaped leaves without a control character.
  std::string key = std::string(from ? from : "") + '\x1f' + log_escaped(why);
  int held = 0;
  if (!_drops.admit(key, monotonic_ms(), held)) return;
  std::string text = key.substr(key.find('\x1f') + 1);
  if (held > 0)
    dprintfx(D_ALWAYS, "%s: datagram from %s dropped: %s (and %d more in the last %d "
             "seconds).\n", _process->myName(), key.substr(0, key.find('\x1f')).c_str(),
             text.c_str(), held, DROP_LOG_INTERVAL_MS / 1000);
  else
    dprintfx(D_ALWAYS, "%s: datagram from %s dropped: %s.\n", _process->myName(),
             key.substr(0, key.find('\x1f')).c_str(), text.c_str());
}

void DatagramListener::flushDrops() {
  _drops.flush(monotonic_ms(), [&](const std::string& key, int held) {
    size_t at = key.find('\x1f');
    if (at == std::string::npos) {
      dprintfx(D_ALWAYS, "%s: %d more datagram(s) from other sources dropped in the last %d "
               "seconds.\n", _process->myName(), held, DROP_LOG_INTERVAL_MS / 1000);
      return;
    }
    dprintfx(D_ALWAYS, "%s: %d more datagram(s) from %s dropped in the last %d seconds: %s.\n",
             _process->myName(), held, key.substr(0, at).c_str(), DROP_LOG_INTERVAL_MS / 1000,
             key.substr(at + 1).c_str());
  });
}

void DatagramListener::handle(const char* data, size_t len, const struct sockaddr* from,
                              socklen_t from_len) {
  std::string credential;
  size_t body = 0;
  string addr = PeerIdentity::numericAddress(from, from_len);
  if (!DatagramSocket::splitOpening(data, len, credential, body)) {
    dropped("it does not open with a credential", addr.c_str());
    return;
  }
  PeerIdentity* peer = new (std::nothrow) PeerIdentity;
  if (!peer) return;
  peer->setStreamPeer(from, from_len);
  PeerCredential::Identity who;
  std::string err;
  if (PeerCredential::check(PeerCredential::socketPath(), credential, who, err) < 0) {
    dropped(err.c_str(), addr.c_str());
    delete peer;
    return;
  }
  peer->setCredential(who);
  if (!_process->validate(*peer)) {
    dropped(peer->refusal.empty() ? "not a known peer" : peer->refusal.c_str(),
            peer->describe());
    delete peer;
    return;
  }
  DatagramStream stream(data + body, len - body, _fd);
  _process->serveDatagram(stream, *peer);
  delete peer;
}
