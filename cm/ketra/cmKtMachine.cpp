/*
 * Builds, refreshes and tears down an in-memory model of a three-dimensional machine of BPs joined
 * by switches and wires. A build checks the sizes, fills a position table and the id tables, and
 * in full mode goes on to link the records, reorder the BPs along their wiring rings and
 * precompute shapes and wire lines. A refresh updates the records in place and returns
 * KT_RC_CHANGED when the model no longer matches the input, which tells the caller to wipe and
 * build again. BPs have two positions: rm_loc as reported and vt_loc after reordering, with
 * rmToVTloc translating the first to a slot in BPs. Tables and vectors hold plain pointers to
 * records kept in the lists, so a wipe drops them all together.
 */
#include "cm/ketra/cmKtMachine.h"

#include <algorithm>
#include <unordered_map>

#include "cm/dispatch/SchedulingReasons.h"
#include "cm/ketra/cmKtPartition.h"
#include "log/Printer.h"

KtMachine::KtMachine(const char* lockName)
    : bpList(0, 0, true), switchList(0, 0, true), wireList(0, 0, true), partitionList(0, 0, true),
      _lock(LockRank::Unranked, lockName) {}

cmKtMachine::cmKtMachine(const char* lockName) : KtMachine(lockName) {}

// The partition table is told to forget the machine before the wipe, while the records still
// exist.
cmKtMachine::~cmKtMachine() {
  if (partitionTable != nullptr) partitionTable->forgetMachine();
  wipeResources();
}

// Sizes the tables from machineSize, which must already be set and checked. The topology tables
// are sized only in full mode; in other modes they stay empty.
int cmKtMachine::allocDataStructures(int mode) {
  dprintfx(D_ALWAYS, "VT: KT: cmKtMachine::allocDataStructures() of KT machine start\n");
  // The flag is cleared only by wipeResources(), so a second build without a wipe stops here
  // rather than overwriting tables that still point at live records.
  if (_allocated) {
    dprintfx(D_ALWAYS, "KT: ERROR - BPs or rmToVTloc or sizeToShapes not NULL. Perhaps wipeResources() not invoked?\n");
    return 1;
  }
  const int32_t X = machineSize.x, Y = machineSize.y, Z = machineSize.z, N = X * Y * Z;
  BPs.assign(N, nullptr);
  rmToVTloc.resize(N);
  // Reported and internal positions start out identical. applyBPOrder() rewrites this map when it
  // moves BPs.
  for (int32_t i = 0; i < N; ++i) rmToVTloc[i] = i;
  if (mode == KT_MODE_FULL) {
    // Indexed directly by a size in BPs, from 0 to N, hence one entry more than there are BPs.
    sizeToShapes.assign(N + 1, {});
    const int32_t extent[3] = {X, Y, Z};
    for (auto& conn : sizeToWirings)
      for (int d = 0; d < 3; ++d) conn[d].assign(extent[d], {});
    // A line along one axis is fixed by the other two coordinates, so a 4x2x3 machine has 2*3 = 6
    // X-lines, 4*3 = 12 Y-lines and 4*2 = 8 Z-lines.
    wireIndexToWire_X.assign(Y * Z, {});
    wireIndexToWire_Y.assign(X * Z, {});
    wireIndexToWire_Z.assign(X * Y, {});
  }
  for (auto* t : {&wireEnds_X, &wireEnds_Y, &wireEnds_Z}) t->clear();
  endSwitches.clear();
  _allocated = true;
  dprintfx(D_ALWAYS, "VT: KT: cmKtMachine::allocDataStructures() of KT machine end\n");
  return 0;
}

// The order of the steps matters. Ordering follows wires, so the records must be linked first; the
// wire index files wires by vt_loc, so it must come after the BPs have reached their final
// positions. In modes other than full nothing is linked and the BPs stay in reported order.
int cmKtMachine::setupDataStructures(int mode) {
  if (mode != KT_MODE_FULL) return 0;
  dprintfx(D_ALWAYS, "VT: KT: cmKtMachine::setupDataStructures() of KT machine start\n");
  int rc = wireBPsAndSwitches();
  if (rc != 0) return rc;
  rc = orderBPsRelativeToTopology();
  if (rc != 0) return rc;
  computeSizeToShapes();
  computeWireIndices();
  computeSizeToWirings();
  dprintfx(D_ALWAYS, "VT: KT: cmKtMachine::setupDataStructures() of KT machine end\n");
  return 0;
}

// Returns the machine to the empty state that initResources() demands. It may run on a half-built
// machine, since it only empties containers and resets flags.
int cmKtMachine::wipeResources() {
  dprintfx(D_ALWAYS, "VT: KT: cmKtMachine::wipeResources() of KT machine start\n");
  // Swapping with an empty temporary gives the memory back; clear() would keep the capacity.
  std::vector<cmKtBP*>().swap(BPs);
  std::vector<int32_t>().swap(rmToVTloc);
  std::vector<std::vector<Size3D>>().swap(sizeToShapes);
  for (auto& conn : sizeToWirings)
    for (auto& d : conn) std::vector<std::vector<cmKtWiring>>().swap(d);
  std::vector<std::vector<cmKtWire*>>().swap(wireIndexToWire_X);
  std::vector<std::vector<cmKtWire*>>().swap(wireIndexToWire_Y);
  std::vector<std::vector<cmKtWire*>>().swap(wireIndexToWire_Z);
  for (auto* t : {&wireEnds_X, &wireEnds_Y, &wireEnds_Z}) std::vector<std::vector<WireEnds>>().swap(*t);
  std::vector<cmKtSwitch*>().swap(endSwitches);
  releaseRequirementList();
  _allocated = false;
  // The id tables hold plain pointers to the listed records, so they are emptied before the lists.
  bpTable.clear();
  switchTable.clear();
  wireTable.clear();
  drainedBPs.clear();
  bpList.clearList();
  switchList.clearList();
  wireList.clearList();
  partitionList.clearList();
  initialized = false;
  dprintfx(D_ALWAYS, "VT: KT: cmKtMachine::wipeResources() of KT machine end\n");
  return 0;
}

