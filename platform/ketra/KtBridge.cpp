// The bridge's operations over the machine of the loaded description and the shared database.
#include <cstdlib>
#include <cstring>
#include <set>

#include "KtBridgeCore.h"
#include "KtRecord.h"
#include "KtUsage.h"
#include "ktbridge.h"

using namespace ketra;

namespace ketra {

// Tells rm_get_data and rm_set_data how a field is stored and what type the caller's pointer has.
// The thousands of a code are the kind of record it belongs to, which both of them check. Each
// "next" code is its "first" code plus 1, as with 1003 and 1004, and they rely on that by
// subtracting 1 to find the list. A code that is not entered here yields None and is refused by
// both.
FieldType fieldType(int code) {
  switch (code) {
    case 1000:
    case 1001:
    case 2003:
      return FieldType::Size;
    case 1002:
    case 1005:
    case 1008:
    case 2001:
    case 2005:
    case 2009:
    case 2010:
    case 3000:
    case 4001:
    case 4002:
    case 4004:
    case 4006:
    case 4009:
    case 5005:
    case 6002:
    case 6004:
    case 6005:
    case 7001:
    case 7005:
    case 8001:
    case 9000:
    case 10001:
    case 10003:
    case 10006:
    case 10013:
    case 10016:
    case 10019:
    case 10022:
    case 11000:
    case 12002:
    case 12006:
      return FieldType::Int;
    case 2007:
    case 2008:
    case 4008:
    case 10005:
      return FieldType::Byte;
    case 1003:
    case 1006:
    case 1009:
    case 3001:
    case 4010:
    case 9001:
    case 10014:
    case 10017:
    case 10020:
    case 11001:
      return FieldType::ListFirst;
    case 1004:
    case 1007:
    case 1010:
    case 3002:
    case 4011:
    case 9002:
    case 10015:
    case 10018:
    case 10021:
    case 11002:
      return FieldType::ListNext;
    // One nested record, kept as a list under its own code. It is read and written like a list's
    // first entry, but it has no "next" code: 7002 and 7003 are two separate fields.
    case 7002:
    case 7003:
      return FieldType::Record;
    case 10023:
      return FieldType::TextFirst;
    case 10024:
      return FieldType::TextNext;
    case 6006:
      return FieldType::ConnFirst;
    case 6007:
      return FieldType::ConnNext;
    case 2000:
    case 2004:
    case 4000:
    case 4005:
    case 5000:
    case 5002:
    case 5004:
    case 6000:
    case 6001:
    case 7000:
    case 7004:
    case 8000:
    case 10000:
    case 10004:
    case 10008:
    case 10009:
    case 10010:
    case 10011:
    case 10012:
    case 12000:
    case 12001:
      return FieldType::Text;
    default:
      if (code >= 1011 && code <= 1020) return FieldType::Text;
      return FieldType::None;
  }
}

}   // namespace ketra

// Deep copy: nested records are cloned recursively, so the copy shares no storage with its source
// and either can be freed first. The read cursors are not copied, as they belong to a caller's
// walk through one particular record.
std::unique_ptr<rm_record> rm_record::clone() const {
  auto r = std::make_unique<rm_record>(kind);
  r->ints = ints;
  r->texts = texts;
  r->sizes = sizes;
  r->users = users;
  r->connections = connections;
  for (auto& [code, l] : lists)
    for (auto& e : l) r->lists[code].push_back(e->clone());
  return r;
}

// The new record stays owned by this one; the returned pointer is for filling it in. It remains
// valid when more entries are added, because the vector moves the unique_ptrs and not the records
// they point to.
rm_record* rm_record::add(int first_code, Kind k) {
  auto& l = lists[first_code];
  l.push_back(std::make_unique<rm_record>(k));
  return l.back().get();
}

// Looks a list up without creating it, which lists[first_code] would do. A code with no entries
// yields one shared empty vector that is not destroyed at exit, so the returned reference is valid
// in either case.
const std::vector<std::unique_ptr<rm_record>>& rm_record::list(int first_code) const {
  static const std::vector<std::unique_ptr<rm_record>>* empty =
      new std::vector<std::unique_ptr<rm_record>>;
  auto it = lists.find(first_code);
  return it == lists.end() ? *empty : it->second;
}

namespace {

// The loaded bridge and the failure test every operation begins with.
#define KT_ENTER(op, field)                                        \
  int enter_rc = 0;                                                \
  std::shared_ptr<const KtLoaded> bridge = loadedBridge(enter_rc); \
  if (!bridge) return enter_rc;                                    \
  if (injectedFailure(*bridge, op, field)) return RM_FAILED;

// Logs the reason and hands rc back, so that a caller can log and leave in a single return
// statement.
int fail(int rc, const char* op, const std::string& what) {
  say(0, "ktbridge: %s: %s (rc=%d)\n", op, what.c_str(), rc);
  return rc;
}

// Accepts blanks, the empty string and bytes above 0x7f, and refuses control characters. The bytes
// are compared as unsigned char because a plain char may be signed, and then a byte such as 0xc3
// would be negative and look like a control character.
bool validText(const std::string& s, size_t max) {
  if (s.size() > max) return false;
  for (unsigned char c : s)
    if (c < ' ' || c == 0x7f) return false;
  return true;
}

// Stricter than validText: null, empty and blank are refused too. The null test has to come first,
// since strlen needs a real string; changeUser relies on it for a null user name.
bool validName(const char* s, size_t max) {
  if (!s || !*s || strlen(s) > max) return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p)
    if (*p <= ' ' || *p == 0x7f) return false;
  return true;
}

// The partition id reported, together with RM_PARTITION_FREE, for a component that the usage
// lookup assigns to no partition.
const char* const kNone = "";

