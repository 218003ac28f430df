// The schedd's job query (31, vtq -x): the input is a connection's records, each a
// QueryParms request served to ScheddQueryJobs. No schedd process exists here and the
// connection proves nobody, so a request that reads whole is answered with the ending
// integer alone, as one that does not decode is; the stream goes on with the next record.
#include "fuzz/FuzzSupport.h"
#include "peers/schedd/ScheddQuery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<ScheddQueryJobs>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  using Q = QueryParms;
  seeds.add_records("all", VT_PROTOCOL_VERSION, [](VtStream& s) {
    return vtfuzz::write_header(s, ScheddQueryJobs::QUERY_JOBS) &&
           vtfuzz::write_query(s, Q::QUERY_ALL);
  });
  seeds.add_records("filters", VT_PROTOCOL_VERSION, [](VtStream& s) {
    return vtfuzz::write_header(s, ScheddQueryJobs::QUERY_JOBS) &&
           vtfuzz::write_query(
               s, Q::QUERY_USER | Q::QUERY_CLASS | Q::QUERY_RESERVATION,
               {{Q::USERS, "erin"}, {Q::CLASSES, "batch"}, {Q::RESERVATIONS, "host.1.r"}},
               {22001, 40004});
  });
  seeds.add_records("names", VT_PROTOCOL_VERSION, [](VtStream& s) {
    return vtfuzz::write_header(s, ScheddQueryJobs::QUERY_JOBS) &&
           vtfuzz::write_query(s, 0,
                               {{Q::JOBS, "schedd.example.1"}, {Q::STEPS, "schedd.example.1.0"}});
  });
}
