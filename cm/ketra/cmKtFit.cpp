// Fit tests of steps against Ketra partitions and components, now and in the current range
// of virtual spaces: existing partitions (by name, reusable ones, a running step's own) and
// partitions not made yet (three wirings). The first failing check records its reason once
// among the scheduling reasons and makes the test answer 1.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "cm/dispatch/SchedulingReasons.h"
#include "cm/ketra/cmKtFit.h"
#include "cm/ketra/cmKtPartition.h"
#include "cm/ketra/cmKtStatus.h"
#include "cm/model/cmStep.h"
#include "log/Printer.h"

namespace {

// Formats a reason and adds it unless an equal text is there; the text for an echo.
std::string reason(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The text is cut to 1023 characters if longer. Callers put the component's own reason in first
// and the enclosing partition's after it, so the recorded order runs from cause to consequence.
std::string reason(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[1024];
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  SchedulingReasons::add(buf);
  return buf;
}

const char* state_name(int32_t s) { return kt_component_state_string(s); }
const char* part_state_name(int32_t s) { return enum_to_string(static_cast<kt_partition_state_t>(s)); }

bool bound_to_reservation(const cmStep* step) { return step != nullptr && step->reservationId().length() > 0; }

// A null step counts as having no class. Since kt_requirements_satisfied passes a null step, this
// is the check that refuses a BP to it.
bool has_job_class(const cmStep* step) {
  // No class limits the BPs it may use; a step without a class may use none.
  return step != nullptr && step->stepVars().step_class().length() > 0;
}

int32_t requested_type(const cmStep* step) { return step ? step->stepVars().kt_partition_type() : KT_HPC; }

// The overbooking rule on a component's exclusive (and, when whole, steps_running) counter.
bool overbooked(ResourceAmount<int>& exclusive, ResourceAmount<int>* running, bool whole, bool have) {
  // A requirement already placed on the component refuses it even when the step holds the
  // resource; the have flag excuses only the virtual use tested below. With exclusive requirement
  // 0 and virtual use 1, have=true passes and have=false is overbooked. The running count matters
  // only to a caller that wants the whole component: a part of it can be used beside other running
  // steps.
  if (exclusive.getAmountRequirement() != 0) return true;
  if (whole && running && running->getAmountRequirement() > 0) return true;
  if (have) return false;
  return exclusive.getVirtual() != 0 || (whole && running && running->getVirtual() > 0);
}

// Busy, or set aside for a top dog. A range that starts later is a placement into the
// future (a top dog's own start, a reservation): any use in it makes the component busy
// there, whichever space holds the use; only a range starting now and reaching on can find
// a component free now that a later space holds, the top dog's set-aside. Every test,
// existing and new partitions alike, words it by this one rule.
bool busy(ResourceAmount<int>& exclusive, ResourceAmount<int>* running, bool whole) {
  // Called only once a component was found in use, to choose the wording. For a range of spaces 0
  // to 3 with the use in space 2 alone, getVirtual(0) is 0 and the answer is false, so the caller
  // reports a top dog. With the range 0 to 0 or 2 to 3 the answer is true at once.
  const VirtualSpaces* vs = virtual_spaces();
  if (vs->first() != 0 || vs->last() <= 0) return true;
  return exclusive.getVirtual(0) != 0 || (whole && running && running->getVirtual(0) != 0);
}

// Only a step bound to a reservation is confined to the reservation's components, and mode 1
// waives even that. The opposite case, a component reserved against this step, is the testVirtual
// check on the reserved counters.
bool not_in_reservation(const cmStep* step, int mode, bool in) {
  return bound_to_reservation(step) && !in && mode != 1;
}

}  // namespace

// kt_quarter_string and kt_partition_type_string are the status texts' (cmKtStatus.cpp).

bool kt_requirements_satisfied(cmStep* step, cmKtBP* bp) {
  return step == nullptr || step->ktRequirementsSatisfied(bp);
}

// ---- components ----

int cmKtIONode::test_schedule_with_requirements(bool have, cmStep* step, int mode, bool) {
  // The two reservation refusals share the logging at the end, while the overbooked branch logs
  // its counters and returns by itself. IO nodes have no state check here, and the last parameter
  // is unnamed because nothing depends on it.
  const char* nc = nodeCardId.c_str();
  std::string r;
  if (!reserved.testVirtual(1, 1)) {
    r = reason("IONode \"%s\" of NC \"%s\" is set aside for advance reservation.\n", _id.c_str(), nc);
  } else if (not_in_reservation(step, mode, in_reservation)) {
    r = reason("IONode \"%s\" of NC \"%s\" is not included in advance reservation.\n", _id.c_str(), nc);
  } else if (overbooked(exclusive, nullptr, false, have)) {
    dprintfx(D_CONFIG,
             "KT: test_schedule_with_requirements() - cmKtIONode::exclusive overbooked (IONode=%s NC=%s "
             "have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
             _id.c_str(), nc, have, exclusive.getAmountRequirement(), exclusive.getVirtual());
    if (busy(exclusive, nullptr, false)) reason("IONode \"%s\" of NC \"%s\" is busy.\n", _id.c_str(), nc);
    else reason("IONode \"%s\" of NC \"%s\" is set aside for top-dog.\n", _id.c_str(), nc);
    return 1;
  } else {
    return 0;
  }
  dprintfx(D_CONFIG, "KT: test_schedule_with_requirements() - %s", r.c_str());
  return 1;
}

int cmKtNodeCard::test_schedule_with_requirements(cmKtPartition* p, bool have, cmStep* step, int mode,
                                                   bool downAllowed) {
  // A partition of up to 31 takes only part of a node card, so size 16 is smaller and size 32 is
  // not. A smaller one ignores the card's partial reservations and its running steps, and is
  // content with a card only partly inside its reservation. A null partition is treated as wanting
  // the whole card.
  const bool smaller = p != nullptr && p->size <= 31;
  const char* q = kt_quarter_string(quarterIndex);
  const char* id = _id.c_str();
  const char* bp = bpId.c_str();
  std::string r;
  // The order of this chain decides which single reason is reported: a card that is both down and
  // busy is reported as not UP.
  if (state != KT_UP && !downAllowed) {
    r = reason("NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is not UP at the moment (state=\"%s\").\n", id, q, bp,
               state_name(state));
  } else if (!reserved.testVirtual(1, 1) || (!smaller && !reserved_part.testVirtual(1, 1))) {
    r = reason("NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is set aside for advance reservation.\n", id, q, bp);
  } else if (not_in_reservation(step, mode, in_reservation) && (!smaller || !partly_in_reservation)) {
    r = reason("NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is not included in advance reservation.\n", id, q, bp);
  } else if (overbooked(exclusive, &steps_running, !smaller, have)) {
    dprintfx(D_CONFIG,
             "KT: test_schedule_with_requirements() - cmNodeCard::exclusive overbooked (NodeCard=%s BP=%s "
             "have_this_resource=%d exclusive_req=%d exclusive_virtual=%d steps_running_req=%d "
             "steps_running_virtual=%d smallerThanNodeCard=%d)\n",
             id, bp, have, exclusive.getAmountRequirement(), exclusive.getVirtual(),
             steps_running.getAmountRequirement(), steps_running.getVirtual(), smaller);
    if (busy(exclusive, &steps_running, !smaller))
      reason("NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is busy.\n", id, q, bp);
    else reason("NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is set aside for top-dog.\n", id, q, bp);
    return 1;
  } else {
    return 0;
  }
  dprintfx(D_CONFIG, "KT: test_schedule_with_requirements() - %s", r.c_str());
  return 1;
}

int cmKtBP::test_schedule_with_requirements(cmKtPartition* p, bool have, cmStep* step, int mode, bool downAllowed) {
  // A small partition lives on node cards, so the BP is tested more loosely for it: the BP's
  // state, its partial reservations and its running steps do not refuse it. The exclusive counter
  // still does, as do the drain mark, the step's class and its requirements.
  const bool small = p != nullptr && p->small;
  const char* id = _id.c_str();
  std::string r;
  // For a small partition a BP that is not up only earns a log line. The state of the cards in use
  // is tested on its own, in the machine's test, before the BP is reached.
  if (state != KT_UP && small) {
    if (mode != 1)
      dprintfx(D_CONFIG, "KT: test_schedule_with_requirements() - WARNING! cmKtBP is not UP (BP=\"%s\" state=\"%s\")\n",
               id, state_name(state));
  }
  // downAllowed excuses the state alone; the drain mark below still refuses the BP.
  if (state != KT_UP && !small && !downAllowed) {
    r = reason("BP \"%s\" is not UP (state=\"%s\").\n", id, state_name(state));
  } else if (!kt_requirements_satisfied(step, this)) {
    r = reason("BP \"%s\" does not pass kt_requirements check.\n", id);
  } else if (drained) {
    r = reason("BP \"%s\" is on drain list.\n", id);
  } else if (!has_job_class(step)) {
    r = reason("BP \"%s\" cannot be used by job class.\n", id);
  } else if (!reserved.testVirtual(1, 1) || (!small && !reserved_part.testVirtual(1, 1))) {
    r = reason("BP \"%s\" is set aside for advance reservation.\n", id);
  } else if (not_in_reservation(step, mode, in_reservation) && (!small || !partly_in_reservation)) {
    r = reason("BP \"%s\" is not included in advance reservation.\n", id);
  } else if (overbooked(exclusive, &steps_running, !small, have)) {
    dprintfx(D_CONFIG,
             "KT: test_schedule_with_requirements() - cmKtBP::exclusive overbooked (BP=\"%s\" have_this_resource=%d "
             "exclusive_req=%d exclusive_virtual=%d steps_running_req=%d steps_running_virtual=%d "
             "small_partition=%d)\n",
             id, have, exclusive.getAmountRequirement(), exclusive.getVirtual(), steps_running.getAmountRequirement(),
             steps_running.getVirtual(), small);
    if (busy(exclusive, &steps_running, !small)) reason("BP \"%s\" is busy.\n", id);
    else reason("BP \"%s\" is set aside for top-dog.\n", id);
    return 1;
  } else {
    return 0;
  }
  dprintfx(D_CONFIG, "KT: test_schedule_with_requirements() - %s", r.c_str());
  return 1;
}

namespace {

// The first of the wire's switch ends that is not up, or null.
cmKtSwitch* down_switch(const cmKtWire& w) {
  // An end without a switch is skipped, so a wire with no switches at all gives null. When both
  // ends are down, the from end is the one reported.
  if (cmKtSwitch* s = w.fromSwitch(); s && s->state != KT_UP) return s;
  if (cmKtSwitch* s = w.toSwitch(); s && s->state != KT_UP) return s;
  return nullptr;
}

}  // namespace

int cmKtWire::test_schedule_with_requirements(bool have, cmStep* step, int mode, bool downAllowed) {
  const char* id = _id.c_str();
  const char* sn = state_name(state);
  // Use is tested before state here, the reverse of BPs and node cards, so a wire that is both in
  // use and down is reported as busy or set aside.
  if (overbooked(exclusive, nullptr, false, have)) {
    dprintfx(D_CONFIG,
             "KT: test_schedule_with_requirements() - cmKtWire::exclusive overbooked (Wire=\"%s\" "
             "have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
             id, have, exclusive.getAmountRequirement(), exclusive.getVirtual());
    if (busy(exclusive, nullptr, false)) reason("Wire \"%s\" is busy.\n", id);
    else reason("Wire \"%s\" is set aside for top-dog.\n", id);
    return 1;
  }
  if (state != KT_UP && !downAllowed) {
    dprintfx(D_CONFIG, "KT: test_schedule_with_requirements() - cmKtWire is not UP (Wire=\"%s\" state=\"%s\"\n", id, sn);
    reason("Wire \"%s\" is not UP (state = %s).\n", id, sn);
    return 1;
  }
  if (!reserved.testVirtual(1, 1)) {
    dprintfx(D_CONFIG,
             "KT: test_schedule_with_requirements() - cmKtWire is set aside for advance reservation (Wire=\"%s\" "
             "state=\"%s\"\n",
             id, sn);
    reason("Wire \"%s\" is set aside for advance reservation.\n", id);
    return 1;
  }
  if (not_in_reservation(step, mode, in_reservation)) {
    dprintfx(D_CONFIG,
             "KT: test_schedule_with_requirements() - cmKtWire is not included in advance reservation (Wire=\"%s\" "
             "state=\"%s\"\n",
             id, sn);
    reason("Wire \"%s\" is not included in advance reservation.\n", id);
    return 1;
  }
  // downAllowed covers the switches as well as the wire itself, but not the reservation checks
  // above.
  if (!downAllowed)
    if (cmKtSwitch* sw = down_switch(*this)) {
      dprintfx(D_CONFIG, "KT: test_schedule_with_requirements() - cmKtSwitch is not UP (Switch=\"%s\" state=\"%s\"\n",
               sw->id().c_str(), state_name(sw->state));
      reason("Switch \"%s\" is not UP (state = %s).\n", sw->id().c_str(), state_name(sw->state));
      return 1;
    }
  return 0;
}

// The wire test for a partition that does not exist yet. No step can already hold its wires, so
// there is no have flag, and any virtual use in the range refuses the wire. Down wires and
// switches have no exemption either. wire_plainly_fits must accept exactly the wires this accepts,
// so a check added here belongs there too.
int cmKtWire::check_solution(cmStep* step, int mode) {
  const char* id = _id.c_str();
  if (exclusive.getVirtual() > 0) {
    dprintfx(D_CONFIG, "KT: check_solution Wire \"%s\" has exclusiveVirt=%d\n", id, exclusive.getVirtual());
    if (busy(exclusive, nullptr, false)) reason("Wire \"%s\" is busy.\n", id);
    else reason("Wire \"%s\" is set aside for top-dog.\n", id);
    return 1;
  }
  if (state != KT_UP) {
    const char* sn = state_name(state);
    dprintfx(D_CONFIG, "KT: check_solution Wire \"%s\" is not UP (state=\"%s\")\n", id, sn);
    reason("Wire \"%s\" is not UP (state=\"%s\").\n", id, sn);
    return 1;
  }
  if (!reserved.testVirtual(1, 1)) {
    dprintfx(D_CONFIG, "KT: check_solution Wire \"%s\" is set aside for advance reservation\n", id);
    reason("Wire \"%s\" is set aside for advance reservation.\n", id);
    return 1;
  }
  if (not_in_reservation(step, mode, in_reservation)) {
    dprintfx(D_CONFIG, "KT: check_solution Wire \"%s\" is not included in advance reservation\n", id);
    reason("Wire \"%s\" is not included in advance reservation.\n", id);
    return 1;
  }
  if (cmKtSwitch* sw = down_switch(*this)) {
    dprintfx(D_CONFIG, "KT: check_solution Switch \"%s\" is not UP (state=\"%s\")\n", sw->id().c_str(),
             state_name(sw->state));
    reason("Switch \"%s\" is not UP (state=\"%s\").\n", sw->id().c_str(), state_name(sw->state));
    return 1;
  }
  dprintfx(D_CONFIG, "KT: check_solution Wire \"%s\" can be used\n", id);
  return 0;
}

// ---- partitions ----

int cmKtPartition::test_schedule_with_requirements(bool have) {
  // Covers only the partition's own counter. Its state and its components are the business of the
  // machine's test.
  if (!overbooked(exclusive, nullptr, false, have)) return 0;
  dprintfx(D_CONFIG,
           "KT: test_schedule_with_requirements() - cmKtPartition::exclusive overbooked (Partition=\"%s\" "
           "have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
           _id.c_str(), have, exclusive.getAmountRequirement(), exclusive.getVirtual());
  if (busy(exclusive, nullptr, false)) reason("Partition \"%s\" is busy.\n", _id.c_str());
  else reason("Partition \"%s\" is set aside for top-dog.\n", _id.c_str());
  return 1;
}

// Tests an existing partition in two stages. Its state first decides whether it may be used at all
// and whether the step counts as holding it already; then IO nodes, node cards, BPs and wires are
// tested with that answer. The first refusal ends the test, after adding the partition-level
// reason to the component's own.
int cmKtMachine::test_schedule_with_requirements(cmStep* step, cmKtPartition* p, bool reusableCandidate, int mode,
                                                 bool downAllowed) {
  const char* id = p->id().c_str();
  const int32_t st = p->state;
  const char* sn = part_state_name(st);
  bool have = false;
  // Beyond this point a partition that is not free can only be facing a request for KT_HPC, which
  // is also what a null step requests.
  if (st != KT_PARTITION_FREE && requested_type(step) != KT_HPC) {
    reason("partition \"%s\" is NOT in FREE state, so can not be used for HTC mode.\n", id);
    return 1;
  }
  if (st == KT_PARTITION_ERROR || st == KT_PARTITION_NAV) {
    if (!downAllowed) {
      std::string r = reason("partition \"%s\" is in \"%s\" state so it can not be used.\n", id, sn);
      dprintfx(D_NEGOTIATE, "KT: test_schedule_with_requirements() - %s. (cmKtMachine)\n", r.c_str());
      return 1;
    }
  } else if (st == KT_PARTITION_CONFIGURING || st == KT_PARTITION_REBOOTING || st == KT_PARTITION_DEALLOCATING) {
    // A partition in transition is acceptable when a step owns it or when the table lists it as
    // terminating and available. have stays false for it, so any use still counted on its
    // components refuses it.
    const bool ours = p->owningStep != nullptr ||
                      (partitionTable != nullptr && partitionTable->isOnTerminatingAndAvailablePartitions(p->id()));
    if (!ours) {
      std::string r = reason(
          "partition \"%s\" is in \"%s\" state and step is being scheduled in FUTURE but Vantrel does not own this "
          "partition so it cannot be used.\n",
          id, sn);
      dprintfx(D_NEGOTIATE, "KT: test_schedule_with_requirements() - %s", r.c_str());
      return 1;
    }
  } else if (st == KT_PARTITION_READY) {
    // Given the check at the top, the requested type is KT_HPC here, so a ready partition of
    // another type is turned down.
    if (requested_type(step) != p->partitionType) {
      dprintfx(D_NEGOTIATE,
               "KT: test_schedule_with_requirements() - partition \"%s\" has partition type \"%s\" different from "
               "requested partition type \"%s\" (cmKtMachine)\n",
               id, kt_partition_type_string(p->partitionType), kt_partition_type_string(requested_type(step)));
      return 1;
    }
    // A partition a step owns is the step's own only for that step (the step runs in the
    // partition it owns).
    have = p->owningStep == nullptr || p->owningStep == step;
  } else if (st != KT_PARTITION_FREE) {
    std::string r = reason("partition \"%s\" has unrecognizable state %d and can not be used.\n", id, st);
    dprintfx(D_ALWAYS, "KT: ERROR in %s: %s",
             "KtManager::return_codes cmKtMachine::test_schedule_with_requirements(cmStep*, cmKtPartition*, bool, "
             "int, bool)",
             r.c_str());
    return 1;
  }
  // A candidate for reuse gets no such excuse: its components must be unused throughout the range,
  // even if the partition is ready and has no owner.
  if (reusableCandidate) have = false;

  for (cmKtBP* bp : p->BPs) {
    if (p->small) {
      // IO nodes matter only below the size of a node card, by the same limit of 31 that the node
      // card test applies. They and the cards come before the BP so that the reason names the
      // smallest part that fails.
      if (p->size <= 31)
        for (cmKtIONode* ion : p->ioNodes)
          if (ion->test_schedule_with_requirements(have, step, mode, downAllowed)) {
            std::string r = reason("IONode \"%s\" of Partition \"%s\" is not available.\n", ion->fullName.c_str(), id);
            dprintfx(D_NEGOTIATE, "KT: test_schedule_with_requirements() - %s\n", r.c_str());
            return 1;
          }
      for (cmKtNodeCard* nc : p->nodeCards)
        if (nc->test_schedule_with_requirements(p, have, step, mode, downAllowed)) {
          std::string r = reason("NodeCard \"%s\" of BP \"%s\" of Partition \"%s\" is not available.\n",
                                 nc->id().c_str(), bp->id().c_str(), id);
          dprintfx(D_NEGOTIATE, "KT: test_schedule_with_requirements() - %s\n", r.c_str());
          return 1;
        }
    }
    if (bp->test_schedule_with_requirements(p, have, step, mode, downAllowed)) {
      std::string r = reason("BP \"%s\" of Partition \"%s\" is not available.\n", bp->id().c_str(), id);
      dprintfx(D_NEGOTIATE, "KT: test_schedule_with_requirements() - %s", r.c_str());
      return 1;
    }
  }
  for (cmKtWire* w : p->wires)
    if (w->test_schedule_with_requirements(have, step, mode, downAllowed)) {
      std::string r = reason("Wire \"%s\" of Partition \"%s\" is not available.\n", w->id().c_str(), id);
      dprintfx(D_NEGOTIATE, "KT: test_schedule_with_requirements() - %s", r.c_str());
      return 1;
    }
  return 0;
}

namespace {

// The set positions of a mask into v (emptied first).
void set_positions(const BitVector& m, std::vector<int32_t>& v) {
  // A mask with positions 0 and 2 set gives {0, 2}. The loop relies on next_set answering a
  // negative number when no set position is left. Clearing keeps the vector's capacity for the
  // next call.
  v.clear();
  for (int i = m.next_set(0); i >= 0; i = m.next_set(i + 1)) v.push_back(i);
}

// The checks of one BP of a new partition in their order, each refusal logged and its reason
// recorded: 0 fits, 1 does not.
int check_solution_bp(cmKtBP* bp, int32_t x, int32_t y, int32_t z, cmStep* step, int mode) {
  const char* id = bp->id().c_str();
  auto fail = [&](const char* line) {
    dprintfx(D_CONFIG, "KT: check_solution BP(%d, %d, %d)=\"%s\"%s", x, y, z, id, line);
  };
  if (bp->drained) {
    fail(" is drained so can not use it.\n");
    reason("BP \"%s\" is on drain list.\n", id);
    return 1;
  }
  if (!has_job_class(step)) {
    std::string r = reason("BP \"%s\" cannot be used by job class.\n", id);
    dprintfx(D_CONFIG, "KT: test_schedule_with_requirements() - %s", r.c_str());
    return 1;
  }
  if (bp->state != KT_UP) {
    // The text is built only when it will be printed, which saves the formatting on the frequent
    // refusals of a search.
    if (Printer::enabled(D_CONFIG)) {
      char line[128];
      snprintf(line, sizeof line, " is not UP (state=\"%s\")\n", state_name(bp->state));
      fail(line);
    }
    reason("BP \"%s\" is not UP (state=\"%s\").\n", id, state_name(bp->state));
    return 1;
  }
  if (!bp->reserved.testVirtual(1, 1) || !bp->reserved_part.testVirtual(1, 1)) {
    fail(" is set aside for advance reservation\n");
    reason("BP \"%s\" is set aside for advance reservation.\n", id);
    return 1;
  }
  if (not_in_reservation(step, mode, bp->in_reservation)) {
    fail(" is not included in advance reservation\n");
    reason("BP \"%s\" is not included in advance reservation.\n", id);
    return 1;
  }
  if (!kt_requirements_satisfied(step, bp)) {
    fail(" fails kt_requirements check.\n");
    reason("BP \"%s\" fails kt_requirements check.\n", id);
    return 1;
  }
  // The exclusive counter goes first, so a BP held in both ways is logged with its exclusive
  // count. Each counter is worded by its own use in space 0, without regard to the other.
  for (ResourceAmount<int>* c : {&bp->exclusive, &bp->steps_running}) {
    if (c->getVirtual() <= 0) continue;
    if (Printer::enabled(D_CONFIG)) {
      char line[128];
      snprintf(line, sizeof line, " has %s=%d so can not use it\n",
               c == &bp->exclusive ? "exclusiveVirt" : "stepsRunningVirt", c->getVirtual());
      fail(line);
    }
    if (busy(*c, nullptr, false)) reason("BP \"%s\" is busy.\n", id);
    else reason("BP \"%s\" is set aside for top-dog.\n", id);
    return 1;
  }
  dprintfx(D_CONFIG, "KT: check_solution BP(%d, %d, %d)=\"%s\" can be used\n", x, y, z, id);
  return 0;
}

// The step's part of the checks, read once per fit test.
struct StepChecks {
  // These answers depend on the step and mode alone, so they are taken once and not again for each
  // of the many BPs and wires.
  bool hasClass, requirements, outsideReservation;
  StepChecks(cmStep* step, int mode)
      : hasClass(has_job_class(step)),
        requirements(step != nullptr && step->stepVars().kt_requirements().length() > 0),
        outsideReservation(bound_to_reservation(step) && mode != 1) {}
};

// Whether check_solution_bp finds the BP fit, without logging or recording; the
// requirements expression (when the step has one) is left to check_solution_bp.
inline bool bp_plainly_fits(cmKtBP& bp, const StepChecks& sc) {
  // A step with a requirements expression fails this for every BP, which sends each one to
  // check_solution_bp for the real answer. The result false therefore means "look closer", not
  // "unfit". The order of the terms is free, since nothing is recorded here.
  return !bp.drained && sc.hasClass && bp.state == KT_UP && !sc.requirements &&
         !(sc.outsideReservation && !bp.in_reservation) && bp.reserved.testVirtual(1, 1) &&
         bp.reserved_part.testVirtual(1, 1) && bp.exclusive.getVirtual() <= 0 && bp.steps_running.getVirtual() <= 0;
}

// The fields the plain tests read, asked for ahead of their test (a large fit test is
// bound by the misses on its components).
inline void prefetch_bp(const cmKtBP* bp) {
  // Callers may pass an empty slot of the BP table. A prefetch is only a hint and never changes
  // the result of a test.
  if (bp == nullptr) return;
  __builtin_prefetch(&bp->state);   // with the flags
  __builtin_prefetch(&bp->reserved);
  __builtin_prefetch(&bp->reserved_part);
  __builtin_prefetch(&bp->exclusive);
  __builtin_prefetch(&bp->steps_running);
}
inline void prefetch_wire(const cmKtWire* w) {
  if (w == nullptr) return;
  __builtin_prefetch(&w->state);   // with the flags and links
  __builtin_prefetch(&w->exclusive);
  __builtin_prefetch(&w->reserved);
}

// Finding the switches means reading the wire's own links, so this pays off only when the wire
// itself was prefetched earlier.
inline void prefetch_switch_ends(const cmKtWire& w) {
  if (const cmKtSwitch* s = w.fromSwitch()) __builtin_prefetch(&s->state);
  if (const cmKtSwitch* s = w.toSwitch()) __builtin_prefetch(&s->state);
}

// Whether cmKtWire::check_solution finds the wire fit, without logging or recording.
inline bool wire_plainly_fits(cmKtWire& w, const StepChecks& sc) {
  return w.exclusive.getVirtual() <= 0 && w.state == KT_UP && !(sc.outsideReservation && !w.in_reservation) &&
         w.reserved.testVirtual(1, 1) && down_switch(w) == nullptr;
}

}  // namespace

// Tests a partition not made yet, given as one wiring per dimension. Its BPs are all combinations
// of the three position lists; its wires are the Z, Y and X lines through those positions. BPs go
// first, then the wires of Z, Y and X, and the first misfit answers 1. The lists are per thread,
// so threads do not disturb each other's.
int cmKtMachine::check_solution(cmKtWiring& wx, cmKtWiring& wy, cmKtWiring& wz, cmStep* step, int mode,
                                bool extraSplitWires) {
  // The position lists are kept between calls (the search makes one fit test per placement).
  thread_local std::vector<int32_t> xs, ys, zs, xOrderBuf;
  set_positions(wx.bp_mask, xs);
  set_positions(wy.bp_mask, ys);
  set_positions(wz.bp_mask, zs);
  // With its log on, every component is checked in full (each one logged); without it a
  // component is checked in full only when the plain test finds it unfit, which then logs
  // and records the reason of the first check that fails.
  const bool logged = Printer::enabled(D_CONFIG);
  if (logged) {
    dprintfx(D_CONFIG, "KT: check_solution wiringX = %s\n", wx.toString(false).c_str());
    dprintfx(D_CONFIG, "KT: check_solution wiringY = %s\n", wy.toString(false).c_str());
    dprintfx(D_CONFIG, "KT: check_solution wiringZ = %s\n", wz.toString(false).c_str());
  }
  const StepChecks sc(step, mode);
  const int32_t X = machineSize.x, Y = machineSize.y, Z = machineSize.z;
  for (int32_t x : xs)
    for (int32_t y : ys)
      for (int32_t z : zs) {
        // The masks may reach past the machine's size, and an index computed from such a position
        // could land on a different BP, so the range is tested before the index is formed.
        if (x >= X || y >= Y || z >= Z || BPs.empty()) return 1;   // no BP there
        // x varies fastest in the table. On a machine with X = 4 and Y = 2, BP (1, 1, 2) is at 1 +
        // 4 + 16 = 21.
        const int32_t at = x + X * y + X * Y * z;
        // z is the innermost loop, so successive BPs are X * Y entries apart and this asks for the
        // one two steps ahead. The bound keeps the index within the table near its end.
        if (at + 2 * X * Y < static_cast<int32_t>(BPs.size())) prefetch_bp(BPs[at + 2 * X * Y]);
        cmKtBP* bp = BPs[at];
        if (bp == nullptr) return 1;
        // Most of the saving is here: a BP that plainly fits costs no call and no text. With the
        // log on it still goes through the full check, so that its "can be used" line appears.
        if (!logged && bp_plainly_fits(*bp, sc)) continue;
        if (check_solution_bp(bp, x, y, z, step, mode)) return 1;
      }
  // The wires of a dimension's lines in their order, each wire asked for some wires ahead
  // of its test and its switch ends (read from its links, there by then) a few wires ahead.
  thread_local std::vector<std::vector<cmKtWire*>*> lines;
  thread_local std::vector<cmKtWire*> wires;
  // Tests the wires at the given indexes on every line now in lines, and answers 1 at the first
  // that does not fit. Lines are taken in turn, each in the given order: two lines with order {0,
  // 3} give wires 0 and 3 of the first, then 0 and 3 of the second. That sequence decides which
  // wire's reason is recorded.
  auto checkLines = [&](const std::vector<int32_t>& order) {
    wires.clear();
    for (std::vector<cmKtWire*>* line : lines) {
      const int32_t n = static_cast<int32_t>(line->size());
      // An index outside the line or an empty slot adds no wire and does not fail the test. After
      // this the loops below need no null checks.
      for (int32_t i : order)
        if (i >= 0 && i < n && (*line)[i] != nullptr) wires.push_back((*line)[i]);
    }
    constexpr size_t kWiresAhead = 16, kEndsAhead = 8;
    const size_t n = wires.size();
    // Fills the window before the main loop, which then asks for just one new wire per step. With
    // 20 wires, this covers 0 to 15 and the steps k = 0 to 3 ask for 16 to 19.
    for (size_t k = 0; k < n && k < kWiresAhead; ++k) prefetch_wire(wires[k]);
    for (size_t k = 0; k < n; ++k) {
      if (k + kWiresAhead < n) prefetch_wire(wires[k + kWiresAhead]);
      // The ends are asked for 8 steps ahead, which is 8 steps after their wire was, so its links
      // have had time to arrive.
      if (k + kEndsAhead < n) prefetch_switch_ends(*wires[k + kEndsAhead]);
      cmKtWire& w = *wires[k];
      if (!logged && wire_plainly_fits(w, sc)) continue;
      if (w.check_solution(step, mode)) return 1;
    }
    return 0;
  };
  // The vector outlives the call, so it is emptied before each dimension; otherwise lines of
  // another dimension, or pointers from an earlier call, would be tested too.
  lines.clear();
  // A Z line is fixed by its x and y, so there is one for each pair from those two lists. The Y
  // and X passes below do the same with their own fixed pairs.
  for (int32_t x : xs)
    for (int32_t y : ys) lines.push_back(&wireLine(KT_DIM_Z, x, y));
  if (checkLines(wz.wireIndexes)) return 1;
  lines.clear();
  for (int32_t x : xs)
    for (int32_t z : zs) lines.push_back(&wireLine(KT_DIM_Y, x, z));
  if (checkLines(wy.wireIndexes)) return 1;
  const std::vector<int32_t>* xOrder = &wx.wireIndexes;
  // Only the X dimension has this variant. Its order is built from the wiring and the x positions
  // into the kept buffer, and the pointer avoids copying the wiring's own list in the usual case.
  if (extraSplitWires) {
    wireOrderWithExtraSplitWires(wx, xs, xOrderBuf);
    xOrder = &xOrderBuf;
  }
  lines.clear();
  for (int32_t y : ys)
    for (int32_t z : zs) lines.push_back(&wireLine(KT_DIM_X, y, z));
  return checkLines(*xOrder);
}
