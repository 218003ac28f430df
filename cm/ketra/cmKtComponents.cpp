/*
 * Builds and refreshes the model's hardware parts from values read from the bridge: base
 * partitions with their node cards and I/O nodes, and the switches and wires between them. Each
 * part is first given its identity by initResources, after which updateResources brings in the
 * changing state; a base partition passes both down to its cards, and a card to its I/O nodes. An
 * update cannot add parts: an id it does not find ends it with KT_RC_CHANGED, and the parts have
 * to be built anew. cleanPartitionData takes the partition use off a part but keeps its identity
 * and hardware state.
 */
#include "cm/ketra/cmKtComponents.h"

#include "cm/ketra/cmKtMachine.h"
#include "log/Printer.h"

namespace {

const char* const kNodeCardInitSig = "KtManager::return_codes cmKtNodeCard::initResources(cmKtBP*, rm_nodecard_t*)";
const char* const kNodeCardUpdateSig = "KtManager::return_codes cmKtNodeCard::updateResources(rm_nodecard_t*)";
const char* const kIONodeInitSig = "KtManager::return_codes cmKtIONode::initResources(cmKtNodeCard*, rm_ionode_t*)";
const char* const kIONodeUpdateSig = "KtManager::return_codes cmKtIONode::updateResources(rm_ionode_t*)";

const char* yn(int32_t flag) { return flag ? "Y" : "N"; }

// The level is tested first because text() would otherwise build its strings for a message nobody
// sees.
void logNodeCardCounters(const cmKtNodeCard& nc, const char* sig) {
  if (!Printer::enabled(D_KTVERBOSE)) return;
  dprintfx(D_KTVERBOSE, "KT: NC=%s: ex: %s in %s\n", nc.fullName.c_str(), nc.exclusive.text().c_str(), sig);
  dprintfx(D_KTVERBOSE, "KT: NC=%s: ru: %s in %s\n", nc.fullName.c_str(), nc.steps_running.text().c_str(), sig);
}

void logIONodeCounter(const cmKtIONode& ion, const char* sig) {
  if (!Printer::enabled(D_KTVERBOSE)) return;
  dprintfx(D_KTVERBOSE, "KT: ION=%s: %s in %s\n", ion.fullName.c_str(), ion.exclusive.text().c_str(), sig);
}

}  // namespace

// Up to 32 I/O nodes, each step's threshold times its result is 512: 8 I/O nodes give 64, and 20
// count as 16 and give 32. Fewer than 4, none included, give the whole 512.
int32_t kt_min_partition_size(int32_t io_nodes) {
  if (io_nodes >= 32) return 16;
  if (io_nodes >= 16) return 32;
  if (io_nodes >= 8) return 64;
  if (io_nodes >= 4) return 128;
  return 512;
}

// A base partition that reports up counts as in error unless field2010 is 16; any other state
// passes unchanged. Both the stored state and the test for re-reading cards go through here, so
// they cannot disagree.
int32_t kt_effective_bp_state(int32_t state, int32_t field2010) {
  return (state == KT_UP && field2010 != 16) ? KT_ERROR : state;
}

// Real and virtual amounts are reset separately; clearing just one would leave use behind in the
// other.
void kt_zero_counter(ResourceAmount<int>& counter) {
  counter.setReal(0);
  counter.resetVirtual(0);
}

// ---- I/O node ----

void cmKtIONode::initResources(const cmKtNodeCard& nc, const KtIONodeValues& v) {
  _id = v.id.c_str();
  // Built on the card's full name, which must therefore be set before its I/O nodes are
  // initialised.
  fullName = nc.fullName + "-" + _id;
  nodeCardId = nc.id();
  ipAddress = v.ip.c_str();
  dprintfx(D_KTVERBOSE, "KT: ION=%s IP=%s\n", fullName.c_str(), ipAddress.c_str());
  logIONodeCounter(*this, kIONodeInitSig);
}

void cmKtIONode::updateResources(const KtIONodeValues& v) {
  currentPartitionId = v.partitionId.c_str();
  currentPartitionState = rm_to_KtPartitionState_t(v.partitionState);
  dprintfx(D_KTVERBOSE, "KT: updateResources() IONode=%s IP=%s currentPartitionId/State=%s/%s\n", fullName.c_str(),
           ipAddress.c_str(), currentPartitionId.c_str(), enum_to_string(currentPartitionState));
  // Only an I/O node whose partition is not free (raw state 0) is worth a line in the permanent
  // log.
  if (v.partitionState != 0)
    dprintfx(D_ALWAYS, "VT: KT: ION=%s PT=%s(%s)\n", fullName.c_str(), v.partitionId.c_str(),
             enum_to_string(currentPartitionState));
  logIONodeCounter(*this, kIONodeUpdateSig);
}

