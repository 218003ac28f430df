// One inbound transaction of the links between central managers, chosen at build time by
// FUZZ_TX (the class) and FUZZ_CODE (104 contact, 184 poll, 185 reset, 186 shutdown): the
// input is a connection's records, served to that class with a machine of no other
// cluster as the peer, so every record is read and then refused by its sender check.
#include <string>

#include "fuzz/FuzzSupport.h"
#include "cm/frame/cm.h"
#include "cm/multicluster/ClusterLinksTransactions.h"
#include "model/Machine.h"

namespace {

Machine* peer_machine() {
  static cm* process = new cm();
  static Machine* m = Machine::get_machine("east1");
  (void)process;
  return m;
}

int write_body(VtStream& s, int code, const char* cluster) {
  string name(cluster);
  if (code == 184) return 1;
  if (code == 104) {
    string empty;
    int kind = 6, reserved = -1;
    return s.route(name) && s.route(empty) && s.route(kind) && s.route(reserved);
  }
  return s.route(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<FUZZ_TX>(data, size, 16, peer_machine());
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  for (const char* cluster : {"east", "", "a-very-long-cluster-name-that-is-still-a-name"}) {
    seeds.add_records(std::string("record-") + (*cluster ? cluster : "empty"), VT_PROTOCOL_VERSION,
                      [cluster](VtStream& s) {
                        return vtfuzz::write_header(s, FUZZ_CODE) && write_body(s, FUZZ_CODE, cluster);
                      });
  }
}
