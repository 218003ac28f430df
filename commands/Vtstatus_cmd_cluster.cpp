/*
 * Asks schedds for their multicluster records and prints them, one block of lines per record. The
 * local cluster's name is settled first, because without a multicluster record nothing is queried.
 * Then the target hosts are gathered and asked in turn through one query object, whose previous
 * answer is freed before the next request. Hosts given by the caller are worked through to the
 * end, while a list looked up here is left at the first schedd that answers.
 */
#include "commands/Vtstatus_cmd_cluster.h"

#include <stdlib.h>

#include <string>
#include <vector>

#include "client/CmFile.h"
#include "client/ScheddLists.h"
#include "client/VtCQuery.h"
#include "config/StanzaTrees.h"
#include "config/StanzaType.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "model/VtMCluster.h"
#include "sync/SemaphoreConfig.h"

namespace {

const char* truth(int v) { return v ? "True" : "False"; }

// The local cluster's multicluster record's name; false when there is none.
bool local_cluster_name(std::string& name) {
  // The guard lasts until the return, so the cluster pointer, its record and the name are read
  // under a single hold of the configuration.
  ConfigReadGuard g("bool local_cluster_name(std::string&)");
  VtCluster* cluster = VtConfig::this_cluster;
  VtMCluster* mc = cluster ? cluster->getMCluster() : nullptr;
  if (!mc) return false;
  // The name is copied out before the reference is given back, since mc must not be used after
  // rel_ref.
  name = mc->name().c_str();
  mc->rel_ref("VtCluster::getMCluster");
  return true;
}

// This machine as the configuration names it; empty when it is no machine of it.
std::string local_machine() {
  ConfigReadGuard g("std::string local_machine()");
  const StanzaTrees* trees = VtConfig::current();
  if (!trees) return "";
  std::string name = trees->local_machine_name();
  return trees->find(name, VT_MACHINE_STANZA) ? name : "";
}

// The flag always settles what a null text does: ssl_cipher_list then prints with an empty value,
// while inbound_hosts leaves its line out. A failed read prints nothing in either case.
void print_text(void* record, int code, int id, const char* format, bool always) {
  char* text = nullptr;
  if (vt_get_data(record, code, &text) != 0) return;
  if (text || always) dprintfx(0x83, 15, id, format, text ? text : "");
  free(text);
}

// Zero is printed like any other value; a failed read is what leaves the line out.
void print_int(void* record, int code, int id, const char* format) {
  int v = 0;
  if (vt_get_data(record, code, &v) == 0) dprintfx(0x83, 15, id, format, v);
}

void print_truth(void* record, int code, int id, const char* format) {
  int v = 0;
  if (vt_get_data(record, code, &v) == 0) dprintfx(0x83, 15, id, format, truth(v));
}

// One record's lines, in the order of its codes' table.
void print_record(void* r) {
  print_text(r, VT_MCLUSTER_CLUSTER_NAME, 138, "%1$s: type = cluster\n", false);
  print_truth(r, VT_MCLUSTER_LOCAL, 148, "\tLocal = %1$s\n");
  print_int(r, VT_MCLUSTER_INBOUND_SCHEDD_PORT, 139, "\tinbound_schedd_port = %1$d\n");
  print_int(r, VT_MCLUSTER_SECURE_SCHEDD_PORT, 158, "\tsecure_schedd_port = %1$d\n");
  print_text(r, VT_MCLUSTER_SECURITY, 159, "\tmulticluster_security = %1$s\n", true);
  print_text(r, VT_MCLUSTER_SSL_CIPHER_LIST, 160, "\tssl_cipher_list = %1$s\n", true);
  print_text(r, VT_MCLUSTER_INBOUND_HOSTS, 140, "\tinbound_hosts = %1$s\n", false);
  print_text(r, VT_MCLUSTER_OUTBOUND_HOSTS, 141, "\toutbound_hosts = %1$s\n", false);
  print_text(r, VT_MCLUSTER_INCLUDE_USERS, 142, "\tinclude_users = %1$s\n", false);
  print_text(r, VT_MCLUSTER_EXCLUDE_USERS, 143, "\texclude_users = %1$s\n", false);
  print_text(r, VT_MCLUSTER_INCLUDE_GROUPS, 144, "\tinclude_groups = %1$s\n", false);
  print_text(r, VT_MCLUSTER_EXCLUDE_GROUPS, 145, "\texclude_groups = %1$s\n", false);
  print_text(r, VT_MCLUSTER_INCLUDE_CLASSES, 146, "\tinclude_classes = %1$s\n", false);
  print_text(r, VT_MCLUSTER_EXCLUDE_CLASSES, 147, "\texclude_classes = %1$s\n", false);
  print_truth(r, VT_MCLUSTER_MAIN_SCALE_ACROSS_CLUSTER, 243, "\tmain_scale_across_cluster  = %1$s\n");
  print_truth(r, VT_MCLUSTER_ALLOW_SCALE_ACROSS_JOBS, 244, "\tallow_scale_across_jobs = %1$s\n");
  dprintfx(3, "\n");
}

}  // namespace

