// The Ketra query of the central manager (150): the input is a connection's records, each
// a QueryParms request served to QueryKetra on a central manager whose Ketra objects are
// not set up, so every request is refused (0 and an empty record) once it has decoded; a
// record that does not decode closes the connection.
#include "cm/frame/cm.h"
#include "cm/usercmd/QueryKetra.h"
#include "fuzz/FuzzSupport.h"

namespace {

Machine* requester() {
  static cm* process = new cm();
  static Machine* m = Machine::get_machine("client.example");
  (void)process;
  return m;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<QueryKetra>(data, size, 16, requester());
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  using Q = QueryParms;
  seeds.add_records("machine", VT_PROTOCOL_VERSION, [](VtStream& s) {
    return vtfuzz::write_header(s, 150) && vtfuzz::write_query(s, QueryKetra::MACHINE);
  });
  seeds.add_records("bps", VT_PROTOCOL_VERSION, [](VtStream& s) {
    return vtfuzz::write_header(s, 150) &&
           vtfuzz::write_query(s, QueryKetra::BPS, {{Q::KETRA_NAMES, "R000"}, {Q::KETRA_NAMES, "R101"}});
  });
  seeds.add_records("partitions", VT_PROTOCOL_VERSION, [](VtStream& s) {
    return vtfuzz::write_header(s, 150) && vtfuzz::write_query(s, QueryKetra::PARTITIONS, {{Q::KETRA_PARTITIONS, "all"}});
  });
}
