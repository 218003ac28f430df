/*
 * Turns partition records of the bridge into partitions bound to the scheduling machine, and keeps
 * them in a table by id. A record is first copied by kt_read_partition into plain
 * KtPartitionValues, so the bridge's memory can be freed early, and initResources then looks up
 * each named component in the machine and reckons size, shape and I/O node count. The partition
 * only points to the machine's components, while its switch copies are its own. The fill appends
 * to the component lists, so it needs a new or wiped partition. The table holds one reference per
 * entry, and any release may destroy the partition, so entries leave the table before they are
 * released.
 */
#include "cm/ketra/cmKtPartition.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>

#include "cm/ketra/cmKtCleanup.h"
#include "log/Printer.h"

// initResources compares a record's description with this text for exact equality to set
// schedulerMade, so after a change partitions stored under the former text load as not made by the
// scheduler.
const char* const kKtSchedulerDescription = "Vantrel Partition";

namespace {

// kt_read_partition logs under this name too, so a message carrying it can come from the read or
// from the fill.
const char* const kInitSig = "int cmKtPartition::initResources(rm_partition_t*)";

bool contains(const SimpleVector<string>& v, const char* s) {
  for (int i = 0; i < v.size(); ++i)
    if (v[i] == s) return true;
  return false;
}

// The I/O node names of a whole BP for p I/O nodes per BP; none for another p.
void defaultIONodeNames(int32_t p, SimpleVector<string>& out) {
  // Two-digit card names for 0 to 15: 4 gives N04, and 12 gives "N1" plus "2", N12.
  auto card = [](int i) { return std::string(i < 10 ? "N0" : "N1") + std::to_string(i % 10); };
  if (p == 4 || p == 8 || p == 16) {
    // Spreads the I/O nodes evenly over the 16 cards: p = 4 gives step 4 and the cards N00, N04,
    // N08 and N12, each with J00 alone.
    const int step = 16 / p;
    for (int i = 0; i < 16; i += step) out.insert(string((card(i) + "-J00").c_str()));
  } else if (p == 32) {
    // With 32 there are two I/O nodes on each of the 16 cards, J00 and J01.
    for (int i = 0; i < 16; ++i) {
      out.insert(string((card(i) + "-J00").c_str()));
      out.insert(string((card(i) + "-J01").c_str()));
    }
  }
}

// Drops the sign so that codes can be summed without cancelling: -2 and 2 add up to 4, not to 0,
// which would read as success.
int codeOf(int rc) { return rc == 0 ? 0 : (rc < 0 ? -rc : rc); }

// The bridge hands over an allocated text that is freed here on success and failure alike. A null
// text read successfully becomes an empty one, and a failed read leaves out as it was.
int getText(const KtBridgeOps& ops, rm_element_t* r, rm_specification_t f, std::string& out) {
  char* v = nullptr;
  int rc = codeOf(ops.rm_get_data_p(r, f, &v));
  if (rc == 0) out = v ? v : "";
  free(v);
  return rc;
}

int getInt(const KtBridgeOps& ops, rm_element_t* r, rm_specification_t f, int32_t& out) {
  // Reading into a local keeps out unchanged when the read fails, so the defaults of
  // KtPartitionValues survive.
  int v = 0;
  int rc = codeOf(ops.rm_get_data_p(r, f, &v));
  if (rc == 0) out = v;
  return rc;
}

int getRecord(const KtBridgeOps& ops, rm_element_t* r, rm_specification_t f, rm_element_t*& out) {
  out = nullptr;
  int rc = codeOf(ops.rm_get_data_p(r, f, &out));
  // A null record reported as success counts as failure 1, so a caller that sees 0 can use the
  // record without a null test.
  return rc == 0 && out == nullptr ? 1 : rc;
}

}  // namespace

