/*
 * Asks the central manager for Ketra status and owns the KtStatusMachine that comes back.
 * setRequest must succeed once before getObjs, which fills a new machine through a transaction and
 * readAnswer and keeps it until the next getObjs, freeObjs or destruction.
 */
#include "client/VtQueryKetra.h"

#include "core/VtStream.h"

namespace {

constexpr int QUERY_KETRA = 150;

class KetraQueryTransaction : public QueryTransaction {
 public:
  KetraQueryTransaction(QueryParms& request, KtStatusMachine& m) : QueryTransaction(QUERY_KETRA, request), _m(m) {}
  bool has = false;

 protected:
  int readAnswer(VtStream& s) override { return VtQueryKetra::readAnswer(s, _m, has); }

 private:
  KtStatusMachine& _m;
};

}  // namespace

int VtQueryKetra::setRequest(int32_t type, char** list, int32_t, int32_t command_type) {
  _request.command_type = command_type;
  // Both lists are emptied first, so a new request replaces the names of the one before.
  _request.list(QueryParms::KETRA_NAMES).clear();
  _request.list(QueryParms::KETRA_PARTITIONS).clear();
  if (type == MACHINE) {
    _request.flags = type;
  } else if (type == BPS || type == PARTITIONS) {
    SimpleVector<string>& names =
        _request.list(type == BPS ? QueryParms::KETRA_NAMES : QueryParms::KETRA_PARTITIONS);
    for (char** p = list; p && *p; ++p) {
      if (names.size() >= QueryParms::MAX_NAMES) return QueryConnection::BAD_REQUEST;
      names.insert(string(*p));
    }
    _request.flags = type;
  } else {
    return QueryConnection::BAD_REQUEST;
  }
  _requested = true;
  return QueryConnection::OK;
}

int VtQueryKetra::readAnswer(VtStream& s, KtStatusMachine& m, bool& has) {
  has = false;
  int leading = -1;
  // Leading 0 succeeds with has false and no machine read; 1 announces a machine in the next
  // record; any other value, such as 2, fails the read.
  if (!s.route(leading) || (leading != 0 && leading != 1)) return 0;
  if (!s.skiprecord()) return 0;
  if (leading == 0) return 1;
  if (!m.route(s)) return 0;
  has = true;
  return 1;
}

KtStatusMachine* VtQueryKetra::getObjs(int daemon, const char* host, int* count, int* error) {
  freeObjs();
  _reason.clear();
  int dc = 0, de = 0;
  if (!count) count = &dc;
  if (!error) error = &de;
  *count = 0;
  *error = QueryConnection::OK;
  if (!_requested || daemon != QueryConnection::CENTRAL_MANAGER) {
    *error = QueryConnection::BAD_REQUEST;
    _reason = "no Ketra request was set for the central manager";
    return nullptr;
  }
  KtStatusMachine* m = new KtStatusMachine();
  KetraQueryTransaction* tx = new KetraQueryTransaction(_request, *m);
  tx->get_ref("VtQueryKetra");
  QueryConnection::Destination d;
  std::string why;
  *error = QueryConnection::ask(QueryConnection::CENTRAL_MANAGER, host, *tx, d, why);
  // Copied before the reference is dropped, since the transaction may be gone afterwards. It also
  // refers to *m, so m is deleted only after it.
  const bool has = tx->has;
  tx->rel_ref("VtQueryKetra");
  if (*error != QueryConnection::OK || !has) {
    // An exchange that went well but brought no machine becomes NOTHING.
    if (*error == QueryConnection::OK) *error = QueryConnection::NOTHING;
    _reason = why;
    delete m;
    return nullptr;
  }
  _machine = m;
  *count = 1;
  return m;
}

void VtQueryKetra::freeObjs() {
  delete _machine;
  _machine = nullptr;
}
