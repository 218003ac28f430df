// The configurator's transactions to the masters of the configuration hosts: 79 (the raw
// configuration buffers) and 224 (deregistration). Each goes on a connection of its own to
// a configuration host's configuration-service port, opened with a MUNGE credential that
// names this machine and started from this machine's address, so that the master can check
// who asks (docs/wire.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/NetStream.h"
#include "net/OutboundTransAction.h"

class VtStream;

class VtConfigOutboundTx : public OutboundTransAction {
 public:
  // Transaction codes.
  enum : int { RAW_CONFIG = 79, DEREGISTER_HOST = 224 };
  // Milliseconds a connection may take to open; seconds each read or write may wait.
  static constexpr int CONNECT_MS = 10000;
  static constexpr int ANSWER_S = 60;

  VtConfigOutboundTx(int code, const std::vector<std::string>& hosts);
  ~VtConfigOutboundTx() override;

  // The configuration hosts in order; the walk: the first, then each next (null at the end).
  const std::vector<std::string>& hosts() const { return _hosts; }
  const std::string* firstHost();
  const std::string* nextHost();
  // The host being asked.
  const std::string& host() const { return _host; }

  // Attempts made, and the most hosts that may be asked (every host by default; 5 with
  // -s). Delivered when the attempts made do not exceed the limit and one succeeded.
  int attempts() const { return _attempts; }
  int limit() const { return _limit; }
  void setLimit(int n) { _limit = n; }
  // The -s mark: the master registers the host that asks.
  void setRegister(bool on) { _register = on; }
  bool registering() const { return _register; }

  // Runs the transaction on the hosts in order until one delivers it: 0, or -1 (every
  // host failed, each logged). machine: the name this process speaks for; source_address:
  // where its connections start from (empty: the address machine resolves to, else the
  // kernel's choice); port: the configuration-service port; munge_socket: the munged that
  // makes the credential (empty: libmunge's default).
  int sendToConfigHosts(const std::string& machine, const std::string& source_address, int port,
                        const std::string& munge_socket);

 protected:
  // The connection to host, the opening credential written; the descriptor or -1 (why).
  static int openConnection(const std::string& host, int port, std::string& why);

 private:
  std::vector<std::string> _hosts;
  size_t _cursor = 0;
  std::string _host;
  int _attempts = 0;
  int _limit;
  bool _register = false;
};

// 79: no payload; the answer an int acknowledgement (0 with the count and the buffers, -1
// not configured for a database, -2 no statistics).
class RawConfigOutboundConfiguratorTx : public VtConfigOutboundTx {
 public:
  static constexpr int RAW_BUFFER_COUNT = 8;

  RawConfigOutboundConfiguratorTx(std::vector<datum>& buffers,
                                  const std::vector<std::string>& hosts);
  ~RawConfigOutboundConfiguratorTx() override;
  void do_command() override;
  // The answer on s (decoding, its record not yet begun): 1 when it was read (0 with the
  // eight buffers, or another acknowledgement), 0 when it failed or was refused.
  int readAnswer(VtStream& s);
  int acknowledgement() const { return _ack; }

 private:
  std::vector<datum>& _buffers;
  int _ack = -1;
};

// 224: no payload, no answer; the master removes the registration of the host that sends it.
class DeregisterHostTx : public VtConfigOutboundTx {
 public:
  explicit DeregisterHostTx(const std::vector<std::string>& hosts);
  ~DeregisterHostTx() override;
  void do_command() override;
};
