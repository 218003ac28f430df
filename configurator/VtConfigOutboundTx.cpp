/*
 * Sends the configurator's requests to the configuration hosts, one host after another, until one
 * succeeds. sendToConfigHosts sets the identity and source address, walks the host list, opens a
 * connection with a credential for each host and hands the stream to executeCommand. The
 * subclasses supply do_command, which ends the empty request record and sets _status; the raw
 * configuration request then also reads an acknowledgement and a fixed number of buffers into the
 * caller's vector.
 */
#include "configurator/VtConfigOutboundTx.h"

#include <netdb.h>
#include <unistd.h>

#include "config/ConfigBuffers.h"
#include "core/VtStream.h"
#include "core/string.h"
#include "log/Printer.h"
#include "net/PeerCredential.h"
#include "net/Socket.h"

namespace {

// The numeric address of name (IPv4 first); empty when it does not resolve.
std::string address_of(const std::string& name) {
  struct addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  struct addrinfo* res = nullptr;
  if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res)
    return std::string();
  std::string out;
  // The first pass takes only IPv4 addresses and the second only the others, so an IPv6 address is
  // used just when no IPv4 one could be formatted.
  for (int pass = 0; pass < 2 && out.empty(); ++pass) {
    for (struct addrinfo* a = res; a; a = a->ai_next) {
      if ((pass == 0) != (a->ai_family == AF_INET)) continue;
      char host[NI_MAXHOST];
      if (getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0,
                      NI_NUMERICHOST) == 0) {
        out = host;
        break;
      }
    }
  }
  // Reached on success and failure alike, since the loops leave only by break or by running out.
  freeaddrinfo(res);
  return out;
}

}  // namespace

VtConfigOutboundTx::VtConfigOutboundTx(int code, const std::vector<std::string>& hosts)
    : OutboundTransAction(code, VT_STREAM_SOCKET),
      _hosts(hosts),
      _limit(static_cast<int>(hosts.size())) {}

VtConfigOutboundTx::~VtConfigOutboundTx() = default;

const std::string* VtConfigOutboundTx::firstHost() {
  _cursor = 0;
  return nextHost();
}

// Skips empty names, which therefore use up no attempt. The pointer refers to an element of _hosts
// and stays usable as long as this object does.
const std::string* VtConfigOutboundTx::nextHost() {
  while (_cursor < _hosts.size()) {
    const std::string& h = _hosts[_cursor++];
    if (!h.empty()) return &h;
  }
  return nullptr;
}

int VtConfigOutboundTx::openConnection(const std::string& host, int port, std::string& why) {
  std::string opening, err;
  // Made before connecting, so that a credential failure costs no connection.
  if (PeerCredential::makeOpening(opening, why) < 0) return -1;
  string serr;
  int fd = Socket::connectInet(host.c_str(), port, CONNECT_MS, serr);
  if (fd < 0) {
    why = host + ":" + std::to_string(port) + " cannot be reached: " + serr.c_str();
    return -1;
  }
  // Set before the opening is written, so that a host which accepts but does not read cannot hold
  // the walk up for good.
  Socket::setTimeout(fd, ANSWER_S);
  if (PeerCredential::writeOpening(fd, opening, err) < 0) {
    ::close(fd);
    why = host + ": " + err;
    return -1;
  }
  return fd;
}

int VtConfigOutboundTx::sendToConfigHosts(const std::string& machine,
                                          const std::string& source_address, int port,
                                          const std::string& munge_socket) {
  // The credential names this machine; the connection starts from its address, which the
  // master matches against the machine's.
  PeerCredential::configure(munge_socket, machine);
  std::string source = source_address.empty() ? address_of(machine) : source_address;
  // Identity and source address are both set before the walk, because openConnection receives
  // neither as an argument.
  Socket::setOutboundSource(source.c_str());
  _attempts = 0;
  // A failed connection counts as an attempt too. With a limit of 5 and 8 named hosts, five
  // failures end the walk with -1 and the last three are not asked.
  for (const std::string* h = firstHost(); h && _attempts < _limit; h = nextHost()) {
    ++_attempts;
    _host = *h;
    std::string why;
    int fd = openConnection(_host, port, why);
    if (fd < 0) {
      dprintfx(D_ALWAYS, "%s: %s\n", "VtConfigOutboundTx", why.c_str());
      continue;
    }
    VtStream stream(fd, true);
    if (executeCommand(&stream)) return 0;
  }
  return -1;
}