// The scalar fields are all read even after a failure, so the sum covers every failing one; the
// lists are started only when it is 0, and each stops at its first failure. On a non-zero return
// out may be partly filled and must not be loaded.
int kt_read_partition(const KtBridgeOps& ops, rm_partition_t* rec, KtPartitionValues& out) {
  int32_t bps = 0, switches = 0, cards = 0, users = 0;
  char small = 0;
  int sum = 0;
  sum += getText(ops, rec, RM_PARTITION_ID, out.id);
  sum += getInt(ops, rec, RM_PARTITION_STATE, out.state);
  sum += getInt(ops, rec, RM_PARTITION_CONNECTION, out.connection);
  sum += getText(ops, rec, RM_PARTITION_OWNER, out.owner);
  // This field is read into a char, so getInt, which passes the address of an int, cannot serve
  // here.
  int rc = codeOf(ops.rm_get_data_p(rec, RM_PARTITION_SMALL, &small));
  sum += rc;
  if (rc == 0) out.small = small ? 1 : 0;
  sum += getText(ops, rec, RM_PARTITION_MLOADER_IMG, out.mloaderImage);
  sum += getText(ops, rec, RM_PARTITION_OPTIONS, out.bootOption);
  sum += getText(ops, rec, RM_PARTITION_CNLOAD_IMG, out.cnLoadImage);
  sum += getText(ops, rec, RM_PARTITION_IOLOAD_IMG, out.ioLoadImage);
  sum += getInt(ops, rec, RM_PARTITION_PSETS_PER_BP, out.ioNodesPerBP);
  sum += getText(ops, rec, RM_PARTITION_DESCRIPTION, out.description);
  sum += getInt(ops, rec, RM_PARTITION_BP_NUM, bps);
  sum += getInt(ops, rec, RM_PARTITION_SWITCH_NUM, switches);
  sum += getInt(ops, rec, RM_PARTITION_NODECARD_NUM, cards);
  sum += getInt(ops, rec, RM_PARTITION_USER_NUM, users);
  if (sum != 0) {
    dprintfx(D_ALWAYS, "KT: ERROR in %s: failure reading partition data\n", kInitSig);
    return sum;
  }
  for (int32_t i = 0; i < bps && sum == 0; ++i) {
    rm_element_t* bp = nullptr;
    std::string id;
    int32_t unused = 0;
    // The bridge steps through the list itself: index 0 asks for the first entry and later ones
    // for the next, so entries must be fetched in order and none left out.
    sum += getRecord(ops, rec, i == 0 ? RM_PARTITION_FIRST_BP : RM_PARTITION_NEXT_BP, bp);
    // The state's value is dropped, but its read must succeed too, or the whole partition counts
    // as unread.
    if (sum == 0) sum += getText(ops, bp, RM_BP_ID, id) + getInt(ops, bp, RM_BP_STATE, unused);
    if (sum == 0) out.bps.push_back(id);
  }
  for (int32_t i = 0; i < switches && sum == 0; ++i) {
    rm_element_t* sw = nullptr;
    sum += getRecord(ops, rec, i == 0 ? RM_PARTITION_FIRST_SWITCH : RM_PARTITION_NEXT_SWITCH, sw);
    KtSwitchValues sv;
    if (sum == 0) sum += kt_read_switch(ops, sw, sv, true);
    if (sum == 0) out.switches.push_back(std::move(sv));
  }
  for (int32_t i = 0; i < cards && sum == 0; ++i) {
    rm_element_t* nc = nullptr;
    KtPartitionValues::NodeCard card;
    int32_t inPartition = 0;
    sum += getRecord(ops, rec, i == 0 ? RM_PARTITION_FIRST_NODECARD : RM_PARTITION_NEXT_NODECARD, nc);
    if (sum == 0) sum += getText(ops, nc, RM_NODECARD_ID, card.id);
    if (sum == 0) sum += getInt(ops, nc, RM_NODECARD_IONODE_NUM, card.ownIONodes);
    if (sum == 0) sum += getInt(ops, nc, RM_NODECARD_PART_IONODE_NUM, inPartition);
    // Runs over the card's I/O nodes that belong to this partition, not over ownIONodes, the
    // number on the card itself.
    for (int32_t j = 0; j < inPartition && sum == 0; ++j) {
      rm_element_t* ion = nullptr;
      std::string id;
      sum += getRecord(ops, nc, j == 0 ? RM_NODECARD_FIRST_IONODE : RM_NODECARD_NEXT_IONODE, ion);
      if (sum == 0) sum += getText(ops, ion, RM_IONODE_ID, id);
      if (sum == 0) card.ioNodes.push_back(id);
    }
    if (sum == 0) out.nodeCards.push_back(std::move(card));
  }
  for (int32_t i = 0; i < users && sum == 0; ++i) {
    std::string user;
    sum += getText(ops, rec, i == 0 ? RM_PARTITION_FIRST_USER : RM_PARTITION_NEXT_USER, user);
    if (sum == 0) out.users.push_back(user);
  }
  if (sum != 0) dprintfx(D_ALWAYS, "KT: ERROR in %s: failure reading partition data\n", kInitSig);
  return sum;
}

