// The data-staging scheduler's windows and its rules about a job's staging steps: the
// window list, the spacing of window starts, the earliest start and the staging steps of
// a job.
#include <cctype>
#include <cstring>
#include <regex>
#include <string>

#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/SchedWindow.h"
#include "cm/model/cmStep.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "model/Job.h"
#include "model/StepVars.h"
#include "sync/Clock.h"

// The local static is initialised once, even when first calls race, and the object is never
// deleted, so the pointer stays valid until the process ends.
DstgSchedHelper* DstgSchedHelper::me() {
  static DstgSchedHelper* helper = new DstgSchedHelper();
  return helper;
}

// ---- spacing of window starts ----

long DstgSchedHelper::spacedStartTime(long t, int32_t m, const SimpleVector<long>& starts, const char* name) {
  // The first start in list order lying less than m seconds from t decides. With t 1000 and m 300,
  // a start at 800 pushes the window to 1100, while one at 1200 draws it there, so that both begin
  // together. Both ranges are open: starts at 700, 1000 or 1300 leave t unchanged.
  for (int i = 0; i < starts.size(); ++i) {
    long s = starts[i];
    dprintfx(D_NEGOTIATE, "DSTG: Found existing SchedWindowAllocation at = %d\n", static_cast<int>(s));
    if (t - m < s && s < t) {
      dprintfx(D_NEGOTIATE, "DSTG: (%s) Requested start time: %d; Modified by minInterval to: %d\n", name,
               static_cast<int>(t), static_cast<int>(s + m));
      return s + m;
    }
    if (t < s && s < t + m) {
      dprintfx(D_NEGOTIATE, "DSTG: (%s) Requested start time: %d; Moved to existing window at: %d\n", name,
               static_cast<int>(t), static_cast<int>(s));
      return s;
    }
  }
  dprintfx(D_NEGOTIATE, "DSTG: Start time for new SchedWindowAllocation: %d\n", static_cast<int>(t));
  return t;
}

// ---- the job's staging steps ----

namespace {

// Walks the job's steps in list order and gives the first one that match accepts. A null step, a
// step without a job and a job without a match all give null.
template <class F>
cmStep* first_step_of_job(cmStep* step, F match) {
  Job* job = step ? step->job() : nullptr;
  if (!job) return nullptr;
  ContextList<Step>::cursor_t c = nullptr;
  while (Step* s = job->steps().list().next(c)) {
    cmStep* cs = dynamic_cast<cmStep*>(s);
    if (cs && match(cs)) return cs;
  }
  return nullptr;
}

// A preempted step counts as ended here. Any state not listed, REMOVE_PENDING among them, counts
// as still to end, so a step being removed keeps its place in a dependency until it is REMOVED.
bool ended(int state) {
  switch (state) {
    case Step::COMPLETED:
    case Step::CANCELED:
    case Step::PREEMPTED:
    case Step::TERMINATED:
    case Step::NOT_RUN:
    case Step::REMOVED:
      return true;
    default:
      return false;
  }
}

}  // namespace

int DstgSchedHelper::dependencyState(cmStep* step) {
  if (step->dependency().empty()) return 0;
  Job* job = step->job();
  // Without a job there are no steps to look the names up in, so a text that is not empty counts
  // as state 1.
  if (!job) return 1;
  const char* text = step->dependency().c_str();
  ContextList<Step>::cursor_t c = nullptr;
  while (Step* s = job->steps().list().next(c)) {
    // Unnamed steps must be passed over because strstr finds an empty name in every text.
    if (s == step || s->stepName().empty() || !std::strstr(text, s->stepName().c_str())) continue;
    bool staging = (s->stepVars().flags() & (StepVars::DSTG_IN | StepVars::DSTG_OUT)) != 0;
    // One ordinary step still to end settles the answer. For "in && prep" with an inbound step in,
    // the result is 2 while prep is idle and 1 once prep has completed.
    if (!staging && !ended(s->state())) return 2;
  }
  return 1;
}

// The state must be exactly 1, so a step whose dependency text has been emptied by
// verifyDstgDependencies is no longer found here.
cmStep* DstgSchedHelper::getDstgAppStep(cmStep* step) {
  return first_step_of_job(step, [](cmStep* s) {
    return (s->stepVars().flags() & StepVars::DSTG_DEPENDENT) && !s->dependency().empty() && dependencyState(s) == 1;
  });
}