// index is the position in t.bp_ids, and t.location takes the same index. Hardware states come
// from the database, while the partition holding the BP comes from the usage computed over that
// same database.
void fillBP(rm_record* r, const KtLoaded& b, const KtTopology& t, const KtDb& db, const KtUsage& u,
            int index) {
  const std::string& id = t.bp_ids[index];
  auto loc = t.location(index);
  r->texts[RM_BP_ID] = id;
  r->ints[RM_BP_STATE] = db.componentState("bp", id);
  r->sizes[RM_BP_LOC] = {loc[0], loc[1], loc[2]};
  const KtDbPartition* p = u.bpPartition(id);
  r->texts[RM_BP_PARTITION_ID] = p ? p->id : kNone;
  r->ints[RM_BP_PARTITION_STATE] = p ? p->state : RM_PARTITION_FREE;
  r->ints[RM_BP_SDB] = u.bpHasSmall(id) ? 1 : 0;
  r->ints[RM_BP_DIAG] = 0;
  r->ints[RM_BP_CNODE_MEMORY] = b.desc.cnode_memory;
  int up = 0;
  // Node card states are kept under the BP id, a dash and the card id. nodeCardList builds the
  // same key, and the two must stay alike or the count of available cards would disagree with the
  // states listed.
  for (int c = 0; c < kNodeCards; ++c)
    if (db.componentState("nc", id + "-" + nodeCardId(c)) == RM_COMPONENT_UP) ++up;
  r->ints[RM_BP_AVAIL_NODECARDS] = up;
}

void fillSwitchConnections(
    rm_record* r, const std::vector<std::pair<KtDbConnection, const KtDbPartition*>>& conns) {
  r->ints[RM_SWITCH_CONN_NUM] = static_cast<int>(conns.size());
  // The first port of a connection is the "to" port and the second the "from" port.
  // partitionRecord uses the same order, so a switch reads alike in the machine and in a
  // partition.
  for (auto& [c, p] : conns) r->connections.push_back({c.to_port, c.from_port, p->id, p->state});
}

// Builds the whole machine as one tree of records. Topology and usage are both derived from the
// one database passed in, so the states, partitions and connections in the result belong to the
// same moment. The caller owns the tree, and the nested records go with it.
std::unique_ptr<rm_record> machineRecord(const KtLoaded& b, const KtDb& db) {
  auto t = topologyOf(b, db);
  KtUsage u(db, *t);
  auto kt = std::make_unique<rm_record>(Kind::Machine);
  auto& d = b.desc;
  kt->sizes[RM_KT_BP_SIZE] = {d.bp_size[0], d.bp_size[1], d.bp_size[2]};
  kt->sizes[RM_KT_SIZE] = {t->size[0], t->size[1], t->size[2]};
  kt->texts[RM_KT_MACHINE_ID] = d.machine_id;
  // The nine image fields have consecutive codes starting at RM_KT_MLOADER_IMG, so the order of
  // desc.images must match the order of those codes.
  for (int i = 0; i < 9; ++i) kt->texts[RM_KT_MLOADER_IMG + i] = d.images[i];
  kt->ints[RM_KT_BP_NUM] = static_cast<int>(t->bp_ids.size());
  for (size_t i = 0; i < t->bp_ids.size(); ++i)
    fillBP(kt->add(RM_KT_FIRST_BP, Kind::BP), b, *t, db, u, static_cast<int>(i));
  kt->ints[RM_KT_SWITCH_NUM] = static_cast<int>(t->switches.size());
  for (auto& s : t->switches) {
    rm_record* r = kt->add(RM_KT_FIRST_SWITCH, Kind::Switch);
    r->texts[RM_SWITCH_ID] = s.id;
    r->texts[RM_SWITCH_BP_ID] = s.bp_id;
    r->ints[RM_SWITCH_STATE] = db.componentState("sw", s.id);
    r->ints[RM_SWITCH_DIM] = s.dim;
    fillSwitchConnections(r, u.switchConnections(s.id));
  }
  kt->ints[RM_KT_WIRE_NUM] = static_cast<int>(t->wires.size());
  for (size_t i = 0; i < t->wires.size(); ++i) {
    auto& w = t->wires[i];
    rm_record* r = kt->add(RM_KT_FIRST_WIRE, Kind::Wire);
    r->texts[RM_WIRE_ID] = w.id;
    r->ints[RM_WIRE_STATE] = db.componentState("wire", w.id);
    // Each end of the wire is a one-entry list under its own code, the form in which rm_get_data
    // reads a nested record.
    rm_record* from = r->add(RM_WIRE_FROM_PORT, Kind::Port);
    from->texts[RM_PORT_COMPONENT_ID] = w.from;
    from->ints[RM_PORT_ID] = w.from_port;
    rm_record* to = r->add(RM_WIRE_TO_PORT, Kind::Port);
    to->texts[RM_PORT_COMPONENT_ID] = w.to;
    to->ints[RM_PORT_ID] = w.to_port;
    // Usage knows wires by their position in the topology, not by id, so i must index the same
    // t->wires that u was built from.
    const KtDbPartition* p = u.wirePartition(static_cast<int>(i));
    r->texts[RM_WIRE_PARTITION_ID] = p ? p->id : kNone;
    r->ints[RM_WIRE_PARTITION_STATE] = p ? p->state : RM_PARTITION_FREE;
  }
  return kt;
}

// Returns null for a BP that the topology does not have, which rm_get_nodecards turns into
// RM_NOT_FOUND. All kNodeCards cards are listed, whether or not a partition uses them.
std::unique_ptr<rm_record> nodeCardList(const KtLoaded& b, const KtDb& db, const std::string& bp) {
  auto t = topologyOf(b, db);
  auto it = t->bp_index.find(bp);
  if (it == t->bp_index.end()) return nullptr;
  KtUsage u(db, *t);
  auto list = std::make_unique<rm_record>(Kind::NodeCardList);
  list->ints[RM_NODECARD_LIST_NUM] = kNodeCards;
  for (int c = 0; c < kNodeCards; ++c) {
    std::string nc = nodeCardId(c);
    rm_record* r = list->add(RM_NODECARD_LIST_FIRST, Kind::NodeCard);
    r->texts[RM_NODECARD_ID] = nc;
    // Four cards make a quarter: cards 0 to 3 are in quarter 0, and card 5 is in quarter 1.
    r->ints[RM_NODECARD_QUARTER] = c / 4;
    r->ints[RM_NODECARD_STATE] = db.componentState("nc", bp + "-" + nc);
    auto ios = ionodeIds(c, b.desc.ionodes_per_bp);
    r->ints[RM_NODECARD_IONODE_NUM] = static_cast<int>(ios.size());
    const KtDbPartition* p = u.nodeCardPartition(bp, nc);
    r->texts[RM_NODECARD_PARTITION_ID] = p ? p->id : kNone;
    r->ints[RM_NODECARD_PARTITION_STATE] = p ? p->state : RM_PARTITION_FREE;
    r->ints[RM_NODECARD_SDB] = u.nodeCardInSmall(bp, nc) ? 1 : 0;
    for (size_t j = 0; j < ios.size(); ++j) {
      rm_record* io = r->add(RM_NODECARD_FIRST_IONODE, Kind::IONode);
      io->texts[RM_IONODE_ID] = ios[j];
      // The address is computed from the BP's index, the card number and the I/O node's position
      // on the card; it is not read from the database. Changing the order of any of these changes
      // the addresses reported.
      io->texts[RM_IONODE_IP] = ionodeAddress(it->second, c, static_cast<int>(j));
      // Looked up for each I/O node separately from the card, since a partition may hold some of a
      // card's I/O nodes and not the others.
      const KtDbPartition* ip = u.ionodePartition(bp, nc, ios[j]);
      io->texts[RM_IONODE_PARTITION_ID] = ip ? ip->id : kNone;
      io->ints[RM_IONODE_PARTITION_STATE] = ip ? ip->state : RM_PARTITION_FREE;
    }
  }
  return list;
}