// Common exit for a failed build: it logs, wipes and returns 1 so that a caller can return its
// result directly. An empty text means that the caller has already logged the cause.
int cmKtMachine::fail(const char* text) {
  if (text[0] != '\0') dprintfx(D_ALWAYS, "%s", text);
  wipeResources();
  return 1;
}

// Builds the model from one set of values and returns 0 or 1. The early checks return without a
// wipe because no table or record exists yet; once the tables are allocated, every failure goes
// through fail(), so nothing partial remains.
int cmKtMachine::initResources(const KtMachineValues& v, int mode) {
  dprintfx(D_ALWAYS, "KT: starting initialization of KT Machine resources\n");
  if (initialized) {
    dprintfx(D_ALWAYS, "KT: ERROR - resources already initialized. Perhaps wipeResources() not invoked?\n");
    return 1;
  }
  // Records left from an earlier build would be mixed with the new ones, so all three lists must
  // be empty.
  if (bpList.count() || switchList.count() || wireList.count()) {
    dprintfx(D_ALWAYS, "KT: ERROR - BPs/Switches/Wires not empty. Perhaps wipeResources() not invoked?\n");
    return 1;
  }
  const Size3D& ms = v.machineSize;
  const Size3D& bs = v.bpSize;
  dprintfx(D_ALWAYS, "KT: Mach size from bridge  = %dx%dx%d BPs\n", ms.x, ms.y, ms.z);
  dprintfx(D_ALWAYS, "KT: BP size from bridge    = %dx%dx%d c-nodes\n", bs.x, bs.y, bs.z);
  if (ms.x < 1 || ms.y < 1 || ms.z < 1) {
    dprintfx(D_ALWAYS, "KT: ERROR - machine size %dx%dx%d from bridge is out of range\n", ms.x, ms.y, ms.z);
    return 1;
  }
  // The upper limit matters for the divisions below: with a side of at most 8, 8 / side is at
  // least 1, so derivedB can be used as a divisor.
  if (bs.x < 1 || bs.x > 8 || bs.y < 1 || bs.y > 8 || bs.z < 1 || bs.z > 8) {
    dprintfx(D_ALWAYS, "KT: ERROR - BP size %dx%dx%d from bridge is out of range (1 to 8 c-nodes a side)\n", bs.x,
             bs.y, bs.z);
    return 1;
  }
  machineSize = ms;
  bpSize = bs;
  derivedA = Size3D(8, 8, 8);
  // Integer division throughout. A BP of 4x4x8 gives derivedB = 2x2x1, and a machine of 4x4x2 BPs
  // then gives derivedC = 2x2x2.
  derivedB = Size3D(8 / bs.x, 8 / bs.y, 8 / bs.z);
  derivedC = Size3D(ms.x / derivedB.x, ms.y / derivedB.y, ms.z / derivedB.z);
  // Checked before the arrays are sized by it: a machine size the BPs do not fill is refused.
  const int64_t volume = ms.volume();
  // A 4x2x2 machine must come with exactly 16 BPs. Together with the range and duplicate checks
  // below, this means that each slot gets one BP.
  if (volume != static_cast<int64_t>(v.bps.size())) {
    dprintfx(D_ALWAYS, "KT: ERROR - machine size mismatch (BPs_in_KT=%lld rmbpnum=%d)\n", static_cast<long long>(volume),
             static_cast<int>(v.bps.size()));
    return 1;
  }
  if (allocDataStructures(mode) != 0)
    return fail("KT: ERROR - Failed to allocate KT data structures in cmKtMachine\n");
  const int32_t N = bpCount();
  // Starts from the c-nodes of a whole BP and is lowered by any BP with a smaller minimum: 8x8x8
  // gives 512, and one BP with 32 brings the machine down to 32.
  int32_t minSize = bpSize.x * bpSize.y * bpSize.z;
  std::vector<cmKtBP*> built;   // not yet listed: released here on failure
  // Until they are listed, the new BPs belong to this function, so they are deleted here before
  // fail() drops the pointers left in BPs and bpTable.
  auto failBuilt = [&](const char* text) {
    for (cmKtBP* bp : built) delete bp;
    return fail(text);
  };
  for (const KtMachineValues::BP& b : v.bps) {
    // The range check has to come before the slot is computed: an x that is too large could
    // otherwise land on a valid slot of the next row.
    const Size3D& l = b.values.loc;
    if (l.x < 0 || l.x >= ms.x || l.y < 0 || l.y >= ms.y || l.z < 0 || l.z >= ms.z) {
      dprintfx(D_ALWAYS, "KT: ERROR - BP %s location (%d,%d,%d) is outside the machine\n", b.values.id.c_str(), l.x,
               l.y, l.z);
      return failBuilt("KT: ERROR - Failed to initialize BP\n");
    }
    // x varies fastest. In a 4x2x2 machine, location (1,1,1) gives 1 + 4*1 + 8*1 = 13.
    const int32_t slot = rmToVTloc[l.x + ms.x * l.y + ms.x * ms.y * l.z];
    if (BPs[slot] != nullptr) {
      dprintfx(D_ALWAYS, "KT: ERROR - BP %s and BP %s share the location (%d,%d,%d)\n", BPs[slot]->id().c_str(),
               b.values.id.c_str(), l.x, l.y, l.z);
      return failBuilt("KT: ERROR - Failed to initialize BP\n");
    }
    // The id table can lead to only one BP per id, and switches and wires find their BP through
    // it, so a repeated id is refused.
    if (findBP(b.values.id.c_str()) != nullptr) {
      dprintfx(D_ALWAYS, "KT: ERROR - two BPs from bridge have the id %s\n", b.values.id.c_str());
      return failBuilt("KT: ERROR - Failed to initialize BP\n");
    }
    cmKtBP* bp = new cmKtBP();
    bp->initResources(b.values, b.nodeCards);
    built.push_back(bp);
    minSize = std::min(minSize, bp->minPartitionSize);
    BPs[slot] = bp;
    bpTable.insert(bp->id(), bp);
  }
  minPartitionSize = minSize;
  UiList<KtBP>::cursor_t bcur = nullptr;
  for (int32_t p = 0; p < N; ++p) {
    if (BPs[p] == nullptr) {
      // Turns the slot back into coordinates: with 4x2x2, slot 13 gives x = 13 % 4 = 1, y = 3 % 2
      // = 1 and z = 3 / 2 = 1.
      dprintfx(D_ALWAYS, "KT: ERROR - inconsistent rm locations. Missing BP at %dx%dx%d.\n", p % ms.x,
               (p / ms.x) % ms.y, (p / ms.x) / ms.y);
      return failBuilt("");
    }
  }
  // The BPs are listed by slot, not in the order they were reported. Listing waits until all slots
  // have been checked, and built is emptied straight after so that a later failure cannot delete
  // the same BPs twice.
  for (int32_t p = 0; p < N; ++p) bpList.insert_last(BPs[p], bcur);
  built.clear();
  UiList<KtSwitch>::cursor_t scur = nullptr;
  for (const KtSwitchValues& sv : v.switches) {
    cmKtSwitch* sw = new cmKtSwitch();
    sw->initResources(sv);
    switchList.insert_last(sw, scur);
    switchTable.insert(sw->id(), sw);
  }
  UiList<KtWire>::cursor_t wcur = nullptr;
  for (const KtWireValues& wv : v.wires) {
    cmKtWire* w = new cmKtWire();
    w->initResources(wv);
    wireList.insert_last(w, wcur);
    wireTable.insert(w->id(), w);
  }
  // Linking looks up switches and BPs by id, so all three kinds of record must be in their tables
  // by now.
  if (setupDataStructures(mode) != 0) return fail("KT: ERROR - Failed to setup KT data structures in cmKtMachine\n");
  initialized = true;
  return 0;
}