// Only the head of the step list is looked at; an inbound flag on a later step has no effect.
cmStep* DstgSchedHelper::getDstgInStep(cmStep* step) {
  Job* job = step ? step->job() : nullptr;
  if (!job) return nullptr;
  ContextList<Step>::cursor_t c = nullptr;
  cmStep* first = dynamic_cast<cmStep*>(job->steps().list().next(c));
  return first && (first->stepVars().flags() & StepVars::DSTG_IN) ? first : nullptr;
}

cmStep* DstgSchedHelper::getDstgOutStep(cmStep* step) {
  return first_step_of_job(step, [](cmStep* s) { return (s->stepVars().flags() & StepVars::DSTG_OUT) != 0; });
}

long DstgSchedHelper::getEarliestStartTime(cmStep* step) {
  long now = Clock::now();
  cmStep* in = getDstgInStep(step);
  long t;
  // A job without an inbound step has nothing to wait for, and the inbound step itself may start
  // at once.
  if (!in || in == step) {
    t = now;
  } else {
    SchedWindow* w = SchedWindow::of(in);
    if (!w) return in->expectedEndTime(static_cast<int32_t>(now));
    // A window still ahead moves the estimate: with now 1000, a window start of 1500 and 600
    // seconds expected for the inbound step, the result is 2100. Once the window's start has come,
    // a completed inbound step gives now, and one still to end is counted from now.
    if (w->start() > now)
      t = in->expectedEndTime(static_cast<int32_t>(w->start()));
    else if (in->state() == Step::COMPLETED)
      t = now;
    else
      t = in->expectedEndTime(static_cast<int32_t>(now));
  }
  dprintfx(D_NEGOTIATE, "DSTG: (%s)Earliest Start Time=%d\n", step->id().c_str(), static_cast<int>(t));
  return t;
}

// ---- the window list ----

int DstgSchedHelper::findSchedWindowInList(cmStep* step) {
  // The lock is let go before the return, so a later removal can make the index stale;
  // insertSchedWindowInList uses only its sign.
  VT_READ_LOCK(_schedWindowListLock, "_schedWindowListLock");
  int found = -1;
  for (int i = 0; i < _schedWindowList.size(); ++i)
    if (_schedWindowList[i]->step() == step) {
      found = i;
      break;
    }
  VT_UNLOCK(_schedWindowListLock, "_schedWindowListLock");
  return found;
}

bool DstgSchedHelper::insertSchedWindowInList(SchedWindow* window, cmStep* step) {
  // This test comes before the write lock because findSchedWindowInList takes the same lock
  // itself.
  if (findSchedWindowInList(step) >= 0) return false;
  VT_WRITE_LOCK(_schedWindowListLock, "_schedWindowListLock");
  // The list holds a reference of its own, given back by removeSchedWindowInList or
  // removeAllSchedWindows.
  window->get_ref("schedWindowList");
  _schedWindowList.insert(window);
  VT_UNLOCK(_schedWindowListLock, "_schedWindowListLock");
  return true;
}

bool DstgSchedHelper::removeSchedWindowInList(cmStep* step) {
  dprintfx(D_NEGOTIATE, "DSTG: Removing schedwindow for %s\n", step->id().c_str());
  SchedWindow* w = nullptr;
  VT_WRITE_LOCK(_schedWindowListLock, "_schedWindowListLock");
  for (int i = 0; i < _schedWindowList.size(); ++i)
    if (_schedWindowList[i]->step() == step) {
      w = _schedWindowList[i];
      _schedWindowList.fast_remove(i);
      break;
    }
  VT_UNLOCK(_schedWindowListLock, "_schedWindowListLock");
  if (!w) return false;
  // The list's reference is released after the lock, so whatever the release sets off runs without
  // the list held. The window must not be used after this.
  w->rel_ref("schedWindowList");
  return true;
}

