/*
 * Asks a host's startd for the figures of one job step and also holds the reply format that both
 * ends use. setRequest keeps a single step id, getObjs sends it through a ZormStatTransaction, and
 * the record that comes back is copied into the query, which owns it until freeObjs or the next
 * getObjs.
 */
#include "client/VtQueryZormStat.h"

#include "core/VtStream.h"
#include "core/string.h"

namespace {

const char* const kWho = "VtQueryZormStat::getObjs";

// Serves both directions: the text goes through a local string, and v takes the result only when
// it routes and fits max.
int route_text(VtStream& s, std::string& v, uint32_t max) {
  string t(v.c_str());
  if (!s.route(t) || static_cast<uint32_t>(t.length()) > max) return 0;
  v = t.c_str();
  return 1;
}

}  // namespace

int ZormStat::route(VtStream& s) {
  // The order of this chain is the wire order, so writer and reader must change together.
  return route_text(s, step_id, VtQueryZormStat::MAX_STEP_ID) && s.route(cpu_snapshot) &&
         s.route(cpu_total) && s.route(real_memory_snapshot) && s.route(real_memory_high_water) &&
         s.route(virtual_memory_snapshot) && s.route(virtual_memory_high_water) &&
         s.route(large_page_snapshot);
}

VtQueryZormStat::~VtQueryZormStat() { freeObjs(); }

int VtQueryZormStat::setRequest(int flags, char** list, int, int) {
  // The old request is dropped first, so a refused call leaves none to send.
  _have_request = false;
  _step.clear();
  if (flags != QUERY_STEP || !list || !list[0] || list[1] || !list[0][0]) return -1;
  std::string id = list[0];
  // An id of 1024 characters passes, one of 1025 does not.
  if (id.size() > MAX_STEP_ID) return -1;
  _step = id;
  _have_request = true;
  return 0;
}

void VtQueryZormStat::freeObjs() {
  delete _answer;
  _answer = nullptr;
}

int VtQueryZormStat::writeReply(VtStream& s, int32_t result, ZormStat* stat) {
  s.encode();
  if (!s.route(result)) return 0;
  if (result == OK && (!stat || !stat->route(s))) return 0;
  return s.endofrecord(1);
}

int VtQueryZormStat::readReply(VtStream& s, int32_t& result, ZormStat& stat) {
  if (!s.route(result)) return 0;
  if (result == OK) return stat.route(s);
  // Results other than OK carry no record, and an unknown one makes the reply invalid.
  return result == NOT_RUNNING || result == NOT_ENFORCED || result == REFUSED;
}

int ZormStatTransaction::writeRequest(VtStream& s) {
  int32_t flags = VtQueryZormStat::QUERY_STEP;
  string id(_step.c_str());
  return s.route(flags) && s.route(id);
}

int ZormStatTransaction::readAnswer(VtStream& s) {
  int32_t result = 0;
  if (!VtQueryZormStat::readReply(s, result, _stat)) return 0;
  // Set only after the whole reply has read; until then the result stays NO_ANSWER.
  _result = result;
  return 1;
}

ZormStat* VtQueryZormStat::getObjs(int daemon, const char* host, int* count, int* error) {
  freeObjs();
  _failure.clear();
  int dummy_count = 0, dummy_error = 0;
  if (!count) count = &dummy_count;
  if (!error) error = &dummy_error;
  *count = 0;
  *error = BAD_REQUEST;
  if (daemon != STARTD || !host || !*host || !_have_request) {
    _failure = "the query names no step, no host or another daemon than the startd";
    return nullptr;
  }
  ZormStatTransaction* t = new ZormStatTransaction(_step);
  t->get_ref(kWho);
  QueryConnection::Destination d;
  *error = QueryConnection::ask(STARTD, host, *t, d, _failure);
  // Two results count here: whether the exchange worked, then what the startd answered.
  if (*error == OK && t->result() == OK) {
    // Copied because the transaction, which holds the original, is released below.
    _answer = new ZormStat(t->stat());
    *count = 1;
  } else if (*error == OK) {
    *error = t->result();
    if (t->result() == REFUSED) _failure = "the startd on " + std::string(host) + " refused the request";
  }
  t->rel_ref(kWho);
  return _answer;
}
