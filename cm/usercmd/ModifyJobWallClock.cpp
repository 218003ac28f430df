// The wall clock changes of the modify command: WCLIMIT_ADD_MIN (3) adds minutes to both
// limits, WALL_CLOCK_LIMIT (21) sets new hard and soft limits, which may only grow. An
// idle-like step is re-queued with its new limits; a running-like one keeps its place and
// is filed again on the wall clock queues by its new end times.
#include "cm/usercmd/ModifyJobInboundTransaction.h"

#include <algorithm>
#include <climits>

#include "log/Printer.h"
#include "model/CmdParms.h"

#include "cm/model/SchedulerBase.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"

namespace {

// A limit at or above this value, the largest signed 32-bit integer, counts as unlimited: both
// paths below test for it with >= before they add anything, and leave such a limit alone. The
// other special value is -1, a limit that is not set.
constexpr int64_t UNLIMITED = 2147483647;

const char* sid(cmStep* s) { return s->id().c_str(); }

// Seconds as the end-time adjustments and the reservation test take them: saturated, never
// cut to a wrong int.
int32_t saturated(int64_t seconds) {
  // The clip matters because a plain cast keeps the low 32 bits: 4294967340 seconds would become
  // 44, while here they become 2147483647.
  return seconds > INT32_MAX ? INT32_MAX : seconds < INT32_MIN ? INT32_MIN : static_cast<int32_t>(seconds);
}

long long ll(int64_t v) { return static_cast<long long>(v); }

}  // namespace

// Gives the idle path, the running path and the tests one arithmetic. The callers in this file
// have already turned away a negative increment and a limit of 2147483647 or more, so they get
// back the sum, or 2147483647 where the sum would pass it.
int64_t ModifyJobInboundTransaction::extend_wall_clock_limit(int64_t limit, int64_t increment) {
  return StepVars::extend_wall_clock_limit(limit, increment);
}

