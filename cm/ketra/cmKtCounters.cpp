// The use counters of the Ketra components and partitions: footprints (requirements),
// their application now or in the future spaces, the reserved counters of a reservation's
// partition and the reservation flags.
#include <functional>

#include "cm/ketra/cmKtMachine.h"
#include "cm/ketra/cmKtPartition.h"
#include "log/Printer.h"

// Accounts for the use of components in two steps. A partition's footprint first adds one to the
// requirement of the counters it needs; an operation then applies the requirements, virtually or
// for real, give lowering the use and take raising it. The machine's methods drive both steps over
// BPs, wires and partitions; a BP passes them to its cards and quarters, and a card to its I/O
// nodes. requirementList links the steps: it holds a reference on each listed partition until the
// requirements are reset or applied for real. Reserved counters skip the footprint and move by one
// directly.
void kt_apply(ResourceAmount<int>& c, KtCounterOp op) {
  switch (op) {
    case KT_GIVE_VIRTUAL: c.increaseVirtualResourcesByRequirements(); break;
    case KT_TAKE_VIRTUAL: c.decreaseVirtualResourcesByRequirements(); break;
    case KT_GIVE_REAL: c.increaseRealResourcesByRequirements(); break;
    case KT_TAKE_REAL: c.decreaseRealResourcesByRequirements(); break;
  }
}

// The requirement stays at one afterwards, and whatever it held before is lost. That suits the
// reserved counters, which the footprints never touch; on exclusive or steps_running it would wipe
// out the requirements gathered so far.
void kt_move_one(ResourceAmount<int>& c, KtCounterOp op) {
  c.resetRequirement();
  c.increaseRequirement(1);
  kt_apply(c, op);
}

namespace {

// The test comes first because text() builds a string for each counter, and this runs whenever a
// card's counters or requirements move.
void logNC(const cmKtNodeCard& nc, const char* sig) {
  if (!Printer::enabled(D_KTVERBOSE)) return;
  dprintfx(D_KTVERBOSE, "KT: NC=%s: ex: %s in %s\n", nc.fullName.c_str(), nc.exclusive.text().c_str(), sig);
  dprintfx(D_KTVERBOSE, "KT: NC=%s: ru: %s in %s\n", nc.fullName.c_str(), nc.steps_running.text().c_str(), sig);
}

void logBP(const cmKtBP& bp, const char* sig) {
  if (!Printer::enabled(D_KTVERBOSE)) return;
  dprintfx(D_KTVERBOSE, "KT: BP=%s: ex: %s in %s\n", bp.id().c_str(), bp.exclusive.text().c_str(), sig);
  dprintfx(D_KTVERBOSE, "KT: BP=%s: ru: %s in %s\n", bp.id().c_str(), bp.steps_running.text().c_str(), sig);
}

// Indexed by KtCounterOp, so the order must follow the enum: 0 gives virtual, 1 takes virtual, 2
// gives real, 3 takes real. Giving back is named "increase" because it raises what is available
// while the use goes down. The same holds for the next two arrays.
const char* const kBPSig[4] = {"void cmKtBP::increaseVirtualResourcesByRequirements(cmKtPartition*)",
                               "void cmKtBP::decreaseVirtualResourcesByRequirements(cmKtPartition*)",
                               "void cmKtBP::increaseRealResourcesByRequirements(cmKtPartition*)",
                               "void cmKtBP::decreaseRealResourcesByRequirements(cmKtPartition*)"};
const char* const kNCSig[4] = {"void cmKtNodeCard::increaseVirtualResourcesByRequirements(cmKtPartition*)",
                               "void cmKtNodeCard::decreaseVirtualResourcesByRequirements(cmKtPartition*)",
                               "void cmKtNodeCard::increaseRealResourcesByRequirements(cmKtPartition*)",
                               "void cmKtNodeCard::decreaseRealResourcesByRequirements(cmKtPartition*)"};
const char* const kIONSig[4] = {"void cmKtIONode::increaseVirtualResourcesByRequirements()",
                                "void cmKtIONode::decreaseVirtualResourcesByRequirements()",
                                "void cmKtIONode::increaseRealResourcesByRequirements()",
                                "void cmKtIONode::decreaseRealResourcesByRequirements()"};

// An I/O node of a reservation's list, named by its id or as "<node card>-<id>".
cmKtIONode* ioNodeNamed(const cmKtNodeCard& nc, const string& name) {
  // For card N03 both "N03-J01" and "J01" look up J01. The dash is part of the prefix, so card N1
  // does not match "N10-J00"; a name without the card's prefix is looked up whole.
  const std::string n = name.c_str(), prefix = std::string(nc.id().c_str()) + "-";
  // The string made by substr lives until the return expression ends, so its c_str() stays valid
  // during the lookup.
  return nc.findIONode(n.compare(0, prefix.size(), prefix) == 0 ? n.substr(prefix.size()).c_str() : n.c_str());
}

// Callers have to name T, since it cannot be deduced from a lambda passed as a std::function. A
// return inside fn ends only that element's turn, and the walk goes on with the next.
template <class T>
void forEachListed(ContextList<T>& list, const std::function<void(T*)>& fn) {
  typename UiList<T>::cursor_t cur = nullptr;
  while (T* e = list.list().next(cur)) fn(e);
}

}  // namespace