int KtPartition::get_ref(const char* label) {
  const int n = Context::get_ref(label);
  if (Printer::enabled(D_REFCOUNT))
    dprintfx(D_REFCOUNT, "+REF(KtPartition): %s: count incremented to %d, label %s.\n", _id.c_str(), n,
             label ? label : "NULL");
  return n;
}

int KtPartition::rel_ref(const char* label) {
  const std::string id = _id.c_str();   // the record may be gone after the release
  const int n = Context::rel_ref(label);
  if (Printer::enabled(D_REFCOUNT))
    dprintfx(D_REFCOUNT, "-REF(KtPartition): %s: count decremented to %d, label %s.\n", id.c_str(), n,
             label ? label : "NULL");
  return n;
}

cmKtPartition::cmKtPartition(cmKtMachine* m) : machine(m) {}

// usable is cleared by initResources for a small partition whose record gives no I/O nodes per BP;
// its size is then 0, so it must not be offered for reuse.
bool cmKtPartition::isReusable() const {
  return state == KT_PARTITION_READY && jobId.empty() && schedulerMade && owningStep == nullptr && usable &&
         partitionType == KT_HPC;
}

// Runs from const readers through the mutable members, so the first read after noting changes the
// list and counts as a write for locking; makeRecords forces it at a chosen moment. It must use
// _records directly, since records() would call make again while the notes are still there.
void KtSwitchList::make() const {
  std::vector<cmKtSwitch*> made;
  made.reserve(_notes.copies.size());
  UiList<KtSwitch>::cursor_t end = nullptr;
  for (const Notes::Copy& n : _notes.copies) {
    cmKtSwitch* sw = new cmKtSwitch();
    sw->id(n.id);
    sw->bp_id = n.bpId;
    sw->dim = n.dim;
    _records.insert_last(sw, end);
    made.push_back(sw);
  }
  for (const Notes::Pass& n : _notes.passes) {
    KtPortConnection* c = new KtPortConnection();
    c->toPort = n.toPort;
    c->fromPort = n.fromPort;
    UiList<KtPortConnection>::cursor_t cc = nullptr;
    // n.copy counts within the noted batch, not within the whole list: with two records already
    // made, pass index 0 means the third switch. Hence the lookup through made.
    made[n.copy]->connections.insert_last(c, cc);
  }
  // Without this the next read would make the same copies again. It also restarts the numbering,
  // so an index from noteCopy is good only until the next read of the records.
  _notes.clear();
}

// Appends after the ids already listed: with 2 ids and 3 noted components the list grows to 5 and
// slots 2 to 4 are filled. The noted pointers are not owned, so the components must stay alive
// until this has run or the list is cleared.
void KtIdList::make() const {
  int n = _ids.size();
  _ids.resize(n + static_cast<int>(_noted.size()));
  for (const KtRecord* c : _noted) _ids[n++] = c->id();
  _noted.clear();
  _noted.shrink_to_fit();
}

// Needed before a partition is filled again, because initResources appends. Clearing the pointer
// vectors leaves the machine's components untouched, while the switch copies belong to the
// partition and go with their list. inBridge stays as it was.
int cmKtPartition::wipeResources() {
  dprintfx(D_CONFIG, "KT: PT: cmKtPartition::wipeResources() of partition %s\n", _id.c_str());
  wireIds.clear();
  bpIds.clear();
  nodeCardIds.clear();
  ioNodeNames.clear();
  BPs.clear();
  wires.clear();
  nodeCards.clear();
  ioNodes.clear();
  switches.clearList();
  loaded = false;
  return 0;
}