// Works in two stages: the request is first turned into the increments h and s in seconds, with H
// and S telling which limits take part, and then applied by the step's state. The refusals all
// come before a limit is stored or a queue is touched, so a refused request leaves both limits as
// they were.
ModifyOutcome ModifyJobInboundTransaction::modify_wall_clock(cmStep* step) {
  StepVars& vars = step->stepVars();
  int64_t h = 0, s = 0;
  bool H = false, S = false;
  if (command_type == VtModifyParms::WCLIMIT_ADD_MIN) {
    dprintfx(D_USERCMD_FLOW, "Command type is WCLIMIT_ADD_MIN.\n");
    int32_t minutes = 0;
    value_int(0, minutes);
    if (minutes < 0) {
      // A negative increment would shorten the limits, which this command never does.
      dprintfx(D_ALWAYS, "Step %s: a wall clock limit increment of %d minutes is refused; limits only grow.\n",
               sid(step), minutes);
      return ModifyOutcome::refused(LIMIT_NOT_ABOVE);
    }
    // Widened before the multiplication, since a large count of minutes overflows 32 bits:
    // 71582789 minutes are 4294967340 seconds, which then saturate at 2147483647 when they are
    // added to a limit.
    h = s = static_cast<int64_t>(minutes) * 60;
    H = S = true;
  } else {
    dprintfx(D_USERCMD_FLOW, "Command type is WALL_CLOCK_LIMIT.\n");
    int64_t new_hard = 0, new_soft = 0;
    value_int64(0, new_hard);
    value_int64(1, new_soft);
    dprintfx(D_USERCMD_FLOW, "The new wall_clock_limit is (hard:%lld, soft:%lld)\n", ll(new_hard), ll(new_soft));
    // A limit that is not set cannot be raised, so its requested value is not looked at and H
    // stays false. With no hard limit and a soft one of 3000, the request (0, 5000) comes down to
    // 2000 more soft seconds.
    if (vars.wallClockHard() != -1) {
      dprintfx(D_USERCMD_FLOW, "The original hard wall_clock_limit is %lld\n", ll(vars.wallClockHard()));
      // An equal value is refused too. From 3600, a request for 3600 fails and one for 7200 gives
      // an increment of 3600.
      if (new_hard <= vars.wallClockHard()) return ModifyOutcome::refused(LIMIT_NOT_ABOVE);
      h = new_hard - vars.wallClockHard();
      H = true;
    }
    if (vars.wallClockSoft() != -1) {
      dprintfx(D_USERCMD_FLOW, "The original soft wall_clock_limit is %lld\n", ll(vars.wallClockSoft()));
      // Nothing has been stored yet, so an acceptable hard value does not take effect when the
      // soft one fails here: against (3600, 3000) the request (7200, 2000) changes neither.
      if (new_soft <= vars.wallClockSoft()) return ModifyOutcome::refused(LIMIT_NOT_ABOVE);
      s = new_soft - vars.wallClockSoft();
      S = true;
    }
  }
  dprintfx(D_USERCMD_FLOW, "Increase Wall Clock Limits by %lld seconds (hard) and %lld seconds (soft).\n", ll(h),
           ll(s));
  cmModel* c = cmModel::themodel;

  if (idle_like(step->state())) {
    dprintfx(D_USERCMD_FLOW, "The step %s is Idle-like.\n", sid(step));
    // WCLIMIT_ADD_MIN sets H and S without looking at the step, so unset limits drop out here.
    // Without this, -1 plus 600 would turn a missing limit into one of 599 seconds.
    if (vars.wallClockHard() == -1) H = false;
    if (vars.wallClockSoft() == -1) S = false;
    int64_t hard = 0, hard_orig = 0, soft = 0, soft_orig = 0;
    if (H) {
      const int64_t old = vars.wallClockHard(), orig = step->initialWallClockHard();
      // The initial limit is tested along with the current one because both grow by the same
      // increment; if either is unlimited, neither is changed.
      if (old >= UNLIMITED || orig >= UNLIMITED) {
        dprintfx(D_USERCMD_FLOW, "Hard Wall Clock Limit is unlimited for step %s.\n", sid(step));
        H = false;
      } else {
        dprintfx(D_USERCMD_FLOW, "Current Hard Wall Clock Limit: old: %lld sec, orig: %lld sec.\n", ll(old), ll(orig));
        hard = extend_wall_clock_limit(old, h);
        hard_orig = extend_wall_clock_limit(orig, h);
        dprintfx(D_USERCMD_FLOW, "New Hard Wall Clock Limit: current: %lld sec, orig: %lld sec.\n", ll(hard),
                 ll(hard_orig));
      }
    }
    if (S) {
      const int64_t old = vars.wallClockSoft(), orig = step->initialWallClockSoft();
      if (old >= UNLIMITED || orig >= UNLIMITED) {
        dprintfx(D_USERCMD_FLOW, "Soft Wall Clock Limit is unlimited for step %s.\n", sid(step));
        S = false;
      } else {
        dprintfx(D_USERCMD_FLOW, "Current Soft Wall Clock Limit: old: %lld sec, orig: %lld sec.\n", ll(old), ll(orig));
        soft = extend_wall_clock_limit(old, s);
        soft_orig = extend_wall_clock_limit(orig, s);
        dprintfx(D_USERCMD_FLOW, "New Soft Wall Clock Limit: current: %lld sec, orig: %lld sec.\n", ll(soft),
                 ll(soft_orig));
      }
    }
    // Nothing left to grow is a success with nothing to forward. It must be decided before
    // take_out_of_queues, so that the step simply stays where it is queued.
    if (!H && !S) {
      dprintfx(D_USERCMD_FLOW, "Hard and Soft Wall Clock Limit are not specified for the step %s.\n", sid(step));
      return ModifyOutcome::accepted(false);
    }
    // From here to enqueue_step the step is off its queues, so no early return may be added in
    // between. The new values were worked out above for that reason.
    take_out_of_queues(step, false);
    // Both setters take the hard and the soft value together, so these start from the stored
    // values and only a side that grows is replaced.
    int64_t new_hard = vars.wallClockHard(), new_soft = vars.wallClockSoft();
    int64_t init_hard = step->initialWallClockHard(), init_soft = step->initialWallClockSoft();
    if (H) {
      new_hard = hard;
      init_hard = hard_orig;
      record->types[0] |= VtModifyParms::HARD_LIMIT_CHANGED;
    } else {
      dprintfx(D_USERCMD_FLOW, "Hard Wall Clock Limit is not specified for step %s.\n", sid(step));
    }
    if (S) {
      new_soft = soft;
      init_soft = soft_orig;
      record->types[0] |= VtModifyParms::SOFT_LIMIT_CHANGED;
    } else {
      dprintfx(D_USERCMD_FLOW, "Soft Wall Clock Limit is not specified for step %s.\n", sid(step));
    }
    vars.set_wallClock(new_hard, new_soft);
    step->set_initialWallClock(init_hard, init_soft);
    // Undoes take_out_of_queues once the new limits are stored, so that the step is queued with
    // them. Leaving out add_to_user would lose the step from its user's counts.
    c->add_to_user(step);
    c->enqueue_step(step);
    c->setTapFlag();
    step->recreate_step_vector = 1;
    return ModifyOutcome::accepted(true);
  }

  dprintfx(D_USERCMD_FLOW, "The step %s is Running-like.\n", sid(step));
  // One test with the larger increment covers both limits: going from (3600, 3000) to (7200, 5000)
  // asks about 3600 more seconds. It must come before the two calls below, which change the step
  // at once.
  const int64_t m = std::max(h, s);
  if (step->overlapWithReservation(m)) {
    dprintfx(D_ALWAYS,
             "RES: ModifyJobInboundTransaction::do_command: Request denied: step %s would overlap with a reservation "
             "if its wall clock limit is extended.\n",
             sid(step));
    return ModifyOutcome::refused(RESERVATION_OVERLAP);
  }
  // Under the API scheduler both calls leave the wall clock queues alone but still move the limits
  // and end times. Without a scheduler object the value is 0, as for an internal one.
  const int external = c->scheduler && c->scheduler->kind() == SchedulerBase::API ? 1 : 0;
  if (external) record->types[0] |= VtModifyParms::EXTERNAL_EXTENSION;
  bool forward = false;
  // H is false only when the limit is -1, and for that the helper returns before it uses the
  // increment, so the 0 passed here is never added. If both calls return 0, the request is
  // accepted and nothing is forwarded.
  if (extend_hard_wall_clock_limit(step, H ? h : 0, external) == 1) {
    record->types[0] |= VtModifyParms::HARD_LIMIT_CHANGED;
    forward = true;
  }
  if (extend_soft_wall_clock_limit(step, S ? s : 0, external) == 1) {
    record->types[0] |= VtModifyParms::SOFT_LIMIT_CHANGED;
    forward = true;
  }
  return ModifyOutcome::accepted(forward);
}

