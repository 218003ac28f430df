// Resource allocations, their list, and the resource consumers of the backfill model.
#include "cm/backfill/ResourceConsumers.h"

#include <new>
#include <utility>
#include <vector>

#include "cm/backfill/HardTrace.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/TopDog.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "log/Printer.h"
#include "model/Node.h"

#if defined(__SANITIZE_ADDRESS__)
// Compilers announce the address sanitizer either by a macro or through __has_feature. The second
// test is nested because a preprocessor without __has_feature could not parse the call.
#define VT_CONSUMERS_POISONED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VT_CONSUMERS_POISONED 1
#endif
#endif
#ifdef VT_CONSUMERS_POISONED
#include <sanitizer/asan_interface.h>
#endif

// ---- the resource allocation list ----

ResourceAllocationList& ResourceAllocationList::instance() {
  static ResourceAllocationList list;
  return list;
}

// Entries are compared by address, and -1 stands for not found.
int32_t ResourceAllocationList::find(const ResourceAllocation* a) const {
  for (int32_t i = 0; i < _list.size(); ++i)
    if (_list[i] == a) return i;
  return -1;
}

// The last entry fills the hole, so the order is not kept: removing index 1 from A, B, C, D leaves
// A, D, C. A caller that removes while walking upwards must look at the same index again. The
// index must be valid.
void ResourceAllocationList::removeAt(int32_t i) {
  int32_t last = _list.size() - 1;
  _list[i] = _list[last];
  _list.resize(last);
}

// Only the list entry goes; the allocation itself is not deleted.
bool ResourceAllocationList::remove(ResourceAllocation* a) {
  int32_t i = find(a);
  if (i < 0) return false;
  removeAt(i);
  return true;
}

bool ResourceAllocationList::anyStartsAt(int32_t k) const {
  for (int32_t i = 0; i < _list.size(); ++i)
    if (_list[i]->space_index == k) return true;
  return false;
}

// The three shifts differ in which entries they move. With space indexes 2, 3 and 5, k = 3 and d =
// 1, shiftFrom gives 2, 4, 6, shiftAbove gives 2, 3, 6 and shiftAt gives 2, 4, 5. Each entry is
// tested once, against its old index, so none moves twice.
void ResourceAllocationList::shiftFrom(int32_t k, int32_t d) {
  for (int32_t i = 0; i < _list.size(); ++i)
    if (_list[i]->space_index >= k) _list[i]->space_index += d;
}

void ResourceAllocationList::shiftAbove(int32_t k, int32_t d) {
  for (int32_t i = 0; i < _list.size(); ++i)
    if (_list[i]->space_index > k) _list[i]->space_index += d;
}

void ResourceAllocationList::shiftAt(int32_t k, int32_t d) {
  for (int32_t i = 0; i < _list.size(); ++i)
    if (_list[i]->space_index == k) _list[i]->space_index += d;
}

// ---- consumers ----

namespace {

// Runs op over spaces first .. last with the current range set there, the range restored
// after; nothing while the consumer is inactive.
template <class Op>
void inRange(int32_t active, int first, int last, Op op) {
  if (!active) return;
  VirtualSpaces* vs = virtual_spaces();
  // The range belongs to the shared virtual spaces, and the operations run here work on whatever
  // range is current. It is saved and put back so that the caller's own range survives the call.
  int32_t f = vs->first(), l = vs->last();
  vs->setRange(first, last);
  op();
  vs->setRange(f, l);
}

}  // namespace

// Gives the last space that begins before end, so a space starting exactly at end is not covered.
// With spaces at 100, 200 and 300, an end of 250 leaves lo at 2 and returns 1, an end of 200
// returns 0, and an end of 400 returns 2.
int32_t ResourceUpdatingContainer::lastSpaceBefore(long end) {
  VirtualSpaces* vs = virtual_spaces();
  // Times are non-decreasing along the order: the first index at or after end by bisection.
  int32_t lo = 0, hi = vs->count();
  while (lo < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    if (vs->time(mid) >= end)
      hi = mid;
    else
      lo = mid + 1;
  }
  // No space begins at or after end, so the last one is the answer. With no spaces at all this is
  // -1.
  if (lo == vs->count()) return vs->count() - 1;
  // An end at or before the first space's time still yields space 0, not -1.
  return lo > 0 ? lo - 1 : 0;
}