// On a non-zero return the partition is left partly filled with loaded not set, so the table's
// loaders delete it. Without a machine only ids and names are gathered, and size, shape and
// ioNodeCount are not reckoned.
int cmKtPartition::initResources(const KtPartitionValues& v) {
  _id = v.id.c_str();
  state = rm_to_KtPartitionState_t(v.state);
  connection = rm_to_KtConnection_t(v.connection);
  owner = v.owner.c_str();
  small = v.small ? 1 : 0;
  MloaderImage = v.mloaderImage.c_str();
  // The record has no fields for these images, so texts from an earlier fill are dropped.
  DaximImage = LinuxImage = RamDiskImage = "";
  CnLoadImage = v.cnLoadImage.c_str();
  IoLoadImage = v.ioLoadImage.c_str();
  description = v.description.c_str();
  partitionType = kt_partition_type_of_boot_option(v.bootOption.c_str());
  schedulerMade = v.description == kKtSchedulerDescription;

  int rc = 0;
  std::string use;
  for (const std::string& id : v.bps) {
    if (machine) {
      // An unknown BP is logged but does not fail the fill, and its id is still listed. With two
      // BPs of which one is unknown, bpIds has 2 entries and BPs 1, so the two must not be indexed
      // in parallel.
      if (cmKtBP* bp = machine->findBP(id.c_str())) BPs.push_back(bp);
      else dprintfx(D_ALWAYS, "KT: ERROR in %s: bp \"%s\" not found in internal structs\n", kInitSig, id.c_str());
    }
    bpIds.insert(string(id.c_str()));
    use += id + " ";
  }
  UiList<KtSwitch>::cursor_t scur = nullptr;
  for (const KtSwitchValues& sv : v.switches) {
    cmKtSwitch* sw = new cmKtSwitch();
    sw->initResources(sv);
    sw->updateResources(sv);
    switches.insert_last(sw, scur);
  }
  if (machine) {
    UiList<KtSwitch>::cursor_t cur = nullptr;
    while (KtSwitch* k = switches.list().next(cur)) {
      // The partition's copy knows only its port connections; the wires hang on the machine's
      // switch of the same id, so both are needed to find the wires in use.
      cmKtSwitch* own = machine->findSwitch(k->id().c_str());
      if (own == nullptr) {
        dprintfx(D_ALWAYS, "KT: ERROR in %s: switch \"%s\" of partition \"%s\" not found in internal structures!\n",
                 kInitSig, k->id().c_str(), _id.c_str());
        continue;
      }
      auto join = [&](cmKtWire* w) {
        // A wire between two switches of the partition is met from both ends, and this keeps it
        // listed once.
        if (std::find(wires.begin(), wires.end(), w) != wires.end()) return;
        wires.push_back(w);
        wireIds.insert(w->id());
        dprintfx(D_KTWIRING, "KT: PT: wire_id=%s\n", w->id().c_str());
      };
      UiList<KtPortConnection>::cursor_t cc = nullptr;
      std::vector<KtPortConnection*> conns;
      while (KtPortConnection* c = k->connections.list().next(cc)) conns.push_back(c);
      // A connection from port 1 to port 4 uses the wire that arrives at port 1 and the one that
      // leaves from port 4. So a leaving wire's fromPort is matched with toPort here, and an
      // arriving wire's toPort with fromPort below.
      for (cmKtWire* w : own->wiresFrom)
        for (KtPortConnection* c : conns)
          if (w->fromPort == c->toPort) {
            join(w);
            break;
          }
      for (cmKtWire* w : own->wiresTo)
        for (KtPortConnection* c : conns)
          if (w->toPort == c->fromPort) {
            join(w);
            break;
          }
    }
  }
  int32_t ioTotal = 0;
  const std::string firstBP = v.bps.empty() ? "" : v.bps[0];
  for (const KtPartitionValues::NodeCard& nv : v.nodeCards) {
    nodeCardIds.insert(string(nv.id.c_str()));
    use += firstBP + "-" + nv.id + " ";
    cmKtNodeCard* nc = nullptr;
    if (machine && !BPs.empty()) {
      // Node cards are accepted only with a single BP, which the check after the log line
      // enforces, so the last BP found is the one they belong to.
      nc = BPs.back()->findNodeCard(nv.id.c_str());
      if (nc == nullptr) {
        dprintfx(D_ALWAYS, "KT: ERROR in %s: nodecard %s not found in BP %s\n", kInitSig, nv.id.c_str(),
                 BPs.back()->id().c_str());
        rc = 1;
      } else {
        nodeCards.push_back(nc);
      }
    }
    ioTotal += static_cast<int32_t>(nv.ioNodes.size());
    // After the first missing card or I/O node no more I/O nodes are resolved, but the card ids
    // and the total are still gathered for the log line.
    if (rc != 0) continue;
    for (const std::string& ion : nv.ioNodes) {
      dprintfx(D_KTVERBOSE, "KT: PT: ionode_count=%d IONodes=%d IONodeNum=%d NC=%s ION=%s\n", ioTotal, nv.ownIONodes,
               static_cast<int>(nv.ioNodes.size()), nv.id.c_str(), ion.c_str());
      // Card "N04" and I/O node "J00" give "N04-J00", the form defaultIONodeNames also uses and
      // initializeFromKtPartition takes apart again.
      ioNodeNames.insert(string((nv.id + "-" + ion).c_str()));
      use += firstBP + "-" + nv.id + "-" + ion + " ";
      if (nc == nullptr) continue;
      if (cmKtIONode* io = nc->findIONode(ion.c_str())) {
        ioNodes.push_back(io);
        dprintfx(D_KTVERBOSE, "KT: PT: ION: %s added to partition %s\n", ion.c_str(), _id.c_str());
      } else {
        dprintfx(D_ALWAYS, "KT: ERROR in %s: ION %s not found in NC %s\n", kInitSig, ion.c_str(), nv.id.c_str());
        rc = 1;
      }
    }
  }
  if (rc == 0) {
    // The users are the record's: a partition read again does not list them twice.
    users.clear();
    for (const std::string& u : v.users) users.insert(string(u.c_str()));
  }
  // Written before the last check, so records that are then refused show up here as well. The BP
  // count is the record's, not the number found in the machine.
  dprintfx(D_ALWAYS,
           "VT: KT: PT=%s small=%s VT's=%s ST=%s conn=%s mode=%s owner=%s psets/bp=%d BPNum=%d SwitchNum=%d NcNum=%d "
           "Use: %s\n",
           _id.c_str(), small ? "T" : "F", schedulerMade ? "T" : "F", enum_to_string(state), enum_to_string(connection),
           enum_to_string(mode), owner.c_str(), v.ioNodesPerBP, static_cast<int>(v.bps.size()),
           static_cast<int>(v.switches.size()), static_cast<int>(v.nodeCards.size()), use.c_str());
  // The second half also guards the size reckoning below, which reads BPs[0] and so needs at least
  // one known BP.
  if ((v.bps.size() != 1 && !v.nodeCards.empty()) || (machine && BPs.empty())) {
    dprintfx(D_ALWAYS, "KT: ERROR in %s: Partition %s has BPNum=%d and NodeCardNum=%d\n", kInitSig, _id.c_str(),
             static_cast<int>(v.bps.size()), static_cast<int>(v.nodeCards.size()));
    rc = 1;
  }
  if (rc != 0) {
    dprintfx(D_ALWAYS, "KT: ERROR in %s: failure reading partition data\n", kInitSig);
    return rc;
  }
  loaded = inBridge = true;
  if (machine) {
    const int32_t c = machine->cnodesPerBP();
    const int32_t p = v.ioNodesPerBP;
    int32_t n = ioTotal;
    if (small) {
      if (p <= 0) {
        // Without I/O nodes per BP the part of the BP it takes is unknown.
        dprintfx(D_ALWAYS, "KT: ERROR in %s: Partition %s reports %d I/O nodes per BP; it is not usable\n", kInitSig,
                 _id.c_str(), p);
        usable = false;
        size = 0;
      } else {
        // The share of one BP's compute nodes: with 512 per BP, 8 I/O nodes per BP and 2 in the
        // partition, 512 * 2 / 8 = 128. The product is taken in 64 bits so that it cannot overflow
        // before the division.
        size = static_cast<int32_t>(static_cast<int64_t>(c) * n / p);
      }
    } else {
      size = c * static_cast<int32_t>(BPs.size());
      // Each extent is the number of BPs on the line through the first BP along that axis. For BPs
      // at (0,0,0), (1,0,0), (0,1,0) and (1,1,0), two share y and z with the first, two share x
      // and z, and only the first shares x and y: 2 x 2 x 1.
      const Size3D& f = BPs[0]->vt_loc;
      shape = Size3D(0, 0, 0);
      for (const cmKtBP* bp : BPs) {
        const Size3D& l = bp->vt_loc;
        if (l.y == f.y && l.z == f.z) ++shape.x;
        if (l.x == f.x && l.z == f.z) ++shape.y;
        if (l.x == f.x && l.y == f.y) ++shape.z;
      }
    }
    // No I/O nodes were listed, so the number follows from the size: 8 per BP and 1024 compute
    // nodes at 512 per BP give 16. The default names carry no BP, so only the 8 names of one BP
    // are listed for those 16.
    if (n == 0) {
      if (c > 0) n = static_cast<int32_t>(static_cast<int64_t>(p) * size / c);
      defaultIONodeNames(p, ioNodeNames);
    }
    ioNodeCount = n;
  }
  return 0;
}