// ---- I/O node, quarter, wire ----

void cmKtIONode::apply(KtCounterOp op, const char* sig) {
  kt_apply(exclusive, op);
  if (Printer::enabled(D_KTVERBOSE))
    dprintfx(D_KTVERBOSE, "KT: ION=%s: %s in %s\n", fullName.c_str(), exclusive.text().c_str(), sig);
}
void cmKtIONode::increaseVirtualResourcesByRequirements() { apply(KT_GIVE_VIRTUAL, kIONSig[0]); }
void cmKtIONode::decreaseVirtualResourcesByRequirements() { apply(KT_TAKE_VIRTUAL, kIONSig[1]); }
void cmKtIONode::increaseRealResourcesByRequirements() { apply(KT_GIVE_REAL, kIONSig[2]); }
void cmKtIONode::decreaseRealResourcesByRequirements() { apply(KT_TAKE_REAL, kIONSig[3]); }
// Only the requirement moves here; the use itself stays as it is until an operation is applied.
void cmKtIONode::increaseRequirementsOnResources() {
  exclusive.increaseRequirement(1);
  if (Printer::enabled(D_KTVERBOSE))
    dprintfx(D_KTVERBOSE, "KT: ION=%s: %s in %s\n", fullName.c_str(), exclusive.text().c_str(),
             "void cmKtIONode::increaseRequirementsOnResources()");
}
void cmKtIONode::decreaseRequirementsOnResources() {
  exclusive.decreaseRequirement(1);
  if (Printer::enabled(D_KTVERBOSE))
    dprintfx(D_KTVERBOSE, "KT: ION=%s: %s in %s\n", fullName.c_str(), exclusive.text().c_str(),
             "void cmKtIONode::decreaseRequirementsOnResources()");
}
void cmKtIONode::initializeRequirementsOnResources() {
  exclusive.resetRequirement();
  if (Printer::enabled(D_KTVERBOSE))
    dprintfx(D_KTVERBOSE, "KT: ION=%s: %s in %s\n", fullName.c_str(), exclusive.text().c_str(),
             "void cmKtIONode::initializeRequirementsOnResources()");
}
// The reserved counter is reset along with exclusive, because reservations move their use in the
// virtual spaces too.
void cmKtIONode::initializeVirtualResourcesFromVirtualSpace(const int& space) {
  exclusive.resetVirtual(space);
  reserved.resetVirtual(space);
}

void cmKtQuarter::initializeVirtualResourcesFromVirtualSpace(const int& space) {
  steps.resetVirtual(space);
  reserved.resetVirtual(space);
}

void cmKtWire::initializeVirtualResourcesFromVirtualSpace(const int& space) {
  exclusive.resetVirtual(space);
  reserved.resetVirtual(space);
}

// ---- node card ----

