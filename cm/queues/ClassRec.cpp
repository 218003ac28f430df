/*
 * Builds the record of a job class from its configuration stanza and keeps it in step with later
 * configurations. The class index's do_get creates a missing record, files it and then has it read
 * its preempt and start rules, which point to other records of the same index. On reconfiguration
 * the limits are copied again, the rules rebuilt, and a changed master requirement marks the class
 * for rescan. The record holds copies of the stanza's values, so each stanza reference is given
 * back once they are taken.
 */
#include "cm/queues/ClassRec.h"

#include <strings.h>

#include <cstring>
#include <memory>

#include "config/ClassResourceLimits.h"
#include "config/StanzaType.h"
#include "config/VtConfig.h"
#include "cm/model/cmModel.h"
#include "core/string.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "cm/queues/Orderings.h"
#include "cm/model/cmStep.h"
#include "config/VtCluster.h"
#include "cm/queues/PreemptClassRec.h"
#include "cm/queues/RecordStanza.h"

// Leaves the preempt and start rules unread: reading them looks up other classes, so do_get does
// it after filing the record.
ClassRec* ClassRec::create(const char* name) {
  VtConfig* stanza = record_stanza(name, VT_CLASS_STANZA);
  if (stanza == nullptr) {
    dprintfx(D_ALWAYS, "ClassRec: Class stanza is NULL.\n");
    return nullptr;
  }
  ClassRec* rec = new ClassRec(name, stanza);
  stanza->rel_ref("ClassRec::ClassRec(char*)");
  return rec;
}

// A null name is stored as the empty string. The stanza must not be null; create checks that
// first.
ClassRec::ClassRec(const char* n, VtConfig* stanza) : queued(step_prio_compare), not_queued(step_prio_compare) {
  size_t len = strlen(n ? n : "");
  name = new char[len + 1];
  memcpy(name, n ? n : "", len + 1);
  // The master setting is returned instead of stored by copy_limits, so that reconfig can compare
  // it with the old flag.
  if (copy_limits(stanza)) class_flags |= NEEDS_MASTER;
  is_data_stage = strcasecmp(name, "data_stage") == 0 ? 1 : 0;
  dprintfx(D_CONFIG, "Classrec %s, max_total_tasks = %d\n", name, max_total_tasks);
}

ClassRec::~ClassRec() {
  delete preempt_class;
  delete start_class;
  delete[] name;
}

// Turns the configured rules into parallel lists: entry k of each list belongs to the same rule.
// Looking up a named class may create its record and read that class's rules in turn, so this can
// nest through do_get.
void ClassRec::readPreemptClass() {
  std::unique_ptr<VtPreemptClass> obj = VtCluster::getPreemptclass(string(name));
  // The old rules are dropped before the look-ups, so a nested read finds null here and not a
  // record about to be deleted. Without a rule object the class is left with none.
  preempt_class_valid = 0;
  delete preempt_class;
  preempt_class = nullptr;
  if (!obj) return;
  auto rec = std::make_unique<PreemptClassRec>();
  cmModel* c = cmModel::themodel;
  for (size_t i = 0; i < obj->class_names.size(); ++i) {
    const std::string& n = obj->class_names[i];
    if (n == "data_stage") continue;
    rec->class_names.insert(string(n.c_str()));
    rec->rule_types.insert(obj->rule_types[i]);
    rec->methods.insert(obj->methods[i]);
    // Keeps the rule's position in the configuration, which differs from its place in the lists
    // once a data_stage rule is skipped: for data_stage, large the entry for large is at 0 with
    // rule index 1.
    rec->rule_indexes.insert(static_cast<int>(i));
    if (n == "allclasses") {
      // Null stands for every class here. A named class that got no record is null too, so
      // class_names must be consulted to tell them apart.
      rec->classes.insert(nullptr);
      continue;
    }
    ClassRec* named = c ? c->classpath.do_get(const_cast<char*>(n.c_str())) : nullptr;
    if (named == nullptr) preempt_class_valid = 1;
    rec->classes.insert(named);
  }
  // If data_stage was the only class named, the lists are empty: preempt_class stays null and the
  // new record is freed.
  if (rec->classes.size() > 0) preempt_class = rec.release();
}

void ClassRec::readStartClass() {
  std::unique_ptr<VtStartClass> obj = VtCluster::getCMStartclass(string(name));
  start_class_valid = 0;
  delete start_class;
  start_class = nullptr;
  if (!obj) return;
  auto rec = std::make_unique<StartClassRec>();
  cmModel* c = cmModel::themodel;
  for (size_t i = 0; i < obj->class_names.size(); ++i) {
    const std::string& n = obj->class_names[i];
    rec->class_names.insert(string(n.c_str()));
    rec->limits.insert(obj->limits[i]);
    if (strcasecmp(n.c_str(), "allclasses") == 0) {
      rec->classes.insert(nullptr);
      continue;
    }
    BT_Path::path_t path(0, 5);
    // do_find, unlike the do_get used for preempt rules, creates nothing: an unknown class leaves
    // a null entry and sets start_class_valid to 1.
    ClassRec* named = c ? c->classpath.do_find(path, const_cast<char*>(n.c_str())) : nullptr;
    if (named == nullptr) start_class_valid = 1;
    rec->classes.insert(named);
  }
  for (const std::string& n : obj->excluded_classes) rec->excluded_classes.insert(string(n.c_str()));
  if (rec->class_names.size() > 0) start_class = rec.release();
}