// The record is fetched before anything is wiped, so a failed fetch leaves the partition as it
// was; a failure after that leaves it without a complete set of components and with loaded false.
int cmKtPartition::loadResources(const KtBridgeOps& ops) {
  rm_partition_t* rec = nullptr;
  int rc = ops.rm_get_partition_p(_id.c_str(), &rec);
  if (rc != 0 || rec == nullptr) {
    dprintfx(D_ALWAYS,
             "KT: ERROR in %s: Unable to read partition data from database (rm_get_partition(%s) rmrc=%d)\n",
             "int cmKtPartition::loadResources()", _id.c_str(), rc);
    return 1;
  }
  wipeResources();
  KtPartitionValues v;
  rc = kt_read_partition(ops, rec, v);
  if (rc == 0) rc = initResources(v);
  // Reached on success and failure alike; the values are copies by now, so nothing points into the
  // record any more.
  ops.rm_free_partition_p(rec);
  return rc == 0 ? 0 : 1;
}

// Components are resolved before the scalars are copied. On false the lists hold what was found so
// far while id, state and the other scalars keep their earlier values, so the partition should not
// be used.
bool cmKtPartition::initializeFromKtPartition(const KtPartition& src) {
  const char* sig = "cmKtPartition::initializeFromKtPartition() ERROR";
  if (machine == nullptr) {
    dprintfx(D_ALWAYS, "%s: kt_mach == NULL\n", sig);
    return false;
  }
  wireIds.clear();
  bpIds.clear();
  nodeCardIds.clear();
  ioNodeNames.clear();
  BPs.clear();
  wires.clear();
  nodeCards.clear();
  ioNodes.clear();
  for (int i = 0; i < src.wireIds.size(); ++i) {
    cmKtWire* w = machine->findWire(src.wireIds[i].c_str());
    if (w == nullptr) {
      dprintfx(D_ALWAYS, "%s: wire \"%s\" not found in kt_mach\n", sig, src.wireIds[i].c_str());
      return false;
    }
    wireIds.insert(src.wireIds[i]);
    wires.push_back(w);
  }
  for (int i = 0; i < src.bpIds.size(); ++i) {
    cmKtBP* bp = machine->findBP(src.bpIds[i].c_str());
    if (bp == nullptr) {
      dprintfx(D_ALWAYS, "%s: bp \"%s\" not found in kt_mach\n", sig, src.bpIds[i].c_str());
      return false;
    }
    bpIds.insert(src.bpIds[i]);
    BPs.push_back(bp);
    // The cards are looked up in every BP of the list, which fits the rule in initResources that
    // node cards come with one BP only.
    for (int j = 0; j < src.nodeCardIds.size(); ++j) {
      cmKtNodeCard* nc = bp->findNodeCard(src.nodeCardIds[j].c_str());
      if (nc == nullptr) {
        dprintfx(D_ALWAYS, "%s: nc \"%s\" not found in bp \"%s\" of kt_mach\n", sig, src.nodeCardIds[j].c_str(),
                 src.bpIds[i].c_str());
        return false;
      }
      nodeCardIds.insert(src.nodeCardIds[j]);
      nodeCards.push_back(nc);
    }
    // An I/O node name is "<node card>-<I/O node>".
    for (int j = 0; j < src.ioNodeNames.size(); ++j) {
      const std::string name = src.ioNodeNames[j].c_str();
      // The first dash parts the two names: in "N04-J00" it is at 3, giving card "N04" and I/O
      // node "J00". As the name has no BP, it is resolved in each BP in turn, so 8 names over 2
      // BPs give 16 pointers.
      const size_t dash = name.find('-');
      cmKtNodeCard* nc = dash == std::string::npos ? nullptr : bp->findNodeCard(name.substr(0, dash).c_str());
      cmKtIONode* io = nc ? nc->findIONode(name.substr(dash + 1).c_str()) : nullptr;
      if (io == nullptr) {
        dprintfx(D_ALWAYS, "%s: IONode \"%s\" not found in NC \"%s\" of kt_mach\n", sig, name.c_str(),
                 dash == std::string::npos ? "" : name.substr(0, dash).c_str());
        return false;
      }
      ioNodeNames.insert(src.ioNodeNames[j]);
      ioNodes.push_back(io);
    }
  }
  _id = src.id();
  state = src.state;
  connection = src.connection;
  mode = src.mode;
  owner = src.owner;
  MloaderImage = src.MloaderImage;
  DaximImage = src.DaximImage;
  LinuxImage = src.LinuxImage;
  RamDiskImage = src.RamDiskImage;
  small = src.small;
  size = src.size;
  shape = src.shape;
  CnLoadImage = src.CnLoadImage;
  IoLoadImage = src.IoLoadImage;
  partitionType = src.partitionType;
  LinuxSmpMloaderImage = src.LinuxSmpMloaderImage;
  LinuxSmpCnLoadImage = src.LinuxSmpCnLoadImage;
  LinuxSmpIoLoadImage = src.LinuxSmpIoLoadImage;
  // Unlike initResources, this fill leaves inBridge as it was.
  loaded = true;
  return true;
}

