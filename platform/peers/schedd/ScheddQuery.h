// ScheddQueryJobs: the job query (31) at the schedd, which vtq -x sends: a QueryParms
// record in; the held jobs it selects (each with the steps selected, followed by its job
// command file) and the ending integer out (docs/wire.md, "The job query at the schedd").
//
// The selections are the central manager's where they make sense for a schedd: with 0x1
// every job with all its steps; else with 0x10000 none (a schedd keeps no top dogs); else
// the named jobs, then the named steps (the filters ignored); else every step through the
// filters whose bits are set, in the order host, user, class, group, reservation, Ketra job
// (a filter whose list is empty refuses every step). The field list restricts the job and
// step fields as there.
//
// The requester is the connection's proven user, never the name the record states; the
// ending integer is 1 when that user is an administrator. A job's command file travels to
// its owner and to administrators; to anyone else the text is empty.
//
// The answer is routed into memory under the schedd's jobs lock and written with no lock
// held, so a requester that stops reading holds nothing.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/VtStream.h"
#include "model/QueryParms.h"
#include "net/InboundTransAction.h"

class SpooledJob;
class Step;

class ScheddQueryJobs : public InboundTransAction, public RouteSelection {
 public:
  static constexpr int QUERY_JOBS = 31;
  // Route word of the jobs written.
  static constexpr int ROUTE_QUERY = 0x3100001f;

  // One job of the answer: the job and the steps selected (in the order selected).
  struct Selected {
    SpooledJob* job = nullptr;
    std::vector<Step*> steps;
  };
  // What the request selects of the held jobs: each job once, in the order of its first
  // selected step.
  static std::vector<Selected> select(const QueryParms& q, const std::vector<SpooledJob*>& held);

  ScheddQueryJobs(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void set_thread_control() override;
  void do_command() override;

  // With 0x1 every member travels, else a step only when it is one of the job's selected
  // steps; a job or step field only when the field list names it (or is empty).
  int enableRoute(Element* member) override;
  int enableField(int id) override;

 private:
  // The ending integer, then the end of the record: 1, or 0 when that fails.
  int sendEndingInteger(bool administrator);

  QueryParms _request;
  std::unordered_set<const Element*> _sending;
};