void cmKtNodeCard::apply(KtCounterOp op, cmKtPartition* p, const char* sig) {
  // Without a partition every I/O node of the card is visited, and the requirement each one holds
  // decides how far it moves. With one, 16 c-nodes visit the partition's I/O nodes and 32 visit
  // none, as a footprint of that size puts nothing on them.
  if (p == nullptr) {
    for (cmKtIONode* ion : io_nodes) ion->apply(op, kIONSig[op]);
  } else if (p->size < 32) {
    for (cmKtIONode* ion : p->ioNodes) ion->apply(op, kIONSig[op]);
  }
  // Both are applied whatever the size. A partition below 32 c-nodes adds no requirement to the
  // card's exclusive counter, so its share shows in steps_running alone.
  kt_apply(exclusive, op);
  kt_apply(steps_running, op);
  logNC(*this, sig);
}
void cmKtNodeCard::increaseVirtualResourcesByRequirements(cmKtPartition* p) { apply(KT_GIVE_VIRTUAL, p, kNCSig[0]); }
void cmKtNodeCard::decreaseVirtualResourcesByRequirements(cmKtPartition* p) { apply(KT_TAKE_VIRTUAL, p, kNCSig[1]); }
void cmKtNodeCard::increaseRealResourcesByRequirements(cmKtPartition* p) { apply(KT_GIVE_REAL, p, kNCSig[2]); }
void cmKtNodeCard::decreaseRealResourcesByRequirements(cmKtPartition* p) { apply(KT_TAKE_REAL, p, kNCSig[3]); }

// Needs a partition, unlike apply. The size limit has to agree with the one in apply: a partition
// of 16 c-nodes marks its I/O nodes and leaves the rest of the card unmarked, one of 32 marks the
// card as a whole. If the two limits differed, requirements would be set that a later operation
// with p does not reach.
void cmKtNodeCard::footprint(cmKtPartition* p, int delta, const char* sig) {
  auto move = [delta](ResourceAmount<int>& c) {
    if (delta > 0) c.increaseRequirement(1);
    else c.decreaseRequirement(1);
  };
  if (p->size > 31) {
    move(exclusive);
  } else {
    for (cmKtIONode* ion : p->ioNodes) {
      if (delta > 0) ion->increaseRequirementsOnResources();
      else ion->decreaseRequirementsOnResources();
    }
  }
  // Counted for either size, so a card whose exclusive counter is zero still shows that part of it
  // is in use.
  move(steps_running);
  logNC(*this, sig);
}
void cmKtNodeCard::increaseRequirementsOnResources(cmKtPartition* p) {
  footprint(p, 1, "void cmKtNodeCard::increaseRequirementsOnResources(cmKtPartition*)");
}
void cmKtNodeCard::decreaseRequirementsOnResources(cmKtPartition* p) {
  footprint(p, -1, "void cmKtNodeCard::decreaseRequirementsOnResources(cmKtPartition*)");
}
void cmKtNodeCard::initializeRequirementsOnResources() {
  for (cmKtIONode* ion : io_nodes) ion->initializeRequirementsOnResources();
  exclusive.resetRequirement();
  steps_running.resetRequirement();
  logNC(*this, "void cmKtNodeCard::initializeRequirementsOnResources()");
}
void cmKtNodeCard::initializeVirtualResourcesFromVirtualSpace(const int& space) {
  for (cmKtIONode* ion : io_nodes) ion->initializeVirtualResourcesFromVirtualSpace(space);
  for (auto* c : {&exclusive, &steps_running, &reserved, &reserved_part}) c->resetVirtual(space);
  logNC(*this, "void cmKtNodeCard::initializeVirtualResourcesFromVirtualSpace(const int&)");
}
void cmKtNodeCard::reservationInclude(bool in) {
  for (cmKtIONode* ion : io_nodes) ion->in_reservation = in;
  in_reservation = in;
  // Only taking the card out clears the partly flag. Including it leaves the flag, so a card that
  // is partly in one reservation and wholly in another carries both.
  if (!in) partly_in_reservation = false;
}

// ---- base partition ----