// ---- the partition table ----

cmKtPartitionManager::cmKtPartitionManager(cmKtMachine* m)
    : _lock(LockRank::Unranked, "kt_part_manager.lock"), _machine(m) {
  // Registers the table with its machine, which from then on points to it.
  if (m != nullptr) m->partitionTable = this;
}

cmKtPartitionManager::~cmKtPartitionManager() {
  // Withdraws only its own registration, as another table may have taken the place since. The
  // machine is read here, so forgetMachine must be called first when the machine is destroyed
  // before the table.
  if (_machine != nullptr && _machine->partitionTable == this) _machine->partitionTable = nullptr;
  clearTable();
}

// The pointers are copied without taking references, so they hold only as long as the entries do;
// the caller keeps the table lock while using them.
std::vector<cmKtPartition*> cmKtPartitionManager::partitions() const {
  std::vector<cmKtPartition*> out;
  for (const auto& node : _table) out.push_back(node.value);
  return out;
}

// A release may destroy the partition, so the table is emptied first and never holds a pointer to
// one that is gone.
void cmKtPartitionManager::clearTable() {
  std::vector<cmKtPartition*> held;
  for (auto& node : _table) held.push_back(node.value);
  _table.clear();
  for (cmKtPartition* p : held) p->rel_ref("cmKtPartitionManager");
}

