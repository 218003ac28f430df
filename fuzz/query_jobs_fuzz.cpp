// The job query of the central manager (31, 147): the input is a connection's records, each
// a QueryParms request served to QueryJobs against a central manager with an empty queue. A
// record that does not decode is answered with the ending integer alone, and the stream
// goes on with the next record.
#include "cm/frame/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/usercmd/QueryJobs.h"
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
  vtfuzz::serve_records<QueryJobs>(data, size, 16, requester());
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  using Q = QueryParms;
  for (int code : {31, 147}) {
    const std::string c = std::to_string(code);
    seeds.add_records("all-" + c, VT_PROTOCOL_VERSION, [code](VtStream& s) {
      return vtfuzz::write_header(s, code) && vtfuzz::write_query(s, Q::QUERY_ALL);
    });
    seeds.add_records("filters-" + c, VT_PROTOCOL_VERSION, [code](VtStream& s) {
      return vtfuzz::write_header(s, code) &&
             vtfuzz::write_query(s, Q::QUERY_USER | Q::QUERY_HOST | Q::QUERY_CLASS | Q::QUERY_GROUP,
                                 {{Q::USERS, "erin"},
                                  {Q::HOSTS, "schedd.example"},
                                  {Q::CLASSES, "batch"},
                                  {Q::GROUPS, "staff"}},
                                 {22001, 40004, 40114});
    });
    seeds.add_records("names-" + c, VT_PROTOCOL_VERSION, [code](VtStream& s) {
      return vtfuzz::write_header(s, code) &&
             vtfuzz::write_query(s, 0,
                                 {{Q::JOBS, "schedd.example.1"}, {Q::STEPS, "schedd.example.1.0"}});
    });
  }
}
