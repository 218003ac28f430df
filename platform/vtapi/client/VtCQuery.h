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
//            available (uint64_t*).
// The class query (kind 6) asks the central manager's class query (119): flags 1 every class, or
// 0x20 with a NULL-terminated class list; each object is a class (VtClassObject: codes 3700 to
// 3769; entries 3000/3002 and 5000 to 5004).
// The multicluster query (kind 8) asks the schedd of a host (daemon 1; host null: this
// machine's) for the multicluster records of its configuration (241), flags 1 only; each
// object is one cluster's record (MClusterStatus):
//   3900 name, 3912 multicluster_security, 3913 ssl_cipher_list (char**, new copies; 3912
//   and 3913 null when not set), 3903 to 3910 inbound_hosts, outbound_hosts, include_users,
//   exclude_users, include_groups, exclude_groups, include_classes, exclude_classes (char**,
//   the names joined by one blank, a new copy; null when the list is empty); 3901
//   inbound_schedd_port, 3902 the answering schedd's own cluster, 3911 secure_schedd_port,
//   3914 allow_scale_across_jobs, 3915 main_scale_across_cluster (int*; 1 or 0 for 3902,
//   3914, 3915). vt_get_version gives the answering schedd's version text.
// The fair share query (kind 10) asks the central manager's fair share query (154): flags 1
// every entry (list null), 8 the users and 16 the groups of a NULL-terminated list (the two
// combine); the one object is the central manager's standing (VtFairShareObject, codes 4900
// to 4908, client/VtFairShare.h). A refusal comes as the central manager's code in error:
// -39 not the BACKFILL scheduler, -40 fair share off, -41 not an administrator.
// The reservation query (kind 7) asks the central manager's QueryReservations (127); its
// requests, objects and data codes are in client/VtQueryReservations.h.
// Other kinds and codes are not answered (null handle, nonzero result).
#pragma once

constexpr int VT_QUERY_CLUSTER = 3;
constexpr int VT_QUERY_JOB_CLASSES = 6;
constexpr int VT_QUERY_MCLUSTERS = 8;
constexpr int VT_QUERY_FAIR_SHARE = 10;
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
constexpr int VT_MCLUSTER_CLUSTER_NAME = 3900;
constexpr int VT_MCLUSTER_INBOUND_SCHEDD_PORT = 3901;
constexpr int VT_MCLUSTER_LOCAL = 3902;
constexpr int VT_MCLUSTER_INBOUND_HOSTS = 3903;
constexpr int VT_MCLUSTER_OUTBOUND_HOSTS = 3904;
constexpr int VT_MCLUSTER_INCLUDE_USERS = 3905;
constexpr int VT_MCLUSTER_EXCLUDE_USERS = 3906;
constexpr int VT_MCLUSTER_INCLUDE_GROUPS = 3907;
constexpr int VT_MCLUSTER_EXCLUDE_GROUPS = 3908;
constexpr int VT_MCLUSTER_INCLUDE_CLASSES = 3909;
constexpr int VT_MCLUSTER_EXCLUDE_CLASSES = 3910;
constexpr int VT_MCLUSTER_SECURE_SCHEDD_PORT = 3911;
constexpr int VT_MCLUSTER_SECURITY = 3912;
constexpr int VT_MCLUSTER_SSL_CIPHER_LIST = 3913;
constexpr int VT_MCLUSTER_ALLOW_SCALE_ACROSS_JOBS = 3914;
constexpr int VT_MCLUSTER_MAIN_SCALE_ACROSS_CLUSTER = 3915;

// A handle for the kind, null for a kind not answered.
void* vt_query(int kind);
// flags 1: everything (list null); 0, or nonzero for anything the kind does not take (a
// list of more than QueryParms::MAX_NAMES names among them).
int vt_set_request(void* query, int flags, char** list, int data_filter);
// daemon 2 (the central manager; host null: the one the record file names), or for kind 8
// daemon 1 (the schedd of host; null: this machine's): the first
// object, or null with *error, QueryConnection's error words: -6 nothing to report, -1 a
// bad handle or request or another daemon, -2 no configuration or central manager, -3 not
// reachable, -4 the request could not be written, -5 the answer does not read.
void* vt_get_objs(void* query, int daemon, const char* host, int* count, int* error);
void* vt_next_obj(void* query);
// 0 with *out set, nonzero when the object has no such field.
int vt_get_data(void* object, int code, void* out);
// The version text of the schedd that gave the last answer (kind 8): 0 with a new copy the
// caller frees, nonzero (and *out null) when the answer carried none.
int vt_get_version(void* query, char** out);
int vt_free_objs(void* query);
int vt_deallocate(void* query);