RawConfigOutboundConfiguratorTx::RawConfigOutboundConfiguratorTx(
    std::vector<datum>& buffers, const std::vector<std::string>& hosts)
    : VtConfigOutboundTx(RAW_CONFIG, hosts), _buffers(buffers) {}

RawConfigOutboundConfiguratorTx::~RawConfigOutboundConfiguratorTx() = default;

void RawConfigOutboundConfiguratorTx::do_command() {
  const char* who = "virtual void RawConfigOutboundConfiguratorTx::do_command()";
  VtStream& s = *_stream;
  _status = 1;
  _ack = -1;
  if (!s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Cannot send end of record to %s.\n", who, host().c_str());
    _status = 0;
    return;
  }
  dprintfx(D_CONFIG, "%s: ConfigStats transaction sent.\n", who);
  // The stream is turned from sending to receiving only after the request record has gone out.
  s.decode();
  _status = readAnswer(s);
}

int RawConfigOutboundConfiguratorTx::readAnswer(VtStream& s) {
  const char* who = "virtual void RawConfigOutboundConfiguratorTx::do_command()";
  // Reset first, so an unread answer also leaves -1 here. The return value tells the cases apart:
  // 0 for a failed read, 1 for a master that really answered -1.
  _ack = -1;
  int ack = -1;
  if (!s.skiprecord() || !s.route(ack)) {
    dprintfx(D_ALWAYS, "%s Error receiving acknowledgement from %s.\n", who, host().c_str());
    return 0;
  }
  _ack = ack;
  dprintfx(D_CONFIG, "%s: ConfigStats acknowledgement, %d, received.\n", who, ack);
  switch (ack) {
    case 0: {
      int count = 0;
      if (!s.route(count)) {
        dprintfx(D_ALWAYS, "%s: Error receiving buffer_count from %s.\n", who, host().c_str());
        return 0;
      }
      dprintfx(D_CONFIG, "%s Receiving count of raw buffers = %d from %s.\n", who, count,
               host().c_str());
      // Checked before the caller's buffers are touched: a count of 7 is refused and the vector
      // stays as it was.
      if (count != RAW_BUFFER_COUNT) {
        dprintfx(D_ALWAYS, "%s: received a count of %d raw buffers from %s; %d were expected.\n",
                 who, count, host().c_str(), RAW_BUFFER_COUNT);
        return 0;
      }
      for (datum& b : _buffers) datum_free(b);
      _buffers.assign(RAW_BUFFER_COUNT, datum{});
      for (int i = 0; i < count; ++i) {
        if (!ConfigBuffers::routeDatum(s, _buffers[i])) {
          dprintfx(D_ALWAYS, "%s: Error receiving raw buffer from %s.\n", who, host().c_str());
          // Buffers already received are released too; a partial set is not kept.
          for (datum& b : _buffers) datum_free(b);
          return 0;
        }
        dprintfx(D_CONFIG, "%s: Received raw buffer from %s.\n", who, host().c_str());
      }
      return 1;
    }
    case -1:
      // Answered: that master is not configured for a database (the buffers stay empty).
      dprintfx(D_ALWAYS, "%s Vantrel on %s is not configured to use a database.\n", who,
               host().c_str());
      // Counts as delivered, so the answer is accepted without reading buffers.
      return 1;
    case -2:
      dprintfx(D_ALWAYS, "%s The master daemon on %s was unable to provide configuration statistics.\n",
               who, host().c_str());
      return 0;
    default:
      return 1;
  }
}

DeregisterHostTx::DeregisterHostTx(const std::vector<std::string>& hosts)
    : VtConfigOutboundTx(DEREGISTER_HOST, hosts) {}

DeregisterHostTx::~DeregisterHostTx() = default;

void DeregisterHostTx::do_command() {
  const char* who = "virtual void DeregisterHostTx::do_command()";
  if (_stream->endofrecord(1)) {
    dprintfx(D_CONFIG, "%s: DeregisterHostTx transaction sent to %s.\n", who, host().c_str());
    // No answer is read, so 1 says that the record was sent, not that the master acted on it.
    _status = 1;
  } else {
    dprintfx(D_ALWAYS, "%s: Cannot send end of record to %s.\n", who, host().c_str());
    _status = 0;
  }
}