void ResourceUpdatingContainer::increaseVirtualResources() {
  // The range is worked out anew on each call. An increase therefore undoes an earlier decrease
  // exactly only while the consumer's end, its first space and the spaces' times have stayed the
  // same between the two.
  increaseVirtualResources(firstCoveredSpace(), lastSpaceBefore(getExpectedEndTime()));
}

void ResourceUpdatingContainer::decreaseVirtualResources() {
  decreaseVirtualResources(firstCoveredSpace(), lastSpaceBefore(getExpectedEndTime()));
}

// Kind 0.

ResourceUpdatingContainerList::~ResourceUpdatingContainerList() {
  // The list owns its members: whatever is still in it is deleted with it.
  for (int32_t i = 0; i < _members.size(); ++i) delete _members[i];
}

void ResourceUpdatingContainerList::increaseVirtualResources() {
  // Here each member works out its own range from its own end, while the form with first and last
  // puts the same range on all of them.
  for (int32_t i = 0; i < _members.size(); ++i) _members[i]->increaseVirtualResources();
}

void ResourceUpdatingContainerList::decreaseVirtualResources() {
  for (int32_t i = 0; i < _members.size(); ++i) _members[i]->decreaseVirtualResources();
}

void ResourceUpdatingContainerList::increaseVirtualResources(int first, int last) {
  for (int32_t i = 0; i < _members.size(); ++i) _members[i]->increaseVirtualResources(first, last);
}

void ResourceUpdatingContainerList::decreaseVirtualResources(int first, int last) {
  for (int32_t i = 0; i < _members.size(); ++i) _members[i]->decreaseVirtualResources(first, last);
}

void ResourceUpdatingContainerList::dprintfMe() {
  for (int32_t i = 0; i < _members.size(); ++i) _members[i]->dprintfMe();
}

// Kind 1.

namespace {

#if defined(__SANITIZE_ADDRESS__)
// With the sanitizer on, blocks go back to the heap at once, so that it can notice a use after the
// delete. A recycled block would hide that.
constexpr bool kPooled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif
#else
constexpr bool kPooled = true;
#endif

// The blocks of dropped step consumers, at most kMaxFree, freed with the thread.
struct FreeConsumerBlocks {
  // That is 65536 blocks; further ones go straight back to the heap.
  static constexpr size_t kMaxFree = 1 << 16;
  std::vector<void*> blocks;
  ~FreeConsumerBlocks() {
    for (void* p : blocks) ::operator delete(p);
  }
};
// Being per thread, the list needs no lock. A consumer deleted on another thread than the one that
// made it simply joins the deleting thread's list.
thread_local FreeConsumerBlocks free_consumer_blocks;

}  // namespace

void* ResourceUpdatingCMStepContainer::operator new(size_t size) {
  std::vector<void*>& free = free_consumer_blocks.blocks;
  // The size test keeps a derived class, which would inherit this operator, from getting a block
  // that is too small for it.
  if (kPooled && size == sizeof(ResourceUpdatingCMStepContainer) && !free.empty()) {
    void* p = free.back();
    free.pop_back();
    return p;
  }
  return ::operator new(size);
}

void ResourceUpdatingCMStepContainer::operator delete(void* p, size_t size) noexcept {
  std::vector<void*>& free = free_consumer_blocks.blocks;
  // The same size test as in operator new, so that every block in the list has exactly the size
  // handed out from it.
  if (kPooled && p && size == sizeof(ResourceUpdatingCMStepContainer) && free.size() < FreeConsumerBlocks::kMaxFree) {
    // Growing the vector can throw, which must not leave a noexcept function. In that case the
    // block falls through to the plain delete below.
    try {
      free.push_back(p);
      return;
    } catch (...) {
    }
  }
  ::operator delete(p);
}