void cmKtIONode::cleanPartitionData() {
  kt_zero_counter(exclusive);
  kt_zero_counter(reserved);
  currentPartitionId = "";
  currentPartitionState = rm_to_KtPartitionState_t(0);
  logIONodeCounter(*this, "void cmKtIONode::cleanPartitionData()");
}

// ---- quarter ----

void cmKtQuarter::cleanPartitionData() {
  kt_zero_counter(steps);
  kt_zero_counter(reserved);
}

// ---- node card ----

void cmKtNodeCard::initResources(const cmKtBP& bp, const KtNodeCardValues& v) {
  _id = v.id.c_str();
  fullName = bp.id() + "-" + _id;
  bpId = bp.id();
  ktNodeCardQuarter(v.quarter);
  ioNodeCount = v.ioNodeCount;
  ktNodeCardState(v.state);
  sdb = v.sdb;
  UiList<KtIONode>::cursor_t cur = nullptr;
  // Bounded by both the reported count and the values delivered: a count of 8 with 4 entries makes
  // 4 I/O nodes, while ioNodeCount stays 8.
  for (int32_t i = 0; i < ioNodeCount && i < static_cast<int32_t>(v.ioNodes.size()); ++i) {
    cmKtIONode* ion = new cmKtIONode();
    ion->initResources(*this, v.ioNodes[i]);
    // The same object goes into the list and into the plain vector that the lookups and the
    // clean-up walk.
    ioNodeList.insert_last(ion, cur);
    io_nodes.push_back(ion);
  }
  dprintfx(D_ALWAYS, "VT: KT: NC=%s Quarter = %d ionodeCount = %d\n", fullName.c_str(), v.quarter, ioNodeCount);
  logNodeCardCounters(*this, kNodeCardInitSig);
}

cmKtIONode* cmKtNodeCard::findIONode(const char* id) const {
  for (cmKtIONode* ion : io_nodes)
    if (ion->id() == id) return ion;
  return nullptr;
}

int32_t cmKtNodeCard::updateResources(const KtNodeCardValues& v) {
  // Taken before the fields are overwritten, as the test below compares old with new.
  const int32_t oldCount = ioNodeCount, oldState = state, oldSdb = sdb;
  ioNodeCount = v.ioNodeCount;
  ktNodeCardState(v.state);
  currentPartitionId = v.partitionId.c_str();
  currentPartitionState(v.partitionState);
  sdb = v.sdb;
  // I/O nodes are refreshed only if the card is or was not up, has or had sdb set, or changed its
  // count. The old values matter: when sdb goes from 1 to 0, this pass still runs and brings the
  // I/O nodes their new partition data; with 0 both times the next update skips them.
  if (ioNodeCount > 0 &&
      (state != KT_UP || oldState != KT_UP || sdb || oldSdb || ioNodeCount != oldCount)) {
    for (int32_t i = 0; i < ioNodeCount && i < static_cast<int32_t>(v.ioNodes.size()); ++i) {
      const KtIONodeValues& iv = v.ioNodes[i];
      if (iv.id.empty()) continue;
      cmKtIONode* ion = findIONode(iv.id.c_str());
      if (ion == nullptr) {
        dprintfx(D_ALWAYS, "ERROR in %s: failed to locate ionode %s! Must re-init.\n", kNodeCardUpdateSig, iv.id.c_str());
        // The card's own fields and any earlier I/O nodes already hold new values here, so after
        // this result the card is only partly updated.
        return KT_RC_CHANGED;
      }
      ion->updateResources(iv);
    }
  }
  if (v.partitionState != 0)
    dprintfx(D_ALWAYS, "VT: KT: NC=%s SDB=%s PT=%s(%s)\n", fullName.c_str(), yn(v.sdb), v.partitionId.c_str(),
             enum_to_string(rm_to_KtPartitionState_t(v.partitionState)));
  logNodeCardCounters(*this, kNodeCardUpdateSig);
  return KT_RC_OK;
}