void cmKtBP::apply(KtCounterOp op, cmKtPartition* p, const char* sig) {
  // There are three reaches. No partition means every card, with the requirements deciding what
  // moves; a small partition means its own cards; a whole one leaves cards and quarters out, as
  // its footprint put no requirement on them.
  const bool whole = p == nullptr;
  if (whole || p->small) {
    if (whole) {
      for (cmKtNodeCard* nc : nodeCards()) nc->apply(op, nullptr, kNCSig[op]);
    } else {
      for (cmKtNodeCard* nc : p->nodeCards) nc->apply(op, p, kNCSig[op]);
    }
    // All four quarters are applied even for a small partition, although its footprint raised at
    // most two; a quarter with a requirement of zero does not move.
    for (cmKtQuarter& q : quarters) kt_apply(q.steps, op);
  }
  kt_apply(exclusive, op);
  kt_apply(steps_running, op);
  logBP(*this, sig);
}
void cmKtBP::increaseVirtualResourcesByRequirements(cmKtPartition* p) { apply(KT_GIVE_VIRTUAL, p, kBPSig[0]); }
void cmKtBP::decreaseVirtualResourcesByRequirements(cmKtPartition* p) { apply(KT_TAKE_VIRTUAL, p, kBPSig[1]); }
void cmKtBP::increaseRealResourcesByRequirements(cmKtPartition* p) { apply(KT_GIVE_REAL, p, kBPSig[2]); }
void cmKtBP::decreaseRealResourcesByRequirements(cmKtPartition* p) { apply(KT_TAKE_REAL, p, kBPSig[3]); }

// Needs a partition, unlike apply. The split by p->small has to match the one there, so that what
// is required here is also what gets applied.
void cmKtBP::footprint(cmKtPartition* p, int delta, const char* sig) {
  auto move = [delta](ResourceAmount<int>& c) {
    if (delta > 0) c.increaseRequirement(1);
    else c.decreaseRequirement(1);
  };
  if (p->small) {
    for (cmKtNodeCard* nc : p->nodeCards) nc->footprint(p, delta, delta > 0 ? "void cmKtNodeCard::increaseRequirementsOnResources(cmKtPartition*)" : "void cmKtNodeCard::decreaseRequirementsOnResources(cmKtPartition*)");
    // One card stands for each group of four: a partition of four cards marks one quarter, one of
    // eight marks two, provided its cards are listed quarter by quarter. A card whose record named
    // no quarter has a null pointer here, hence the tests.
    if (!p->nodeCards.empty() && p->nodeCards[0]->quarter != nullptr) move(p->nodeCards[0]->quarter->steps);
    if (p->nodeCards.size() > 4 && p->nodeCards[4]->quarter != nullptr) move(p->nodeCards[4]->quarter->steps);
  } else {
    move(exclusive);
  }
  move(steps_running);
  logBP(*this, sig);
}
void cmKtBP::increaseRequirementsOnResources(cmKtPartition* p) {
  footprint(p, 1, "void cmKtBP::increaseRequirementsOnResources(cmKtPartition*)");
}
void cmKtBP::decreaseRequirementsOnResources(cmKtPartition* p) {
  footprint(p, -1, "void cmKtBP::decreaseRequirementsOnResources(cmKtPartition*)");
}
// Clears the whole BP, so requirements that other partitions placed on its cards and quarters go
// too.
void cmKtBP::initializeRequirementsOnResources() {
  for (cmKtNodeCard* nc : nodeCards()) nc->initializeRequirementsOnResources();
  for (cmKtQuarter& q : quarters) q.steps.resetRequirement();
  exclusive.resetRequirement();
  steps_running.resetRequirement();
  logBP(*this, "void cmKtBP::initializeRequirementsOnResources()");
}
void cmKtBP::initializeVirtualResourcesFromVirtualSpace(const int& space) {
  for (cmKtNodeCard* nc : nodeCards()) nc->initializeVirtualResourcesFromVirtualSpace(space);
  for (cmKtQuarter& q : quarters) q.initializeVirtualResourcesFromVirtualSpace(space);
  for (auto* c : {&exclusive, &steps_running, &reserved, &reserved_part}) c->resetVirtual(space);
  logBP(*this, "void cmKtBP::initializeVirtualResourcesFromVirtualSpace(const int&)");
}
void cmKtBP::reservationInclude(bool in) {
  for (cmKtNodeCard* nc : nodeCards()) nc->reservationInclude(in);
  for (cmKtQuarter& q : quarters) q.in_reservation = in;
  in_reservation = in;
}
// reservationInclude(false) clears the partly flag of the cards but not that of the BP, so the
// BP's is cleared separately.
void cmKtBP::initializeReservationIncludeResources() {
  reservationInclude(false);
  partly_in_reservation = false;
}