namespace {

// A block's slots without a live consumer are poisoned in sanitized builds, so that a use
// after a drop, or of storage waiting for its next block, is caught there too.
#ifdef VT_CONSUMERS_POISONED
void poison(const void* p, size_t n) { __asan_poison_memory_region(p, n); }
void unpoison(const void* p, size_t n) { __asan_unpoison_memory_region(p, n); }
#else
// Empty forms let the code below call both functions without conditions of its own.
void poison(const void*, size_t) {}
void unpoison(const void*, size_t) {}
#endif

// The storage of the thread's last block, waiting for its next.
struct SpareConsumerStorage {
  void* at = nullptr;
  size_t capacity = 0;
  ~SpareConsumerStorage() {
    // The poison must be lifted before the memory returns to the heap. With no spare waiting, this
    // covers zero bytes and the delete of null does nothing.
    unpoison(at, capacity * sizeof(ResourceUpdatingCMStepContainer));
    ::operator delete(at);
  }
};
thread_local SpareConsumerStorage spare_consumer_storage;

}  // namespace

CMStepContainerBlock::~CMStepContainerBlock() {
  // The consumers must be destroyed first, since release() handles raw storage only and would
  // leave their step references held.
  clear();
  release();
}

// The larger storage waits (one per thread), the other goes.
void CMStepContainerBlock::release() {
  if (!_at) return;
  SpareConsumerStorage& spare = spare_consumer_storage;
  void* gone = _at;
  size_t gone_capacity = _capacity;
  // The block's storage changes places with a smaller spare: with 500 slots here and 200 waiting,
  // the 500 wait and the 200 are freed; with 100 here, the 100 are freed. If no spare waits yet,
  // the swap brings back null, which is harmless to delete.
  if (_capacity > spare.capacity) {
    std::swap(gone, spare.at);
    std::swap(gone_capacity, spare.capacity);
  }
  unpoison(gone, gone_capacity * sizeof(ResourceUpdatingCMStepContainer));
  ::operator delete(gone);
  // Cleared so that a second release() finds nothing to give away.
  _at = nullptr;
  _capacity = 0;
}

void CMStepContainerBlock::reset(size_t capacity) {
  // Every consumer made before is destroyed here, even if the storage is kept, so pointers from
  // make() end with a reset.
  clear();
  if (capacity <= _capacity) return;
  // The present storage is too small for the request, so it is given up before a larger one is
  // sought. It may become the spare, but then it fails the capacity test below.
  release();
  SpareConsumerStorage& spare = spare_consumer_storage;
  if (spare.at && spare.capacity >= capacity) {
    _at = static_cast<ResourceUpdatingCMStepContainer*>(spare.at);
    // The spare's full capacity is taken over, not just the amount asked for: a request for 300
    // slots met by a spare of 500 leaves room for 500. The spare is then emptied so that the
    // storage has one owner.
    _capacity = spare.capacity;
    spare.at = nullptr;
    spare.capacity = 0;
    return;
  }
  _at = static_cast<ResourceUpdatingCMStepContainer*>(::operator new(capacity * sizeof(ResourceUpdatingCMStepContainer)));
  _capacity = capacity;
  // Fresh storage starts out poisoned, and make() opens one slot at a time. Storage taken from the
  // spare needs no such call, because clear() had already poisoned its used slots.
  poison(_at, _capacity * sizeof(ResourceUpdatingCMStepContainer));
}

ResourceUpdatingCMStepContainer* CMStepContainerBlock::make(cmStep* step, long start, long end, Method method) {
  // A full block gives null and never grows, because growing would move consumers whose addresses
  // callers already hold. The capacity has to be set by reset() beforehand.
  if (_size == _capacity) return nullptr;
  void* at = _at + _size;
  unpoison(at, sizeof(ResourceUpdatingCMStepContainer));
  // The global form is named because the class's own operator new hides placement new.
  ResourceUpdatingCMStepContainer* c = ::new (at) ResourceUpdatingCMStepContainer(step, start, end, method);
  // Counted only once the constructor is done, so clear() never destroys a slot that holds no
  // consumer.
  ++_size;
  return c;
}