// The old entries are released before the new ones are built, so a pointer kept from before is
// valid afterwards only if its holder has a reference of its own. Skipped records do not change
// the return value of 0.
int cmKtPartitionManager::loadPartitions(const std::vector<KtPartitionValues>& records) {
  const char* sig = "KtManager::return_codes cmKtPartitionManager::loadPartitions()";
  dprintfx(D_NEGOTIATE, "KT: %s begin\n", sig);
  clearTable();
  for (const KtPartitionValues& v : records) {
    cmKtPartition* p = new cmKtPartition(_machine);
    if (p->initResources(v) != 0) {
      dprintfx(D_ALWAYS, "KT: ERROR in %s: Failed to initialize partition. Skipping current partition.\n", sig);
      // No reference has been taken yet, so the partition is deleted directly rather than
      // released.
      delete p;
      continue;
    }
    if (cmKtPartition* old = findPartition(p->id())) {
      // A second record of the same id replaces the first.
      removePartition(old->id());
    }
    // This is the table's reference, taken before the insertion and given back under the same
    // label by clearTable or removePartition.
    p->get_ref("cmKtPartitionManager");
    _table.insert(p->id(), p);
    // The table holds it now: its mark as being started has served.
    KtStartingPartitions::clear(p->id().c_str());
  }
  dprintfx(D_NEGOTIATE, "KT: %s end successfully\n", sig);
  return 0;
}

namespace {

// The records of a partition list; an entry that cannot be read is skipped.
void readList(const KtBridgeOps& ops, rm_partition_list_t* list, std::vector<KtPartitionValues>& out,
              std::vector<bool>& readable) {
  int32_t count = 0;
  // A count that cannot be read is taken as 0 and gives an empty list.
  if (getInt(ops, list, RM_PARTITION_LIST_NUM, count) != 0) count = 0;
  for (int32_t i = 0; i < count; ++i) {
    rm_element_t* rec = nullptr;
    if (getRecord(ops, list, i == 0 ? RM_PARTITION_LIST_FIRST : RM_PARTITION_LIST_NEXT, rec) != 0) continue;
    KtPartitionValues v;
    // Both vectors grow together, so readable[i] speaks for out[i]. A record that fails to read
    // keeps its place with false, for the caller to log; one that could not be fetched at all has
    // no place in either.
    readable.push_back(kt_read_partition(ops, rec, v) == 0);
    out.push_back(std::move(v));
  }
}

}  // namespace

