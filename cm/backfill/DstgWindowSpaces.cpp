// The data-staging windows entered into the backfill model for a top dog's search.
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/SchedWindow.h"
#include "cm/dispatch/cmDispatch.h"

void DstgSchedHelper::insertSchedWindowVirtualSpaces(cmStep*, long from, long to) {
  Hard* h = cmDispatch::thedispatch ? dynamic_cast<Hard*>(cmDispatch::thedispatch->dispatcher()) : nullptr;
  if (!h) return;
  SimpleVector<SchedWindow*> due(0, 5);
  VT_READ_LOCK(_schedWindowListLock, "_schedWindowListLock");
  for (int i = 0; i < _schedWindowList.size(); ++i) {
    SchedWindow* w = _schedWindowList[i];
    // Both bounds are exclusive, and a window that already has an allocation is passed over so
    // that its usage is not entered twice.
    if (w->start() > from && w->start() < to && !w->allocation) due.insert(w);
  }
  VT_UNLOCK(_schedWindowListLock, "_schedWindowListLock");
  // The model is changed only after the list lock is released.
  for (int i = 0; i < due.size(); ++i) {
    auto* a = new SchedWindowAllocation(due[i]);
    a->space_index = h->addVirtualSpace(due[i]->start());
    // Index 0 is V0, the present, and -1 a refused time; only a future space keeps its allocation.
    if (a->space_index > 0) {
      a->recordUsage();
    } else {
      a->space_index = -1;
      delete a;
    }
  }
}
