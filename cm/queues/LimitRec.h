// queues/LimitRec.h: LimitRec, what the per-user and per-group records share: the name, the
// limits of their stanza and the counters held against those limits.
#pragma once

#include <cstdint>

#include "config/VtConfig.h"
#include "log/Printer.h"
#include "cm/model/ResourceAmount.h"
#include "cm/queues/RecordStanza.h"

class LimitRec {
 public:
  LimitRec(const LimitRec&) = delete;
  LimitRec& operator=(const LimitRec&) = delete;

  // Copies the stanza's limits: maxjobs, maxqueued, maxidle, max_total_tasks,
  // max_reservations, max_reservation_duration, max_reservation_expiration, fair_shares.
  void copy_limits(VtConfig* stanza);

  // The queued count the limits see: steps_queued, less the dependent steps when
  // count_dependents is 0.
  int32_t queued_count(int count_dependents) const {
    return count_dependents ? steps_queued : steps_queued - dependent_steps_queued;
  }
  // Idle steps among those: the queued count less the running and preempted ones.
  int32_t idle_count(int count_dependents) const {
    return queued_count(count_dependents) - running_steps_queued - sys_preempted_steps_queued -
           user_preempted_steps_queued;
  }
  // One more step would reach maxqueued or maxidle (negative limits are unlimited).
  bool over_queued_limit(int count_dependents) const {
    return (maxqueued >= 0 && queued_count(count_dependents) >= maxqueued) ||
           (maxidle >= 0 && idle_count(count_dependents) >= maxidle);
  }

  char* name;
  ResourceAmount<int> steps_running{USED};
  ResourceAmount<int> cur_total_tasks{USED};
  int32_t running_steps_queued = 0;
  int32_t maxjobs = -1;
  int32_t steps_queued = 0;
  int32_t dependent_steps_queued = 0;
  int32_t maxqueued = -1;
  int32_t maxidle = -1;
  int32_t total_steps = 0;
  uint32_t rec_flags = 0;
  int32_t max_total_tasks = -1;
  int32_t max_reservations = -1;
  int32_t max_reservation_duration = -1;
  int32_t cur_total_reservations = 0;
  int32_t fair_shares = 0;
  int32_t max_reservation_expiration = -1;
  int32_t sys_preempted_steps_queued = 0;
  int32_t user_preempted_steps_queued = 0;

 protected:
  // Takes a copy of name (an empty name for null).
  explicit LimitRec(const char* name);
  ~LimitRec();

  // The Rec of that name made from its own stanza of type, else the "default" one; null,
  // after null_message, when neither exists. who names the stanza reference given back.
  template <class Rec>
  static Rec* create_from_stanza(const char* name, VT_Type type, const char* null_message,
                                 const char* who) {
    VtConfig* stanza = record_stanza(name, type);
    if (stanza == nullptr) {
      dprintfx(D_ALWAYS, "%s", null_message);
      return nullptr;
    }
    Rec* rec = new Rec(name, stanza);
    stanza->rel_ref(who);
    return rec;
  }
};