// Describes one stored partition. The partition keeps just the ids and connections of its
// switches, so the topology supplies the BP and dimension of each, and the database the current
// hardware states.
std::unique_ptr<rm_record> partitionRecord(const KtLoaded& b, const KtDb& db, const KtTopology& t,
                                           const KtDbPartition& p) {
  auto r = std::make_unique<rm_record>(Kind::Partition);
  r->texts[RM_PARTITION_ID] = p.id;
  r->ints[RM_PARTITION_STATE] = p.state;
  r->ints[RM_PARTITION_CONNECTION] = p.connection;
  r->texts[RM_PARTITION_DESCRIPTION] = p.description;
  r->ints[RM_PARTITION_SMALL] = p.small ? 1 : 0;
  r->ints[RM_PARTITION_PSETS_PER_BP] = b.desc.ionodes_per_bp;
  r->texts[RM_PARTITION_OWNER] = p.owner;
  r->texts[RM_PARTITION_OPTIONS] = p.options;
  r->texts[RM_PARTITION_MLOADER_IMG] = p.mloader;
  r->texts[RM_PARTITION_CNLOAD_IMG] = p.cnload;
  r->texts[RM_PARTITION_IOLOAD_IMG] = p.ioload;
  r->ints[RM_PARTITION_BP_NUM] = static_cast<int>(p.bps.size());
  for (auto& id : p.bps) {
    rm_record* bp = r->add(RM_PARTITION_FIRST_BP, Kind::BP);
    bp->texts[RM_BP_ID] = id;
    bp->ints[RM_BP_STATE] = db.componentState("bp", id);
  }
  r->ints[RM_PARTITION_SWITCH_NUM] = static_cast<int>(p.switches.size());
  for (auto& s : p.switches) {
    rm_record* sw = r->add(RM_PARTITION_FIRST_SWITCH, Kind::Switch);
    sw->texts[RM_SWITCH_ID] = s.id;
    // A stored switch id that the topology does not know still gets a record, with dimension 0, so
    // one such switch does not make the whole partition unreadable.
    auto it = t.switch_index.find(s.id);
    sw->texts[RM_SWITCH_BP_ID] = it == t.switch_index.end() ? "" : t.switches[it->second].bp_id;
    sw->ints[RM_SWITCH_DIM] = it == t.switch_index.end() ? 0 : t.switches[it->second].dim;
    sw->ints[RM_SWITCH_STATE] = db.componentState("sw", s.id);
    sw->ints[RM_SWITCH_CONN_NUM] = static_cast<int>(s.connections.size());
    for (auto& c : s.connections)
      sw->connections.push_back({c.to_port, c.from_port, p.id, p.state});
  }
  r->ints[RM_PARTITION_NODECARD_NUM] = static_cast<int>(p.nodecards.size());
  for (auto& nc : p.nodecards) {
    rm_record* n = r->add(RM_PARTITION_FIRST_NODECARD, Kind::NodeCard);
    n->texts[RM_NODECARD_ID] = nc.id;
    // The card number is read from the characters after the first: an id ending in "07" gives card
    // 7. An id that is not three characters long is treated as card 0.
    int card = nc.id.size() == 3 ? atoi(nc.id.c_str() + 1) : 0;
    auto own = ionodeIds(card, b.desc.ionodes_per_bp);
    n->ints[RM_NODECARD_IONODE_NUM] = static_cast<int>(own.size());
    // A card stored without I/O nodes stands for the whole card, so its own I/O nodes are listed
    // instead. RM_NODECARD_IONODE_NUM is what the card has and RM_NODECARD_PART_IONODE_NUM what
    // the partition uses: with four on the card and one stored, they are 4 and 1.
    const auto& ios = nc.ionodes.empty() ? own : nc.ionodes;
    n->ints[RM_NODECARD_PART_IONODE_NUM] = static_cast<int>(ios.size());
    for (auto& io : ios) n->add(RM_NODECARD_FIRST_IONODE, Kind::IONode)->texts[RM_IONODE_ID] = io;
  }
  r->ints[RM_PARTITION_USER_NUM] = static_cast<int>(p.users.size());
  r->users = p.users;
  return r;
}

// A new record's count field must agree with what was written after it.
bool countAgrees(const rm_record& r, int count_code, size_t n) {
  // A count that was not set passes, so a caller may leave the count fields out. A count of 2 with
  // 3 records written fails.
  auto it = r.ints.find(count_code);
  return it == r.ints.end() || it->second == static_cast<int>(n);
}