// ---- the machine ----

void cmKtMachine::releaseRequirementList() {
  // The swap empties the member before the first reference is dropped, so nothing that runs during
  // rel_ref finds a partition in the list whose reference is already gone.
  std::vector<cmKtPartition*> held;
  held.swap(requirementList);
  for (cmKtPartition* p : held) p->rel_ref("requirementList");
}

int cmKtMachine::increaseRequirementsOnResourcesBy(cmKtPartition* p) {
  if (p == nullptr) return 0;
  for (cmKtBP* bp : p->BPs) bp->increaseRequirementsOnResources(p);
  for (cmKtWire* w : p->wires) w->increaseRequirementsOnResources();
  p->increaseRequirementsOnResources();
  // Each entry has its own reference, because releaseRequirementList drops one per entry. A
  // partition added twice is therefore listed twice and released twice.
  p->get_ref("requirementList");
  requirementList.push_back(p);
  return 0;
}

// Takes back the footprint only. The partition stays in requirementList with its reference until
// the list is released.
int cmKtMachine::decreaseRequirementsOnResourcesBy(cmKtPartition* p) {
  if (p == nullptr) return 0;
  for (cmKtBP* bp : p->BPs) bp->decreaseRequirementsOnResources(p);
  for (cmKtWire* w : p->wires) w->decreaseRequirementsOnResources();
  p->decreaseRequirementsOnResources();
  return 0;
}

// With a partition, its BPs are reset as a whole, including cards outside it. The list is released
// in both cases, also for partitions other than p, so requirements have to be gathered again
// before the next operation.
int cmKtMachine::initializeRequirementsOnResources(cmKtPartition* p) {
  if (p == nullptr) {
    forEachListed<KtBP>(bpList, [](KtBP* b) { static_cast<cmKtBP*>(b)->initializeRequirementsOnResources(); });
    forEachListed<KtWire>(wireList, [](KtWire* w) { static_cast<cmKtWire*>(w)->initializeRequirementsOnResources(); });
    if (partitionTable != nullptr)
      for (cmKtPartition* q : partitionTable->partitions()) q->initializeRequirementsOnResources();
  } else {
    for (cmKtBP* bp : p->BPs) bp->initializeRequirementsOnResources();
    for (cmKtWire* w : p->wires) w->initializeRequirementsOnResources();
    p->initializeRequirementsOnResources();
  }
  releaseRequirementList();
  return 0;
}

namespace {

// Each BP is applied with no partition, so all its cards are visited and their requirements choose
// what moves. The requirements and the list are left as they are, so they can be applied again to
// another range of spaces, or for real afterwards.
int applyVirtual(cmKtMachine& m, cmKtPartition* p, KtCounterOp op) {
  if (p != nullptr) {
    for (cmKtBP* bp : p->BPs) bp->apply(op, nullptr, kBPSig[op]);
    for (cmKtWire* w : p->wires) kt_apply(w->exclusive, op);
    kt_apply(p->exclusive, op);
    return 0;
  }
  forEachListed<KtBP>(m.bpList, [op](KtBP* b) { static_cast<cmKtBP*>(b)->apply(op, nullptr, kBPSig[op]); });
  forEachListed<KtWire>(m.wireList, [op](KtWire* w) { kt_apply(static_cast<cmKtWire*>(w)->exclusive, op); });
  // The list is enough here, as increaseRequirementsOnResourcesBy enters each partition it gives a
  // requirement to.
  for (cmKtPartition* q : m.requirementList) kt_apply(q->exclusive, op);
  return 0;
}

}  // namespace

int cmKtMachine::increaseVirtualResourcesByRequirements(cmKtPartition* p) {
  return applyVirtual(*this, p, KT_GIVE_VIRTUAL);
}

int cmKtMachine::decreaseVirtualResourcesByRequirements(cmKtPartition* p) {
  return applyVirtual(*this, p, KT_TAKE_VIRTUAL);
}

