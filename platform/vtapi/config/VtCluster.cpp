/*
 * Derives the cluster's settings from its keyword values, own or inherited, and supplies fallbacks
 * for unset ones. The reader calls parse_expressions first, which stores the two priority
 * expressions and marks their fields as set; the other methods mostly read values on demand. The
 * class rules and the multicluster look-up go through the configuration in force instead of this
 * object's own values.
 */
#include "config/VtCluster.h"

#include "config/ConfigKeyword.h"
#include "config/StanzaTrees.h"
#include "config/StanzaType.h"

VtCluster::VtCluster(const string& name, int line) : VtConfig(name, VT_CLUSTER_STANZA, line) {}

VtCluster::~VtCluster() {
  free_expr(_sysprio);
  free_expr(_machprio);
}

bool VtCluster::parse_expressions(std::string& error) {
  const char* names[] = {"SYSPRIO", "MACHPRIO"};
  for (const char* name : names) {
    const std::string* text = value_of(name);
    // An expression that is not configured is no error: its pointer stays as it was and its field
    // is not marked.
    if (!text) continue;
    std::string why;
    Expression* e = scan((std::string(name) + " = " + *text).c_str(), &why);
    if (!e) {
      error = std::string(name) + ": " + why;
      return false;
    }
    // The first letter is enough to tell the two names apart; another name in the list would need
    // a different test.
    if (name[0] == 'S') set_sysprio(e);
    else set_machprio(e);
  }
  return true;
}

namespace {

// Cuts to the nearest 32-bit limit instead of wrapping: 3000000000 becomes 2147483647.
int32_t saturated(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

bool VtCluster::look_up_paging_plus_real() const {
  const int8_t v = vm_image_algorithm() == "free_paging_space_plus_free_real_memory" ? 1 : 0;
  // Threads that arrive together may each do the look-up, but they store the same answer. Both 0
  // and 1 replace the initial -1, so a negative answer is remembered too.
  _paging_plus_real.store(v, std::memory_order_release);
  return v == 1;
}

int32_t VtCluster::rescan_queue_interval() const {
  // The product is formed in 64 bits before it is cut; a minimum delay of 300 gives 900.
  return get_seconds("NEGOTIATOR_RESCAN_QUEUE_INTERVAL",
                     saturated(3 * static_cast<int64_t>(min_cycle_delay())));
}

int32_t VtCluster::parallel_hold_interval() const {
  return get_seconds("NEGOTIATOR_PARALLEL_HOLD_INTERVAL",
                     saturated(5 * static_cast<int64_t>(min_cycle_delay())));
}

std::vector<std::pair<std::string, int64_t>> VtCluster::floating_resources() const {
  std::vector<std::pair<std::string, int64_t>> items;
  std::string why;
  // The reader checked the value; a value set otherwise counts only as far as it reads.
  if (const std::string* text = value_of("FLOATING_RESOURCES")) ConfigKeyword::parse_resources(*text, items, why);
  return items;
}

int32_t VtCluster::accounting_flags() const {
  const ConfigKeyword* k = ConfigKeyword::find("ACCT");
  int32_t flags = 0;
  if (!k) return 0;
  // The reader refused unknown words; one set otherwise counts for nothing.
  for (const std::string& w : get_list("ACCT")) {
    int32_t code;
    // Codes are combined as bits, so A_ON with A_DETAIL gives 0x3 and a repeated word changes
    // nothing.
    if (k->choice_code(w, code)) flags |= code;
  }
  return flags;
}

int32_t accountingFlags(const StanzaTrees* trees) {
  VtCluster* c = trees ? trees->local_cluster() : nullptr;
  return c ? c->accounting_flags() : 0;
}

std::string VtCluster::negotiator_log() const {
  if (const std::string* text = value_of("NEGOTIATOR_LOG")) return *text;
  std::string dir = log_directory();
  return dir.empty() ? std::string() : dir + "/NegotiatorLog";
}

void VtCluster::set_sysprio(Expression* e) {
  // Setting the expression already held must not free it, since the same pointer is stored again
  // below.
  if (_sysprio != e) free_expr(_sysprio);
  _sysprio = e;
  mark_field_set(VT_CLUSTER_SYSPRIO);
}

void VtCluster::set_machprio(Expression* e) {
  if (_machprio != e) free_expr(_machprio);
  _machprio = e;
  mark_field_set(VT_CLUSTER_MACHPRIO);
}

void VtCluster::mark_field_set(int32_t code) {
  // Codes become bit positions from the base: VT_CLUSTER_SYSPRIO, 17041, is bit 41. A code outside
  // the vector is ignored here and reads as not set in is_field_set.
  int32_t i = code - VT_CLUSTER_FIELD_BASE;
  if (i >= 0 && i < _set_fields.size()) _set_fields.set(i);
}

bool VtCluster::is_field_set(int32_t code) const {
  int32_t i = code - VT_CLUSTER_FIELD_BASE;
  return i >= 0 && i < _set_fields.size() && _set_fields.test(i);
}

namespace {

// The rules text of a class: its stanza's own or inherited value.
const std::string* class_rules_text(const string& class_name, const char* key, VtConfig*& stanza) {
  stanza = VtConfig::find_stanza(class_name, VT_CLASS_STANZA);
  if (stanza == nullptr) stanza = VtConfig::find_stanza(string("default"), VT_CLASS_STANZA);
  return stanza ? stanza->value_of(key) : nullptr;
}

}  // namespace

std::unique_ptr<VtPreemptClass> VtCluster::getPreemptclass(const string& class_name) {
  VtConfig* stanza = nullptr;
  std::unique_ptr<VtPreemptClass> rules;
  // The text belongs to the stanza, so the reference that class_rules_text obtained is given back
  // only after parsing. It is given back even when no rules were found.
  if (const std::string* text = class_rules_text(class_name, "preempt_class", stanza)) {
    std::string why;
    rules = VtPreemptClass::parse(*text, why);   // checked when the file was read
  }
  if (stanza) stanza->rel_ref("VtCluster::getPreemptclass");
  return rules;
}

std::unique_ptr<VtStartClass> VtCluster::getCMStartclass(const string& class_name) {
  VtConfig* stanza = nullptr;
  std::unique_ptr<VtStartClass> rules;
  if (const std::string* text = class_rules_text(class_name, "start_class", stanza)) {
    std::string why;
    rules = VtStartClass::parse(*text, why);
  }
  // Released whether or not there was a start_class value, as the stanza may have been found
  // without one.
  if (stanza) stanza->rel_ref("VtCluster::getCMStartclass");
  return rules;
}

VtConfig* VtCluster::multicluster_stanza() const {
  const StanzaTrees* trees = VtConfig::current();
  return trees ? trees->find(name().c_str(), VT_MCLUSTER_STANZA) : nullptr;
}

bool VtCluster::multicluster() const { return multicluster_stanza() != nullptr; }
