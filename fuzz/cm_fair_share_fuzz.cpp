// The fair share transactions of the central manager, chosen at build time by FUZZ_CODE:
// 153, a schedd's table from a schedd machine; 154, the query, and 155, the order, from a
// connection that proves a user (the settings byte's bit 2: root, else nobody). The central
// manager runs the backfill scheduler with fair share on and root as its administrator, so
// the records reach past the refusals; its table is emptied after each input. No schedd has
// contributed here, so RESTORE and RESET are refused before any file is opened; an input
// that holds a SAVE order is served as nobody (refused), so that no input writes a file.
#include <string>
#include <unordered_set>

#include "config/ConfigFile.h"
#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/Element.h"
#include "fuzz/UserCommandFuzz.h"
#include "model/FairShare.h"
#include "model/FairShareData.h"
#include "model/FairShareHashtable.h"
#include "model/VtFairShareParms.h"
#include "sync/SemaphoreConfig.h"

#include "cm/fairshare/cmFairShareHashtable.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/status/SendFairShareDataInboundTransaction.h"
#include "cm/usercmd/FairShareOrderInboundTransaction.h"
#include "cm/usercmd/QueryFairShareInboundTransaction.h"

namespace {

void configure(cm& c) {
  ConfigFile file;
  if (!file.parse("SCHEDULER_TYPE = BACKFILL\nFAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 2\n"
                  "VANTREL_ADMIN = root\n",
                  "fuzz"))
    abort();
  std::vector<std::string> errors;
  std::unique_ptr<StanzaTrees> trees = StanzaTrees::build(file, errors);
  if (!trees) abort();
  configuration_lock().p("fuzz");
  VtConfig::install(std::move(trees));
  c.installScheduler(VtConfig::this_cluster->scheduler_type());
  configuration_lock().v("fuzz");
  if (!cmFairShareHashtable::global()) {
    static cmFairShareHashtable table("globalCMFairShareHashtable");
    cmFairShareHashtable::install(&table);
  }
}

cmMachine* schedd_peer() {
  static cmMachine* m = [] {
    vtfuzz::user_command_requester(configure);
    cmMachine* machine = static_cast<cmMachine*>(Machine::get_machine("schedd.example"));
    machine->set_flag(cmMachine::SCHEDD_UP);
    return machine;
  }();
  return m;
}

// Whether a record of the input is a SAVE order as the order's reader reads it.
bool holds_save(const uint8_t* data, size_t size) {
  VtStream s(data, size);
  for (int n = 0; n < 16; ++n) {
    s.decode();
    TransActionHeader h;
    if (!s.skiprecord() || !h.route(s)) return false;
    VtFairShareParms p;
    Element* record = &p;
    if (Element::route_decode(s, record) && record == &p && p.operation == VtFairShareParms::SAVE) return true;
  }
  return false;
}

void empty_table() {
  if (cmFairShareHashtable* t = cmFairShareHashtable::global()) t->clear("fuzz");
}

// A query of named users and groups makes their records (do_get_user, do_get_group) in the
// model's static indexes, which static destruction empties before the leak check at exit:
// they are kept reachable here.
void keep_records() {
  static std::unordered_set<void*>* kept = new std::unordered_set<void*>();
  BT_Path::path_t path(0, 5);
  for (void* r = cmModel::userpath.locate_first(path); r; r = cmModel::userpath.locate_next(path)) kept->insert(r);
  for (void* r = cmModel::grouppath.locate_first(path); r; r = cmModel::grouppath.locate_next(path))
    kept->insert(r);
}

}  // namespace

// One input of a user's connection: bit 2 of its first byte chooses the proven user (root,
// else nobody), the rest is the connection's records, each served to T.
template <class T>
void serve_user(const uint8_t* data, size_t size, bool may_be_root) {
  if (size < 1) return;
  const bool root = may_be_root && (data[0] & 4) != 0;
  vtfuzz::serve_records<T>(data + 1, size - 1, 16, vtfuzz::user_command_requester(), vtfuzz::proven_user(root));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cmMachine* schedd = schedd_peer();
  if (FUZZ_CODE == 153)
    vtfuzz::serve_records<SendFairShareDataInboundTransaction>(data, size, 16, schedd);
  else if (FUZZ_CODE == 154) {
    serve_user<QueryFairShareInboundTransaction>(data, size, true);
    keep_records();
  }
  else if (size > 0)
    serve_user<FairShareOrderInboundTransaction>(data, size, !holds_save(data + 1, size - 1));
  empty_table();
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  const int code = FUZZ_CODE;
  if (code == 153) {
    seeds.add_records("table", VT_PROTOCOL_VERSION, [](VtStream& s) {
      FairShareHashtable t("schedd_table");
      FairShareData* user = new FairShareData(string("alice"), 120.5, 1700000000, FairShare::USER, -1, 0);
      FairShareData* group = new FairShareData(string("staff"), 30, 1700000000, FairShare::GROUP, -1, 7.25);
      t.insert(user->fs_key, user, "seed");
      t.insert(group->fs_key, group, "seed");
      string name("schedd_table");
      return vtfuzz::write_header(s, 153) && s.route(name) && t.routeFastPath(s, "seed");
    });
    seeds.add_records("empty", VT_PROTOCOL_VERSION, [](VtStream& s) {
      FairShareHashtable t("schedd_table");
      string name("schedd_table");
      return vtfuzz::write_header(s, 153) && s.route(name) && t.routeFastPath(s, "seed");
    });
    return;
  }
  auto add = [&](const std::string& name, const std::function<int(VtStream&)>& body) {
    for (int bits : {0, 1})   // settings bit 2: root
      seeds.add(name + (bits ? "-root" : ""), vtfuzz::settings(VT_PROTOCOL_VERSION, bits),
                [&](VtStream& s) { return vtfuzz::write_header(s, code) && body(s); });
  };
  if (code == 154) {
    using Q = QueryParms;
    add("all", [](VtStream& s) { return vtfuzz::write_query(s, Q::QUERY_ALL); });
    add("named", [](VtStream& s) {
      return vtfuzz::write_query(s, Q::QUERY_USER | Q::QUERY_GROUP, {{Q::USERS, "alice"}, {Q::GROUPS, "staff"}});
    });
    return;
  }
  const struct {
    const char* name;
    int32_t operation;
    const char *dir, *file;
  } orders[] = {{"reset", VtFairShareParms::RESTORE_OR_RESET, "", ""},
                {"restore", VtFairShareParms::RESTORE_OR_RESET, "", "/save/fs"},
                {"save", VtFairShareParms::SAVE, "/save", "/save/fs"},
                {"unknown", 7, "", ""}};
  for (const auto& o : orders) {
    VtFairShareParms p(o.operation, string(o.dir), string(o.file));
    add(o.name, [&](VtStream& s) { return s.route(static_cast<Element&>(p)); });
  }
}