// Unlike the virtual operations this one needs a partition. Without one it logs, returns 1 and
// leaves the counters and the list untouched.
int cmKtMachine::increaseRealResourcesByRequirements(cmKtPartition* p) {
  if (p == nullptr) {
    dprintfx(D_ALWAYS, "KT: ERROR in %s: no partition\n", "int cmKtMachine::increaseRealResourcesByRequirements(cmKtPartition*)");
    return 1;
  }
  // The partition is handed down, so a small one reaches only its own cards and a whole one only
  // the BP's own counters.
  for (cmKtBP* bp : p->BPs) bp->increaseRealResourcesByRequirements(p);
  for (cmKtWire* w : p->wires) w->increaseRealResourcesByRequirements();
  // The partition's own counter moves through the list and not through p, so its requirements must
  // have been added with increaseRequirementsOnResourcesBy beforehand.
  for (cmKtPartition* q : requirementList) q->increaseRealResourcesByRequirements();
  releaseRequirementList();
  return 0;
}

// Takes the requirements for real, then writes the id and state of every listed partition onto the
// switches, BPs or cards, and wires it uses. The marking follows the list and not p: a p that was
// not listed gets its owner but leaves no mark on the components.
int cmKtMachine::decreaseRealResourcesByRequirements(cmStep* step, cmKtPartition* p) {
  const char* sig = "KtManager::return_codes cmKtMachine::decreaseRealResourcesByRequirements(cmStep*, cmKtPartition*)";
  if (p != nullptr) {
    for (cmKtBP* bp : p->BPs) bp->decreaseRealResourcesByRequirements(nullptr);
    for (cmKtWire* w : p->wires) w->decreaseRealResourcesByRequirements();
    p->owningStep = step;
  } else {
    forEachListed<KtBP>(bpList, [](KtBP* b) { static_cast<cmKtBP*>(b)->decreaseRealResourcesByRequirements(nullptr); });
    forEachListed<KtWire>(wireList, [](KtWire* w) { static_cast<cmKtWire*>(w)->decreaseRealResourcesByRequirements(); });
  }
  for (cmKtPartition* q : requirementList) {
    forEachListed<KtSwitch>(q->switches, [&](KtSwitch* s) {
      // The partition has switch records of its own, so the machine's switch with the same id has
      // to be looked up to be marked. A switch that is not found is logged and passed over, and
      // the result is still 0.
      cmKtSwitch* m = findSwitch(s->id().c_str());
      if (m == nullptr) {
        dprintfx(D_ALWAYS, "KT: ERROR in %s: switch \"%s\" of partition \"%s\" not found in hash\n", sig,
                 s->id().c_str(), q->id().c_str());
        return;
      }
      forEachListed<KtPortConnection>(s->connections, [&](KtPortConnection* c) {
        bool matched = false;
        forEachListed<KtPortConnection>(m->connections, [&](KtPortConnection* mc) {
          // A connection is known by its two ports in this order. One the machine's switch already
          // has is taken over instead of doubled. A new one is appended only after the walk has
          // ended, so the list does not change under its cursor.
          if (mc->toPort == c->toPort && mc->fromPort == c->fromPort) {
            mc->partitionId = c->partitionId;
            mc->partitionState = c->partitionState;
            matched = true;
          }
        });
        if (!matched) m->addConnection(c->toPort, c->fromPort, c->partitionId.c_str(), c->partitionState);
      });
    });
    for (cmKtBP* bp : q->BPs) {
      // A whole partition marks the BP and not its cards. A small one marks its cards and leaves
      // the BP's partition alone, since other small partitions may hold the rest of the BP.
      if (!q->small) {
        bp->currentPartitionId = q->id();
        bp->partitionState = q->state;
      } else {
        for (cmKtNodeCard* nc : q->nodeCards) {
          nc->currentPartitionId = q->id();
          nc->partitionState = q->state;
        }
      }
    }
    for (cmKtWire* w : q->wires) {
      w->currentPartitionId = q->id();
      w->partitionState = q->state;
    }
    q->decreaseRealResourcesByRequirements();
  }
  // Comes last, because the loop above still uses the listed partitions and this may drop the last
  // reference to one.
  releaseRequirementList();
  return 0;
}

