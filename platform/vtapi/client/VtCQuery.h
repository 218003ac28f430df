// The C query of the commands: a handle made for one kind of query, a request, the answer
// from the central manager, the fields of its objects. The cluster query (kind 3) asks the
// central manager's cluster query (18) for this cluster's record (ClusterStatus).
//
//   void* q = vt_query(VT_QUERY_CLUSTER);
//   vt_set_request(q, 1, nullptr, 0);
//   void* cluster = vt_get_objs(q, 2, nullptr, &count, &error);
//   void* r = nullptr;
//   vt_get_data(cluster, VT_CLUSTER_FIRST_FLOATING, &r);   // then VT_CLUSTER_NEXT_FLOATING
//   vt_free_objs(q); vt_deallocate(q);
//
// Data codes and what out points to:
//   cluster: 2800 the first floating resource, 2801 the next (void**, null after the last),
//            2812 the resources the scheduler counts (char***, NULL-terminated, new copies;
//            free_strings frees them); 2802 the central manager candidates, primary first,
//            and 2805 the configured machines in file order (char***, as 2812); 2803 the
//            central manager that answered, 2806 MACHPRIO and 2807 SYSPRIO as written
//            (empty when not set), 2809 the scheduler type ("HOLD_AND_DEFER", "BACKFILL",
//            "API"), 2811 the cluster's name (char**, new copies the caller frees); 2804
//            the negotiator interval (MAX_CM_CYCLE_DELAY, seconds), 2808 KETRA_ENABLED and
//            2810 KETRA_ACTIVE (int*, 1 or 0);
//   floating resource: 2900 name (char**, a new copy the caller frees), 2903 total, 2904
//            available (int*, at most 2147483647).
// The class query (kind 6) asks the central manager's class query (119): flags 1 every class, or
// 0x20 with a NULL-terminated class list; each object is a class (VtClassObject: codes 3700 to
// 3769; entries 3000/3002 and 5000 to 5004).
// Other kinds and codes are not answered (null handle, nonzero result).
#pragma once

constexpr int VT_QUERY_CLUSTER = 3;
constexpr int VT_QUERY_JOB_CLASSES = 6;
constexpr int VT_CLUSTER_FIRST_FLOATING = 2800;
constexpr int VT_CLUSTER_NEXT_FLOATING = 2801;
constexpr int VT_CLUSTER_CENTRAL_MANAGERS = 2802;
constexpr int VT_CLUSTER_SERVING_CM = 2803;
constexpr int VT_CLUSTER_NEGOTIATOR_INTERVAL = 2804;
constexpr int VT_CLUSTER_MACHINES = 2805;
constexpr int VT_CLUSTER_MACHPRIO_TEXT = 2806;
constexpr int VT_CLUSTER_SYSPRIO_TEXT = 2807;
constexpr int VT_CLUSTER_KETRA_ENABLED = 2808;
constexpr int VT_CLUSTER_SCHEDULER_TYPE = 2809;
constexpr int VT_CLUSTER_KETRA_ACTIVE = 2810;
constexpr int VT_CLUSTER_NAME = 2811;
constexpr int VT_CLUSTER_SCHEDULED_RESOURCES = 2812;
constexpr int VT_FLOATING_NAME = 2900;
constexpr int VT_FLOATING_TOTAL = 2903;
constexpr int VT_FLOATING_AVAILABLE = 2904;

// A handle for the kind, null for a kind not answered.
void* vt_query(int kind);
// flags 1: everything (list null); 0, or nonzero for anything the kind does not take.
int vt_set_request(void* query, int flags, char** list, int data_filter);
// daemon 2 (the central manager; host null: the one the record file names): the first
// object, or null with *error, QueryConnection's error words: -6 nothing to report, -1 a
// bad handle or request or another daemon, -2 no configuration or central manager, -3 not
// reachable, -4 the request could not be written, -5 the answer does not read.
void* vt_get_objs(void* query, int daemon, const char* host, int* count, int* error);
void* vt_next_obj(void* query);
// 0 with *out set, nonzero when the object has no such field.
int vt_get_data(void* object, int code, void* out);
int vt_free_objs(void* query);
int vt_deallocate(void* query);