void CMStepContainerBlock::clear() {
  // Each consumer's step and its move's count lie apart: on their way while the ones
  // before are dropped.
  constexpr size_t kAhead = 4;
  for (size_t i = 0; i < _size; ++i) {
    // While consumer 0 is destroyed, the data of consumer 4 is fetched, and so on; the last four
    // find nothing further ahead.
    if (i + kAhead < _size) {
      const ResourceUpdatingCMStepContainer& a = _at[i + kAhead];
      // Fetched for writing, since dropping the reference changes the step.
      __builtin_prefetch(a._step, 1);
      // The count is expected just in front of the move itself. This is only a hint to the cache:
      // if the count lies elsewhere, time is lost but nothing breaks.
      if (const auto* mv = a._shared_move.get()) __builtin_prefetch(reinterpret_cast<const char*>(mv) - 8, 1);
    }
    _at[i].~ResourceUpdatingCMStepContainer();
  }
  // The slots are closed only after the last destructor has run, and the storage stays with the
  // block for the next make().
  poison(_at, _size * sizeof(ResourceUpdatingCMStepContainer));
  _size = 0;
}

ResourceUpdatingCMStepContainer::ResourceUpdatingCMStepContainer(cmStep* step, long start, long end, Method method)
    : _step(step), _end(end), _start(start), _method(method) {
  // Held until the destructor, so the step cannot go away while a consumer still points to it.
  _step->get_ref("ResourceUpdatingCMStepContainer");
}

ResourceUpdatingCMStepContainer::~ResourceUpdatingCMStepContainer() {
  _step->rel_ref("ResourceUpdatingCMStepContainer");
}

void ResourceUpdatingCMStepContainer::increaseVirtualResources(int first, int last) {
  // Unlike the starting-step and top-dog kinds, this one also passes its move(), the entries
  // prepared in advance, to the tracker.
  inRange(active, first, last,
          [&] { PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(_step, _method, move()); });
}

void ResourceUpdatingCMStepContainer::decreaseVirtualResources(int first, int last) {
  inRange(active, first, last,
          [&] { PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(_step, _method, move()); });
}

// The pointers read on the way (the lock's state, the links of a running step's node list)
// change only under "Update Queues", which the pass holds; the move reads them again under
// the step's lock. A shared move lies apart from the consumer: its record is fetched with
// the step, its arrays at the machines' stage and its machines at the node's.
void ResourceUpdatingCMStepContainer::prefetchForMove(int stage) {
  // The stages are meant to run in order, with other work between them, since each follows
  // pointers that the one before has fetched. What is fetched depends on the move: shared, the
  // consumer's own, or not ready, in which case the step's node list is followed instead. Nothing
  // is changed here.
  cmStep* s = _step;
  PreemptResourcesTracker::PreparedMove* shared = _shared_move.get();
  auto machines = [](const PreemptResourcesTracker::PreparedMove& mv) {
    for (const PreemptResourcesTracker::MoveEntry& e : mv.entries) {
      cmMachine* m = e.machine;
      __builtin_prefetch(&m->machineLock(), 1);
      __builtin_prefetch(&m->steps_running, 1);
      __builtin_prefetch(&m->tasks_running, 1);
      __builtin_prefetch(&m->runclasspath);
      if (e.runclass) __builtin_prefetch(e.runclass, 1);
    }
  };
  switch (stage) {
    case FETCH_STEP:
      __builtin_prefetch(&s->stepLock());
      __builtin_prefetch(&s->_top_dog);
      __builtin_prefetch(&s->_user_rec);
      __builtin_prefetch(&s->_user_class_rec);
      __builtin_prefetch(&s->_sharing);
      __builtin_prefetch(&s->rsetReq());
      if (shared) {
        __builtin_prefetch(shared);
        // The record can reach past one cache line, so the next 64 bytes are asked for too.
        __builtin_prefetch(reinterpret_cast<const char*>(shared) + 64);
      } else if (_move.ready) {
        __builtin_prefetch(_move.entries.data());
        if (!_move.machines.empty()) __builtin_prefetch(_move.machines.data());
      } else {
        __builtin_prefetch(&s->nodes().list().head);
      }
      break;
    case FETCH_MACHINES: {
      // Reads the lock object fetched in the first stage to reach its inner state, which is
      // fetched for writing because locking changes it.
      __builtin_prefetch(s->stepLock().internal(), 1);
      const PreemptResourcesTracker::PreparedMove& mv = move();
      if (!mv.ready) {
        if (UiLink<Node>* link = s->nodes().list().head) __builtin_prefetch(link);
      } else if (shared) {
        // A shared move's arrays can be found only once its record has arrived, one stage later
        // than for the consumer's own move. Its machines therefore wait for the last stage.
        __builtin_prefetch(mv.entries.data());
        if (!mv.machines.empty()) __builtin_prefetch(mv.machines.data());
      } else {
        machines(mv);
      }
      break;
    }
    case FETCH_NODE: {
      const PreemptResourcesTracker::PreparedMove& mv = move();
      if (mv.ready) {
        // The machines of the consumer's own move were already fetched in the stage before.
        if (shared) machines(mv);
        break;
      }
      UiLink<Node>* link = s->nodes().list().head;
      // A step may have no nodes. Only the first node is fetched, however many there are.
      if (!link || !link->element) break;
      __builtin_prefetch(link->element);
      __builtin_prefetch(&link->element->machines().list().head);
      break;
    }
  }
}

