// DatagramSocket: UDP on loopback or the network for the transactions that travel as one
// datagram each (heartbeats). A datagram is the sender's MUNGE opening record (the same
// record that opens a TCP connection, with a fresh credential) followed by one transaction
// record; a record that does not fit one buffer of the record stream is refused.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>

#include "core/VtStream.h"
#include "net/MachineQueue.h"
#include "sync/Mutex.h"

class string;

class DatagramSocket {
 public:
  // Largest datagram accepted or sent.
  static constexpr size_t MAX_DATAGRAM = 65507;

  // A UDP socket bound to port (0: any free port) on the numeric IPv4 address, or on every
  // address when address is null or empty; the descriptor (close-on-exec) or -1 with the
  // reason in err.
  static int bindInet(int port, string& err, const char* address = nullptr);
  // A UDP socket connected to host:port and bound to the process's outbound source
  // address when one is set (Socket::setOutboundSource); the descriptor or -1.
  static int connectInet(const char* host, int port, string& err);
  // The opening record and the credential it carries, read from the front of a received
  // datagram: 1 with credential set and body_offset at the transaction record, 0 when the
  // datagram does not start with a well-formed opening record.
  static int splitOpening(const char* data, size_t len, std::string& credential,
                          size_t& body_offset);
};

// The record stream of one datagram. Sending (over a connected UDP descriptor): every
// complete record goes out as one datagram behind a new opening record. Receiving: the
// transaction record of a datagram already read, answering the listening descriptor as
// its own so that a handler sees an open stream.
class DatagramStream : public VtStream {
 public:
  // Sending on fd (owned when owns_fd is set).
  DatagramStream(int fd, bool owns_fd);
  // Receiving: a copy of the record bytes; fd is the socket it came in on (not owned).
  DatagramStream(const void* data, size_t len, int fd);
  ~DatagramStream() override;

  int get_fd() override { return _fd_seen; }
  int send(const void* buf, int len) override;

 private:
  int _fd_seen;
  bool _owns;
};

// Outbound transactions to one daemon's datagram listener. Each attempt opens a new
// connected socket; a failed send (no credential, no route, refused port) is a failed
// attempt, which the transaction's reInit judges.
class DatagramMachineQueue : public MachineQueue {
 public:
  DatagramMachineQueue(const char* label, const char* host, int port,
                       TransActionCounter* counter);
  ~DatagramMachineQueue() override;
  void setDestination(const char* host, int port);

 protected:
  VtStream* openStream(string& err) override;

 private:
  Mutex _dest_lock;
  std::string _host VT_GUARDED_BY(_dest_lock);
  int _port VT_GUARDED_BY(_dest_lock);
};