// Refreshes an already built machine. KT_RC_CHANGED asks for a wipe and rebuild, while
// KT_RC_FAILED reports input that could not be applied. Either may come back after some records
// have been updated, as nothing is rolled back.
int cmKtMachine::updateResources(const KtMachineValues& v, int mode) {
  dprintfx(D_CONFIG, "KT: starting update of KT Machine resources\n");
  const Size3D& ms = v.machineSize;
  const Size3D& bs = v.bpSize;
  if (ms != machineSize) {
    dprintfx(D_ALWAYS, "KT: orig mach size %dx%dx%d BPs doesn't match %dx%dx%d from bridge. Will re-init!\n",
             machineSize.x, machineSize.y, machineSize.z, ms.x, ms.y, ms.z);
    return KT_RC_CHANGED;
  }
  if (bs != bpSize) {
    dprintfx(D_ALWAYS, "KT: orig BP size %dx%dx%d c-nodes doesn't match %dx%dx%d from bridge. Must re-init!\n",
             bpSize.x, bpSize.y, bpSize.z, bs.x, bs.y, bs.z);
    return KT_RC_CHANGED;
  }
  // Equal counts are checked first because the loops below only walk the reported records; a
  // record that had disappeared from the input would otherwise go unnoticed.
  const struct { int have, reported; const char* what; } counts[] = {
      {bpList.count(), static_cast<int>(v.bps.size()), "BP"},
      {switchList.count(), static_cast<int>(v.switches.size()), "switch"},
      {wireList.count(), static_cast<int>(v.wires.size()), "wire"}};
  for (const auto& c : counts)
    if (c.have != c.reported) {
      dprintfx(D_ALWAYS, "KT: orig %s count %d doesn't match %d from bridge. Must re-init!\n", c.what, c.have,
               c.reported);
      return KT_RC_CHANGED;
    }
  if (bpTable.count() != static_cast<int>(v.bps.size())) return KT_RC_CHANGED;
  int32_t minSize = cnodesPerBP();
  for (const KtMachineValues::BP& b : v.bps) {
    const Size3D& l = b.values.loc;
    if (l.x < 0 || l.x >= ms.x || l.y < 0 || l.y >= ms.y || l.z < 0 || l.z >= ms.z) {
      dprintfx(D_ALWAYS, "KT: ERROR - BP location (%d,%d,%d) from bridge is outside the machine\n", l.x, l.y, l.z);
      return KT_RC_FAILED;
    }
    // The reported location goes through rmToVTloc because the BP may have been moved to another
    // slot by the topology ordering.
    cmKtBP* bp = BPs[rmToVTloc[l.x + ms.x * l.y + ms.x * ms.y * l.z]];
    if (bp == nullptr) {
      dprintfx(D_ALWAYS, "KT: ERROR - Failed to locate BP at %dx%dx%d. Must re-init!\n", l.x, l.y, l.z);
      return KT_RC_CHANGED;
    }
    const int32_t rc = bp->updateResources(b.values, b.nodeCards, mode);
    if (rc != KT_RC_OK) {
      dprintfx(D_ALWAYS, "KT: ERROR - Failed to update BP\n");
      // Only a request to rebuild is passed on as it is; any other non-zero code from the BP
      // becomes KT_RC_FAILED.
      return rc == KT_RC_CHANGED ? KT_RC_CHANGED : KT_RC_FAILED;
    }
    minSize = std::min(minSize, bp->minPartitionSize);
  }
  minPartitionSize = minSize;
  dprintfx(D_KTVERBOSE, "KT: min_kt_partition == %d\n", minPartitionSize);
  for (const KtSwitchValues& sv : v.switches) {
    // With equal counts, a replaced switch shows up here as an unknown id and leads to a rebuild.
    // The same holds for wires below.
    cmKtSwitch* sw = findSwitch(sv.id.c_str());
    if (sw == nullptr) {
      dprintfx(D_ALWAYS, "KT: ERROR - Failed to locate Switch %s. Must re-init!\n", sv.id.c_str());
      return KT_RC_CHANGED;
    }
    sw->updateResources(sv);
  }
  std::vector<std::string> faultyFrom, faultyTo;
  for (const KtWireValues& wv : v.wires) {
    cmKtWire* w = findWire(wv.id.c_str());
    if (w == nullptr) {
      dprintfx(D_ALWAYS, "KT: ERROR - Failed to locate wire %s. Must re-init!\n", wv.id.c_str());
      return KT_RC_CHANGED;
    }
    w->updateResources(wv);
    // The faulty wires are collected as pairs, entry i of both vectors describing the same wire,
    // and handled together after the loop.
    if (w->state == KT_ERROR) {
      faultyFrom.push_back(w->fromComponentId.c_str());
      faultyTo.push_back(w->toComponentId.c_str());
    }
  }
  // The BPs' states were refreshed first: a midplane stays marked while its wires are faulty.
  if (!faultyFrom.empty()) find_bad_midplane_by_wires(faultyFrom, faultyTo);
  dprintfx(D_CONFIG, "KT: update of KT Machine resources ended successfully\n");
  return KT_RC_OK;
}