const char* ResourceUpdatingCMStepContainer::name() { return _step->id().c_str(); }

void ResourceUpdatingCMStepContainer::dprintfMe() {
  dprintfx(D_NEGOTIATE, "BF PR: end time of %s (r) is at %d\n", name(), static_cast<int>(_end));
}

// Kind 2.

ResourceUpdatingStartingCMStepContainer::ResourceUpdatingStartingCMStepContainer(cmStep* step, long start, long end,
                                                                                 Method method)
    : _step(step), _start(start), _end(end), _method(method) {}

void ResourceUpdatingStartingCMStepContainer::increaseVirtualResources(int first, int last) {
  // This kind takes no reference on its step, so something else must keep the step alive for as
  // long as the consumer is used.
  inRange(active, first, last, [&] { PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(_step, _method); });
}

void ResourceUpdatingStartingCMStepContainer::decreaseVirtualResources(int first, int last) {
  inRange(active, first, last, [&] { PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(_step, _method); });
}

const char* ResourceUpdatingStartingCMStepContainer::name() { return _step->id().c_str(); }

void ResourceUpdatingStartingCMStepContainer::dprintfMe() {
  dprintfx(D_NEGOTIATE, "BF PR: end time of %s (s) is at %d\n", name(), static_cast<int>(_end));
}

// Kind 3.

ResourceUpdatingTopDogContainer::ResourceUpdatingTopDogContainer(TopDog* td, Method method)
    : _top_dog(td), _method(method) {}

// Start and end are asked of the top dog on every call, so a top dog that is moved in time takes
// its consumer along without an update here.
long ResourceUpdatingTopDogContainer::getStartTime() { return _top_dog->getStartTime(); }

long ResourceUpdatingTopDogContainer::getExpectedEndTime() { return _top_dog->expectedEndTime(); }

long ResourceUpdatingTopDogContainer::getExpectedEndTime(cmStep* step) {
  // The end the given step would have if it started when this top dog does.
  return step->expectedEndTime(static_cast<int32_t>(_top_dog->getStartTime()));
}

void ResourceUpdatingTopDogContainer::increaseVirtualResources(int first, int last) {
  inRange(active, first, last,
          [&] { PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(_top_dog->step, _method); });
}

void ResourceUpdatingTopDogContainer::decreaseVirtualResources(int first, int last) {
  inRange(active, first, last,
          [&] { PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(_top_dog->step, _method); });
}

const char* ResourceUpdatingTopDogContainer::name() { return _top_dog->name(); }

void ResourceUpdatingTopDogContainer::dprintfMe() {
  dprintfx(D_NEGOTIATE, "BF PR: end time of %s (td) is at %d; start time is at %d\n", name(),
           static_cast<int>(getExpectedEndTime()), static_cast<int>(getStartTime()));
}

cmStep* ResourceUpdatingTopDogContainer::occupantStep() { return _top_dog->step; }

