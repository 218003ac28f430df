// One pass of the machine monitor: finds machines that stopped reporting, marks them down,
// tells the schedds of their running steps, and paces verify-jobs orders. The pass is
// written against an environment `Env` so that the decisions can be run on any clock and
// any machine records; cm instantiates it with the daemon's own machines.
//
// Env supplies (M = machine, S = step; every machine pointer handed out by the walk of
// phase one is held by one reference from hold() to release()):
//   using Machine, Step;
//   time_t now();
//   void forEachCurrentMachine(F)        under the machine index's read lock, each machine
//                                        read-locked while F(M*) runs
//   uint32_t flags(M*), void setFlags(M*, bits), void clearFlags(M*, bits)   (atomic)
//   time_t lastReport(M*); int runningSteps(M*); int& downCount(M*); const char* name(M*)
//   void forEachRunningStep(M*, F)       F(S*) in the order of the machine's step index
//   bool queueVerifyJobs(M*)             true when the order was queued to the startd
//   void machineDown(M*)
//   void hold(M*), release(M*)
//   Q lockQueues(const char* who)        "Update Queues" for write, traced with its own
//                                        texts, until Q's release() or end of scope
//   void lockMachine(M*), unlockMachine(M*)   the machine's lock for write
//   bool downListEmpty(); bool downListContains(M*); void downListAppend(M*)
//   void downListWalk(F)                 F(M*) returns true to take the machine off the list
//   void addDownName(S*, M*); int downNames(S*); bool scheddUp(S*); const char* scheddName(S*)
//   bool queueMachineDown(S*)            true when the order was queued to the schedd
//   void clearDownNames(S*); int jobType(S*); const char* name(S*)
//   void holdStep(S*), releaseStep(S*)
//   void log(uint64_t category, const char* fmt, ...)
#pragma once

#include <cstdint>
#include <ctime>

#include "core/SimpleVector.h"

namespace monitor_flags {
constexpr uint32_t SCHEDD_CONNECTED = 0x1;
constexpr uint32_t SCHEDD_UP = 0x2;
constexpr uint32_t STARTD_UP = 0x4;
constexpr uint32_t REPORTED_DOWN = 0x10;
constexpr uint32_t VERIFY_JOBS = 0x4000;
constexpr uint32_t VERIFY_JOBS_DUE = 0x8000;
}  // namespace monitor_flags

namespace monitor_log {
constexpr uint64_t ALWAYS = 0x1;
constexpr uint64_t LOCKS = 0x20;
constexpr uint64_t DETAIL = 0x20000;
}  // namespace monitor_log

template <class Env>
class MonitorPass {
 public:
  using Machine = typename Env::Machine;
  using Step = typename Env::Step;

  explicit MonitorPass(Env& env) : env_(env) {}

