/* A bridge library for the loader's test: every operation is there and answers that no
 * machine is loaded. */
#include "platform/ketra/ktbridge.h"

/* Each function discards its arguments and returns the same code, so the library keeps no state
   and calls may come in any order. No pointer is dereferenced, so null is accepted everywhere, and
   no output is written: a caller has only the return code to go by. The casts to void mark
   parameters as deliberately unused. Being C, the functions export unmangled names, which a lookup
   by plain name relies on. */
int kt_bridge_load(const char* d, char* e, int n) { (void)d; (void)e; (void)n; return RM_NOT_LOADED; }
int rm_get_KT(rm_KT_t** kt) { (void)kt; return RM_NOT_LOADED; }
int rm_free_KT(rm_KT_t* kt) { (void)kt; return RM_NOT_LOADED; }
/* The specification f is not examined, so a known and an unknown one get the same answer, and
   whatever o points to keeps its old contents. */
int rm_get_data(rm_element_t* r, rm_specification_t f, void* o) { (void)r; (void)f; (void)o; return RM_NOT_LOADED; }
int rm_set_data(rm_element_t* r, rm_specification_t f, const void* v) { (void)r; (void)f; (void)v; return RM_NOT_LOADED; }
/* *l is not set, not even to null, so a caller must check the result before reading the list. */
int rm_get_partitions(rm_partition_state_flag_t m, rm_partition_list_t** l) { (void)m; (void)l; return RM_NOT_LOADED; }
int rm_free_partition_list(rm_partition_list_t* l) { (void)l; return RM_NOT_LOADED; }
int rm_get_partition(pm_partition_id_t id, rm_partition_t** p) { (void)id; (void)p; return RM_NOT_LOADED; }
int rm_free_partition(rm_partition_t* p) { (void)p; return RM_NOT_LOADED; }
/* Nothing is allocated here or in the other rm_new functions, so the matching rm_free ones have
   nothing to release. */
int rm_new_partition(rm_partition_t** p) { (void)p; return RM_NOT_LOADED; }
int rm_new_BP(rm_BP_t** b) { (void)b; return RM_NOT_LOADED; }
int rm_free_BP(rm_BP_t* b) { (void)b; return RM_NOT_LOADED; }
int rm_new_nodecard(rm_nodecard_t** n) { (void)n; return RM_NOT_LOADED; }
int rm_free_nodecard(rm_nodecard_t* n) { (void)n; return RM_NOT_LOADED; }
int rm_new_ionode(rm_ionode_t** i) { (void)i; return RM_NOT_LOADED; }
int rm_free_ionode(rm_ionode_t* i) { (void)i; return RM_NOT_LOADED; }
int rm_new_switch(rm_switch_t** s) { (void)s; return RM_NOT_LOADED; }
int rm_free_switch(rm_switch_t* s) { (void)s; return RM_NOT_LOADED; }
int rm_add_partition(rm_partition_t* p) { (void)p; return RM_NOT_LOADED; }
int rm_modify_partition(pm_partition_id_t id, rm_modify_op_t f, const void* v) { (void)id; (void)f; (void)v; return RM_NOT_LOADED; }
int rm_remove_partition(pm_partition_id_t id) { (void)id; return RM_NOT_LOADED; }
int rm_add_part_user(pm_partition_id_t id, const char* u) { (void)id; (void)u; return RM_NOT_LOADED; }
int rm_remove_part_user(pm_partition_id_t id, const char* u) { (void)id; (void)u; return RM_NOT_LOADED; }
int rm_get_nodecards(const char* bp, rm_nodecard_list_t** l) { (void)bp; (void)l; return RM_NOT_LOADED; }
int rm_free_nodecard_list(rm_nodecard_list_t* l) { (void)l; return RM_NOT_LOADED; }
int rm_get_jobs(rm_job_state_flag_t m, rm_job_list_t** l) { (void)m; (void)l; return RM_NOT_LOADED; }
int rm_free_job_list(rm_job_list_t* l) { (void)l; return RM_NOT_LOADED; }
int pm_create_partition(pm_partition_id_t id) { (void)id; return RM_NOT_LOADED; }
int pm_destroy_partition(pm_partition_id_t id) { (void)id; return RM_NOT_LOADED; }
/* The stream s is neither kept nor written to, so it stays wholly the caller's. */
int setSayMessageParams(FILE* s, int level) { (void)s; (void)level; return RM_NOT_LOADED; }