namespace {

// One limit of a running-like step: the hard or the soft one, with its queue, end time
// and texts.
struct LimitSide {
  // Chooses the limit, the queue and the end time that extend_running_limit works on; the texts
  // below serve its log lines.
  bool hard;
  const char* name;      // "Hard", "Soft"
  const char* queue;     // "wallclockhardqueue", "wallclocksoftqueue"
  const char* function;  // "extend_hard_wall_clock_limit"
};

}  // namespace

// Returns 1 if the limit was extended and 0 if it was left as it is. The order is take off the
// queue, change the limits and the end time, file again: the queue goes by the end time, so
// changing it while the step is filed would leave the step in a stale place.
static int extend_running_limit(cmStep* step, int64_t increment, int external, const LimitSide& side) {
  cmModel* c = cmModel::themodel;
  StepVars& vars = step->stepVars();
  const int64_t current = side.hard ? vars.wallClockHard() : vars.wallClockSoft();
  const int64_t initial = side.hard ? step->initialWallClockHard() : step->initialWallClockSoft();
  if (current == -1) {
    dprintfx(D_USERCMD_FLOW, "%s Wall Clock Limit is not specified for step %s.\n", side.name, sid(step));
    return 0;
  }
  if (current >= UNLIMITED || initial >= UNLIMITED) {
    dprintfx(D_USERCMD_FLOW, "%s Wall Clock Limit is unlimited for step %s.\n", side.name, sid(step));
    return 0;
  }
  TimeDelayQueue& queue =
      side.hard ? static_cast<TimeDelayQueue&>(c->wallclock_hard_queue) : static_cast<TimeDelayQueue&>(c->wallclock_soft_queue);
  bool requeue = false;
  if (!external) {
    // A step that is not on the queue still gets its longer limit, but requeue stays false and it
    // is not put there.
    if (queue.dequeue(step)) {
      dprintfx(D_USERCMD_FLOW, "ModifyJobInboundTransaction::%s: removed Step %s from %s\n", side.function, sid(step),
               side.queue);
      requeue = true;
    } else {
      dprintfx(D_USERCMD_FLOW, "Step %s is not in %s Wall Clock Limit queue.\n", sid(step), side.name);
    }
  }
  // Current and initial limit saturate separately. A current limit of 2147483047 plus 3600 stops
  // at 2147483647, so it grew by 600, and 600 is what the end time moves by below.
  const int64_t extended = ModifyJobInboundTransaction::extend_wall_clock_limit(current, increment);
  const int64_t extended_initial = ModifyJobInboundTransaction::extend_wall_clock_limit(initial, increment);
  if (side.hard) {
    vars.set_wallClock(extended, vars.wallClockSoft());
    step->set_initialWallClock(extended_initial, step->initialWallClockSoft());
  } else {
    vars.set_wallClock(vars.wallClockHard(), extended);
    step->set_initialWallClock(step->initialWallClockHard(), extended_initial);
  }
  dprintfx(D_USERCMD_FLOW, "Current %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", side.name, ll(current),
           ll(extended));
  dprintfx(D_USERCMD_FLOW, "Original %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", side.name, ll(initial),
           ll(extended_initial));
  // The end moves by what the limit really grew, which saturation may make less than asked.
  if (side.hard)
    step->adj_expected_end_time(saturated(extended - current));
  else
    step->adj_soft_limit_end_time(saturated(extended - current));
  if (requeue) {
    queue.enqueue(step);
    dprintfx(D_USERCMD_FLOW, "ModifyJobInboundTransaction::%s: added Step %s with end_time of %d to %s\n",
             side.function, sid(step), side.hard ? step->_expected_end_time : step->_soft_limit_end_time, side.queue);
  }
  return 1;
}

int ModifyJobInboundTransaction::extend_hard_wall_clock_limit(cmStep* step, int64_t increment, int external) {
  static const LimitSide side{true, "Hard", "wallclockhardqueue", "extend_hard_wall_clock_limit"};
  return extend_running_limit(step, increment, external, side);
}

int ModifyJobInboundTransaction::extend_soft_wall_clock_limit(cmStep* step, int64_t increment, int external) {
  // Tested before the shared helper, so an expired soft limit keeps its value and its end time.
  // The 0 keeps SOFT_LIMIT_CHANGED out of the type word, while the hard limit may have grown in
  // the same request.
  if (step->_soft_limit_exceeded) {
    dprintfx(D_USERCMD_FLOW, "Soft Wall Clock Limit is already expired for step %s.\n", sid(step));
    return 0;
  }
  static const LimitSide side{false, "Soft", "wallclocksoftqueue", "extend_soft_wall_clock_limit"};
  return extend_running_limit(step, increment, external, side);
}
