/*
 * Sends a machine query to the central manager and hands out the machines of the answer one by
 * one. setRequest fills the stored request and must succeed before getObjs, which lends that
 * request and the result list to a transaction for one exchange. The static readAnswer decodes the
 * stream into the list, holding one reference per machine, and nextObj walks it until freeObjs
 * drops those references.
 */
#include "client/VtQueryMachines.h"

#include "core/Element.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/VtMachine.h"

namespace {

constexpr int QUERY_MACHINES = 32;
const char* const kWho = "VtQueryMachines";

class MachineQueryTransaction : public QueryTransaction {
 public:
  MachineQueryTransaction(QueryParms& request, SimpleVector<VtMachine*>& machines)
      : QueryTransaction(QUERY_MACHINES, request), _machines(machines) {}

 protected:
  int readAnswer(VtStream& s) override {
    int32_t ending = -1;
    int ok = VtQueryMachines::readAnswer(s, _machines, ending);
    setEnding(ending);
    return ok;
  }

 private:
  SimpleVector<VtMachine*>& _machines;
};

}  // namespace

VtQueryMachines::VtQueryMachines() = default;

VtQueryMachines::~VtQueryMachines() { freeObjs(); }

int VtQueryMachines::setRequest(int32_t flags, char** list, int32_t data_filter, int32_t command_type) {
  if (data_filter != 0 && data_filter != 1) return VT_QUERY_BAD_REQUEST;
  if (flags == QueryParms::QUERY_ALL) {
    // The flag is added to those of earlier calls, so host names already gathered stay in the
    // request.
    _request.flags |= QueryParms::QUERY_ALL;
  } else if (flags == QueryParms::QUERY_HOST) {
    if (!list) return VT_QUERY_BAD_REQUEST;
    // Names gather in a local list first, so a bad one leaves the request as it was: with "node1"
    // then "no host!", not even node1 is kept.
    SimpleVector<string> names(0, 5);
    for (char** p = list; *p; ++p) {
      if (!Machine::validName(*p) || names.size() >= QueryParms::MAX_NAMES) return VT_QUERY_BAD_REQUEST;
      names.insert(string(*p));
    }
    SimpleVector<string>& hosts = _request.list(QueryParms::HOSTS);
    // The limit holds for the names of all calls together, not for each list.
    if (hosts.size() + names.size() > QueryParms::MAX_NAMES) return VT_QUERY_BAD_REQUEST;
    for (int i = 0; i < names.size(); ++i) hosts.insert(names[i]);
    _request.flags |= QueryParms::QUERY_HOST;
  } else {
    return VT_QUERY_BAD_REQUEST;
  }
  _request.command_type = command_type;
  if (data_filter == 1)
    _request.options |= QueryParms::SHORT_MACHINES;
  else
    _request.options &= ~QueryParms::SHORT_MACHINES;
  _requested = true;
  return VT_QUERY_OK;
}

int VtQueryMachines::readAnswer(VtStream& s, SimpleVector<VtMachine*>& machines, int32_t& ending) {
  ending = -1;
  for (int n = 0;; ++n) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) return 0;
    const int type = e->type();
    string name;
    if (type == VT_TYPE_INT) e->to_int(ending);
    if (type == VT_TYPE_STRING) e->to_string(name);
    Context::discard(e);
    // An integer in place of a name closes the answer. It is tested before the count, so exactly
    // MAX_OBJECTS machines followed by their ending integer still read.
    if (type == VT_TYPE_INT) return ending >= 0 ? 1 : 0;
    // Otherwise a machine: its name, then its record.
    if (type != VT_TYPE_STRING || n >= QueryTransaction::MAX_OBJECTS || !Machine::validName(name.c_str()))
      return 0;
    VtMachine* m = new VtMachine();
    m->set_name(name);
    m->get_ref(kWho);
    // Inserted before its record is decoded, so that a failed read leaves the machine where the
    // caller's freeObjs releases it.
    machines.insert(m);
    Element* into = m;
    if (!Element::route_decode(s, into)) {
      dprintfx(D_ALWAYS, "%s: the record of machine %s in the central manager's answer cannot be read.\n",
               dprintf_command(), log_escaped(name.c_str()).c_str());
      return 0;
    }
  }
}

VtMachine* VtQueryMachines::getObjs(int daemon, const char* host, int* count, int* error) {
  freeObjs();
  _reason.clear();
  _cm_host.clear();
  int dummy_count = 0, dummy_error = 0;
  if (!count) count = &dummy_count;
  if (!error) error = &dummy_error;
  *count = 0;
  *error = VT_QUERY_OK;
  if (!_requested) {
    *error = VT_QUERY_BAD_REQUEST;
    _reason = "no request was set";
    return nullptr;
  }
  if (daemon != CENTRAL_MANAGER) {
    *error = VT_QUERY_BAD_DAEMON;
    // BAD_DAEMON and BAD_REQUEST are one value, so this text is what tells the two refusals apart.
    _reason = "machines are asked of the central manager only";
    return nullptr;
  }
  MachineQueryTransaction* tx = new MachineQueryTransaction(_request, _machines);
  tx->get_ref(kWho);
  QueryConnection::Destination d;
  std::string why;
  *error = QueryConnection::ask(CENTRAL_MANAGER, host, *tx, d, why);
  _cm_host = d.host;
  _ending = *error == VT_QUERY_OK ? tx->ending() : -1;
  tx->rel_ref(kWho);
  if (*error != VT_QUERY_OK) {
    // A failed read may have left some machines in the list; a partial answer is not given out.
    freeObjs();
    _reason = why;
    return nullptr;
  }
  *count = _machines.size();
  if (_machines.size() == 0) {
    *error = VT_QUERY_NOTHING;
    return nullptr;
  }
  // The first machine is returned here, so nextObj goes on from index 1.
  _next = 1;
  return _machines[0];
}

VtMachine* VtQueryMachines::nextObj() {
  if (_next >= _machines.size()) return nullptr;
  return _machines[_next++];
}

void VtQueryMachines::freeObjs() {
  for (int i = 0; i < _machines.size(); ++i) _machines[i]->rel_ref(kWho);
  _machines.clear();
  _next = 0;
}