// Refreshes when it can and rebuilds when it must. A refresh that fails without asking for a
// rebuild is returned as it is and leaves the model in place.
int cmKtMachine::load(const KtMachineValues& v, int mode) {
  if (initialized) {
    const int rc = updateResources(v, mode);
    if (rc != KT_RC_CHANGED) return rc;
    dprintfx(D_ALWAYS, "KT: cmKtManager::loadResources() - resources have changed. Must wipe old info and re-init!\n");
    // initResources() refuses a machine that is still initialized or has records, so the wipe must
    // come first.
    wipeResources();
  }
  if (initResources(v, mode) != 0) return KT_RC_FAILED;
  // The build does not look at wire faults, so a refresh with the same values follows it to mark
  // the midplanes they affect.
  return updateResources(v, mode);
}

// The lists are typed on the base records, but initResources() puts only the cmKt types into them,
// which is what makes the static casts valid.
void cmKtMachine::cleanPartitionData() {
  UiList<KtBP>::cursor_t b = nullptr;
  while (KtBP* bp = bpList.list().next(b)) static_cast<cmKtBP*>(bp)->cleanPartitionData();
  UiList<KtSwitch>::cursor_t s = nullptr;
  while (KtSwitch* sw = switchList.list().next(s)) static_cast<cmKtSwitch*>(sw)->cleanPartitionData();
  UiList<KtWire>::cursor_t w = nullptr;
  while (KtWire* wi = wireList.list().next(w)) static_cast<cmKtWire*>(wi)->cleanPartitionData();
}

cmKtBP* cmKtMachine::findBP(const char* id) {
  auto it = bpTable.find(string(id));
  return it == bpTable.end() ? nullptr : it->value;
}

cmKtSwitch* cmKtMachine::findSwitch(const char* id) {
  auto it = switchTable.find(string(id));
  return it == switchTable.end() ? nullptr : it->value;
}

cmKtWire* cmKtMachine::findWire(const char* id) {
  auto it = wireTable.find(string(id));
  return it == wireTable.end() ? nullptr : it->value;
}

// Takes internal coordinates, those of vt_loc, not the reported ones. Coordinates do not wrap
// round: a position outside the machine gives nullptr, as does a machine whose table has been
// wiped.
cmKtBP* cmKtMachine::bpAt(int32_t x, int32_t y, int32_t z) const {
  const int32_t X = machineSize.x, Y = machineSize.y, Z = machineSize.z;
  if (x < 0 || x >= X || y < 0 || y >= Y || z < 0 || z >= Z || BPs.empty()) return nullptr;
  return BPs[x + X * y + X * Y * z];
}

// ---- topology ----

