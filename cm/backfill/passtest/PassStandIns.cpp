// Stand-ins of the pieces the backfill pass calls and does not own: the machine search
// answers what the test asks (PassStandIns), the assignment and the top-dog search record
// their calls, and no reservation or data-staging window exists.
#include "cm/backfill/passtest/PassStandIns.h"

#include "cm/backfill/ClusterAvailabilityVSpace.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/ResourceConsumers.h"
#include "cm/backfill/TopDog.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/model/cmMachine.h"
#include "model/Node.h"
#include "cm/model/cmStep.h"
#include "cm/queues/ClassRec.h"
#include "log/Printer.h"

// The instance lives in a function-local static, so the test that sets the answers and the Hard
// methods that read them share one state. It lasts from one test to the next until reset() is
// called.
PassStandIns& PassStandIns::get() {
  static PassStandIns s;
  return s;
}

// Clears just this struct. The resource allocation list and the persistent top dogs are statics of
// their own and keep their entries.
void PassStandIns::reset() {
  searched.clear();
  assigned.clear();
  fits.clear();
  top_dog_starts.clear();
  on_search = nullptr;
  reservation_changed = false;
}

// ---- the machine search and the assignment ----

Accumulator* Hard::schedule_step(cmStep* step, int) {
  PassStandIns& s = PassStandIns::get();
  const std::string id = step->id().c_str();
  // Recorded before the hook and the look-up, so a step that finds no machine is listed too. As
  // fits is read after the hook, the hook can still change the answer for this very step.
  s.searched.push_back(id);
  if (s.on_search) s.on_search(step);
  if (!s.fits.count(id)) return nullptr;
  Accumulator* a = new Accumulator(1);
  // The accumulator is handed over with this reference already taken.
  a->get_ref("stand-in");
  return a;
}

// The step's first node takes the first machine of the server path.
void Hard::virtual_assign_step(cmStep* step, Accumulator*) {
  // Recorded ahead of the early return below, so a step counts as assigned even if there was no
  // machine or node to give it.
  PassStandIns::get().assigned.push_back(step->id().c_str());
  cmDispatch* c = cmDispatch::thedispatch;
  BT_Path::path_t path(0, 5);
  cmMachine* m = static_cast<cmMachine*>(c->serverpath.bt_path().locate_first(path));
  ContextList<Node>::cursor_t nc = nullptr;
  Node* node = step->nodes().list().next(nc);
  if (!m || !node) return;
  // The caller must already hold the step's lock in a mode that can be promoted. The early return
  // stands before this line, so each promote meets its demote.
  step->stepLock().promote();
  node->addMachine(m, 1);
  // Keeps the write inside the array: with 2 slots and 1 assigned, the machine goes to index 1 and
  // the count becomes 2. A further call still adds the machine to the node but leaves the array
  // alone.
  if (step->_run_machines && step->_machines_assigned < step->_run_machine_slots)
    step->_run_machines[step->_machines_assigned++] = m;
  step->stepLock().demote();
}
// Undoes nothing: machines added by virtual_assign_step stay on the node, and the step stays in
// the assigned record.
void Hard::virtual_unassign_single_step(cmStep*) {}
bool Hard::countRunningStep(cmStep*) { return false; }
int Hard::evaluateDstgDependency(cmStep*) { return 1; }
void Hard::checkDstgDependentSteps(cmStep*) {}
// The coordinator's start hooks: the pass's tests start steps through the stand-in coordinator.
void Hard::virtual_unassign_step(cmStep* step) { virtual_unassign_single_step(step); }
bool Hard::verify_assigned_resources(cmStep*) { return true; }
int Hard::completeUsageDataForJobStart(cmStep*) { return 0; }
void Hard::addStartedStep(cmStep*, int32_t) {}
void Hard::takeRealResources(cmStep*, bool) {}
void Hard::addStartingStep(cmStep*) {}
bool Hard::removeStartingConsumer(cmStep*) { return false; }
void Hard::initializeStepPreemptDependencies() {}
int Hard::computeLastInterferingVirtualSpace(cmStep*) { return 0; }