int cmKtPartitionManager::loadPartitions(const KtBridgeOps& ops) {
  rm_partition_list_t* list = nullptr;
  int rc = ops.rm_get_partitions_p(RM_PARTITION_IN_USE_MASK, &list);
  if (rc != 0 || list == nullptr) {
    dprintfx(D_ALWAYS, "KT: ERROR - failed to read partition list (rm_get_partitions) from bridge (rc=%d)\n", rc);
    return 1;
  }
  std::vector<KtPartitionValues> records;
  std::vector<bool> readable;
  readList(ops, list, records, readable);
  // The list can go now, because records holds copies of everything read.
  ops.rm_free_partition_list_p(list);
  std::vector<KtPartitionValues> good;
  for (size_t i = 0; i < records.size(); ++i) {
    if (readable[i]) good.push_back(std::move(records[i]));
    else
      dprintfx(D_ALWAYS, "KT: ERROR in %s: Failed to initialize partition. Skipping current partition.\n",
               "KtManager::return_codes cmKtPartitionManager::loadPartitions()");
  }
  // The table is first touched here, so the early return above leaves it as it was.
  return loadPartitions(good);
}

int cmKtPartitionManager::loadPartitions(const KtBridgeOps& ops, KtMachine* target,
                                         const std::vector<std::string>& names) const {
  UiList<KtRecord>::cursor_t cur = nullptr;
  // Only the first name is tested, in any letter case: after "all" further names are ignored,
  // while "all" in a later place is taken as a partition id.
  if (!names.empty() && strcasecmp(names[0].c_str(), "all") == 0) {
    rm_partition_list_t* list = nullptr;
    int rc = ops.rm_get_partitions_p(RM_PARTITION_ALL_MASK, &list);
    if (rc != 0 || list == nullptr) {
      dprintfx(D_ALWAYS, "KT: ERROR in %s: failed to read partition list (rm_get_partitions) from bridge (rc=%d)\n",
               "KtManager::return_codes cmKtPartitionManager::loadPartitions(KtMachine*, Vector<string>&) const", rc);
      return 1;
    }
    std::vector<KtPartitionValues> records;
    std::vector<bool> readable;
    readList(ops, list, records, readable);
    ops.rm_free_partition_list_p(list);
    for (size_t i = 0; i < records.size(); ++i) {
      cmKtPartition* p = new cmKtPartition(_machine);
      // The fill is tried only on a record that was read completely; either failure drops this
      // partition and goes on with the next.
      if (!readable[i] || p->initResources(records[i]) != 0) {
        dprintfx(D_ALWAYS, "KT: ERROR - Failed to initialize partition\n");
        delete p;
        continue;
      }
      target->partitionList.insert_last(p, cur);
    }
    return 0;
  }
  for (const std::string& name : names) {
    cmKtPartition* p = new cmKtPartition(_machine);
    // loadResources asks the bridge by the partition's own id, so it has to be set first.
    p->id(string(name.c_str()));
    if (p->loadResources(ops) != 0) {
      delete p;
      continue;
    }
    target->partitionList.insert_last(p, cur);
  }
  // Names that could not be loaded are skipped without changing the result, so the caller has to
  // look in the target's list to see which were found.
  return 0;
}

// Adds no reference: the pointer is good while the entry stays in the table.
cmKtPartition* cmKtPartitionManager::findPartition(const string& id) {
  auto it = _table.find(id);
  return it == _table.end() ? nullptr : it->value;
}

cmKtPartition* cmKtPartitionManager::getPartition(const string& id) {
  if (cmKtPartition* p = findPartition(id)) return p;
  // The new entry has only its id and default values; loaded stays false until it is filled, which
  // tells it from a partition that was read.
  cmKtPartition* p = new cmKtPartition(_machine);
  p->id(id);
  p->get_ref("cmKtPartitionManager");
  _table.insert(id, p);
  return p;
}

// Drops only the table's reference, so a partition that someone else still holds lives on outside
// the table. An unknown id is no error and gives 0.
int cmKtPartitionManager::removePartition(const string& id) {
  cmKtPartition* p = findPartition(id);
  if (p == nullptr) return 0;
  const string key = id;   // id may be the partition's own, gone after the release
  _table.erase(key);
  p->rel_ref("cmKtPartitionManager");
  return 1;
}