  // interval: seconds of silence after which a machine counts as silent.
  void run(int interval) {
    using namespace monitor_flags;
    using namespace monitor_log;
    const time_t now = env_.now();
    env_.log(DETAIL, "Entering Monitor Machines interval - %d secs \n", interval);

    // Phase one: look, under read locks only.
    SimpleVector<Machine*> to_check(0, 5);
    env_.forEachCurrentMachine([&](Machine* m) {
      uint32_t f = env_.flags(m);
      time_t last = env_.lastReport(m);
      bool add = false;
      if (f & (SCHEDD_CONNECTED | STARTD_UP)) {
        env_.log(DETAIL, "DEBUG cm_machine %s current time - time_stamp %d, update %d \n",
                 env_.name(m), static_cast<int>(now - last), interval);
        if (now - last > interval) add = true;
      }
      if (f & VERIFY_JOBS_DUE) {
        // An order that cannot be queued stays due: the next pass tries again.
        if (env_.queueVerifyJobs(m)) {
          env_.log(DETAIL, "Queueing VerifyJobsOutboundTransaction to Startd %s\n", env_.name(m));
          env_.clearFlags(m, VERIFY_JOBS_DUE);
        } else {
          env_.log(ALWAYS,
                   "VerifyJobsOutboundTransaction to Startd %s cannot be sent; the order stays "
                   "due.\n",
                   env_.name(m));
        }
      } else if (f & VERIFY_JOBS) {
        env_.setFlags(m, VERIFY_JOBS_DUE);
      }
      if (last == 0 && env_.runningSteps(m) > 0) {
        env_.log(ALWAYS, "cm_machine %s is never up, but jobs are running in that machine\n",
                 env_.name(m));
        add = true;
      }
      if (add) {
        env_.hold(m);
        to_check.insert(m);
      }
    });

    if (to_check.size() == 0 && env_.downListEmpty()) return;

    // Phase two: act, under "Update Queues".
    auto queues = env_.lockQueues("monitor_machines");

    SimpleVector<Machine*> candidates(0, 5);
    for (int i = 0; i < to_check.size(); ++i) {
      Machine* m = to_check[i];
      lockMachine(m);
      uint32_t f = env_.flags(m);
      time_t last = env_.lastReport(m);
      if ((f & (SCHEDD_CONNECTED | STARTD_UP)) && now - last > interval) {
        if ((f & STARTD_UP) && env_.runningSteps(m) > 0) {
          candidates.insert(m);
          env_.log(ALWAYS, "cm_machine %s added to machine-down-candidate list\n", env_.name(m));
        }
        env_.log(ALWAYS, "cm_machine %s down\n", env_.name(m));
        env_.machineDown(m);
      } else if (last == 0) {
        candidates.insert(m);
        env_.log(ALWAYS,
                 "cm_machine %s added tomachine-down-candidate list because there is nostartd "
                 "update\n",
                 env_.name(m));
      }
      unlockMachine(m);
    }

    SimpleVector<Step*> to_be_added(0, 5);
    // Machines to flag as reported once an order naming them went out, with that step.
    SimpleVector<Machine*> report_machines(0, 5);
    SimpleVector<Step*> report_steps(0, 5);
    env_.downListWalk([&](Machine* m) {
      lockMachine(m);
      if (env_.flags(m) & STARTD_UP) {
        unlockMachine(m);
        return true;
      }
      int& count = env_.downCount(m);
      ++count;
      env_.log(ALWAYS, "cm_machine %s down count is now %d\n", env_.name(m), count);
      env_.forEachRunningStep(m, [&](Step* s) {
        env_.log(ALWAYS, "cm_step %s added to to_be_added_steps, mode %d\n", env_.name(s),
                 env_.jobType(s));
        env_.addDownName(s, m);
        if (env_.scheddUp(s)) {
          env_.hold(m);
          report_machines.insert(m);
          report_steps.insert(s);
        }
        if (env_.downNames(s) == 1) {
          env_.holdStep(s);
          to_be_added.insert(s);
        }
      });
      unlockMachine(m);
      return true;
    });

    for (int i = 0; i < candidates.size(); ++i) {
      Machine* m = candidates[i];
      bool found = env_.downListContains(m);
      env_.log(ALWAYS, "cm_machine %s is to be added to machine_down_list, found %d\n",
               env_.name(m), found ? 1 : 0);
      if (!found) env_.downListAppend(m);
    }

    for (int i = 0; i < to_be_added.size(); ++i) {
      Step* s = to_be_added[i];
      if (env_.scheddUp(s)) {
        if (env_.queueMachineDown(s)) {
          env_.log(DETAIL, "Queued command MachineMayBeDown for step %s to %s\n", env_.name(s),
                   env_.scheddName(s));
          // Only a machine named in an order that went out counts as reported.
          for (int j = 0; j < report_steps.size(); ++j) {
            if (report_steps[j] != s) continue;
            lockMachine(report_machines[j]);
            env_.setFlags(report_machines[j], REPORTED_DOWN);
            unlockMachine(report_machines[j]);
          }
        } else {
          env_.log(ALWAYS,
                   "MachineMayBeDown for step %s cannot be sent to %s; its machines are not "
                   "reported down.\n",
                   env_.name(s), env_.scheddName(s));
        }
      }
      env_.clearDownNames(s);
      env_.releaseStep(s);
    }
    for (int i = 0; i < report_machines.size(); ++i) env_.release(report_machines[i]);

    queues.release();
    for (int i = 0; i < to_check.size(); ++i) env_.release(to_check[i]);
  }

 private:
  void lockMachine(Machine* m) {
    env_.log(monitor_log::LOCKS,
             " LOCK: Requested lock for cm_machine for machine %s in cm::monitor_machines\n",
             env_.name(m));
    env_.lockMachine(m);
    env_.log(monitor_log::LOCKS,
             " LOCK: Acquired lock for cm_machine for machine %s in cm::monitor_machines\n",
             env_.name(m));
  }
  void unlockMachine(Machine* m) {
    env_.unlockMachine(m);
    env_.log(monitor_log::LOCKS,
             " LOCK: Released lock for cm_machine for machine %s in cm::monitor_machines\n",
             env_.name(m));
  }

  Env& env_;
};
