// An in-process bridge for the Ketra partition tests: a small database of partition records
// reached through a KtBridgeOps of plain functions. Every call is logged ("op arg"); a
// scripted answer makes the next calls of an operation fail with a code; records handed
// out are counted, so that a test sees every one given back.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cm/ketra/KtBridgeReader.h"

namespace ktfake {

// One untyped record stands in for each kind of bridge element (partition, BP, node card, switch,
// list), with its values keyed by field code. The functions in ops_ cast the bridge's opaque
// element pointers to and from Rec*.
struct Rec {
  std::map<int, int> ints;
  std::map<int, std::string> texts;
  std::map<int, char> bytes;
  std::map<int, std::vector<std::shared_ptr<Rec>>> lists;   // by the FIRST code
  std::map<int, std::vector<std::string>> textLists;        // users
  std::vector<rm_connection_t> conns;
  // Position of the last FIRST or NEXT read, keyed by the FIRST code. It lives in the record, so
  // two walks over the same list of one record disturb each other.
  std::map<int, size_t> cursor;
  // The default copy shares the child records, so each child is replaced by its own copy,
  // recursively. A caller can then change a record it was handed without touching the database.
  std::shared_ptr<Rec> copy() const {
    auto r = std::make_shared<Rec>(*this);
    for (auto& l : r->lists)
      for (auto& c : l.second) c = c->copy();
    r->cursor.clear();
    return r;
  }
};

// Decides how get_data and set_data treat the value: as text here, as child records for isList. A
// code that neither function claims and that has no branch of its own is handled as an int.
inline bool isText(int f) {
  switch (f) {
    case RM_PARTITION_ID: case RM_PARTITION_DESCRIPTION: case RM_PARTITION_OWNER: case RM_PARTITION_OPTIONS:
    case RM_PARTITION_MLOADER_IMG: case RM_PARTITION_CNLOAD_IMG: case RM_PARTITION_IOLOAD_IMG: case RM_BP_ID:
    case RM_NODECARD_ID: case RM_IONODE_ID: case RM_SWITCH_ID: case RM_SWITCH_BP_ID:
      return true;
    default:
      return false;
  }
}
// Switch connections and users are left out because their elements are not Rec; get_data deals
// with them before it asks here.
inline bool isList(int f) {
  switch (f) {
    case RM_PARTITION_FIRST_BP: case RM_PARTITION_NEXT_BP: case RM_PARTITION_FIRST_SWITCH:
    case RM_PARTITION_NEXT_SWITCH: case RM_PARTITION_FIRST_NODECARD: case RM_PARTITION_NEXT_NODECARD:
    case RM_NODECARD_FIRST_IONODE: case RM_NODECARD_NEXT_IONODE: case RM_PARTITION_LIST_FIRST:
    case RM_PARTITION_LIST_NEXT:
      return true;
    default:
      return false;
  }
}
// Each list's NEXT code is its FIRST code plus one.
inline int firstOf(int f) {
  // Both codes of a pair must lead to one key, since lists and cursors are stored under the FIRST
  // code only.
  switch (f) {
    case RM_PARTITION_NEXT_BP: case RM_PARTITION_NEXT_SWITCH: case RM_PARTITION_NEXT_NODECARD:
    case RM_NODECARD_NEXT_IONODE: case RM_PARTITION_LIST_NEXT: case RM_SWITCH_NEXT_CONN: case RM_PARTITION_NEXT_USER:
      return f - 1;
    default:
      return f;
  }
}

// The functions in ops_ lock m and then call enter, handOut and giveBack, which take no lock
// themselves. reset, store and callsOf do lock m, so calling them with it held would deadlock:
// std::mutex is not recursive.
struct Bridge {
  std::mutex m;
  // Notified by enter for each logged call, so a thread waiting with m can wake when an expected
  // call arrives.
  std::condition_variable changed;
  std::map<std::string, std::shared_ptr<Rec>> db;
  // This is the owning reference: erasing an entry destroys the record unless something else
  // shares it. Children read out of a list are not entered here, so freeing one of them separately
  // gives RM_INVALID_INPUT.
  std::map<Rec*, std::shared_ptr<Rec>> live;   // handed out, not yet freed
  std::vector<std::string> calls;
  // Answers are used up from the front, and a 0 lets a call through: {0, 5} makes the first call
  // succeed and the second fail with 5.
  std::map<std::string, std::deque<int>> script;   // op -> the answers of its next calls
  int bootState = RM_PARTITION_CONFIGURING;        // the state a boot leaves