int cmKtMachine::initializeVirtualResourcesFromVirtualSpace(const int& space) {
  forEachListed<KtBP>(bpList, [&](KtBP* b) { static_cast<cmKtBP*>(b)->initializeVirtualResourcesFromVirtualSpace(space); });
  forEachListed<KtWire>(wireList, [&](KtWire* w) { static_cast<cmKtWire*>(w)->initializeVirtualResourcesFromVirtualSpace(space); });
  if (partitionTable != nullptr)
    for (cmKtPartition* q : partitionTable->partitions()) q->initializeVirtualResourcesFromVirtualSpace(space);
  return 0;
}

// addReservationToIncludeResources only ever sets flags, so without this call the flags of an
// earlier selection would stay.
int cmKtMachine::initializeReservationIncludeResources() {
  forEachListed<KtBP>(bpList, [](KtBP* b) { static_cast<cmKtBP*>(b)->initializeReservationIncludeResources(); });
  forEachListed<KtWire>(wireList, [](KtWire* w) { static_cast<cmKtWire*>(w)->in_reservation = false; });
  return 0;
}

// Marks the components of one reservation and can be called for several in turn, as the flags add
// up. It stops with 1 at the first id the machine lacks, and flags set before that point stay set.
int cmKtMachine::addReservationToIncludeResources(const KtPartition* r, const char* resId) {
  const char* rid = resId ? resId : "";
  if (r == nullptr) {
    dprintfx(D_ALWAYS,
             "RES: addReservationToIncludeResources() ERROR: invoked with reservation %s which has NULL partition "
             "object\n",
             rid);
    return 1;
  }
  dprintfx(D_CONFIG, "RES: addReservationToIncludeResources(%s)\n", rid);
  for (int i = 0; i < r->wireIds.size(); ++i) {
    cmKtWire* w = findWire(r->wireIds[i].c_str());
    if (w == nullptr) {
      dprintfx(D_ALWAYS, "RES: addReservationToIncludeResources() ERROR: wire \"%s\" not found in kt machine\n",
               r->wireIds[i].c_str());
      return 1;
    }
    w->in_reservation = true;
  }
  const int cards = r->nodeCardIds.size();
  for (int i = 0; i < r->bpIds.size(); ++i) {
    cmKtBP* bp = findBP(r->bpIds[i].c_str());
    if (bp == nullptr) {
      dprintfx(D_ALWAYS, "RES: addReservationToIncludeResources() ERROR: bp \"%s\" not found in kt machine\n",
               r->bpIds[i].c_str());
      return 1;
    }
    // No node cards in the record means the reservation has whole BPs, so everything below the BP
    // is flagged as well.
    if (cards == 0) {
      bp->reservationInclude(true);
      continue;
    }
    bp->partly_in_reservation = true;
    cmKtNodeCard* last = nullptr;
    for (int j = 0; j < cards; ++j) {
      cmKtNodeCard* nc = bp->findNodeCard(r->nodeCardIds[j].c_str());
      if (nc == nullptr) {
        dprintfx(D_ALWAYS, "RES: addReservationToIncludeResources() ERROR: nc \"%s\" not found in bp \"%s\" of kt machine\n",
                 r->nodeCardIds[j].c_str(), r->bpIds[i].c_str());
        return 1;
      }
      last = nc;
      // A single card with fewer than 32 c-nodes means only some of its I/O nodes are reserved.
      // With 16 c-nodes the BP and the card become partly reserved and just the named I/O nodes
      // are flagged; with 32 the card is flagged whole.
      if (cards == 1 && r->size < 32) {
        nc->partly_in_reservation = true;
        for (int k = 0; k < r->ioNodeNames.size(); ++k) {
          cmKtIONode* ion = ioNodeNamed(*nc, r->ioNodeNames[k]);
          if (ion == nullptr) {
            dprintfx(D_ALWAYS, "RES: addReservationToIncludeResources() ERROR: IONode \"%s\" not found in NC \"%s\" of kt machine\n",
                     r->ioNodeNames[k].c_str(), nc->id().c_str());
            return 1;
          }
          ion->in_reservation = true;
          dprintfx(D_KTVERBOSE,
                   "RES: ION: addReservationToIncludeResources(): IONode \"%s\" of NC \"%s\" in reservation %s is "
                   "included.\n",
                   r->ioNodeNames[k].c_str(), nc->id().c_str(), rid);
        }
      } else {
        nc->reservationInclude(true);
      }
    }
    // last cannot be null here, as more than one card means the loop ran and a failed lookup has
    // already returned.
    if (cards > 1 && last->quarter != nullptr) last->quarter->in_reservation = true;
  }
  return 0;
}