int cmKtMachine::wireBPsAndSwitches() {
  // Switches are tied to their BPs before any wire is followed. A result of 1 means an id that
  // cannot be resolved and 4 means wiring that contradicts itself; both end the build.
  UiList<KtSwitch>::cursor_t s = nullptr;
  while (KtSwitch* k = switchList.list().next(s)) {
    cmKtSwitch* sw = static_cast<cmKtSwitch*>(k);
    cmKtBP* bp = findBP(sw->bp_id.c_str());
    if (bp == nullptr) {
      dprintfx(D_ALWAYS, "KT: ERROR - bp %s assigned to switch %s is not found in bp hash.\n", sw->bp_id.c_str(),
               sw->id().c_str());
      return 1;
    }
    sw->bp = bp;
    bp->switches.push_back(sw);
    dprintfx(D_KTVERBOSE, "KT: wireBPsAndSwitches() switch %s assigned to BP %s\n", sw->id().c_str(), bp->id().c_str());
  }
  UiList<KtWire>::cursor_t w = nullptr;
  while (KtWire* k = wireList.list().next(w)) {
    cmKtWire* wire = static_cast<cmKtWire*>(k);
    // Switches are looked up before BPs, so an id present in both tables is taken as a switch.
    auto resolve = [this](const string& id) -> KtRecord* {
      if (cmKtSwitch* sw = findSwitch(id.c_str())) return sw;
      return findBP(id.c_str());
    };
    KtRecord* from = resolve(wire->fromComponentId);
    if (from == nullptr) {
      dprintfx(D_ALWAYS, "KT: ERROR - wire's %s fromComponentId %s is not found in bp/switch hash.\n",
               wire->id().c_str(), wire->fromComponentId.c_str());
      return 1;
    }
    KtRecord* to = resolve(wire->toComponentId);
    if (to == nullptr) {
      dprintfx(D_ALWAYS, "KT: ERROR - wire's %s toComponentId %s is not found in bp/switch hash.\n", wire->id().c_str(),
               wire->toComponentId.c_str());
      return 1;
    }
    const bool fromBP = from->sub_type() == KT_SUBTYPE_BP, toBP = to->sub_type() == KT_SUBTYPE_BP;
    if (!fromBP && !toBP) {
      cmKtSwitch* a = static_cast<cmKtSwitch*>(from);
      cmKtSwitch* b = static_cast<cmKtSwitch*>(to);
      // computeBPOrderCycle() follows wires from switch to switch without looking at dim. This
      // check is what keeps its search within one dimension.
      if (a->dim != b->dim) {
        dprintfx(D_ALWAYS,
                 "KT: ERROR - Inconsistent data. Wire %s connects switch=%s dim=%d to switch=%s dim=%d of different "
                 "dimensions.\n",
                 wire->id().c_str(), a->id().c_str(), a->dim, b->id().c_str(), b->dim);
        return 4;
      }
    }
    if (fromBP && toBP) {
      dprintfx(D_ALWAYS, "KT: ERROR - Inconsistent data. Wire %s connects BP %s to BP %s. Illegal to connect two BPs.\n",
               wire->id().c_str(), from->id().c_str(), to->id().c_str());
      return 4;
    }
    wire->fromComponent = from;
    if (fromBP) static_cast<cmKtBP*>(from)->wiresFrom.push_back(wire);
    else static_cast<cmKtSwitch*>(from)->wiresFrom.push_back(wire);
    wire->toComponent = to;
    if (toBP) static_cast<cmKtBP*>(to)->wiresTo.push_back(wire);
    else static_cast<cmKtSwitch*>(to)->wiresTo.push_back(wire);
    // Runs only after both ends of the wire have been set.
    wire->noteEnds();
    dprintfx(D_KTVERBOSE, "KT: wireBPsAndSwitches() wire %s goes from %s %s to %s %s\n", wire->id().c_str(),
             fromBP ? "BP" : "switch", from->id().c_str(), toBP ? "BP" : "switch", to->id().c_str());
  }
  return 0;
}

namespace {

// Direction counts: only wires leaving a are examined, so a wire from b to a does not make this
// true. Callers that need a two-way link ask twice.
bool wiredTo(const cmKtSwitch* a, const cmKtSwitch* b) {
  for (const cmKtWire* w : a->wiresFrom)
    if (w->toComponent == b) return true;
  return false;
}

}  // namespace

// The range is half open: last points one past the final entry to compare.
bool cmKtMachine::SWinSWs(const cmKtSwitch* sw, cmKtSwitch* const* first, cmKtSwitch* const* last) {
  for (cmKtSwitch* const* p = first; p < last; ++p)
    if (*p == sw) return true;
  return false;
}

// Depth-first search for a ring that visits n different switches and returns to its start. At
// depth d, entries 0 to d of order are chosen; a dead end returns 1 and the caller tries its next
// wire, overwriting order[d + 1]. The first call passes depth -1, which starts from the switch of
// BPs[0]. After a failure order holds leftovers of the search.
int cmKtMachine::computeBPOrderCycle(KtSwitchDimension_t dim, int n, std::vector<cmKtSwitch*>& order, int depth) {
  if (depth < 0) {
    if (BPs.empty() || BPs[0] == nullptr) return 1;
    order[0] = BPs[0]->getSwitch(dim);
    if (order[0] == nullptr) return 1;
    return computeBPOrderCycle(dim, n, order, 0);
  }
  if (depth < n - 1) {
    for (cmKtWire* w : order[depth]->wiresFrom) {
      if (w->toComponent == nullptr || w->isToBP()) continue;
      cmKtSwitch* next = static_cast<cmKtSwitch*>(w->toComponent);
      // The range includes the current switch, so a wire leading back to it is skipped too.
      if (SWinSWs(next, order.data(), order.data() + depth + 1)) continue;
      order[depth + 1] = next;
      if (computeBPOrderCycle(dim, n, order, depth + 1) == 0) return 0;
    }
    return 1;
  }
  // A single switch needs no closing wire. For larger n the last switch must be wired to the
  // first, so A, B, C is accepted only if C has a wire to A.
  if (n == 1) return 0;
  return wiredTo(order[n - 1], order[0]) ? 0 : 1;
}

// Finds a ring whose switches also form two-way pairs, and rearranges it so that paired switches
// stand close together. It fails when the ring or one of the pairs is missing.
int cmKtMachine::computeBPOrderXOrder(KtSwitchDimension_t dim, int n, std::vector<cmKtSwitch*>& order) {
  int rc = computeBPOrderCycle(dim, n, order, -1);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "KT: ERROR - computeBPOrderXOrder() cycle not detected at dim=%d, err=%d\n", dim, rc);
    return rc;
  }
  if (n >= 2) {
    int first = -1;
    // Looks for two neighbours wired in both directions; the modulo also tries the last switch
    // with the first. Rotation then puts this pair at positions 0 and 1 and leaves the ring itself
    // unchanged.
    for (int i = 0; i < n && first < 0; ++i) {
      cmKtSwitch* a = order[i];
      cmKtSwitch* b = order[(i + 1) % n];
      if (wiredTo(a, b) && wiredTo(b, a)) first = i;
    }
    if (first < 0) {
      dprintfx(D_ALWAYS, "KT: ERROR - computeBPOrderXOrder() KT split wires incorrectly configured.\n");
      return 1;
    }
    if (first > 0) std::rotate(order.begin(), order.begin() + first, order.end());
  }
  // The other pairs mirror each other around the ring. For n = 8 they are positions 2 and 7, 3 and
  // 6, 4 and 5. For n = 5 only 2 and 4 are checked, which leaves 3 without a partner.
  for (int k = 2; k <= n / 2; ++k) {
    cmKtSwitch* a = order[k];
    cmKtSwitch* b = order[n + 1 - k];
    if (!wiredTo(a, b) || !wiredTo(b, a)) {
      dprintfx(D_ALWAYS, "KT: ERROR - computeBPOrderXOrder() KT split wires incorrectly configured.\n");
      return 1;
    }
  }
  if (n >= 3) {
    // The interleaving reads from a copy because it overwrites order as it goes. For n = 8 the
    // result is s0 s1 s7 s2 s6 s3 s5 s4; for n = 5 it is s0 s1 s4 s2, with the unpaired s3 added
    // last.
    std::vector<cmKtSwitch*> s(order);
    for (int c = 0; c <= n / 2 - 1; ++c) {
      order[2 * c] = s[(n - c) % n];
      order[2 * c + 1] = s[c + 1];
    }
    if (n % 2) order[n - 1] = s[(n + 1) / 2];
  }
  return 0;
}

