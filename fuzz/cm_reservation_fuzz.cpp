// The make (123) and query (127) reservation transactions of the central manager, chosen
// at build time by FUZZ_CODE. A make comes from the schedd machine schedd.example, a query
// from a user's connection (the settings byte's bit 2: root, else nobody). The central
// manager runs the backfill scheduler; the reservations an input makes are dropped after it.
#include <string>
#include <unordered_set>

#include "config/ConfigFile.h"
#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/Element.h"
#include "fuzz/UserCommandFuzz.h"
#include "model/QueryParms.h"
#include "model/Reservation.h"
#include "model/ReservationRequests.h"
#include "sync/SemaphoreConfig.h"

#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/usercmd/MakeReservationInboundTransaction.h"
#include "cm/usercmd/QueryReservationsInboundTransaction.h"

namespace {

// Installs the configuration that both transactions run under. It aborts on failure, since without
// the backfill scheduler and the reservation limit no input would exercise the intended paths.
// schedd_peer passes it as the set-up callback.
void configure(cm& c) {
  ConfigFile file;
  if (!file.parse("SCHEDULER_TYPE = BACKFILL\nVANTREL_ADMIN = root\nRESERVATION_SETUP_TIME = 60\n"
                  "user default {\n  max_reservations = 100\n}\n",
                  "fuzz"))
    abort();
  std::vector<std::string> errors;
  // A null result means the text gave no configuration; errors is not printed, so a debugger is
  // needed to see why.
  std::unique_ptr<StanzaTrees> trees = StanzaTrees::build(file, errors);
  if (!trees) abort();
  // The lock is held from the install through the scheduler choice, because scheduler_type is read
  // from the cluster record of the configuration just installed.
  configuration_lock().p("fuzz");
  VtConfig::install(std::move(trees));
  c.installScheduler(VtConfig::this_cluster->scheduler_type());
  configuration_lock().v("fuzz");
  register_reservation_routing();
}

cmMachine* schedd_peer() {
  // The initialiser runs once per process, so every later input reuses this machine. The set-up
  // comes before the look-up, and the unchecked downcast relies on get_machine returning a
  // cmMachine.
  static cmMachine* m = [] {
    vtfuzz::user_command_requester(configure);
    cmMachine* machine = static_cast<cmMachine*>(Machine::get_machine("schedd.example"));
    machine->set_flag(cmMachine::SCHEDD_UP);
    return machine;
  }();
  return m;
}

// The user and group records a request names stay in the model's static indexes, which
// static destruction empties before the leak check at exit: kept reachable here.
void keep_records() {
  // The set is never deleted, so its pointers stay visible to the leak check. Being a set, it
  // holds a record that survives many inputs only once.
  static std::unordered_set<void*>* kept = new std::unordered_set<void*>();
  BT_Path::path_t path(0, 5);
  for (void* r = cmModel::userpath.locate_first(path); r; r = cmModel::userpath.locate_next(path)) kept->insert(r);
  for (void* r = cmModel::grouppath.locate_first(path); r; r = cmModel::grouppath.locate_next(path))
    kept->insert(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Called for queries too, although they do not use the result: this is the call that hands over
  // configure, so it must precede the plain user_command_requester() below.
  cmMachine* schedd = schedd_peer();
  if (FUZZ_CODE == 123) {
    vtfuzz::serve_records<MakeReservationInboundTransaction>(data, size, 16, schedd);
  } else if (size > 0) {
    // Only a query spends its first byte on settings: 0x04 gives root, 0x03 gives nobody, and the
    // records start at data + 1. A make reads records from byte 0.
    const bool root = (data[0] & 4) != 0;
    vtfuzz::serve_records<QueryReservationsInboundTransaction>(data + 1, size - 1, 16,
                                                               vtfuzz::user_command_requester(),
                                                               vtfuzz::proven_user(root));
  }
  keep_records();
  // Reservations must not carry over, or an input's result would depend on those run before it.
  reservation_paths()->clear();
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  const int code = FUZZ_CODE;
  if (code == 123) {
    const struct {
      const char* name;
      int32_t kind;
      const char* recurrence;
    } rows[] = {{"by-node", RESERVATION_BY_NODE, ""},
                {"by-hostlist", RESERVATION_BY_HOSTLIST, ""},
                {"recurring", RESERVATION_BY_NODE, "0 10 * * *"},
                {"ketra", RESERVATION_BY_KT_CNODE, ""}};
    for (const auto& r : rows)
      seeds.add_records(r.name, VT_PROTOCOL_VERSION, [&](VtStream& s) {
        // All three selections (node count, compute node count, host list) are filled for every
        // row, so rows differ only in data_type and recurrence.
        VtMakeReservationParms p;
        p.start_time = 2000000000;
        p.duration = 3600;
        p.data_type = r.kind;
        p.number_of_nodes = 1;
        p.number_of_kt_cnodes = 32;
        p.node_list.insert(string("schedd.example"));
        p.owner = "alice";
        p.vt_group = "staff";
        // The same name as the peer from schedd_peer, so the request names the machine it arrives
        // from.
        p.schedd_host = "schedd.example";
        p.submit_host = "schedd.example";
        p.reservation_number = 1;
        p.recurrence = r.recurrence;
        return vtfuzz::write_header(s, 123) && s.route(static_cast<Element&>(p));
      });
    return;
  }
  using Q = QueryParms;
  // Each body yields two seeds, for example "all" and "all-root". The writer holds body by
  // reference, so it must run before add returns.
  auto add = [&](const std::string& name, const std::function<int(VtStream&)>& body) {
    for (int bits : {0, 1})
      seeds.add(name + (bits ? "-root" : ""), vtfuzz::settings(VT_PROTOCOL_VERSION, bits),
                [&](VtStream& s) { return vtfuzz::write_header(s, code) && body(s); });
  };
  add("all", [](VtStream& s) { return vtfuzz::write_query(s, Q::QUERY_ALL); });
  add("ids", [](VtStream& s) {
    return vtfuzz::write_query(s, Q::QUERY_RESERVATION, {{Q::RESERVATIONS, "schedd.example.1.r"}});
  });
  // Two query flags are combined, each with its own filter list.
  add("named", [](VtStream& s) {
    return vtfuzz::write_query(s, Q::QUERY_USER | Q::QUERY_HOST, {{Q::USERS, "alice"}, {Q::HOSTS, "node1"}});
  });
}
