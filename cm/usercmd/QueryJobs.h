// usercmd/QueryJobs.h: QueryJobs, the job queue query (31 "QueryJobs", 147 "QueryJobSchedd"):
// a QueryParms record in, the selected jobs (each with the steps selected) and the ending
// integer out.
//
// Modes: QUERY_ALL every job with all its steps; else QUERY_TOP_DOG the current top dogs;
// else by name (the job list, then the step list; the filter bits are not applied) or, with
// neither list, a scan of every step through the filters that are set, in the order host,
// user, class, group, reservation, Ketra job (a filter whose list is empty refuses every
// step). The field list restricts the fields written (empty: all): the job's and the
// step's own, the step's nested records (by their codes in the step, 40014 to 40018) and
// the step variables' own fields.
//
// Runs without the run-control token. Locks: "global_steppath" (read) only while the step
// index is walked, each selected step by a reference; "JobStartPreemptCollection" (read),
// then a step's write lock, inside check_step; a job's lock (briefly, for its owner's ids),
// then its read lock with each step's write lock in turn (the query-only fields), then its
// read lock and its steps' read locks only while the job is routed into memory. Nothing is held while the answer is written, so a
// requester that stops reading holds no lock and is dropped at the connection's send
// time-out.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/VtStream.h"
#include "model/QueryParms.h"
#include "model/Step.h"

#include "cm/usercmd/UserCommand.h"

class Job;

class QueryJobs : public UserCommand, public RouteSelection {
 public:
  // Route words of the jobs written: the job query's, and code 147's in the whole-queue mode.
  static constexpr int ROUTE_QUERY = VT_ROUTE_QUERY_ANSWER;
  static constexpr int ROUTE_QUERY_SCHEDD_ALL = VT_ROUTE_QUERY_SCHEDD_ALL;
  // Option bit: refresh each step's class-limit mark.
  static constexpr int32_t OPTION_CLASS_LIMIT = 0x1;

  using UserCommand::UserCommand;

  void set_thread_control() override;
  void do_command() override;

  // Refreshes the step's preempt wait list (when stale) and, on request, its class-limit
  // mark; refuses no step.
  int check_step(cmStep* step) override;

  // What travels: in the whole-queue mode every member, else a step only when it is one
  // of the steps being sent; a field (of a job, a step or its step variables, or a step's
  // nested record) only when the field list names it (or is empty).
  int enableRoute(Element* member) override;
  int enableField(int id) override;

  // Writes the jobs of the steps (each job once, in the order of its first step, carrying
  // only the listed steps): 1, or 0 at the first job that cannot be written.
  int route_joblist(Vector<cmStep*>* steps);

 protected:
  // The current top dogs (with their coscheduled steps), appended with one reference
  // each; called under "global_steppath" (read). No scheduler keeps top dogs yet.
  virtual void collectTopDogs(Vector<cmStep*>* steps);

 private:
  // The job routed into memory under its locks, then written to the requester with none
  // held: 1, or 0 when it could not be written.
  int routeJob(Job* job, int route_word);
  // The job's query-only fields (docs/wire.md "The job query"): the owner's group and ids
  // as this host knows the owner, and of each step its hold time and kind, eligibility,
  // waiting queue and position and top-dog mark. The job's own under its lock, then the
  // steps under its read lock and each step's write lock (the order the routing keeps).
  void fillQueryFields(Job* job);
  struct OwnerIds {
    std::string group;
    int32_t uid = -1;
    int32_t gid = -1;
  };
  // Looked up once per owner and answer.
  const OwnerIds& ownerIds(const string& owner);
  // The filtered scan's test of one step.
  bool passesFilters(cmStep* step);
  // Every step of the step index, each with a reference.
  void collectAllSteps(Vector<cmStep*>* steps, const char* who);

  QueryParms _request;
  bool _schedd_form = false;
  // The filters of the scan, in their order: host, user, class, group, reservation.
  static constexpr int FILTER_COUNT = 5;
  static constexpr int32_t FILTER_BITS[FILTER_COUNT] = {QueryParms::QUERY_HOST, QueryParms::QUERY_USER,
                                                        QueryParms::QUERY_CLASS, QueryParms::QUERY_GROUP,
                                                        QueryParms::QUERY_RESERVATION};
  std::unordered_set<std::string> _filters[FILTER_COUNT];
  // The selected steps while route_joblist writes their jobs.
  std::unordered_set<const Element*> _sending;
  // The top dogs of the answer (the top-dog mode), marked as such.
  std::unordered_set<const cmStep*> _top_dogs;
  std::unordered_map<std::string, OwnerIds> _owners;
};
