// VtCluster: the local cluster's configuration (VtConfig::this_cluster), built from the
// global keywords of the cluster configuration file and the cluster stanza of the same
// name. Its accessors give each setting with the default that applies when it is unset.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/ClassRules.h"
#include "config/Expression.h"
#include "config/VtConfig.h"
#include "core/BitArray.h"

class Machine;
class StanzaTrees;
class VtMCluster;
template <class Object>
class ContextList;

// Field codes of the cluster record that the set-fields vector marks.
enum : int32_t {
  VT_CLUSTER_FIELD_BASE = 17000,
  VT_CLUSTER_MACHPRIO = 17023,
  VT_CLUSTER_SYSPRIO = 17041,
  VT_CLUSTER_FIELD_COUNT = 128,
};

class VtCluster : public VtConfig {
 public:
  // Scheduler kinds (SCHEDULER_TYPE).
  enum { HOLD_AND_DEFER = 0, BACKFILL = 1, API = 2 };
  // Data-staging timing (DSTG_TIME).
  enum { DSTG_JIT = 0, DSTG_AT_SUBMIT = 1 };

  explicit VtCluster(const string& name, int line = 0);
  ~VtCluster() override;
  const char* type_name() const override { return "VtCluster"; }

  // Parses SYSPRIO and MACHPRIO from the values (own or inherited); false with the reason
  // in error when one does not parse. Called by the reader before the stanza is published.
  bool parse_expressions(std::string& error);

  int32_t negotiator_stream_port() const { return get_int("NEGOTIATOR_STREAM_PORT"); }
  int32_t collector_stream_port() const { return get_int("COLLECTOR_STREAM_PORT"); }
  int32_t min_cycle_delay() const { return get_seconds("MIN_CM_CYCLE_DELAY"); }
  int32_t max_cycle_delay() const { return get_seconds("MAX_CM_CYCLE_DELAY"); }
  int32_t max_top_dogs() const { return get_int("MAX_TOP_DOGS"); }
  int32_t preemption_support() const { return get_int("PREEMPTION_SUPPORT"); }
  int32_t sysprio_threshold_to_ignore_step() const { return get_int("SYSPRIO_THRESHOLD_TO_IGNORE_STEP"); }
  int32_t negotiator_cycle_time_limit() const { return get_seconds("NEGOTIATOR_CYCLE_TIME_LIMIT"); }
  // Unset: 3 x, and 5 x, the minimum cycle delay (saturated to 32 bits).
  int32_t rescan_queue_interval() const;
  int32_t parallel_hold_interval() const;
  int32_t remove_completed_interval() const {
    return get_seconds("NEGOTIATOR_REMOVE_COMPLETED_INTERVAL");
  }
  int32_t reject_defer_interval() const { return get_seconds("NEGOTIATOR_REJECT_DEFER_INTERVAL"); }
  double loadavg_increment() const { return get_float("NEGOTIATOR_LOADAVG_INCREMENT"); }
  int32_t machine_update_interval() const { return get_seconds("MACHINE_UPDATE_INTERVAL"); }
  int32_t recalculate_sysprio_interval() const {
    return get_seconds("NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL");
  }
  int32_t local_cm_polling_interval() const { return get_seconds("LOCAL_CM_POLLING_INTERVAL"); }
  bool mark_removed_machines_down() const { return get_bool("MARK_REMOVED_MACHINES_DOWN"); }

  int32_t scheduler_type() const { return get_choice("SCHEDULER_TYPE"); }
  // The preempt method of a request that names none: 0 suspend ... 4 user hold.
  int32_t default_preempt_method() const { return get_choice("DEFAULT_PREEMPT_METHOD"); }
  bool scale_across() const { return get_bool("SCALE_ACROSS_SCHEDULING"); }
  int32_t scale_across_timeout() const { return get_seconds("SCALE_ACROSS_TIMEOUT"); }
  bool ketra_enabled() const { return get_bool("KETRA_ENABLED"); }
  bool ketra_active() const { return get_bool("KETRA_ACTIVE"); }
  std::string ketra_bridge_library() const { return get_string("KETRA_BRIDGE_LIBRARY"); }
  // A partition the scheduler booted for a step stays booted after the step for the next
  // step of its size or shape.
  bool ketra_partition_reuse() const { return get_bool("KETRA_PARTITION_REUSE"); }
  // The smallest partition the scheduler gives a step, in c-nodes (0: the machine's own).
  int32_t ketra_min_partition_size() const { return get_int("KETRA_MIN_PARTITION_SIZE"); }
  bool zorm() const { return get_bool("ZORM"); }
  // Steps may be checkpointed (vtckpt, the schedd's checkpoint requests).
  bool quindle_enablement() const { return get_bool("QUINDLE_ENABLEMENT"); }
  int32_t fair_share_total_shares() const { return get_int("FAIR_SHARE_TOTAL_SHARES"); }
  int32_t fair_share_interval() const { return get_int("FAIR_SHARE_INTERVAL"); }
  int32_t dstg_time() const { return get_choice("DSTG_TIME"); }
  int32_t dstg_min_scheduling_interval() const { return get_int("DSTG_MIN_SCHEDULING_INTERVAL"); }
  // "free_paging_space_plus_free_real_memory" counts free paging space, free real memory
  // and free large pages against a step's image size; anything else paging space alone.
  std::string vm_image_algorithm() const { return get_string("VM_IMAGE_ALGORITHM"); }
  std::string reservation_priority() const { return get_string("RESERVATION_PRIORITY"); }
  // FLOATING_RESOURCES: the name and total of each item, in order; empty when unset.
  std::vector<std::pair<std::string, int64_t>> floating_resources() const;
  // Whether vm_image_algorithm is "free_paging_space_plus_free_real_memory"; looked up on
  // the first call only (a stanza's values do not change once it is published).
  bool vm_image_paging_plus_real() const {
    const int8_t v = _paging_plus_real.load(std::memory_order_acquire);
    return v < 0 ? look_up_paging_plus_real() : v == 1;
  }

