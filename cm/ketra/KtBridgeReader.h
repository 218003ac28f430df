// Reading the Ketra bridge's records into the values the model's components apply
// (cmKtComponents.h). The bridge is reached only through the operation table KtBridgeOps,
// which the bridge's loader fills (one pointer per operation); every read is checked, every
// text read is freed and every list obtained is released on every path. A read function
// returns 0, or the sum of the bridge's failing codes (never 0 then).
#pragma once

#include <functional>

#include "cm/ketra/cmKtMachine.h"
#include "platform/ketra/ktbridge.h"

struct KtBridgeOps {
  // Opens the bridge library of that name (dlopen) and looks every operation up; on failure
  // (the library or one operation missing) error names what is missing and the table stays
  // empty. The library stays loaded for the process's life.
  bool load(const char* library, std::string& error);
  bool loaded() const { return rm_get_KT_p != nullptr; }

  int (*rm_get_KT_p)(rm_KT_t**) = nullptr;
  int (*rm_free_KT_p)(rm_KT_t*) = nullptr;
  int (*rm_get_data_p)(rm_element_t*, rm_specification_t, void*) = nullptr;
  int (*rm_set_data_p)(rm_element_t*, rm_specification_t, const void*) = nullptr;
  int (*rm_get_nodecards_p)(const char*, rm_nodecard_list_t**) = nullptr;
  int (*rm_free_nodecard_list_p)(rm_nodecard_list_t*) = nullptr;
  int (*rm_get_partitions_p)(rm_partition_state_flag_t, rm_partition_list_t**) = nullptr;
  int (*rm_free_partition_list_p)(rm_partition_list_t*) = nullptr;
  int (*rm_get_partition_p)(pm_partition_id_t, rm_partition_t**) = nullptr;
  int (*rm_free_partition_p)(rm_partition_t*) = nullptr;
  int (*rm_get_jobs_p)(rm_job_state_flag_t, rm_job_list_t**) = nullptr;
  int (*rm_free_job_list_p)(rm_job_list_t*) = nullptr;
  int (*rm_new_partition_p)(rm_partition_t**) = nullptr;
  int (*rm_new_BP_p)(rm_BP_t**) = nullptr;
  int (*rm_free_BP_p)(rm_BP_t*) = nullptr;
  int (*rm_new_nodecard_p)(rm_nodecard_t**) = nullptr;
  int (*rm_free_nodecard_p)(rm_nodecard_t*) = nullptr;
  int (*rm_new_ionode_p)(rm_ionode_t**) = nullptr;
  int (*rm_free_ionode_p)(rm_ionode_t*) = nullptr;
  int (*rm_new_switch_p)(rm_switch_t**) = nullptr;
  int (*rm_free_switch_p)(rm_switch_t*) = nullptr;
  int (*rm_add_partition_p)(rm_partition_t*) = nullptr;
  int (*rm_modify_partition_p)(pm_partition_id_t, rm_modify_op_t, const void*) = nullptr;
  int (*rm_remove_partition_p)(pm_partition_id_t) = nullptr;
  int (*rm_add_part_user_p)(pm_partition_id_t, const char*) = nullptr;
  int (*rm_remove_part_user_p)(pm_partition_id_t, const char*) = nullptr;
  int (*pm_create_partition_p)(pm_partition_id_t) = nullptr;
  int (*pm_destroy_partition_p)(pm_partition_id_t) = nullptr;
  int (*setSayMessageParams_p)(FILE*, int) = nullptr;
};

// The BP fields of an initialisation (2000, 2003, 2007, 2001, 2010) or of a refresh (2001,
// 2009, 2004, 2005, 2007, 2008, 2010).
int kt_read_bp_init(const KtBridgeOps& ops, rm_BP_t* rec, KtBPValues& out);
int kt_read_bp_update(const KtBridgeOps& ops, rm_BP_t* rec, KtBPValues& out);
// Every node card of the BP with its I/O nodes; any failing read fails the whole reading.
int kt_read_nodecards(const KtBridgeOps& ops, const char* bpId, std::vector<KtNodeCardValues>& out);
int kt_read_switch(const KtBridgeOps& ops, rm_switch_t* rec, KtSwitchValues& out, bool connections);
int kt_read_wire(const KtBridgeOps& ops, rm_wire_t* rec, KtWireValues& out);
// The whole machine record: sizes, BPs with their node cards, switches with their
// connections, wires.
int kt_read_machine(const KtBridgeOps& ops, rm_KT_t* kt, KtMachineValues& out);
// The same with the node cards of the BPs that need() names only.
int kt_read_machine(const KtBridgeOps& ops, rm_KT_t* kt, KtMachineValues& out,
                    const std::function<bool(const KtBPValues&)>& needNodeCards);

// The machine's id and its nine default boot images (mloader, daxim, linux, ramdisk,
// compute-node load, I/O-node load, then the three Linux-SMP ones), which partitions the
// scheduler makes copy; nothing is changed when a read fails.
int kt_read_identity(const KtBridgeOps& ops, rm_KT_t* kt, KtMachine& machine);
// A machine built from the bridge's record: nothing is built when a read fails (1).
int kt_init_machine(const KtBridgeOps& ops, rm_KT_t* kt, cmKtMachine& machine, int mode);
// A machine loaded from the bridge's record (cmKtMachine::load); node cards are read for the
// BPs whose refresh takes them. 1 when a read fails.
int kt_load_machine(const KtBridgeOps& ops, rm_KT_t* kt, cmKtMachine& machine, int mode);
// A BP refreshed from its record, its node cards read only when the refresh takes them:
// the sum of failing codes (nothing changed then), or the refresh's result.
int kt_update_bp(const KtBridgeOps& ops, rm_BP_t* rec, cmKtBP& bp, int mode);