// The quarter is not touched, because its counters are shared with other cards; the base partition
// clears its quarters itself.
void cmKtNodeCard::cleanPartitionData() {
  for (cmKtIONode* ion : io_nodes) ion->cleanPartitionData();
  kt_zero_counter(exclusive);
  kt_zero_counter(steps_running);
  kt_zero_counter(reserved);
  kt_zero_counter(reserved_part);
  currentPartitionId = "";
  currentPartitionState(0);
  reuseWeight = 0;
}

// ---- base partition ----

cmKtBP::~cmKtBP() {
  // The cards outlive the block when another holds them.
  for (cmKtNodeCard* nc : nodeCardsInOrder) nc->reuseWeight.unbind();
}

void cmKtBP::initResources(const KtBPValues& v, const std::vector<KtNodeCardValues>& cards) {
  const int32_t st = kt_effective_bp_state(v.state, v.field2010);
  sdb = v.sdb;
  basePartitionState(st);
  // Must precede the loop over the cards, which build their full names from this id.
  _id = v.id.c_str();
  rm_loc = vt_loc = v.loc;
  int32_t total = 0;
  UiList<KtNodeCard>::cursor_t cur = nullptr;
  nodeCardsInOrder.reserve(nodeCardsInOrder.size() + cards.size());
  for (const KtNodeCardValues& cv : cards) {
    cmKtNodeCard* nc = new cmKtNodeCard();
    nc->initResources(*this, cv);
    // The result needs no check: the I/O nodes were just made from these same values, so each id
    // is found. They receive partition data here only if the card is not up or has sdb set.
    nc->updateResources(cv);
    // A card in KT_NO_QUARTER (4) joins none; the test also keeps the index within the quarters.
    if (nc->quarterIndex >= KT_Q1 && nc->quarterIndex <= KT_Q4) {
      nc->quarter = &quarters[nc->quarterIndex];
      nc->quarter->addNodeCard(nc);
    }
    // One card, three ways to reach it: the list, the vector in order of arrival and the table by
    // id. A card added to only some of them would be missed by part of the code.
    nodeCardList.insert_last(nc, cur);
    nodeCardsInOrder.push_back(nc);
    nodeCardTable.insert(nc->id(), nc);
    total += nc->ioNodeCount;
  }
  // The cards' weights laid out in one block (the values they hold move with them).
  std::vector<int32_t> weights(nodeCardsInOrder.size());
  // The values are copied before the swap, and the cards bound after it, to addresses in the block
  // now in cardWeights. That vector must not be resized while cards are bound, or their pointers
  // would dangle. A previous block lives on in the local vector until all cards are rebound.
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = nodeCardsInOrder[i]->reuseWeight;
  cardWeights.swap(weights);
  for (size_t i = 0; i < cardWeights.size(); ++i) nodeCardsInOrder[i]->reuseWeight.bind(&cardWeights[i]);
  ioNodeCount = total;
  minPartitionSize = kt_min_partition_size(total);
  dprintfx(D_ALWAYS,
           "VT: KT: BP=%s rm_loc = (%d,%d,%d) nodecard_count = %d ionode_count = %d min_partition_size = %d\n",
           _id.c_str(), rm_loc.x, rm_loc.y, rm_loc.z, static_cast<int>(cards.size()), ioNodeCount, minPartitionSize);
}

// False only when the base partition was up and still is, sdb was and is 0, and mode is not 2. It
// compares new values with stored ones, so it has to be asked before an update overwrites them.
bool cmKtBP::rereadsNodeCards(const KtBPValues& v, int mode) const {
  const int32_t st = kt_effective_bp_state(v.state, v.field2010);
  return !(st == KT_UP && state == KT_UP && v.sdb == 0 && sdb == 0 && mode != 2);
}