int DstgSchedHelper::removeAllSchedWindows() {
  SimpleVector<SchedWindow*> all(0, 5);
  VT_WRITE_LOCK(_schedWindowListLock, "_schedWindowListLock");
  for (int i = 0; i < _schedWindowList.size(); ++i) {
    SchedWindow* w = _schedWindowList[i];
    if (w->step())
      dprintfx(D_NEGOTIATE, "DSTG: Removing SW[%d]: (%p;%s;%d;%d)\n", i, static_cast<void*>(w), w->name().c_str(),
               static_cast<int>(w->start()), static_cast<int>(w->end()));
    // The pointers are copied out so that the list can be emptied in one hold of the lock and the
    // references released after it.
    all.insert(w);
  }
  _schedWindowList.resize(0);
  // The return value is the size after clearing, not the number of windows removed.
  int left = _schedWindowList.size();
  VT_UNLOCK(_schedWindowListLock, "_schedWindowListLock");
  for (int i = 0; i < all.size(); ++i) all[i]->rel_ref("schedWindowList");
  return left;
}

int DstgSchedHelper::countOfSchedWindows() {
  VT_READ_LOCK(_schedWindowListLock, "_schedWindowListLock");
  int n = _schedWindowList.size();
  VT_UNLOCK(_schedWindowListLock, "_schedWindowListLock");
  return n;
}

SchedWindowAllocation* DstgSchedHelper::allocationOf(cmStep* step) {
  SchedWindow* w = SchedWindow::of(step);
  return w ? w->allocation : nullptr;
}

// ---- dependencies ----

void DstgSchedHelper::verifyDstgDependencies(cmStep* step) {
  if (step->stepVars().flags() & StepVars::DSTG_IN) return;
  Job* job = step->job();
  if (!job) return;
  ContextList<Step>::cursor_t c = nullptr;
  while (Step* s = job->steps().list().next(c)) {
    if (s == step || !ended(s->state())) continue;
    dprintfx(D_NEGOTIATE, "DSTG: removing %s from dstg dependencies of %s\n", s->id().c_str(), step->id().c_str());
    // The edit is made on a copy, and the step is written only when the name was really in its
    // text.
    string text = step->dependency();
    if (dropName(text, s->stepName())) step->set_dependency(text);
  }
}

bool DstgSchedHelper::dropName(string& text, const string& name) {
  if (name.empty()) return false;
  std::string n;
  for (char c : std::string(name.c_str())) {
    // Escaping keeps a character such as a dot in a step name from acting as a regex operator.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') n += '\\';
    n += c;
  }
  // The name as a word, with the comparison it makes in an expression ("in == 0"): a
  // dependency left with an operator and no operand could not be evaluated any more.
  const std::regex term("(^|[^A-Za-z0-9_.])" + n + "(\\s*(==|!=|>=|<=|>|<)\\s*-?[0-9]+)?(?![A-Za-z0-9_.])");
  std::string t(text.c_str());
  // "$1" puts back the character before the name, and the lookahead leaves the one after it in
  // place. Dropping "in" leaves "main" and "in.1" alone.
  std::string left = std::regex_replace(t, term, "$1");
  if (left == t) return false;
  // What the dropped comparisons leave: empty parentheses and the connectives beside them.
  static const std::regex empty_parens("\\(\\s*\\)");
  static const std::regex doubled("(&&|\\|\\|)\\s*(&&|\\|\\|)");
  static const std::regex trailing("\\s*(&&|\\|\\|)\\s*(\\)|$)");
  static const std::regex leading("(^|\\()\\s*(&&|\\|\\|)\\s*");
  // Repeats until nothing changes, because one removal can expose another: "((in == 0))" becomes
  // "(())", then "()", then empty. Each replacement that matches shortens the text, so the loop
  // ends. "(in == 0) && (prep == 0)" without in becomes "(prep == 0)".
  for (std::string before; before != left;) {
    before = left;
    left = std::regex_replace(left, empty_parens, "");
    // Of two connectives left side by side the first survives: "a && in || b" becomes "a && b".
    left = std::regex_replace(left, doubled, "$1");
    left = std::regex_replace(left, trailing, "$2");
    left = std::regex_replace(left, leading, "$1");
  }
  text = string(left.c_str());
  return true;
}

// Only blanks and tabs are skipped, so a newline counts as content; an empty text gives true.
bool DstgSchedHelper::strippedEmpty(const string& text) {
  for (const char* p = text.c_str(); *p; ++p)
    if (*p != ' ' && *p != '\t') return false;
  return true;
}