// Orders the BPs along one dimension. If no ring is found it returns before applyBPOrder(), so the
// positions stay as they were.
int cmKtMachine::orderBPsRelativeToTopology(KtSwitchDimension_t dim) {
  const int n = dim == KT_DIM_X ? machineSize.x : dim == KT_DIM_Y ? machineSize.y : machineSize.z;
  std::vector<cmKtSwitch*> order(n, nullptr);
  int rc;
  if (dim == KT_DIM_X) {
    rc = computeBPOrderXOrder(dim, n, order);
    // X first tries the paired layout and falls back to a plain ring. The search is run afresh
    // because the failed attempt may have left order rotated or incomplete.
    if (rc != 0) rc = computeBPOrderCycle(dim, n, order, -1);
  } else {
    rc = computeBPOrderCycle(dim, n, order, -1);
  }
  if (rc != 0) return rc;
  dprintfx(D_ALWAYS, "VT: KT: orderBPsRelativeToTopology dim=%d dim_size=%d\n", dim, n);
  for (cmKtSwitch* sw : order)
    dprintfx(D_ALWAYS, "VT: KT: switch=%s bp=%s\n", sw->id().c_str(), sw->bp ? sw->bp->id().c_str() : "");
  applyBPOrder(order, dim);
  return 0;
}

int cmKtMachine::orderBPsRelativeToTopology() {
  orderBPsRelativeToTopology(KT_DIM_X);
  orderBPsRelativeToTopology(KT_DIM_Y);
  orderBPsRelativeToTopology(KT_DIM_Z);
  printBPOrders();
  return 0;
}

// Moves whole planes of BPs: only the dim coordinate of each ordered BP is used, so the ring found
// from one BP rearranges every line along that axis.
int cmKtMachine::applyBPOrder(const std::vector<cmKtSwitch*>& order, KtSwitchDimension_t dim) {
  const int32_t X = machineSize.x, Y = machineSize.y, Z = machineSize.z;
  auto at = [&](int32_t i) -> cmKtBP* { return i >= 0 && i < static_cast<int32_t>(BPs.size()) ? BPs[i] : nullptr; };
  auto orderBP = [&](int32_t i) -> cmKtBP* { return order[i] ? order[i]->bp : nullptr; };
  // Entry i holds the old coordinate that moves to new position i, or -1 if unknown. With X = 4
  // and ordered BPs at old x 0, 2, 1, 3, the new plane x = 1 takes the BPs that were at x = 2. The
  // other two axes are read from the current table.
  std::vector<int32_t> xs(X), ys(Y), zs(Z);
  for (int32_t i = 0; i < X; ++i) {
    cmKtBP* bp = dim == KT_DIM_X ? orderBP(i) : at(i);
    xs[i] = bp ? bp->vt_loc.x : -1;
  }
  for (int32_t j = 0; j < Y; ++j) {
    cmKtBP* bp = dim == KT_DIM_Y ? orderBP(j) : at(X * j);
    ys[j] = bp ? bp->vt_loc.y : -1;
  }
  for (int32_t k = 0; k < Z; ++k) {
    cmKtBP* bp = dim == KT_DIM_Z ? orderBP(k) : at(X * Y * k);
    zs[k] = bp ? bp->vt_loc.z : -1;
  }
  // The new layout is built in a separate table because BPs is still being read through at();
  // writing in place would lose BPs not yet moved.
  std::vector<cmKtBP*> table(BPs.size(), nullptr);
  for (int32_t x = 0; x < X; ++x)
    for (int32_t y = 0; y < Y; ++y)
      for (int32_t z = 0; z < Z; ++z) {
        if (xs[x] < 0 || ys[y] < 0 || zs[z] < 0) continue;
        cmKtBP* bp = at(xs[x] + X * ys[y] + X * Y * zs[z]);
        if (bp == nullptr) continue;
        const int32_t idx = x + X * y + X * Y * z;
        table[idx] = bp;
        bp->vt_loc = Size3D(x, y, z);
        // vt_loc, the slot and this map must change together, or a refresh would apply reported
        // values to the wrong BP.
        rmToVTloc[bp->rm_loc.x + X * bp->rm_loc.y + X * Y * bp->rm_loc.z] = idx;
      }
  int rc = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i] == nullptr && rc == 0) {
      dprintfx(D_ALWAYS, "KT: ERROR - applyBPOrder() BP structure missing BP. Perhaps order[] is corrupt\n");
      rc = 1;
    }
    BPs[i] = table[i];
  }
  return rc;
}