// The partition a caller built with rm_new_partition and rm_set_data, checked against the
// machine; 0 or the code with the reason in why.
int partitionFromRecord(const rm_record& r, const KtLoaded& b, const KtTopology& t,
                        KtDbPartition& p, std::string& why) {
  // The checks stop at the first failure with the reason in why, and p may then be half filled, so
  // a caller must drop it. Malformed or contradictory input gives RM_INVALID_INPUT; a well-formed
  // id that the machine does not have gives RM_NOT_FOUND.
  p.id = r.text(RM_PARTITION_ID);
  if (!validName(p.id.c_str(), 64)) {
    why = "partition id \"" + p.id + "\" is not 1 to 64 printable characters without blanks";
    return RM_INVALID_INPUT;
  }
  p.description = r.text(RM_PARTITION_DESCRIPTION);
  p.owner = r.text(RM_PARTITION_OWNER);
  p.options = r.text(RM_PARTITION_OPTIONS);
  p.mloader = r.text(RM_PARTITION_MLOADER_IMG);
  p.cnload = r.text(RM_PARTITION_CNLOAD_IMG);
  p.ioload = r.text(RM_PARTITION_IOLOAD_IMG);
  for (const std::string* s :
       {&p.description, &p.owner, &p.options, &p.mloader, &p.cnload, &p.ioload})
    if (!validText(*s, 1024)) {
      why = "a text field is too long or holds control characters";
      return RM_INVALID_INPUT;
    }
  // An empty option is accepted. rm_modify_partition repeats this list of letters, so a new option
  // has to be added in both places.
  if (!p.options.empty() && p.options != "s" && p.options != "d" && p.options != "v" &&
      p.options != "l") {
    why = "boot option \"" + p.options + "\" is none of s, d, v, l";
    return RM_INVALID_INPUT;
  }
  p.connection = r.num(RM_PARTITION_CONNECTION);
  if (p.connection != RM_MESH && p.connection != RM_TORUS) {
    why = "connection " + std::to_string(p.connection) + " is neither MESH nor TORUS";
    return RM_INVALID_INPUT;
  }
  p.small = r.num(RM_PARTITION_SMALL) != 0;
  const auto& bps = r.list(RM_PARTITION_FIRST_BP);
  const auto& sws = r.list(RM_PARTITION_FIRST_SWITCH);
  const auto& ncs = r.list(RM_PARTITION_FIRST_NODECARD);
  // Compared before the lists are used, so that a caller who announced more records than were
  // written gets an error and not a smaller partition than intended.
  if (!countAgrees(r, RM_PARTITION_BP_NUM, bps.size()) ||
      !countAgrees(r, RM_PARTITION_SWITCH_NUM, sws.size()) ||
      !countAgrees(r, RM_PARTITION_NODECARD_NUM, ncs.size())) {
    why = "a count differs from the records written";
    return RM_INVALID_INPUT;
  }
  if (bps.empty()) {
    why = "no BP";
    return RM_INVALID_INPUT;
  }
  std::set<std::string> seen;
  for (auto& bp : bps) {
    std::string id = bp->text(RM_BP_ID);
    if (!t.bp_index.count(id)) {
      why = "no BP " + id;
      return RM_NOT_FOUND;
    }
    // insert reports false in second when the id is already in the set, so a single call both
    // tests for a repeat and remembers the id.
    if (!seen.insert(id).second) {
      why = "BP " + id + " given twice";
      return RM_INVALID_INPUT;
    }
    p.bps.push_back(id);
  }
  for (auto& sw : sws) {
    KtDbSwitch s;
    s.id = sw->text(RM_SWITCH_ID);
    if (!t.switch_index.count(s.id)) {
      why = "no switch " + s.id;
      return RM_NOT_FOUND;
    }
    if (!countAgrees(*sw, RM_SWITCH_CONN_NUM, sw->connections.size())) {
      why = "switch " + s.id + ": a count differs from the connections written";
      return RM_INVALID_INPUT;
    }
    for (auto& c : sw->connections) {
      // Both ports must lie in RM_PORT_S0 to RM_PORT_S5, ends included. The values come from the
      // caller's struct, and rm_set_data stores them without a range check.
      if (c.p1 < RM_PORT_S0 || c.p1 > RM_PORT_S5 || c.p2 < RM_PORT_S0 || c.p2 > RM_PORT_S5) {
        why = "switch " + s.id + ": a port out of range";
        return RM_INVALID_INPUT;
      }
      s.connections.push_back({c.p1, c.p2});
    }
    p.switches.push_back(s);
  }
  // Together with the next test this fixes the two permitted shapes: a small partition has exactly
  // one BP and at least one node card, and any other partition has no node cards.
  if (!ncs.empty() && (!p.small || p.bps.size() != 1)) {
    why = "node cards are for a small partition of one BP";
    return RM_INVALID_INPUT;
  }
  if (p.small && (p.bps.size() != 1 || ncs.empty())) {
    why = "a small partition has one BP and its node cards";
    return RM_INVALID_INPUT;
  }
  std::set<std::string> cards;
  for (auto& nc : ncs) {
    KtDbNodeCard n;
    n.id = nc->text(RM_NODECARD_ID);
    // The id is compared with each generated card name, so it has to match exactly. The index
    // found here is needed below to work out which I/O nodes the card has.
    int card = -1;
    for (int c = 0; c < kNodeCards; ++c)
      if (nodeCardId(c) == n.id) card = c;
    if (card < 0) {
      why = "no node card " + n.id;
      return RM_NOT_FOUND;
    }
    if (!cards.insert(n.id).second) {
      why = "node card " + n.id + " given twice";
      return RM_INVALID_INPUT;
    }
    const auto& ios = nc->list(RM_NODECARD_FIRST_IONODE);
    // The count compared is the number of I/O nodes the partition uses. RM_NODECARD_IONODE_NUM,
    // the number on the card, is not checked against the list.
    if (!countAgrees(*nc, RM_NODECARD_PART_IONODE_NUM, ios.size())) {
      why = "node card " + n.id + ": a count differs from the I/O nodes written";
      return RM_INVALID_INPUT;
    }
    auto own = ionodeIds(card, b.desc.ionodes_per_bp);
    // A card given without I/O nodes passes through this loop untouched and is stored with an
    // empty list, which partitionRecord later reads as the whole card.
    for (auto& io : ios) {
      std::string id = io->text(RM_IONODE_ID);
      if (std::find(own.begin(), own.end(), id) == own.end()) {
        why = "node card " + n.id + " has no I/O node " + id;
        return RM_NOT_FOUND;
      }
      n.ionodes.push_back(id);
    }
    p.nodecards.push_back(n);
  }
  for (auto& u : r.users)
    if (!validName(u.c_str(), 64)) {
      why = "a user name is empty, too long or holds blanks";
      return RM_INVALID_INPUT;
    }
  p.users = r.users;
  // A new partition starts free, whatever state the caller's record carries; the state is changed
  // afterwards by pm_create_partition and pm_destroy_partition.
  p.state = RM_PARTITION_FREE;
  return RM_OK;
}

// The record passes to the caller, who gives it back with the free function of the same kind. *out
// is written on success only, so after an error it still holds whatever the caller had in it.
int newRecord(rm_element_t** out, Kind k, const char* op) {
  KT_ENTER(op, -1);
  if (!out) return RM_INVALID_INPUT;
  *out = new rm_record(k);
  return RM_OK;
}

