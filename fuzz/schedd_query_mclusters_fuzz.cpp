// The schedd's multicluster query (241, vtstatus -C): the input is a connection's records,
// each a QueryParms request served to ScheddQueryMClusters. The connection proves nobody,
// so a request that reads whole is refused and the connection closed, as one that does not
// decode is.
#include "fuzz/FuzzSupport.h"
#include "peers/schedd/ScheddMClusterQuery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<ScheddQueryMClusters>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add_records("all", VT_PROTOCOL_VERSION, [](VtStream& s) {
    return vtfuzz::write_header(s, ScheddQueryMClusters::QUERY_MCLUSTERS) &&
           vtfuzz::write_query(s, QueryParms::QUERY_ALL);
  });
  seeds.add_records("no-mode", VT_PROTOCOL_VERSION, [](VtStream& s) {
    return vtfuzz::write_header(s, ScheddQueryMClusters::QUERY_MCLUSTERS) && vtfuzz::write_query(s, 0);
  });
}