// Walks the record in the same way as addReservationToIncludeResources, but moves reserved
// counters by one instead of setting flags. A missing component ends the walk with 1, and counters
// reached before it have already moved.
int cmKtMachine::movePartitionReserved(const KtPartition* r, KtCounterOp op, const char* name) {
  if (r == nullptr) return 1;
  for (int i = 0; i < r->wireIds.size(); ++i) {
    cmKtWire* w = findWire(r->wireIds[i].c_str());
    if (w == nullptr) {
      dprintfx(D_ALWAYS, "RES: %s() ERROR: wire \"%s\" not found in kt machine\n", name, r->wireIds[i].c_str());
      return 1;
    }
    kt_move_one(w->reserved, op);
  }
  const int cards = r->nodeCardIds.size();
  for (int i = 0; i < r->bpIds.size(); ++i) {
    cmKtBP* bp = findBP(r->bpIds[i].c_str());
    if (bp == nullptr) {
      dprintfx(D_ALWAYS, "RES: %s() ERROR: bp \"%s\" not found in kt machine\n", name, r->bpIds[i].c_str());
      return 1;
    }
    // A whole BP is counted on the BP alone, and its cards' reserved counters do not move. With
    // node cards the BP counts in reserved_part, and the cards carry the detail.
    if (cards == 0) {
      kt_move_one(bp->reserved, op);
      continue;
    }
    kt_move_one(bp->reserved_part, op);
    cmKtNodeCard* last = nullptr;
    for (int j = 0; j < cards; ++j) {
      cmKtNodeCard* nc = bp->findNodeCard(r->nodeCardIds[j].c_str());
      if (nc == nullptr) {
        dprintfx(D_ALWAYS, "RES: %s() ERROR: nc \"%s\" not found in bp \"%s\" of kt machine\n", name,
                 r->nodeCardIds[j].c_str(), r->bpIds[i].c_str());
        return 1;
      }
      last = nc;
      // For 16 c-nodes on one card, reserved_part of the BP and of the card and the reserved
      // counter of each named I/O node move by one. For 32 c-nodes the card's reserved counter
      // moves instead, and no I/O node is touched.
      if (cards == 1 && r->size < 32) {
        kt_move_one(nc->reserved_part, op);
        for (int k = 0; k < r->ioNodeNames.size(); ++k) {
          cmKtIONode* ion = ioNodeNamed(*nc, r->ioNodeNames[k]);
          if (ion == nullptr) {
            dprintfx(D_ALWAYS, "RES: %s() ERROR: IONode \"%s\" not found in NC \"%s\" of kt machine\n", name,
                     r->ioNodeNames[k].c_str(), nc->id().c_str());
            return 1;
          }
          kt_move_one(ion->reserved, op);
        }
      } else {
        kt_move_one(nc->reserved, op);
      }
    }
    if (cards > 1 && last->quarter != nullptr) kt_move_one(last->quarter->reserved, op);
  }
  return 0;
}

// All four operations share one walk, so a give-back reaches the same counters as the take before
// it, as long as the record has not changed in between.
int cmKtMachine::decreaseVirtualResourcesByReservedPartition(const KtPartition* r) {
  return movePartitionReserved(r, KT_TAKE_VIRTUAL, "decreaseVirtualResourcesByReservedPartition");
}
int cmKtMachine::decreaseRealResourcesByReservedPartition(const KtPartition* r) {
  return movePartitionReserved(r, KT_TAKE_REAL, "decreaseRealResourcesByReservedPartition");
}
int cmKtMachine::increaseRealResourcesByReservedPartition(const KtPartition* r) {
  return movePartitionReserved(r, KT_GIVE_REAL, "increaseRealResourcesByReservedPartition");
}
int cmKtMachine::increaseVirtualResourcesByReservedPartition(const KtPartition* r) {
  return movePartitionReserved(r, KT_GIVE_VIRTUAL, "increaseVirtualResourcesByReservedPartition");
}
