// dispatch/Scheduler.h: Scheduler (abstract) and its three kinds HoldandDefer (0),
// Hard (1, backfill) and API_scheduler (2, external). cm holds one, made once by
// Scheduler::create from the cluster's scheduler type and kept across reconfiguration.
#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

#include "model/ResourceAmount.h"
#include "util/Vector.h"

class cmMachine;
class cmStep;
class cmJob;

class Scheduler {
 public:
  enum Kind { HOLD_AND_DEFER = 0, BACKFILL = 1, API = 2 };

  // Width of a new machine bit vector.
  static constexpr int32_t INITIAL_BITS = 32;

  virtual ~Scheduler() = default;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Groups the classes that share machines into domains.
  virtual void scheduler_init();
  // One scheduling pass.
  virtual void do_dispatching() = 0;
  // A machine changed in a way that makes machine bitmaps stale.
  virtual void inform_changes(cmMachine* machine);
  // Start-class limits: none in the base.
  virtual int checkStartClass(cmStep* step, int flag);
  virtual int checkStartClass(cmStep* step, cmMachine* machine, int flag);
  // A machine was initialised; no kind keeps anything for it.
  virtual void addMachine(int index, cmMachine& machine);
  // Puts a started step on the wall clock queues and takes an ended one off them.
  virtual void manage_wallclockqueue(cmStep* step);

  // Takes in the jobs received since the last call (cm's new_jobs_list): each job goes to
  // out when given, else the list's reference on it is released. The caller holds
  // "serverpath" and "Update Queues".
  void processNewJobs(Vector<cmJob*>* out = nullptr);

  // The object for the cluster's scheduler type (2 external, 1 backfill, any other
  // hold-and-defer), with its message logged and, for kinds 0 and 1, scheduler_init run.
  static Scheduler* create(int scheduler_type);

  int32_t kind() const { return _kind; }

  int32_t _kind;
  int32_t free_initiator_machines = 0;
  int32_t free_dstg_initiator_machines = 0;
  time_t change_time = 1;          // machine-domain change time
  int32_t number_of_domains = 0;
  int32_t NumberOfBits = INITIAL_BITS;
  ResourceAmount<int> idle_machines{USED};

 protected:
  explicit Scheduler(int32_t kind) : _kind(kind) {}
};

// The default scheduler: the hold-and-defer negotiation cycle.
class HoldandDefer : public Scheduler {
 public:
  HoldandDefer() : Scheduler(HOLD_AND_DEFER) {}
  void scheduler_init() override {}
  void do_dispatching() override;
  void inform_changes(cmMachine*) override {}
};

// The backfill scheduler.
class Hard : public Scheduler {
 public:
  Hard() : Scheduler(BACKFILL) {}
  void do_dispatching() override;
};

// The external scheduler: steps start only through the start command, so a pass does
// nothing by design.
class API_scheduler : public Scheduler {
 public:
  API_scheduler() : Scheduler(API) {}
  void scheduler_init() override {}
  void do_dispatching() override {}
  void inform_changes(cmMachine*) override {}
  void manage_wallclockqueue(cmStep*) override {}
};