int32_t cmKtBP::updateResources(const KtBPValues& v, const std::vector<KtNodeCardValues>& cards, int mode) {
  // Decided first, since the lines below replace the state and sdb it looks at.
  const bool reread = rereadsNodeCards(v, mode);
  currentPartitionId = v.partitionId.c_str();
  basePartitionState(kt_effective_bp_state(v.state, v.field2010));
  basePartitionCnodeMemory(v.cnodeMemory);
  currentPartitionState(v.partitionState);
  sdb = v.sdb;
  int32_t rc = KT_RC_OK;
  // When no re-read is due, the cards passed in are ignored and the I/O node count and minimum
  // size stay as they were.
  if (reread) {
    int32_t total = 0;
    for (const KtNodeCardValues& cv : cards) {
      if (cv.id.empty()) continue;
      cmKtNodeCard* nc = findNodeCard(cv.id.c_str());
      if (nc == nullptr) {
        dprintfx(D_ALWAYS, "ERROR in %s: failed to locate nodecard %s! Must re-init.\n",
                 "KtManager::return_codes cmKtBP::updateResources(rm_BP_t*, int)", cv.id.c_str());
        // Leaves the old I/O node count and minimum size standing beside the new state: the totals
        // are set only after a full pass.
        return KT_RC_CHANGED;
      }
      if (nc->updateResources(cv) == KT_RC_CHANGED) return KT_RC_CHANGED;
      total += nc->ioNodeCount;
    }
    ioNodeCount = total;
    minPartitionSize = kt_min_partition_size(total);
  }
  dprintfx(D_ALWAYS, "VT: KT: BP=%s SDB=%s PT=%s(%s)\n", _id.c_str(), yn(v.sdb), v.partitionId.c_str(),
           enum_to_string(rm_to_KtPartitionState_t(v.partitionState)));
  return rc;
}

cmKtNodeCard* cmKtBP::findNodeCard(const char* id) {
  auto it = nodeCardTable.find(string(id));
  return it == nodeCardTable.end() ? nullptr : it->value;
}

// Collects the cards in list order; a null cursor starts at the head. The vector is a copy of
// pointers, so it gives no claim on the cards.
std::vector<cmKtNodeCard*> cmKtBP::nodeCards() const {
  std::vector<cmKtNodeCard*> out;
  UiList<KtNodeCard>::cursor_t cur = nullptr;
  while (KtNodeCard* nc = nodeCardList.list().next(cur)) out.push_back(static_cast<cmKtNodeCard*>(nc));
  return out;
}

void cmKtBP::cleanPartitionData() {
  // Each card clears its own I/O nodes in turn. Switches and wires are not reached from here and
  // have their own clean-up.
  for (cmKtNodeCard* nc : nodeCards()) nc->cleanPartitionData();
  for (cmKtQuarter& q : quarters) q.cleanPartitionData();
  kt_zero_counter(exclusive);
  kt_zero_counter(steps_running);
  kt_zero_counter(reserved);
  kt_zero_counter(reserved_part);
  currentPartitionId = "";
  currentPartitionState(0);
  reuseWeight = 0;
}

cmKtSwitch* cmKtBP::getSwitch(KtSwitchDimension_t dim) const {
  for (cmKtSwitch* s : switches)
    if (s->dim == dim) return s;
  return nullptr;
}

cmKtWire* cmKtBP::toSwitchWire(KtSwitchDimension_t dim) const {
  // A wire's end may be a base partition or a switch, so isToBP is asked before the cast; reading
  // dim from a base partition would be undefined. A wire whose end is not yet linked is passed
  // over.
  for (cmKtWire* w : wiresFrom)
    if (w->toComponent && !w->isToBP() && static_cast<cmKtSwitch*>(w->toComponent)->dim == dim) return w;
  return nullptr;
}

// The mirror of toSwitchWire: it looks at the arriving wires and tests their source end. Null if
// no switch of that dimension feeds this base partition.
cmKtWire* cmKtBP::fromSwitchWire(KtSwitchDimension_t dim) const {
  for (cmKtWire* w : wiresTo)
    if (w->fromComponent && !w->isFromBP() && static_cast<cmKtSwitch*>(w->fromComponent)->dim == dim) return w;
  return nullptr;
}

// ---- switch ----

void cmKtSwitch::initResources(const KtSwitchValues& v) {
  _id = v.id.c_str();
  bp_id = v.bpId.c_str();
  ktSwitchDimension(v.dim);
  dprintfx(D_KTWIRING, "KT: switch_id=%s bp_id=%s dim=%s (in init)\n", _id.c_str(), bp_id.c_str(), enum_to_string(dim));
}

// The ports come in the order to, from: p1 is where the connection leads and p2 where it starts. A
// null partition id is stored as empty text.
void cmKtSwitch::addConnection(int32_t p1, int32_t p2, const char* partitionId, int32_t partitionState) {
  KtPortConnection* c = new KtPortConnection();
  c->fromSwitchPort(p2);
  c->toSwitchPort(p1);
  c->partitionId = partitionId ? partitionId : "";
  c->currentPartitionState(partitionState);
  UiList<KtPortConnection>::cursor_t cur = nullptr;
  connections.insert_last(c, cur);
  if (Printer::enabled(D_CONFIG))
    dprintfx(D_KTWIRING, "KT:   conn: from=%s to=%s partId=%s partState=%s\n", enum_to_string(c->fromPort),
             enum_to_string(c->toPort), c->partitionId.c_str(), enum_to_string(c->partitionState));
}