ResourceAllocation* ResourceUpdatingTopDogContainer::allocation() { return _top_dog; }

// The space index is read live, so the list's shift methods also move the first space this
// consumer covers.
int32_t ResourceUpdatingTopDogContainer::firstCoveredSpace() { return _top_dog->space_index; }

// Kind 4: a reservation's hold on its machines over the range (ReservationAllocation.h).

ResourceUpdatingCMReservationContainer::ResourceUpdatingCMReservationContainer(ResourceAllocation* allocation,
                                                                               long end, bool owning)
    : _allocation(allocation), _end(end), _owning(owning) {}

ResourceUpdatingCMReservationContainer::~ResourceUpdatingCMReservationContainer() {
  // Only an owning container deletes the allocation; otherwise it belongs to someone else and must
  // outlive the container.
  if (_owning) delete _allocation;
}

// The start follows the allocation, whereas the end stays as it was handed to the constructor.
long ResourceUpdatingCMReservationContainer::getStartTime() { return _allocation->getStartTime(); }

void ResourceUpdatingCMReservationContainer::increaseVirtualResources(int first, int last) {
  // For an allocation of another kind the cast gives null, and the virtual forms then do nothing.
  auto* a = dynamic_cast<ReservationAllocation*>(_allocation);
  inRange(active, first, last, [a] { ReservationResources::increaseVirtualResourcesWithLockingBy(a); });
}

void ResourceUpdatingCMReservationContainer::decreaseVirtualResources(int first, int last) {
  auto* a = dynamic_cast<ReservationAllocation*>(_allocation);
  inRange(active, first, last, [a] { ReservationResources::decreaseVirtualResourcesWithLockingBy(a); });
}

const char* ResourceUpdatingCMReservationContainer::name() { return _allocation->name(); }

void ResourceUpdatingCMReservationContainer::dprintfMe() {
  dprintfx(D_NEGOTIATE, "BF PR: end time of %s (res) is at %d\n", name(), static_cast<int>(_end));
}

int32_t ResourceUpdatingCMReservationContainer::firstCoveredSpace() { return _allocation->space_index; }

// ---- the sort entry ----

StepPosition::StepPosition(ResourceUpdatingContainer* c, int32_t pos) : consumer(c), kind(c->type()), position(pos) {
  // Rule and move are taken only from a consumer that is itself a running-step one. For a list
  // they keep their defaults, even if its first member has them.
  if (auto* rc = dynamic_cast<ResourceUpdatingCMStepContainer*>(c)) {
    rule = rc->_rule_kind;
    move = rc->_shared_move.get();
  }
  ResourceUpdatingContainer* occupant = c;
  // A list is sorted as its first member: step and kind come from that member, while consumer
  // still points to the whole list.
  if (c->type() == ResourceUpdatingContainer::LIST) {
    auto* list = static_cast<ResourceUpdatingContainerList*>(c);
    occupant = list->size() > 0 ? list->member(0) : nullptr;
    // An empty list gives -1, which fails the test below like any unsupported kind. A top dog is
    // accepted on its own but not as a list's first member.
    int t = occupant ? occupant->type() : -1;
    if (t != ResourceUpdatingContainer::CMSTEP && t != ResourceUpdatingContainer::STARTING_CMSTEP) {
      dprintfx(D_ALWAYS, "BF PR: ERROR - StepPosition constructor received LIST with RUC of unsupported type!\n");
      // Leaves before the switch, which would read through a null occupant for an empty list. The
      // kind then remains LIST and no step is set.
      return;
    }
    kind = t;
  }
  switch (occupant->type()) {
    case ResourceUpdatingContainer::CMSTEP:
    case ResourceUpdatingContainer::STARTING_CMSTEP:
    case ResourceUpdatingContainer::TOP_DOG:
      step = occupant->occupantStep();
      break;
    default:
      // A reservation's consumer ends up here, since it has no step to sort by; the entry is still
      // built, without a step.
      dprintfx(D_ALWAYS, "BF PR: ERROR - StepPosition constructor received RUC of unsupported type!\n");
      break;
  }
}
