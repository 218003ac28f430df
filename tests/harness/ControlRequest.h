// The control request (71) of an administrator to a master, as vtctl sends it: a
// credential that speaks for no machine, the operation and its class list.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/VtStream.h"
#include "model/CtlParms.h"
#include "net/PeerCredential.h"
#include "net/TransAction.h"
#include "tests/support/PrivateMunged.h"

namespace vt_test {

// Sends the request to the master at address:port: the master's answer, -100 when none came.
inline int control_request(const char* address, int port, int op,
                           const std::vector<std::string>& names = {}) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -100;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &to.sin_addr);
  std::string cred, err;
  int32_t answer = -100;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      PeerCredential::make(PrivateMunged::shared().socket(), "", cred, err) == 0) {
    std::string opening = PeerCredential::openingRecord(cred);
    if (write(fd, opening.data(), opening.size()) == static_cast<ssize_t>(opening.size())) {
      VtStream s(fd);
      s.encode();
      TransActionHeader h;
      h.route_word = 71;
      h.version = VT_PROTOCOL_VERSION;
      CtlParms r;
      r.operation = op;
      r.user = "root";   // the request's name is not believed
      r.names = names;
      if (h.route(s) && r.route(s) && s.endofrecord(1)) {
        s.decode();
        int32_t v = 0;
        if (s.skiprecord() && s.route(v)) answer = v;
      }
    }
  }
  close(fd);
  return answer;
}

}  // namespace vt_test