int cmKtMachine::printBPOrders() {
  const int32_t X = machineSize.x, Y = machineSize.y, Z = machineSize.z, N = X * Y * Z;
  auto line = [&](int32_t x, int32_t y, int32_t z) {
    const int32_t i = x + X * y + X * Y * z;
    dprintfx(D_ALWAYS, "VT: KT: BPs[%d]=%s\n", i, BPs[i] ? BPs[i]->id().c_str() : "");
  };
  dprintfx(D_ALWAYS, "VT: KT: %d BPs ordered along X-lines:\n", N);
  for (int32_t z = 0; z < Z; ++z)
    for (int32_t y = 0; y < Y; ++y)
      for (int32_t x = 0; x < X; ++x) line(x, y, z);
  dprintfx(D_ALWAYS, "VT: KT: %d BPs ordered along Y-lines:\n", N);
  for (int32_t z = 0; z < Z; ++z)
    for (int32_t x = 0; x < X; ++x)
      for (int32_t y = 0; y < Y; ++y) line(x, y, z);
  dprintfx(D_ALWAYS, "VT: KT: %d BPs ordered along Z-lines:\n", N);
  for (int32_t y = 0; y < Y; ++y)
    for (int32_t x = 0; x < X; ++x)
      for (int32_t z = 0; z < Z; ++z) line(x, y, z);
  return 0;
}

// a and b are the two fixed coordinates in axis order: (y,z) for an X-line, (x,z) for Y and (x,y)
// for Z. In a 4x2x3 machine the X-line at y = 1, z = 2 is 1*3 + 2 = 5, the last of six. There is
// no range check, and the tables exist only in full mode.
std::vector<cmKtWire*>& cmKtMachine::wireLine(KtSwitchDimension_t dim, int32_t a, int32_t b) {
  if (dim == KT_DIM_X) return wireIndexToWire_X[a * machineSize.z + b];
  if (dim == KT_DIM_Y) return wireIndexToWire_Y[a * machineSize.z + b];
  return wireIndexToWire_Z[a * machineSize.y + b];
}

// Returns nullptr when there are no recorded ends or when their number differs from the wires now
// on the line. Only the lengths are compared, so it cannot notice a wire swapped for another.
const std::vector<cmKtMachine::WireEnds>* cmKtMachine::wireEndsLine(KtSwitchDimension_t dim, int32_t a, int32_t b) {
  std::vector<std::vector<WireEnds>>& t = dim == KT_DIM_X ? wireEnds_X : dim == KT_DIM_Y ? wireEnds_Y : wireEnds_Z;
  if (t.empty()) return nullptr;
  const int32_t at = dim == KT_DIM_Z ? a * machineSize.y + b : a * machineSize.z + b;
  const std::vector<WireEnds>& ends = t[at];
  return ends.size() == wireLine(dim, a, b).size() ? &ends : nullptr;
}

// Writes a compact copy of each wire's ends and ports, in the same order as the wire lines, so
// entry i of both belongs to the same wire. It must therefore run after the lines have been
// sorted.
void cmKtMachine::noteWireEnds() {
  for (auto* t : {&wireEnds_X, &wireEnds_Y, &wireEnds_Z}) t->clear();
  endSwitches.clear();
  std::unordered_map<const KtRecord*, uint32_t> indexOf;
  // Encodes an end as one number: no component, a BP, or KT_END_SWITCH plus an index into
  // endSwitches. A switch gets its index when first met, and the map gives the same index to every
  // later wire that touches it.
  auto end = [&](KtRecord* c, cmKtSwitch* sw) -> uint32_t {
    if (c == nullptr) return KT_END_NONE;
    if (sw == nullptr) return KT_END_BP;
    auto [it, added] = indexOf.emplace(sw, static_cast<uint32_t>(endSwitches.size()));
    if (added) endSwitches.push_back(sw);
    return KT_END_SWITCH + it->second;
  };
  bool sameIds = true;
  auto note = [&](const std::vector<std::vector<cmKtWire*>>& lines, std::vector<std::vector<WireEnds>>& t) {
    t.resize(lines.size());
    for (size_t l = 0; l < lines.size(); ++l) {
      t[l].reserve(lines[l].size());
      for (cmKtWire* w : lines[l]) {
        cmKtSwitch* to = w->toSwitch();
        if (to != nullptr && to->id() != w->toComponentId) sameIds = false;
        t[l].push_back({end(w->toComponent, to), end(w->fromComponent, w->fromSwitch()), w->toPort, w->fromPort});
      }
    }
  };
  note(wireIndexToWire_X, wireEnds_X);
  note(wireIndexToWire_Y, wireEnds_Y);
  note(wireIndexToWire_Z, wireEnds_Z);
  // The records identify a switch by index alone, so a single wire whose toComponentId differs
  // from its switch's id discards them all, and wireEndsLine() then returns nullptr.
  if (sameIds) return;
  for (auto* t : {&wireEnds_X, &wireEnds_Y, &wireEnds_Z}) t->clear();
  endSwitches.clear();
}

// One step of an insertion sort that keeps the line ascending. Wires that compare equal are walked
// past as well, so a new wire goes in front of the equal ones already there.
void cmKtMachine::insertWireToWireIndex(cmKtWire* wire, std::vector<cmKtWire*>& line) {
  line.push_back(wire);
  size_t i = line.size() - 1;
  // Walk back to the first entry that orders before the new wire; it goes right after it.
  while (i > 0 && !(*line[i - 1] < *wire)) {
    line[i] = line[i - 1];
    --i;
  }
  line[i] = wire;
}