void cmKtSwitch::updateResources(const KtSwitchValues& v) {
  ktSwitchState(v.state);
  // The bridge's connections replace the old ones; without the clear each update would append them
  // again.
  connections.clearList();
  if (Printer::enabled(D_CONFIG))
    dprintfx(D_KTWIRING, "KT: switch_id=%s state=%s (in update)\n", _id.c_str(), kt_component_state_string(state));
  for (const KtPortConnectionValues& c : v.connections)
    addConnection(c.p1, c.p2, c.partitionId.c_str(), c.partitionState);
}

void cmKtSwitch::cleanPartitionData() { connections.clearList(); }

// ---- wire ----

void cmKtWire::initResources(const KtWireValues& v) {
  _id = v.id.c_str();
  fromComponentId = v.fromComponentId.c_str();
  fromPort = rm_to_KtPort_t(v.fromPort);
  toComponentId = v.toComponentId.c_str();
  toPort = rm_to_KtPort_t(v.toPort);
  dprintfx(D_KTVERBOSE, "KT: initResources() Wire id = %s from %s:%d to %s:%d\n", _id.c_str(), fromComponentId.c_str(),
           fromPort, toComponentId.c_str(), toPort);
}

// Refreshes state and partition but not the ends, so a wire that now leads elsewhere is not
// noticed here.
void cmKtWire::updateResources(const KtWireValues& v) {
  ktWireState(v.state);
  currentPartitionId = v.partitionId.c_str();
  currentPartitionState(v.partitionState);
  if (Printer::enabled(D_KTWIRING))
    dprintfx(D_KTWIRING, "KT: updateResources() Wire=%s from %s:%d to %s:%d curPart=%s state=%d\n", _id.c_str(),
             fromComponentId.c_str(), fromPort, toComponentId.c_str(), toPort, currentPartitionId.c_str(),
             partitionState);
}

void cmKtWire::cleanPartitionData() {
  kt_zero_counter(exclusive);
  kt_zero_counter(reserved);
  currentPartitionId = "";
  currentPartitionState(0);
  reuseWeight = 0;
}

// The source end is tried first, then the target. A wire with a base partition or nothing at both
// ends has no dimension and is logged as an error.
KtSwitchDimension_t cmKtWire::ktDimension() const {
  if (fromComponent && !isFromBP()) return static_cast<cmKtSwitch*>(fromComponent)->dim;
  if (toComponent && !isToBP()) return static_cast<cmKtSwitch*>(toComponent)->dim;
  dprintfx(D_ALWAYS, "KT: ERROR in %s: Wire %s doesn't have a switch in at least one of its two ends\n",
           "KtSwitchDimension_t cmKtWire::ktDimension() const", _id.c_str());
  return KT_DIM_NONE;
}

// For a wire leaving a switch this is the base partition the switch belongs to; null if the source
// end is not linked.
cmKtBP* cmKtWire::fromBP() const {
  if (fromComponent == nullptr) return nullptr;
  if (isFromBP()) return static_cast<cmKtBP*>(fromComponent);
  return static_cast<cmKtSwitch*>(fromComponent)->bp;
}

// Orders wires by dimension, then by the source's coordinate along that dimension, then by source
// port: in X, port S4 at x=0 comes before S2 at x=1. X wires with equal x and port but different y
// are equivalent, so a sort may leave them in either order.
bool cmKtWire::operator<(const cmKtWire& o) const {
  const int32_t d = ktDimension(), od = o.ktDimension();
  if (d != od) return d < od;
  auto coord = [](const cmKtBP* bp, int32_t dim) -> int32_t {
    // Coordinates start at 0 in the geometry, so a wire without a source base partition sorts
    // ahead of its dimension.
    if (bp == nullptr) return -1;
    // KT_DIM_NONE also falls through to z; the order stays consistent because coordinates are
    // compared only between wires of the same dimension.
    return dim == KT_DIM_X ? bp->vt_loc.x : dim == KT_DIM_Y ? bp->vt_loc.y : bp->vt_loc.z;
  };
  const int32_t c = coord(fromBP(), d), oc = coord(o.fromBP(), od);
  if (c != oc) return c < oc;
  return fromPort < o.fromPort;
}
