// A stand-in peer of a master's configuration service: it sends 13, 79 or 224 from a
// loopback address with a MUNGE credential that speaks for a machine (or for none), the way
// a configurator or a master of that machine does, and reads the answer.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/ConfigBuffers.h"
#include "config/VtConfigStats.h"
#include "core/VtStream.h"
#include "net/PeerCredential.h"
#include "net/TransAction.h"
#include "tests/harness/Harness.h"
#include "tests/support/PrivateMunged.h"

namespace vt_test {

struct ConfigAnswer {
  bool answered = false;   // an int came back
  int ack = 0;
  int count = -1;                     // 79: the count of raw buffers
  std::vector<std::string> buffers;   // 79: the buffers
  bool stats_read = false;            // 13: the statistics record read whole
  VtConfigStats stats;
};

// Sends code to the master at 127.0.0.1:port from the address `from`, with a credential
// for machine (empty: none); reads the answer (224 has none: answered stays false). A
// connection the master closes without an answer gives answered false.
inline ConfigAnswer config_service_request(const std::string& from, int port, int code,
                                           const std::string& machine) {
  ConfigAnswer out;
  int fd = connect_loopback_from(from, port);
  if (fd < 0) return out;
  struct timeval tv = {30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string cred, err;
  if (PeerCredential::make(PrivateMunged::shared().socket(), machine, cred, err) != 0) {
    close(fd);
    return out;
  }
  std::string opening = PeerCredential::openingRecord(cred);
  if (write(fd, opening.data(), opening.size()) != static_cast<ssize_t>(opening.size())) {
    close(fd);
    return out;
  }
  VtStream s(fd);
  s.encode();
  TransActionHeader h;
  h.route_word = code;
  h.version = VT_PROTOCOL_VERSION;
  if (h.route(s) && s.endofrecord(1) && code != 224) {
    s.decode();
    int32_t v = 0;
    if (s.skiprecord() && s.route(v)) {
      out.answered = true;
      out.ack = v;
      if (code == 79 && v == 0 && s.route(out.count) && out.count >= 0 && out.count <= 64) {
        for (int i = 0; i < out.count; ++i) {
          datum d;
          if (!ConfigBuffers::routeDatum(s, d)) break;
          out.buffers.emplace_back(d.dptr ? d.dptr : "", static_cast<size_t>(d.dsize));
          datum_free(d);
        }
      }
      if (code == 13 && v == 0) out.stats_read = out.stats.route(s) != 0;
    }
  }
  close(fd);
  return out;
}

}  // namespace vt_test
