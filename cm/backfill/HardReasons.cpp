// The query data the backfill pass leaves on a step: its messages, considered-at time and
// the limit bits of its query flag word. A coscheduled job's members all get the same
// change, each under its own write lock, never two steps locked at once.
#include <string>

#include "cm/backfill/Hard.h"
#include "cm/model/cmStep.h"
#include "core/SimpleVector.h"
#include "log/Printer.h"

namespace {

// The query flag bits the limit checks set and each decision clears.
constexpr uint32_t QUERY_LIMIT_BITS = cmStep::Q_TASK_BITS | cmStep::Q_UCLASS_JOBS | cmStep::Q_CLASS_JOBS |
                                      cmStep::Q_USER_JOBS | cmStep::Q_GROUP_JOBS;

// Applies change to the step alone, or to every member of its coscheduled job with the
// step's own lock let go meanwhile and taken back read-to-promote.
template <class F>
void for_query_members(cmStep* step, F change) {
  static const char* const who = "Hard query data";
  if (!step) return;
  if (!step->coscheduled()) {
    change(step);
    return;
  }
  SimpleVector<cmStep*> group(0, 5);
  step->coscheduleGroup(group);
  step->stepLock().v();
  for (int i = 0; i < group.size(); ++i) {
    cmStep* m = group[i];
    if (!m) continue;
    m->writeLock(who, __LINE__);
    change(m);
    m->unlock(who, __LINE__);
  }
  step->stepLock().pr_promote();
}

}  // namespace

void Hard::clearQueryData(cmStep* step) {
  for_query_members(step, [](cmStep* s) { s->query_flags &= ~QUERY_LIMIT_BITS; });
}

void Hard::addStaticReasons(cmStep* step) {
  for_query_members(step, [](cmStep* s) { s->setMessages(s->static_reasons); });
}

void Hard::setQueryMessage(cmStep* step, const string& text, bool replace) {
  for_query_members(step, [&text, replace](cmStep* s) {
    if (replace)
      s->setMessages(text);
    else
      s->messages(text);
  });
}

void Hard::setStaticReasonsAndMessages(cmStep* step, std::initializer_list<const string*> texts) {
  for_query_members(step, [&texts](cmStep* s) {
    // The whole text in one buffer kept from the steps before (no allocation once it is as
    // large as the longest), then one copy for the step.
    static thread_local string all;
    all.assign(s->static_reasons.c_str(), s->static_reasons.length());
    for (const string* t : texts)
      if (t) all += *t;
    s->setMessages(all);
  });
}

void Hard::setConsideredAt(cmStep* step, time_t& t) {
  const int32_t at = static_cast<int32_t>(t);
  for_query_members(step, [at](cmStep* s) { s->consideredAt(at); });
}
