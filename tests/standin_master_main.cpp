// vt_standin_master PORTFILE: a stand-in for a host's master daemon. Listens on a free
// loopback port, writes the port to PORTFILE, and prints one line for every record it
// receives (the first three words of a transaction record are its code, the sender's
// protocol version and its origin). Ends on SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "tests/harness/StandInMaster.h"
#include "net/PeerCredential.h"

namespace {
volatile sig_atomic_t stop = 0;
void on_signal(int) { stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PORTFILE\n", argv[0]);
    return 2;
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  vt_test::StandInMaster master;
  master.set_reply([](size_t conn, const vt_test::StandInMaster::Record& r) {
    if (static_cast<uint32_t>(vt_test::StandInMaster::word(r, 0)) == PeerCredential::OPENING_MAGIC) {
      printf("master: connection %zu: opens with a credential of %d bytes\n", conn,
             vt_test::StandInMaster::word(r, 1));
      fflush(stdout);
      return std::vector<uint8_t>();
    }
    printf("master: connection %zu: record of %zu bytes, transaction %d, version %d, origin %d\n",
           conn, r.size(), vt_test::StandInMaster::word(r, 0), vt_test::StandInMaster::word(r, 1),
           vt_test::StandInMaster::word(r, 2));
    fflush(stdout);
    return std::vector<uint8_t>();
  });
  if (!master.start()) {
    perror("listen");
    return 1;
  }
  std::string tmp = std::string(argv[1]) + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) return 1;
  fprintf(f, "%d\n", master.port());
  fclose(f);
  rename(tmp.c_str(), argv[1]);
  while (!stop) pause();
  master.stop();
  return 0;
}