// ---- top dogs and the resource allocation list ----

ResourceAllocationList& ResourceAllocationList::instance() {
  static ResourceAllocationList list;
  return list;
}

// Fills the gap with the last entry, so order is not kept: removing index 0 from A, B, C leaves C,
// B. A loop that removes while counting up has to look at the same index again. The index must be
// that of an existing entry, and the removed object is not deleted.
void ResourceAllocationList::removeAt(int32_t i) {
  const int32_t last = _list.size() - 1;
  _list[i] = _list[last];
  _list.resize(last);
}

SimpleVector<TopDog*>& persistentTopDogs() {
  static SimpleVector<TopDog*> list(0, 4);
  return list;
}

TopDog::TopDog(cmStep* s, int32_t space, long start, long at) : step(s), computed_at(at) {
  space_index = space;
  start_time = start;
  // Keeps the step alive as long as the top dog; the destructor gives this reference back.
  if (step) step->get_ref("TopDog");
}

TopDog::~TopDog() {
  // The link is cleared only if it still points here, so a newer top dog of the same step is left
  // in place. This must come before the release below, which may end the step.
  if (step && step->_top_dog == this) step->_top_dog = nullptr;
  if (step) step->rel_ref("TopDog");
}

// Every top dog lasts 100 seconds: a start of 500 ends at 600.
long TopDog::expectedEndTime() { return start_time + 100; }
ResourceUpdatingContainer* TopDog::createResourceUpdatingContainer() { return nullptr; }
const char* TopDog::name() { return step ? step->id().c_str() : ""; }

// A step without an entry in top_dog_starts gets null and nothing changes. Otherwise the top dog
// is put in space 1 whatever its start, with the time of space 0 as its computing time. The
// destructor takes back only the step's link, so the list entry and the class count must be undone
// separately.
TopDog* Hard::compute_top_dog_start_time(cmStep* step) {
  PassStandIns& s = PassStandIns::get();
  auto it = s.top_dog_starts.find(step->id().c_str());
  if (it == s.top_dog_starts.end()) return nullptr;
  TopDog* td = new TopDog(step, 1, it->second, virtual_spaces()->time(0));
  ResourceAllocationList::instance().append(td);
  step->_top_dog = td;
  if (step->_class_rec) ++step->_class_rec->top_dogs;
  return td;
}

// Resets the step's own flag and estimate; the top dog object, its list entry and the step's link
// to it remain.
void Hard::clearTopDogData(TopDog* td) {
  if (!td || !td->step) return;
  td->step->set_topDog(0);
  td->step->estimatedStartTime(0);
}
void Hard::printTopDogData(TopDog*) {}
void Hard::formerTopDog(TopDog* td) {
  dprintfx(D_NEGOTIATE, "TD: Step %s is no longer a top dog.\n", td->name());
}
void Hard::initializePersistentTopDogs() {}
void Hard::deleteClusterAvailabilityVSpace() {}

// ---- no reservation, no data-staging window ----

bool Hard::do_dispatching_reservation(time_t&) { return PassStandIns::get().reservation_changed; }
bool Hard::arrivedOccurrenceDispatchingTime(cmStep*, cmReservation*) { return true; }
int Hard::reservation_prepare_schedule_step(cmStep*, cmReservation*, SimpleVector<ResourceAllocation*>&,
                                            cmReservation*&) {
  return 0;
}
int Hard::reservation_post_schedule_step(SimpleVector<ResourceAllocation*>&, cmReservation*&) { return 0; }
int Hard::recover_alt_resource_reservation_occurrence(string*) { return 0; }
int Hard::clearReservationVirtualSpace() { return 0; }

DstgSchedHelper* DstgSchedHelper::me() {
  // Created on the first call and held by pointer, so no destructor runs for it at program exit.
  static DstgSchedHelper* helper = new DstgSchedHelper();
  return helper;
}
DstgSchedHelper::_ret_codes DstgSchedHelper::checkScheduleDstgStep(cmStep*) { return SCHEDULE_NORMALLY; }
int DstgSchedHelper::countOfSchedWindows() { return 0; }