  void reset() {
    std::lock_guard<std::mutex> g(m);
    db.clear();
    // Drops records a test still holds, so pointers handed out earlier must not be used after a
    // reset.
    live.clear();
    calls.clear();
    script.clear();
    bootState = RM_PARTITION_CONFIGURING;
  }
  // Logs the call; the scripted answer, or 0.
  int enter(const std::string& op, const std::string& arg = "") {
    // Logged before the script is consulted, so calls that are made to fail show up in the log
    // too. The caller holds m.
    calls.push_back(arg.empty() ? op : op + " " + arg);
    changed.notify_all();
    auto it = script.find(op);
    if (it == script.end() || it->second.empty()) return 0;
    const int rc = it->second.front();
    it->second.pop_front();
    return rc;
  }
  Rec* handOut(std::shared_ptr<Rec> r) {
    Rec* raw = r.get();
    // The raw pointer has to be taken before this move, which leaves r empty.
    live[raw] = std::move(r);
    return raw;
  }
  // Looks up the address without dereferencing it, so a null pointer or a second free of the same
  // record yields RM_INVALID_INPUT.
  int giveBack(Rec* r) { return live.erase(r) ? 0 : RM_INVALID_INPUT; }
  // Stores a partition as another tool would: id, state, description, owner.
  void store(const std::string& id, int state, const std::string& description, std::vector<std::string> bps = {"R000"}) {
    std::lock_guard<std::mutex> g(m);
    auto r = std::make_shared<Rec>();
    r->texts[RM_PARTITION_ID] = id;
    r->texts[RM_PARTITION_DESCRIPTION] = description;
    r->ints[RM_PARTITION_STATE] = state;
    r->ints[RM_PARTITION_PSETS_PER_BP] = 8;
    for (const std::string& b : bps) {
      auto bp = std::make_shared<Rec>();
      bp->texts[RM_BP_ID] = b;
      r->lists[RM_PARTITION_FIRST_BP].push_back(bp);
    }
    // The count is a separate int; adding a BP through set_data does not update it.
    r->ints[RM_PARTITION_BP_NUM] = static_cast<int>(bps.size());
    db[id] = r;
  }
  // Matches by prefix, so "rm_get_partition" also returns the "rm_get_partitions" calls; a
  // trailing space in the prefix keeps them out.
  std::vector<std::string> callsOf(const std::string& prefix) {
    std::lock_guard<std::mutex> g(m);
    std::vector<std::string> out;
    for (const std::string& c : calls)
      if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
    return out;
  }
};

inline Bridge& bridge() {
  // The operations are plain function pointers and cannot carry an object, so they all reach their
  // state through this single instance, created on first use.
  static Bridge b;
  return b;
}

namespace ops_ {

// The type behind out depends on the code: rm_connection_t for connections, char* for texts and
// users, an element pointer for lists, one char for RM_PARTITION_SMALL, int otherwise. A scripted
// failure is reported as RM_FAILED whatever its code.
inline int get_data(rm_element_t* e, rm_specification_t f, void* out) {
  Bridge& b = bridge();
  std::lock_guard<std::mutex> g(b.m);
  if (b.enter("rm_get_data", std::to_string(f)) != 0) return RM_FAILED;
  Rec* r = reinterpret_cast<Rec*>(e);
  if (r == nullptr || out == nullptr) return RM_INVALID_INPUT;
  if (f == RM_SWITCH_FIRST_CONN || f == RM_SWITCH_NEXT_CONN) {
    size_t& c = r->cursor[RM_SWITCH_FIRST_CONN];
    // FIRST rewinds and NEXT advances before reading. With two connections the positions are 0, 1,
    // then 2, which gives RM_NOT_FOUND. A NEXT with no FIRST before it starts at 1 and skips the
    // first element.
    c = f == RM_SWITCH_FIRST_CONN ? 0 : c + 1;
    if (c >= r->conns.size()) return RM_NOT_FOUND;
    *static_cast<rm_connection_t*>(out) = r->conns[c];
    return 0;
  }
  if (f == RM_PARTITION_FIRST_USER || f == RM_PARTITION_NEXT_USER) {
    size_t& c = r->cursor[RM_PARTITION_FIRST_USER];
    c = f == RM_PARTITION_FIRST_USER ? 0 : c + 1;
    auto& l = r->textLists[RM_PARTITION_FIRST_USER];
    // Each user name is returned as a fresh strdup copy, which the caller must free.
    if (c >= l.size()) return RM_NOT_FOUND;
    *static_cast<char**>(out) = strdup(l[c].c_str());
    return 0;
  }
  if (f == RM_PARTITION_USER_NUM) {
    *static_cast<int*>(out) = static_cast<int>(r->textLists[RM_PARTITION_FIRST_USER].size());
    return 0;
  }
  if (isList(f)) {
    const int first = firstOf(f);
    size_t& c = r->cursor[first];
    c = f == first ? 0 : c + 1;
    auto& l = r->lists[first];
    // The element handed out below is borrowed: it belongs to the parent record and dies with it.
    if (c >= l.size()) return RM_NOT_FOUND;
    *static_cast<Rec**>(out) = l[c].get();
    return 0;
  }
  if (isText(f)) {
    // A text that was never set is not an error. The result is a malloc'ed copy that the caller
    // frees.
    auto it = r->texts.find(f);
    *static_cast<char**>(out) = strdup(it == r->texts.end() ? "" : it->second.c_str());
    return 0;
  }
  // Must come before the int case: writing an int through a pointer to a single char would overrun
  // the caller's variable.
  if (f == RM_PARTITION_SMALL) {
    *static_cast<char*>(out) = r->bytes[f];
    return 0;
  }
  *static_cast<int*>(out) = r->ints[f];
  return 0;
}

// For lists and connections, FIRST and NEXT both append; neither replaces an element already
// there.
inline int set_data(rm_element_t* e, rm_specification_t f, const void* v) {
  Bridge& b = bridge();
  std::lock_guard<std::mutex> g(b.m);
  if (b.enter("rm_set_data", std::to_string(f)) != 0) return RM_FAILED;
  Rec* r = reinterpret_cast<Rec*>(e);
  if (r == nullptr || v == nullptr) return RM_INVALID_INPUT;
  if (f == RM_SWITCH_FIRST_CONN || f == RM_SWITCH_NEXT_CONN) {
    r->conns.push_back(*static_cast<const rm_connection_t*>(v));
  } else if (isList(f)) {
    // Stores a deep copy, so the caller still owns its element and must free it. Fill the element
    // first, as later changes to it do not reach the parent.
    r->lists[firstOf(f)].push_back(static_cast<const Rec*>(v)->copy());
  } else if (isText(f)) {
    // Here v is the text itself, whereas get_data takes the address of a char*.
    r->texts[f] = static_cast<const char*>(v);
  } else if (f == RM_PARTITION_SMALL) {
    r->bytes[f] = *static_cast<const char*>(v);
  } else {
    r->ints[f] = *static_cast<const int*>(v);
  }
  return 0;
}

inline int newRec(const char* op, rm_element_t** out) {
  Bridge& b = bridge();
  std::lock_guard<std::mutex> g(b.m);
  // On a scripted failure *out stays untouched and nothing is entered in live.
  if (int rc = b.enter(op)) return rc;
  *out = reinterpret_cast<rm_element_t*>(b.handOut(std::make_shared<Rec>()));
  return 0;
}
inline int freeRec(const char* op, rm_element_t* r) {
  Bridge& b = bridge();
  std::lock_guard<std::mutex> g(b.m);
  // The scripted answer is consumed but not returned; the record is released regardless, and the
  // result comes from giveBack alone.
  b.enter(op);
  return b.giveBack(reinterpret_cast<Rec*>(r));
}

// Bit n of the mask selects state n: mask 5 (binary 101) picks partitions in states 0 and 2. No
// match gives a list of count 0 rather than an error.
inline int get_partitions(rm_partition_state_flag_t mask, rm_partition_list_t** out) {
  Bridge& b = bridge();
  std::lock_guard<std::mutex> g(b.m);
  if (int rc = b.enter("rm_get_partitions", std::to_string(mask))) return rc;
  auto list = std::make_shared<Rec>();
  for (auto& kv : b.db)
    if (mask & (1 << kv.second->ints[RM_PARTITION_STATE])) list->lists[RM_PARTITION_LIST_FIRST].push_back(kv.second->copy());
  list->ints[RM_PARTITION_LIST_NUM] = static_cast<int>(list->lists[RM_PARTITION_LIST_FIRST].size());
  *out = reinterpret_cast<rm_partition_list_t*>(b.handOut(list));
  return 0;
}

inline int get_partition(pm_partition_id_t id, rm_partition_t** out) {
  Bridge& b = bridge();
  std::lock_guard<std::mutex> g(b.m);
  if (int rc = b.enter("rm_get_partition", id)) return rc;
  auto it = b.db.find(id);
  if (it == b.db.end()) return RM_NOT_FOUND;
  *out = reinterpret_cast<rm_partition_t*>(b.handOut(it->second->copy()));
  return 0;
}

inline int add_partition(rm_partition_t* p) {
  Bridge& b = bridge();
  std::lock_guard<std::mutex> g(b.m);
  Rec* r = reinterpret_cast<Rec*>(p);
  const std::string id = r->texts[RM_PARTITION_ID];
  if (int rc = b.enter("rm_add_partition", id)) return rc;
  if (b.db.count(id)) return RM_DUPLICATE;
  // The caller keeps p and must still free it; state and psets are then overwritten whatever the
  // caller had set.
  auto stored = r->copy();
  stored->ints[RM_PARTITION_STATE] = RM_PARTITION_FREE;
  stored->ints[RM_PARTITION_PSETS_PER_BP] = 8;
  b.db[id] = stored;
  return 0;
}

inline int modify(pm_partition_id_t id, rm_modify_op_t f, const void* v) {
  Bridge& b = bridge();
  std::lock_guard<std::mutex> g(b.m);
  const char* text = static_cast<const char*>(v);
  if (int rc = b.enter("rm_modify_partition", std::string(id) + " " + std::to_string(f) + " " + text)) return rc;
  auto it = b.db.find(id);
  if (it == b.db.end()) return RM_NOT_FOUND;
  // Translates modify codes to the text fields they change. An f outside this table makes at()
  // throw std::out_of_range.
  static const std::map<int, int> field = {{RM_MODIFY_OWNER, RM_PARTITION_OWNER},
                                           {RM_MODIFY_MLOADER_IMG, RM_PARTITION_MLOADER_IMG},
                                           {RM_MODIFY_CNLOAD_IMG, RM_PARTITION_CNLOAD_IMG},
                                           {RM_MODIFY_IOLOAD_IMG, RM_PARTITION_IOLOAD_IMG},
                                           {RM_MODIFY_OPTIONS, RM_PARTITION_OPTIONS}};
  it->second->texts[field.at(f)] = text;
  return 0;
}

inline int remove(pm_partition_id_t id) {
  Bridge& b = bridge();
  std::lock_guard<std::mutex> g(b.m);
  if (int rc = b.enter("rm_remove_partition", id)) return rc;
  auto it = b.db.find(id);
  if (it == b.db.end()) return RM_NOT_FOUND;
  const int s = it->second->ints[RM_PARTITION_STATE];
  // A partition in some other state, such as configuring or ready, stays in the database and must
  // be destroyed first.
  if (s != RM_PARTITION_FREE && s != RM_PARTITION_NAV && s != RM_PARTITION_ERROR) return RM_INCOMPATIBLE_STATE;
  b.db.erase(it);
  return 0;
}

inline int user(const char* op, pm_partition_id_t id, const char* u, bool add) {
  Bridge& b = bridge();
  std::lock_guard<std::mutex> g(b.m);
  if (int rc = b.enter(op, std::string(id) + " " + u)) return rc;
  auto it = b.db.find(id);
  if (it == b.db.end()) return RM_NOT_FOUND;
  auto& l = it->second->textLists[RM_PARTITION_FIRST_USER];
  if (add) {
    // Duplicates are not checked: a user added twice must be removed twice, since removal erases
    // only the first match.
    l.push_back(u);
    return 0;
  }
  for (auto i = l.begin(); i != l.end(); ++i)
    if (*i == u) {
      l.erase(i);
      // Returning at once matters, because erase has invalidated the iterator.
      return 0;
    }
  return RM_NOT_FOUND;
}

inline int setState(const char* op, pm_partition_id_t id, int need, int to) {
  Bridge& b = bridge();
  std::lock_guard<std::mutex> g(b.m);
  if (int rc = b.enter(op, id)) return rc;
  auto it = b.db.find(id);
  if (it == b.db.end()) return RM_NOT_FOUND;
  // A negative need accepts any current state. Creating requires a free partition, while
  // destroying passes -1 and works from each state.
  if (need >= 0 && it->second->ints[RM_PARTITION_STATE] != need) return RM_INCOMPATIBLE_STATE;
  it->second->ints[RM_PARTITION_STATE] = to;
  return 0;
}

}  // namespace ops_

// The operations of the fake bridge (those the partition code calls).
inline KtBridgeOps ops() {
  KtBridgeOps o;
  // Answers that no machine is loaded, without logging the call or consulting the script.
  o.rm_get_KT_p = [](rm_KT_t**) { return static_cast<int>(RM_NOT_LOADED); };
  o.rm_get_data_p = ops_::get_data;
  o.rm_set_data_p = ops_::set_data;
  o.rm_get_partitions_p = ops_::get_partitions;
  // Lambdas without captures convert to function pointers; they supply the operation name that the
  // shared helpers log and look up in the script.
  o.rm_free_partition_list_p = [](rm_partition_list_t* r) { return ops_::freeRec("rm_free_partition_list", r); };
  o.rm_get_partition_p = ops_::get_partition;
  o.rm_free_partition_p = [](rm_partition_t* r) { return ops_::freeRec("rm_free_partition", r); };
  o.rm_new_partition_p = [](rm_partition_t** r) { return ops_::newRec("rm_new_partition", r); };
  o.rm_new_BP_p = [](rm_BP_t** r) { return ops_::newRec("rm_new_BP", r); };
  o.rm_free_BP_p = [](rm_BP_t* r) { return ops_::freeRec("rm_free_BP", r); };
  o.rm_new_nodecard_p = [](rm_nodecard_t** r) { return ops_::newRec("rm_new_nodecard", r); };
  o.rm_free_nodecard_p = [](rm_nodecard_t* r) { return ops_::freeRec("rm_free_nodecard", r); };
  o.rm_new_ionode_p = [](rm_ionode_t** r) { return ops_::newRec("rm_new_ionode", r); };
  o.rm_free_ionode_p = [](rm_ionode_t* r) { return ops_::freeRec("rm_free_ionode", r); };
  o.rm_new_switch_p = [](rm_switch_t** r) { return ops_::newRec("rm_new_switch", r); };
  o.rm_free_switch_p = [](rm_switch_t* r) { return ops_::freeRec("rm_free_switch", r); };
  o.rm_add_partition_p = ops_::add_partition;
  o.rm_modify_partition_p = ops_::modify;
  o.rm_remove_partition_p = ops_::remove;
  o.rm_add_part_user_p = [](pm_partition_id_t id, const char* u) { return ops_::user("rm_add_part_user", id, u, true); };
  o.rm_remove_part_user_p = [](pm_partition_id_t id, const char* u) {
    return ops_::user("rm_remove_part_user", id, u, false);
  };
  o.pm_create_partition_p = [](pm_partition_id_t id) {
    // bootState is read when the boot is requested, not when ops() is called, so a test can change
    // it between boots.
    return ops_::setState("pm_create_partition", id, RM_PARTITION_FREE, bridge().bootState);
  };
  o.pm_destroy_partition_p = [](pm_partition_id_t id) {
    return ops_::setState("pm_destroy_partition", id, -1, RM_PARTITION_FREE);
  };
  return o;
}

}  // namespace ktfake