bool ClassRec::copy_limits(VtConfig* stanza) {
  maxjobs = stanza->get_int("maxjobs");
  max_top_dogs = stanza->get_int("max_top_dogs");
  max_total_tasks = stanza->get_int("max_total_tasks");
  max_resources = class_max_resources(*stanza, false);
  max_node_resources = class_max_resources(*stanza, true);
  allow_scale_across = parse_get_class_allow_scale_across(*stanza);
  return stanza->get_bool("master_node_requirement");
}

// Steps in not_queued are not stamped. Each stamp is written under that step's write lock, so the
// caller must not already hold one of them.
void ClassRec::rescan_class() {
  class_flags |= RESCAN_NEEDED;
  for (void* o = queued.first(); o != nullptr; o = queued.next()) {
    cmStep* step = static_cast<cmStep*>(o);
    step->writeLock(__PRETTY_FUNCTION__, __LINE__);
    step->step_stamp = cmStep::stamp_now();
    step->unlock(__PRETTY_FUNCTION__, __LINE__);
  }
}

void ClassRec::set_scan_off(ClassRec* rec, void* a, void* b) {
  if (rec == nullptr || a != nullptr || b != nullptr) {
    char msg[160];
    snprintf(msg, sizeof msg, "Invalid entry to ClassRec::set_scan_off (%p %p %p).", (void*)rec, a, b);
    VT_FATAL(msg);
  }
  // Clears just this bit: flags 0x3 become 0x1, and the master requirement survives.
  rec->class_flags &= ~RESCAN_NEEDED;
}

void ClassRec::reconfig(ClassRec* rec, void* a, void* b) {
  if (rec == nullptr || a != nullptr || b != nullptr) {
    char msg[160];
    snprintf(msg, sizeof msg, "Invalid entry to ClassRec::reconfig (%p %p %p).", (void*)rec, a, b);
    VT_FATAL(msg);
  }
  VtConfig* stanza = record_stanza(rec->name, VT_CLASS_STANZA);
  if (stanza == nullptr) {
    // Neither the class's stanza nor a default one: the record keeps the limits it has.
    dprintfx(D_ALWAYS, "ClassRec::reconfig: Class stanza is NULL.\n");
    return;
  }
  rec->maxjobs = stanza->get_int("maxjobs");
  dprintfx(D_CONFIG, "ClassRec::reconfig:: class name = %s\n", rec->name);
  bool master = rec->copy_limits(stanza);
  dprintfx(D_CONFIG, "Classrec::reconfig %s, max_total_tasks = %d\n", rec->name, rec->max_total_tasks);
  // copy_limits does not touch class_flags, so this still reads the old setting. If it was on and
  // the stanza now says no, the flags go from 0x1 to 0x3 in rescan_class and end as 0x2.
  bool flag = (rec->class_flags & NEEDS_MASTER) != 0;
  if (master != flag) {
    rec->rescan_class();
    if (master) rec->class_flags |= NEEDS_MASTER;
    else rec->class_flags &= ~NEEDS_MASTER;
  }
  stanza->rel_ref("static void ClassRec::reconfig(ClassRec*, void*, void*)");
  rec->readPreemptClass();
  rec->readStartClass();
}

int class_name_compare(void* rec, void* name) {
  return strcmpx(static_cast<ClassRec*>(rec)->name, static_cast<const char*>(name));
}

// May re-enter itself through readPreemptClass. If a names b and b names a, reading a's rules
// creates and files b, whose own rules then find a already in the index, so the nesting ends
// there.
template <>
ClassRec* BTreeManager<ClassRec, char>::do_get(BT_Path::path_t& path, char* key) {
  ClassRec* rec = static_cast<ClassRec*>(_path.locate_value(path, key));
  if (rec != nullptr) return rec;
  rec = ClassRec::create(key);
  if (rec == nullptr) {
    // No stanza for the class and no default one: the class is refused, the caller gets null.
    dprintfx(D_ALWAYS, "ClassRec %s: no class stanza and no default class stanza.\n",
             key ? key : "");
    return nullptr;
  }
  // The stanza look-up leaves the path where it was; it is located again all the same, as
  // the rules below may file more records.
  _path.locate_value(path, key);
  if (!_path.insert_element(path, rec)) {
    char msg[256];
    snprintf(msg, sizeof msg, "No storage for creation of ClassRec %s", key ? key : "");
    VT_FATAL(msg);
  }
  // Read once the record is filed, so that rules naming each other find it.
  rec->readPreemptClass();
  rec->readStartClass();
  return rec;
}

template <>
void BTreeManager<ClassRec, char>::print_element(ClassRec* rec) {
  dprintfx(D_ALWAYS, "\t\tClass %s\n", rec->name);
}
