/*
 * Gathers job steps into a vector through a filter, widens the vector to whole groups and
 * processes it. The update functions take one reference for each step they admit, the widening
 * passes keep one per entry, and process_step_list gives them back. The check_step here admits
 * every step, and process_step does nothing.
 */
#include "cm/queues/ScanSteps.h"

#include <cstdio>

#include "log/VtAssert.h"
#include "model/StepVars.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"

int ScanSteps::check_step(cmStep*) { return 1; }

void ScanSteps::process_step(cmStep*) {}

int ScanSteps::update_step_list(cmStep* step, Vector<cmStep*>* steps, ScanSteps* filter) {
  if (step == nullptr || steps == nullptr || filter == nullptr) {
    char msg[160];
    snprintf(msg, sizeof msg, "Invalid entry to update_step_list (%p %p %p).", static_cast<void*>(step),
             static_cast<void*>(steps), static_cast<void*>(filter));
    VT_FATAL(msg);
  }
  if (filter->check_step(step) == 0) return 0;
  step->get_ref(nullptr);
  return steps->insert(step);
}

int ScanSteps::update_list(cmStep* step, void* steps, void* filter) {
  return update_step_list(step, static_cast<Vector<cmStep*>*>(steps), static_cast<ScanSteps*>(filter));
}

int ScanSteps::update_context_list(Context* element, void* steps, void* filter) {
  return update_step_list(static_cast<cmStep*>(element), static_cast<Vector<cmStep*>*>(steps),
                          static_cast<ScanSteps*>(filter));
}

void ScanSteps::process_step_list(Vector<cmStep*>* steps) {
  for (int i = 0; i < steps->size(); ++i) {
    cmStep* s = (*steps)[i];
    // A step may have changed since it was gathered, so it is tested again; one that is refused
    // still loses its reference below.
    if (check_step(s) != 0 && s->state() != Step::TERMINATED) process_step(s);
    // The vector keeps its pointers but no longer owns references, so it must not be processed
    // twice.
    s->rel_ref(nullptr);
  }
}

namespace {

// One widening: member tells a step of a group, mark is its work mark, and the group of a
// step is what walk hands to add (in the job's order); stamp runs on each appended member.
template <class Member, class Mark, class Walk, class Stamp>
void widen(ScanSteps* self, Vector<cmStep*>* steps, Member member, Mark mark, Walk walk, Stamp stamp) {
  bool any = false;
  for (int i = 0; i < steps->size(); ++i)
    if (member((*steps)[i])) {
      // Marks may be left from an earlier pass; clearing the listed steps is enough, since only
      // their marks are read.
      mark((*steps)[i]) = 0;
      any = true;
    }
  if (!any) return;
  Vector<cmStep*> widened(0, 5);
  for (int i = 0; i < steps->size(); ++i) {
    cmStep* s = (*steps)[i];
    if (!member(s)) {
      s->get_ref(nullptr);
      widened.insert(s);
      continue;
    }
    if (mark(s)) continue;
    bool all = true, some = false;
    walk(s, [&](cmStep* m) {
      some = true;
      if (all) all = self->check_step(m) == 1;
      // Marked even after a refusal, so the group's other listed members are skipped, not walked
      // again.
      mark(m) = 1;
    });
    // One refusal drops the whole group. An empty walk, as for a step without a job, leaves all
    // true, hence some. With A, G1, B listed and the group G1, G2 admitted, the result is A, G1,
    // G2, B.
    if (!all || !some) continue;
    walk(s, [&](cmStep* m) {
      stamp(m);
      m->get_ref(nullptr);
      widened.insert(m);
    });
  }
  // The new references are already held, so releasing the old ones cannot free a step that stays;
  // they pass to steps below.
  for (int i = 0; i < steps->size(); ++i) (*steps)[i]->rel_ref(nullptr);
  steps->clear();
  for (int i = 0; i < widened.size(); ++i) steps->insert(widened[i]);
}

}  // namespace

void ScanSteps::check_for_coschedule_steps(Vector<cmStep*>* steps) {
  widen(
      this, steps, [](cmStep* s) { return (s->stepVars().flags() & StepVars::COSCHEDULE) != 0; },
      [](cmStep* s) -> uint8_t& { return s->_coschedule_mark; },
      [](cmStep* s, auto each) {
        cmJob* job = s->_job;
        if (job == nullptr) return;
        JobStepList::cursor_t cur = nullptr;
        for (cmStep* m = job->getFirstCoscheduleStep(cur); m != nullptr; m = job->getNextCoscheduleStep(cur)) each(m);
      },
      [](cmStep*) {});
}

void ScanSteps::check_for_recurring_steps(Vector<cmStep*>* steps) {
  widen(
      this, steps, [](cmStep* s) { return s->recurringMark() != 0; },
      [](cmStep* s) -> uint8_t& { return s->_recurring_mark; },
      [](cmStep* s, auto each) {
        cmJob* job = s->_job;
        if (job == nullptr) return;
        JobStepList::cursor_t cur = nullptr;
        for (Step* m = job->getFirstStep(cur); m != nullptr; m = job->getNextStep(cur)) each(static_cast<cmStep*>(m));
      },
      [](cmStep* m) { m->set_recurringMark(1); });
}