  std::string log_directory() const { return get_string("LOG"); }
  // A daemon's log file: the keyword's value when it is set, else file in the LOG
  // directory, else empty.
  std::string daemon_log(const char* keyword, const char* file) const {
    if (const std::string* v = value_of(keyword)) return *v;
    std::string dir = log_directory();
    return dir.empty() ? std::string() : dir + "/" + file;
  }
  std::string spool_directory() const { return get_string("SPOOL"); }
  // The job history and reservation history files: the keyword's value when it is set,
  // else history or reservation_history in the SPOOL directory, else empty.
  std::string history_file() const { return daemon_file("HISTORY", "history"); }
  std::string reservation_history_file() const {
    return daemon_file("RESERVATION_HISTORY", "reservation_history");
  }
  // Accounting flags (ACCT): A_ON job accounting, A_DETAIL the rusage in its records, A_RES
  // reservation accounting.
  enum : int32_t { A_ON = 0x1, A_DETAIL = 0x2, A_RES = 0x8 };
  int32_t accounting_flags() const;
  std::string comm_directory() const { return get_string("COMM"); }
  // Unset: LOG/NegotiatorLog, or empty without LOG.
  std::string negotiator_log() const;
  std::string negotiator_debug() const { return get_string("NEGOTIATOR_DEBUG"); }
  int32_t max_negotiator_log() const { return get_int("MAX_NEGOTIATOR_LOG"); }
  int32_t negotiator_log_buffer_size() const { return get_int("NEGOTIATOR_LOG_BUFFER_SIZE"); }
  bool negotiator_trunc_log_on_open() const { return get_bool("NEGOTIATOR_TRUNC_LOG_ON_OPEN"); }

  // The preempt and start rules of a class: its class stanza's preempt_class or
  // start_class, else those of the default class stanza; null when neither is set. The
  // caller holds the configuration lock for read and owns the answer.
  static std::unique_ptr<VtPreemptClass> getPreemptclass(const string& class_name);
  static std::unique_ptr<VtStartClass> getCMStartclass(const string& class_name);

  // A multicluster installation (of one cluster or more) is marked by the `multicluster`
  // stanza named after the local cluster; true when the configuration in force has one
  // for this cluster. The caller holds the configuration lock for read.
  bool multicluster() const;
  // The local cluster's multicluster record, one reference for the caller (rel_ref); null
  // when multicluster() is false. The records of every multicluster stanza are filed (or
  // brought up to date) from the configuration in force on the first call after it was
  // installed (VtMCluster::configureCurrent). The caller holds the configuration lock for
  // read. These members are defined with the record in the model (model/VtMCluster.cpp),
  // so that a program that calls them links the record's code; nothing in this module
  // calls them.
  VtMCluster* getMCluster() const;
  // The main scale-across cluster's record (CLUSTER_SCALE_ACROSS_MAIN), a configured
  // cluster's record by name, the other cluster whose stanza names the machine (or host)
  // among its inbound or outbound hosts; each with one reference, null when none fits.
  VtMCluster* getMainCluster() const;
  VtMCluster* getRemoteCluster(const string& cluster) const;
  VtMCluster* getRemoteCluster(const Machine* machine) const;
  VtMCluster* getRemoteClusterOfHost(const string& host) const;
  // Scale-across roles: false unless SCALE_ACROSS_SCHEDULING is on and the local record
  // exists; main: its CLUSTER_SCALE_ACROSS_MAIN; local: CLUSTER_SCALE_ACROSS without it.
  bool isScaleAcrossMain() const;
  bool isScaleAcrossLocal() const;
  // Asks for contact with c's central manager through the local cluster's record (nothing
  // without one). The caller holds the configuration lock for read.
  void requestRemoteCMContact(VtMCluster* c) const;
  // The local cluster's record's getActiveScaleAcrossClusters (0, list untouched, without
  // one). The caller holds the configuration lock for read.
  int getActiveScaleAcrossClusters(ContextList<VtMCluster>& list, std::vector<string>* names) const;
  // The multicluster stanza of this cluster's name in the configuration in force (no
  // reference taken), or null.
  VtConfig* multicluster_stanza() const;

  // The parsed expressions; null when the configuration has none.
  Expression* sysprio() const { return _sysprio; }
  Expression* machprio() const { return _machprio; }
  // Replace an expression (the old one is freed) and mark its field set. Under the
  // configuration write lock.
  void set_sysprio(Expression* e);
  void set_machprio(Expression* e);

  // The set-fields vector: the field codes whose values the configuration gives.
  void mark_field_set(int32_t code);
  bool is_field_set(int32_t code) const;

 private:
  std::string daemon_file(const char* keyword, const char* file) const {
    if (const std::string* v = value_of(keyword)) return *v;
    std::string dir = spool_directory();
    return dir.empty() ? std::string() : dir + "/" + file;
  }
  mutable std::atomic<int8_t> _paging_plus_real{-1};   // -1 not looked up yet
  bool look_up_paging_plus_real() const;
  Expression* _sysprio = nullptr;
  Expression* _machprio = nullptr;
  BitVector _set_fields{VT_CLUSTER_FIELD_COUNT};
};

// The accounting flags of a configuration's local cluster (VtCluster::A_ON, A_DETAIL,
// A_RES); 0 without a configuration or a local cluster.
int32_t accountingFlags(const StanzaTrees* trees);