void cmKtMachine::computeWireIndices() {
  const int32_t X = machineSize.x, Y = machineSize.y, Z = machineSize.z;
  // A wire is filed under the position of the BP it starts from, using vt_loc, so moving BPs later
  // would make the index stale.
  auto lineOf = [&](cmKtBP* bp, int32_t dim) -> std::vector<cmKtWire*>& {
    const Size3D& l = bp->vt_loc;
    if (dim == KT_DIM_X) return wireLine(KT_DIM_X, l.y, l.z);
    if (dim == KT_DIM_Y) return wireLine(KT_DIM_Y, l.x, l.z);
    return wireLine(KT_DIM_Z, l.x, l.y);
  };
  for (int32_t x = 0; x < X; ++x)
    for (int32_t y = 0; y < Y; ++y)
      for (int32_t z = 0; z < Z; ++z) {
        cmKtBP* bp = BPs[x + X * y + X * Y * z];
        if (bp == nullptr) continue;
        // Only outgoing wires are gathered. A linked wire has exactly one starting component, so
        // it enters the index once, either through a switch or directly through a BP.
        for (cmKtSwitch* sw : bp->switches)
          for (cmKtWire* w : sw->wiresFrom) insertWireToWireIndex(w, lineOf(bp, sw->dim));
        for (cmKtWire* w : bp->wiresFrom) insertWireToWireIndex(w, lineOf(bp, w->ktDimension()));
      }
  // Positions are numbered only after all insertions, since each insertion may shift wires already
  // in the line.
  for (auto* table : {&wireIndexToWire_X, &wireIndexToWire_Y, &wireIndexToWire_Z})
    for (auto& line : *table)
      for (size_t i = 0; i < line.size(); ++i) line[i]->lineIndex = static_cast<int32_t>(i);
  noteWireEnds();
  // Tested up front so that the nested loops are skipped when their output would be dropped.
  if (Printer::enabled(D_CONFIG) && Printer::enabled(D_KTVERBOSE)) {
    auto print = [](const std::vector<std::vector<cmKtWire*>>& table, int32_t rows, int32_t cols, const char* name) {
      for (int32_t a = 0; a < rows; ++a)
        for (int32_t b = 0; b < cols; ++b) {
          const auto& line = table[a * cols + b];
          for (size_t i = 0; i < line.size(); ++i)
            dprintfx(D_KTVERBOSE, "KT: wireIndexToWire_%s[%d][%d][%d]=%s\n", name, a, b, static_cast<int>(i),
                     line[i]->id().c_str());
        }
    };
    print(wireIndexToWire_X, Y, Z, "X");
    print(wireIndexToWire_Y, X, Z, "Y");
    print(wireIndexToWire_Z, X, Y, "Z");
  }
}

// ---- shapes ----

void cmKtMachine::computeSizeToShapes() {
  int32_t a = machineSize.x, b = machineSize.y, c = machineSize.z;
  // Sorts the sides so that a <= b <= c. With x <= y <= z in the loops below, each shape is listed
  // once in ascending form and its rotations are left to addValidRotationsOf().
  if (a > b) std::swap(a, b);
  if (a > c) std::swap(a, c);
  if (b > c) std::swap(b, c);
  const int32_t N = bpCount();
  sizeToShapes.assign(N + 1, {});
  for (int32_t x = 1; x <= a; ++x)
    for (int32_t y = x; y <= b; ++y)
      for (int32_t z = y; z <= c; ++z) sizeToShapes[x * y * z].push_back(Size3D(x, y, z));
  // A size with no exact shape borrows those of the next larger size that has some. Going
  // downwards lets this carry across several gaps, and entry N is never empty because it holds the
  // whole machine. In a 4x2x2 machine size 5 gets 1x2x3 from size 6, and size 7 gets 1x2x4 and
  // 2x2x2 from size 8.
  for (int32_t n = N - 1; n >= 0; --n)
    if (sizeToShapes[n].empty()) sizeToShapes[n] = sizeToShapes[n + 1];
}

// Appends to out without clearing it, so shapes can be gathered over several calls.
void cmKtMachine::addValidRotationsOf(const Size3D& s, std::vector<Size3D>& out) const {
  const Size3D rotations[6] = {Size3D(s.x, s.y, s.z), Size3D(s.x, s.z, s.y), Size3D(s.y, s.z, s.x),
                               Size3D(s.y, s.x, s.z), Size3D(s.z, s.x, s.y), Size3D(s.z, s.y, s.x)};
  for (const Size3D& r : rotations) {
    // Equal sides produce equal rotations: 2x2x1 has three distinct ones, not six. Entries from
    // earlier calls are skipped as well.
    if (std::find(out.begin(), out.end(), r) != out.end()) continue;
    if (r.x <= machineSize.x && r.y <= machineSize.y && r.z <= machineSize.z) {
      out.push_back(r);
      continue;
    }
    string text;
    dprintfToBuf(text, D_ERROR, "shape %dx%dx%d does not fit machine %dx%dx%d.\n", r.x, r.y, r.z, machineSize.x,
                 machineSize.y, machineSize.z);
    dprintfx(D_CONFIG, "KT: addValidRotationsOf: %s", text.c_str());
    // A rotation that does not fit is also recorded as a scheduling reason, not just logged.
    SchedulingReasons::add(text);
  }
}

// Higher is better. Spanning the machine in y or z counts most, then a side of 1 in y or z, then a
// larger y + z, then a smaller volume. In a 4x4x4 machine 2x4x1 scores 10000000 + 1000000 + 5000 +
// 991 = 11005991 and beats 1x4x2 with 10006991.
int32_t cmKtMachine::rotationScore(const Size3D& s) const {
  const int32_t Y = machineSize.y, Z = machineSize.z;
  return 10000000 * ((s.y == Y) + (s.z == Z)) + 1000000 * ((s.y == 1) + (s.z == 1)) + 1000 * (s.y + s.z) + 999 -
         s.x * s.y * s.z;
}

void cmKtMachine::sortShapesByRotationPreference(std::vector<Size3D>& shapes) const {
  // Stable, so shapes with equal scores keep the order in which they were added; 2x4x1 and 2x1x4
  // tie in a 4x4x4 machine.
  std::stable_sort(shapes.begin(), shapes.end(),
                   [this](const Size3D& a, const Size3D& b) { return rotationScore(a) > rotationScore(b); });
}