void ProcessClusterInfo(char** hosts) {
  std::string local;
  if (!local_cluster_name(local)) {
    dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
    return;
  }
  const char* named = getenv("VT_CLUSTER_LIST");
  // An empty VT_CLUSTER_LIST counts as unset. Otherwise its whole value is taken as one cluster
  // name, without splitting.
  const bool remote = named && *named;
  const std::string cluster = remote ? named : local;
  void* q = vt_query(VT_QUERY_MCLUSTERS);
  if (!q) InternalErrors();

  // The targets: the hosts given, else the cluster's schedds, of which the first that
  // answers is the last asked.
  const bool from_list = !hosts || !*hosts;
  std::vector<std::string> targets;
  if (from_list) {
    SimpleVector<string> schedds(0, 5);
    // For a remote cluster, a look-up that adds no schedd leaves targets empty and ends at message
    // 152. For the local cluster a non-zero result falls back to this machine, provided the
    // configuration knows it.
    if (remote) {
      string unused;
      getRemoteInboundScheddList(string(cluster.c_str()), schedds, unused);
    } else if (getLocalOutboundScheddList(string(cluster.c_str()), schedds) != 0) {
      std::string own = local_machine();
      if (!own.empty()) schedds.insert(string(own.c_str()));
    }
    for (int i = 0; i < schedds.size(); ++i) targets.push_back(schedds[i].c_str());
  } else {
    for (char** h = hosts; *h; ++h) targets.push_back(*h);
  }

  for (const std::string& target : targets) {
    dprintfx(0x83, 15, 151, "%1$s: Sending request to Schedd \"%2$s\" in cluster \"%3$s\"\n\n", MyName,
             target.c_str(), cluster.c_str());
    vt_free_objs(q);
    if (vt_set_request(q, 1, nullptr, 0) != 0) InternalErrors();
    int count = 0, error = 0;
    void* record = vt_get_objs(q, 1, target.c_str(), &count, &error);
    // A null record with a negative error other than -6 is a failure: exit code 1, and the next
    // host is tried even in a looked-up list. With -6 the schedd counts as having answered without
    // records, and the exit code stays as it was.
    if (!record && error < 0 && error != -6) {
      dprintfx(0x83, 15, 135,
               "%1$s: 2512-302 Unable to retrieve multicluster information from Schedd \"%2$s\" in cluster \"%3$s\".\n",
               MyName, target.c_str(), cluster.c_str());
      set_rc(1);
      continue;
    }
    if (!record || count == 0) {
      dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
      if (from_list) break;
      continue;
    }
    if (remote) {
      char* name = nullptr;
      int is_local = 0;
      // A record marked local names the cluster the schedd itself belongs to. If "east" was
      // requested and the local record says "west", the host is in the wrong cluster and none of
      // its records are printed. The first record is the one examined.
      if (vt_get_data(record, VT_MCLUSTER_CLUSTER_NAME, &name) == 0 &&
          vt_get_data(record, VT_MCLUSTER_LOCAL, &is_local) == 0 && is_local && name && cluster != name) {
        dprintfx(0x83, 15, 157, "%1$s: The requested schedd \"%2$s\" is in cluster \"%3$s\" not in cluster \"%4$s\".\n\n",
                 MyName, target.c_str(), name, cluster.c_str());
        free(name);
        vt_free_objs(q);
        if (from_list) break;
        continue;
      }
      free(name);
    }
    // The first record came from vt_get_objs; vt_next_obj supplies the rest until it returns null.
    for (void* r = record; r; r = vt_next_obj(q)) print_record(r);
    char* version = nullptr;
    if (remote && vt_get_version(q, &version) == 0 && version && *version) {
      dprintfx(0x83, 15, 234, "\n%1$s schedd gateway Version:\n", cluster.c_str());
      dprintfx(0x83, 15, 235, "%1$s:   %2$s\n", target.c_str(), version);
    }
    free(version);
    vt_free_objs(q);
    if (from_list) break;
  }
  // Can be true only for a looked-up list, since a list from the caller holds at least one host
  // here.
  if (targets.empty())
    dprintfx(0x83, 15, 152, "%1$s: No Schedd host found for cluster \"%2$s\"\n\n", MyName, cluster.c_str());
  vt_deallocate(q);
}