// Frees a record together with everything nested in it, so pointers obtained from it through
// rm_get_data end here too. Nested records are owned by their parent and must not be passed in
// themselves.
int freeRecord(rm_element_t* r, Kind k, const char* op) {
  KT_ENTER(op, -1);
  if (!r) return RM_INVALID_INPUT;
  // The handles share one underlying type, so the compiler does not catch a BP handed to
  // rm_free_switch; the kind stored in the record does.
  if (r->kind != k) return fail(RM_INVALID_INPUT, op, "a record of another kind");
  delete r;
  return RM_OK;
}

// Used when a partition is taken down: idle, terminated and failed jobs keep their state, and the
// others are set to dying.
bool activeJob(int state) {
  return state != RM_JOB_IDLE && state != RM_JOB_TERMINATED && state != RM_JOB_ERROR;
}

}   // namespace

extern "C" {

// Does not start with KT_ENTER, because that returns early when no bridge is loaded and this is
// the call that loads one. The error buffer is optional; a reason longer than the buffer is cut
// off and still ends in a null byte.
int kt_bridge_load(const char* description, char* error, int error_len) {
  std::string why;
  int rc = loadBridge(description, why);
  if (error && error_len > 0) snprintf(error, error_len, "%s", rc == RM_OK ? "" : why.c_str());
  return rc;
}

int rm_get_KT(rm_KT_t** kt) {
  // Leaves the function with the bridge's own code when nothing is loaded. The shared_ptr it
  // defines keeps the description alive until this call returns.
  KT_ENTER("rm_get_KT", -1);
  if (!kt) return RM_INVALID_INPUT;
  std::shared_ptr<const KtDb> db;
  std::string why;
  // db is a shared pointer to const data, so everything below reads one fixed database object,
  // which stays alive until the record has been built.
  if (int rc = currentDb(*bridge, db, &why)) return fail(rc, "rm_get_KT", why);
  *kt = machineRecord(*bridge, *db).release();
  say(4, "ktbridge: rm_get_KT\n");
  return RM_OK;
}

int rm_free_KT(rm_KT_t* kt) { return freeRecord(kt, Kind::Machine, "rm_free_KT"); }

// Copies one field into *out, whose type the caller must choose by the field: int, char,
// rm_size3D_t, char*, a record pointer or rm_connection_t. Numbers, sizes and strings are copies,
// while record pointers lead into r and last no longer than it does. Reading a list moves a cursor
// kept inside r, so two walks over the same list of one record disturb each other.
int rm_get_data(rm_element_t* r, rm_specification_t field, void* out) {
  KT_ENTER("rm_get_data", field);
  if (!r || !out) return RM_INVALID_INPUT;
  int code = field;
  // The thousands of the code must equal the record's kind: 4010 is answered by a record whose
  // kind has the value 4 and by no other. Without this test a field of another kind would read as
  // unset and not as an error.
  if (code / 1000 != static_cast<int>(r->kind)) return RM_INVALID_INPUT;
  switch (fieldType(code)) {
    case FieldType::None:
      return RM_INVALID_INPUT;
    case FieldType::Int:
      *static_cast<int*>(out) = r->num(code);
      return RM_OK;
    // Writes a single char. A caller who passes the address of an int gets one byte of it changed
    // and the rest left as it was.
    case FieldType::Byte:
      *static_cast<char*>(out) = static_cast<char>(r->num(code));
      return RM_OK;
    // A size that was not set reads as 0, 0, 0 and not as an error.
    case FieldType::Size: {
      auto it = r->sizes.find(code);
      *static_cast<rm_size3D_t*>(out) = it == r->sizes.end() ? rm_size3D_t{0, 0, 0} : it->second;
      return RM_OK;
    }
    case FieldType::Text: {
      // The string is allocated with strdup, so it belongs to the caller, who releases it with
      // free(). It stays valid after the record itself is freed.
      char* s = strdup(r->text(code).c_str());
      if (!s) return RM_FAILED;
      *static_cast<char**>(out) = s;
      return RM_OK;
    }
    case FieldType::Record:
    case FieldType::ListFirst: {
      const auto& l = r->list(code);
      if (l.empty()) return RM_NOT_FOUND;
      // The cursor holds the index of the entry to hand out next, so asking for the first entry
      // again restarts the walk.
      r->cursors[code] = 1;
      *static_cast<rm_element_t**>(out) = l[0].get();
      return RM_OK;
    }
    case FieldType::ListNext: {
      const auto& l = r->list(code - 1);
      // The cursor is stored under the "first" code, one below this one. emplace sets it to 1 only
      // when there is none yet. With three entries, "first" gives entry 0, then "next" gives 1 and
      // 2, and the call after that finds 3 >= 3 and returns RM_NOT_FOUND.
      size_t& at = r->cursors.emplace(code - 1, 1).first->second;
      if (at >= l.size()) return RM_NOT_FOUND;
      *static_cast<rm_element_t**>(out) = l[at++].get();
      return RM_OK;
    }
    case FieldType::TextFirst:
    case FieldType::TextNext: {
      size_t at = fieldType(code) == FieldType::TextFirst ? 0 : r->user_cursor;
      if (at >= r->users.size()) return RM_NOT_FOUND;
      char* s = strdup(r->users[at].c_str());
      if (!s) return RM_FAILED;
      // Moved on after strdup has succeeded, so a call that ran out of memory can be repeated
      // without skipping a user.
      r->user_cursor = at + 1;
      *static_cast<char**>(out) = s;
      return RM_OK;
    }
    case FieldType::ConnFirst:
    case FieldType::ConnNext: {
      size_t at = fieldType(code) == FieldType::ConnFirst ? 0 : r->connection_cursor;
      if (at >= r->connections.size()) return RM_NOT_FOUND;
      const auto& c = r->connections[at];
      r->connection_cursor = at + 1;
      auto* o = static_cast<rm_connection_t*>(out);
      o->p1 = static_cast<rm_port_id_t>(c.p1);
      o->p2 = static_cast<rm_port_id_t>(c.p2);
      // Unlike the text fields, this points into the record: the caller must not free it, and must
      // copy it before the record is freed or its connections are replaced.
      o->part_id = c.part_id.c_str();
      o->part_state = static_cast<rm_partition_state_t>(c.part_state);
      return RM_OK;
    }
  }
  return RM_INVALID_INPUT;
}

// Stores a copy of what value points to, so the caller keeps ownership of it and may free or reuse
// it at once. The type behind value follows from the field, much as in rm_get_data, except that a
// text is passed as the char* itself and a record as the record pointer itself.
int rm_set_data(rm_element_t* r, rm_specification_t field, const void* value) {
  KT_ENTER("rm_set_data", field);
  if (!r || !value) return RM_INVALID_INPUT;
  int code = field;
  if (code / 1000 != static_cast<int>(r->kind)) return RM_INVALID_INPUT;
  switch (fieldType(code)) {
    case FieldType::None:
      return RM_INVALID_INPUT;
    case FieldType::Int:
      r->ints[code] = *static_cast<const int*>(value);
      return RM_OK;
    case FieldType::Byte:
      r->ints[code] = *static_cast<const char*>(value);
      return RM_OK;
    case FieldType::Size:
      r->sizes[code] = *static_cast<const rm_size3D_t*>(value);
      return RM_OK;
    case FieldType::Text: {
      const char* s = static_cast<const char*>(value);
      // strnlen looks at no more than 1025 bytes, so an overlong string is not read to its end. A
      // text of 1024 characters gives 1024 and passes; a longer one gives 1025 and is refused.
      if (strnlen(s, 1025) > 1024) return RM_INVALID_INPUT;
      r->texts[code] = s;
      return RM_OK;
    }
    case FieldType::Record:
    case FieldType::ListFirst:
    case FieldType::ListNext: {
      const rm_record* v = static_cast<const rm_record*>(value);
      int key = fieldType(code) == FieldType::ListNext ? code - 1 : code;
      auto& l = r->lists[key];
      // Writing the first entry, or a single nested record, starts the list anew. The old entries
      // are destroyed here, and pointers to them that rm_get_data handed out become invalid.
      if (fieldType(code) != FieldType::ListNext) l.clear();
      if (l.size() >= 100000) return RM_INVALID_INPUT;
      // A clone is stored because the caller still owns v and will free it. Later changes to v
      // therefore do not reach this list, so a nested record has to be complete before it is
      // added.
      l.push_back(v->clone());
      return RM_OK;
    }
    case FieldType::TextFirst:
    case FieldType::TextNext: {
      const char* s = static_cast<const char*>(value);
      // Tested before the clear below, so a refused first name leaves the earlier users in place.
      if (!validName(s, 64)) return RM_INVALID_INPUT;
      if (fieldType(code) == FieldType::TextFirst) r->users.clear();
      r->users.push_back(s);
      return RM_OK;
    }
    case FieldType::ConnFirst:
    case FieldType::ConnNext: {
      const auto* c = static_cast<const rm_connection_t*>(value);
      if (fieldType(code) == FieldType::ConnFirst) r->connections.clear();
      // A null part_id becomes an empty string, since a std::string cannot be built from a null
      // pointer.
      r->connections.push_back({c->p1, c->p2, c->part_id ? c->part_id : "", c->part_state});
      return RM_OK;
    }
  }
  return RM_INVALID_INPUT;
}

// Lists the partitions whose state is selected in mask, where bit n stands for state n. The list
// and the partition records in it form one tree, released by a single rm_free_partition_list.
int rm_get_partitions(rm_partition_state_flag_t mask, rm_partition_list_t** list) {
  KT_ENTER("rm_get_partitions", -1);
  if (!list) return RM_INVALID_INPUT;
  std::shared_ptr<const KtDb> db;
  std::string why;
  if (int rc = currentDb(*bridge, db, &why)) return fail(rc, "rm_get_partitions", why);
  auto t = topologyOf(*bridge, *db);
  auto l = std::make_unique<rm_record>(Kind::PartitionList);
  int n = 0;
  for (auto& p : db->partitions) {
    // States outside 0 to 30 are skipped before the shift, because 1 << 31 does not fit a positive
    // int and a negative shift is undefined. A mask of 5 (bits 0 and 2) selects states 0 and 2.
    if (p.state < 0 || p.state > 30 || !(mask & (1 << p.state))) continue;
    l->lists[RM_PARTITION_LIST_FIRST].push_back(partitionRecord(*bridge, *db, *t, p));
    ++n;
  }
  l->ints[RM_PARTITION_LIST_NUM] = n;
  *list = l.release();
  say(4, "ktbridge: rm_get_partitions mask %d: %d\n", mask, n);
  return RM_OK;
}

int rm_free_partition_list(rm_partition_list_t* list) {
  return freeRecord(list, Kind::PartitionList, "rm_free_partition_list");
}

int rm_get_partition(pm_partition_id_t id, rm_partition_t** partition) {
  KT_ENTER("rm_get_partition", -1);
  if (!id || !partition) return RM_INVALID_INPUT;
  std::shared_ptr<const KtDb> db;
  std::string why;
  if (int rc = currentDb(*bridge, db, &why)) return fail(rc, "rm_get_partition", why);
  // p points into the database held by db, so db has to outlive the building of the record below.
  const KtDbPartition* p = db->find(id);
  if (!p) {
    // An unknown id is an ordinary answer here and is logged at level 4, whereas fail() logs at
    // level 0.
    say(4, "ktbridge: rm_get_partition %s: no such partition\n", id);
    return RM_NOT_FOUND;
  }
  *partition = partitionRecord(*bridge, *db, *topologyOf(*bridge, *db), *p).release();
  say(4, "ktbridge: rm_get_partition %s\n", id);
  return RM_OK;
}

int rm_free_partition(rm_partition_t* p) {
  return freeRecord(p, Kind::Partition, "rm_free_partition");
}
int rm_new_partition(rm_partition_t** p) {
  return newRecord(p, Kind::Partition, "rm_new_partition");
}
int rm_new_BP(rm_BP_t** r) { return newRecord(r, Kind::BP, "rm_new_BP"); }
int rm_free_BP(rm_BP_t* r) { return freeRecord(r, Kind::BP, "rm_free_BP"); }
int rm_new_nodecard(rm_nodecard_t** r) { return newRecord(r, Kind::NodeCard, "rm_new_nodecard"); }
int rm_free_nodecard(rm_nodecard_t* r) { return freeRecord(r, Kind::NodeCard, "rm_free_nodecard"); }
int rm_new_ionode(rm_ionode_t** r) { return newRecord(r, Kind::IONode, "rm_new_ionode"); }
int rm_free_ionode(rm_ionode_t* r) { return freeRecord(r, Kind::IONode, "rm_free_ionode"); }
int rm_new_switch(rm_switch_t** r) { return newRecord(r, Kind::Switch, "rm_new_switch"); }
int rm_free_switch(rm_switch_t* r) { return freeRecord(r, Kind::Switch, "rm_free_switch"); }

// Stores a partition in two steps: the record is checked against the machine first, then the
// result is inserted in the database. The caller's record is only read and still has to be freed
// by the caller.
int rm_add_partition(rm_partition_t* record) {
  const char* op = "rm_add_partition";
  KT_ENTER(op, -1);
  if (!record || record->kind != Kind::Partition)
    return fail(RM_INVALID_INPUT, op, "not a partition record");
  std::shared_ptr<const KtDb> now;
  std::string why;
  if (int rc = currentDb(*bridge, now, &why)) return fail(rc, op, why);
  KtDbPartition p;
  if (int rc = partitionFromRecord(*record, *bridge, *topologyOf(*bridge, *now), p, why))
    return fail(rc, op, why);
  bool taken = false;
  if (int rc = changeDb(
          *bridge,
          [&](KtDb& db) {
            // Looked up inside the change and not in the database read above, because another
            // caller may have stored the same id in the meantime. The callback returns true after
            // changing db and false when it left db alone.
            if (db.find(p.id)) {
              taken = true;
              return false;
            }
            db.partitions.push_back(p);
            return true;
          },
          &why))
    return rc;
  if (taken) {
    say(3, "ktbridge: rm_add_partition %s: the id is taken\n", p.id.c_str());
    return RM_DUPLICATE;
  }
  say(3, "ktbridge: partition %s stored (%zu BPs, owner %s)\n", p.id.c_str(), p.bps.size(),
      p.owner.c_str());
  return RM_OK;
}

// Changes one text field of a stored partition; value is read as a C string for every field. Two
// results are kept apart: db_rc is the outcome of the database change, and rc the reason the
// callback declined it.
int rm_modify_partition(pm_partition_id_t id, rm_modify_op_t field, const void* value) {
  const char* op = "rm_modify_partition";
  KT_ENTER(op, -1);
  if (!id || !value) return RM_INVALID_INPUT;
  std::string v = static_cast<const char*>(value);
  if (!validText(v, 1024))
    return fail(RM_INVALID_INPUT, op, "the value is too long or holds control characters");
  if (field != RM_MODIFY_OWNER && field != RM_MODIFY_MLOADER_IMG && field != RM_MODIFY_CNLOAD_IMG &&
      field != RM_MODIFY_IOLOAD_IMG && field != RM_MODIFY_OPTIONS)
    return fail(RM_INVALID_INPUT, op, "unknown field " + std::to_string(field));
  if (field == RM_MODIFY_OPTIONS && !v.empty() && v != "s" && v != "d" && v != "v" && v != "l")
    return fail(RM_INVALID_INPUT, op, "boot option \"" + v + "\" is none of s, d, v, l");
  int rc = RM_OK;
  std::string why;
  int db_rc = changeDb(
      *bridge,
      [&](KtDb& db) {
        KtDbPartition* p = db.find(id);
        if (!p) {
          rc = RM_NOT_FOUND;
          return false;
        }
        // The owner may be changed at any time. The images and the boot option need a partition
        // that is free with no transition pending, so that they do not change under a partition
        // that is booting or running.
        if (field != RM_MODIFY_OWNER && (p->state != RM_PARTITION_FREE || p->due_ms)) {
          rc = RM_INCOMPATIBLE_STATE;
          return false;
        }
        switch (field) {
          case RM_MODIFY_OWNER:
            p->owner = v;
            break;
          case RM_MODIFY_MLOADER_IMG:
            p->mloader = v;
            break;
          case RM_MODIFY_CNLOAD_IMG:
            p->cnload = v;
            break;
          case RM_MODIFY_IOLOAD_IMG:
            p->ioload = v;
            break;
          case RM_MODIFY_OPTIONS:
            p->options = v;
            break;
        }
        return true;
      },
      &why);
  if (db_rc) return db_rc;
  if (rc)
    return fail(rc, op,
                std::string(id) + (rc == RM_NOT_FOUND ? ": no such partition" : ": not free"));
  say(3, "ktbridge: partition %s: field %d set to \"%s\"\n", id, field, v.c_str());
  return RM_OK;
}

int rm_remove_partition(pm_partition_id_t id) {
  const char* op = "rm_remove_partition";
  KT_ENTER(op, -1);
  if (!id) return RM_INVALID_INPUT;
  int rc = RM_OK;
  int db_rc = changeDb(*bridge, [&](KtDb& db) {
    for (auto it = db.partitions.begin(); it != db.partitions.end(); ++it) {
      if (it->id != id) continue;
      // A nonzero due_ms means a change of state is still pending, so even a partition in one of
      // the three permitted states is kept until it is over.
      if (it->due_ms || (it->state != RM_PARTITION_FREE && it->state != RM_PARTITION_NAV &&
                         it->state != RM_PARTITION_ERROR)) {
        rc = RM_INCOMPATIBLE_STATE;
        return false;
      }
      // erase invalidates the iterator, so the loop has to be left right here and not advanced.
      db.partitions.erase(it);
      return true;
    }
    rc = RM_NOT_FOUND;
    return false;
  });
  if (db_rc) return db_rc;
  if (rc)
    return fail(rc, op,
                std::string(id) + (rc == RM_NOT_FOUND ? ": no such partition" : ": in use"));
  say(3, "ktbridge: partition %s removed\n", id);
  return RM_OK;
}

// Shared by adding and removing, which treat a needless call differently: adding a user who is
// already there succeeds and changes nothing, while removing one who is not there gives
// RM_NOT_FOUND.
static int changeUser(pm_partition_id_t id, const char* user, bool add) {
  const char* op = add ? "rm_add_part_user" : "rm_remove_part_user";
  KT_ENTER(op, -1);
  if (!id || !validName(user, 64))
    return fail(RM_INVALID_INPUT, op, "no partition id or no valid user name");
  int rc = RM_OK;
  int db_rc = changeDb(*bridge, [&](KtDb& db) {
    KtDbPartition* p = db.find(id);
    if (!p) {
      rc = RM_NOT_FOUND;
      return false;
    }
    auto it = std::find(p->users.begin(), p->users.end(), user);
    if (add) {
      // rc stays RM_OK here: false says that db was not changed, not that the call failed.
      if (it != p->users.end()) return false;
      p->users.push_back(user);
      return true;
    }
    if (it == p->users.end()) {
      rc = RM_NOT_FOUND;
      return false;
    }
    p->users.erase(it);
    return true;
  });
  if (db_rc) return db_rc;
  if (rc) return fail(rc, op, std::string(id) + ": no such partition or user");
  say(3, "ktbridge: partition %s: user %s %s\n", id, user, add ? "added" : "removed");
  return RM_OK;
}

int rm_add_part_user(pm_partition_id_t id, const char* user) { return changeUser(id, user, true); }
int rm_remove_part_user(pm_partition_id_t id, const char* user) {
  return changeUser(id, user, false);
}

int rm_get_nodecards(const char* bp_id, rm_nodecard_list_t** list) {
  KT_ENTER("rm_get_nodecards", -1);
  if (!bp_id || !list) return RM_INVALID_INPUT;
  std::shared_ptr<const KtDb> db;
  std::string why;
  if (int rc = currentDb(*bridge, db, &why)) return fail(rc, "rm_get_nodecards", why);
  auto l = nodeCardList(*bridge, *db, bp_id);
  // nodeCardList returns null for just one reason, a BP id that is not in the topology, so the
  // message can name it.
  if (!l) return fail(RM_NOT_FOUND, "rm_get_nodecards", std::string("no BP ") + bp_id);
  *list = l.release();
  return RM_OK;
}

int rm_free_nodecard_list(rm_nodecard_list_t* list) {
  return freeRecord(list, Kind::NodeCardList, "rm_free_nodecard_list");
}

int rm_get_jobs(rm_job_state_flag_t mask, rm_job_list_t** list) {
  KT_ENTER("rm_get_jobs", -1);
  if (!list) return RM_INVALID_INPUT;
  std::shared_ptr<const KtDb> db;
  std::string why;
  if (int rc = currentDb(*bridge, db, &why)) return fail(rc, "rm_get_jobs", why);
  auto l = std::make_unique<rm_record>(Kind::JobList);
  int n = 0;
  for (auto& j : db->jobs) {
    // The same selection by state bit as in rm_get_partitions, again with the range test ahead of
    // the shift.
    if (j.state < 0 || j.state > 30 || !(mask & (1 << j.state))) continue;
    rm_record* r = l->add(RM_JOB_LIST_FIRST, Kind::Job);
    r->texts[RM_JOB_ID] = j.id;
    r->texts[RM_JOB_PARTITION_ID] = j.partition;
    r->ints[RM_JOB_STATE] = j.state;
    r->ints[RM_JOB_DB_ID] = j.db_id;
    ++n;
  }
  l->ints[RM_JOB_LIST_NUM] = n;
  *list = l.release();
  say(4, "ktbridge: rm_get_jobs mask %d: %d\n", mask, n);
  return RM_OK;
}

int rm_free_job_list(rm_job_list_t* list) {
  return freeRecord(list, Kind::JobList, "rm_free_job_list");
}

// Starts a boot and returns without waiting for it: the partition is CONFIGURING on return, with
// READY recorded as the state that follows at due_ms. RM_OK therefore means that the boot was
// accepted, and a caller has to query the state to learn when it is ready.
int pm_create_partition(pm_partition_id_t id) {
  const char* op = "pm_create_partition";
  KT_ENTER(op, -1);
  if (!id) return RM_INVALID_INPUT;
  int rc = RM_OK;
  std::string why;
  int delay = bridge->desc.boot_delay_ms;
  int db_rc = changeDb(
      *bridge,
      [&](KtDb& db) {
        KtDbPartition* p = db.find(id);
        if (!p) {
          rc = RM_NOT_FOUND;
          why = "no such partition";
          return false;
        }
        if (p->state != RM_PARTITION_FREE || p->due_ms) {
          rc = RM_INCOMPATIBLE_STATE;
          why = "not free";
          return false;
        }
        // Topology and usage are computed from the db being changed and not from an earlier read,
        // so that bootable() judges the same data in which the new state is then set.
        auto t = topologyOf(*bridge, db);
        KtUsage u(db, *t);
        if (!u.bootable(*p, why)) {
          rc = RM_INCOMPATIBLE_STATE;
          return false;
        }
        p->state = RM_PARTITION_CONFIGURING;
        // With a boot delay of 5000 and nowMs() at 1000000, the transition falls due at 1005000.
        // due_ms and next_state belong together and must be set in the same change.
        p->due_ms = nowMs() + delay;
        p->next_state = RM_PARTITION_READY;
        return true;
      },
      &why);
  if (db_rc) return db_rc;
  if (rc) return fail(rc, op, std::string(id) + ": " + why);
  say(3, "ktbridge: partition %s is CONFIGURING\n", id);
  return RM_OK;
}

// Starts taking a partition down and returns before it is free. A call for a partition that is
// free or already on its way there succeeds without touching it, so repeating the call does not
// push the due time back.
int pm_destroy_partition(pm_partition_id_t id) {
  const char* op = "pm_destroy_partition";
  KT_ENTER(op, -1);
  if (!id) return RM_INVALID_INPUT;
  int rc = RM_OK;
  bool started = false;
  int delay = bridge->desc.free_delay_ms;
  int db_rc = changeDb(*bridge, [&](KtDb& db) {
    KtDbPartition* p = db.find(id);
    if (!p) {
      rc = RM_NOT_FOUND;
      return false;
    }
    if (p->state == RM_PARTITION_FREE || p->state == RM_PARTITION_DEALLOCATING) return false;
    // Also reached while a boot is pending: the new due_ms and next_state overwrite those set by
    // pm_create_partition, so the partition goes to FREE and no longer to READY.
    p->state = RM_PARTITION_DEALLOCATING;
    p->due_ms = nowMs() + delay;
    p->next_state = RM_PARTITION_FREE;
    // Done in the same change as the new partition state, so a reader does not see a partition
    // being deallocated whose jobs still count as running.
    for (auto& j : db.jobs)
      if (j.partition == p->id && activeJob(j.state)) j.state = RM_JOB_DYING;
    started = true;
    return true;
  });
  if (db_rc) return db_rc;
  if (rc) return fail(rc, op, std::string(id) + ": no such partition");
  // started tells a real change from the case where nothing had to be done, since both end with
  // RM_OK.
  if (started) say(3, "ktbridge: partition %s is DEALLOCATING\n", id);
  return RM_OK;
}

}   // extern "C"
