// VtMCluster: the record of one cluster of a multi-cluster installation, shared by name
// across the process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/BitArray.h"
#include "core/Context.h"
#include "core/string.h"
#include "sync/Mutex.h"
#include "sync/Semaphore.h"
#include "util/ContextList.h"

enum : int32_t { VT_TYPE_MCLUSTER = 65 };

class Machine;
class OutboundTransAction;
class StanzaTrees;
class StreamMachineQueue;

// Field codes of VtMCluster. The changed-fields set counts from VT_MCLUSTER_FIELD_BASE.
enum : int32_t {
  VT_MCLUSTER_NAME = 26001,
  VT_MCLUSTER_FIELD_BASE = 76001,
  VT_MCLUSTER_FLAGS = 76010,
};

// Bits of a cluster record's flag word.
enum ClusterFlag : int32_t {
  CLUSTER_SCALE_ACROSS_MAIN = 0x1,
  CLUSTER_SCALE_ACROSS = 0x2,
  CLUSTER_UP = 0x4,
  CLUSTER_CM_CONTACT = 0x8,
};

// What a cluster's multicluster stanza says of it (own values, else `multicluster default`'s,
// else the keywords' defaults).
struct VtMClusterUsage {
  std::vector<std::string> inbound_hosts;    // schedds that take other clusters' requests
  std::vector<std::string> outbound_hosts;   // schedds that send this cluster's requests
  std::vector<std::string> include_users, exclude_users;
  std::vector<std::string> include_groups, exclude_groups;
  std::vector<std::string> include_classes, exclude_classes;
  int32_t inbound_schedd_port = 9605;
  int32_t secure_schedd_port = 0;
  // The host is one of the inbound or outbound schedd hosts.
  bool names_host(const std::string& host) const;
};

class VtMCluster : public Context {
 public:
  VtMCluster();
  explicit VtMCluster(const string& name);
  ~VtMCluster() override;

  int sub_type() const override { return VT_TYPE_MCLUSTER; }
  const char* type_name() const override { return "VtMCluster"; }

  // Routed form: the cluster's name, then the flag word (76010) once a change marked it. A
  // received 76010 is kept apart (received_flags) and never sets this record's flags.
  int encode(VtStream& s) override;
  Element* fetch(VT_Specification id) override;
  int do_insert(VT_Specification id, Element* value) override;

  // Member contract of context lists: a cluster is known by its name.
  virtual Element* key();
  virtual int matches(Element* key);
  virtual int enableRoute() { return 1; }

  const string& name() const { return _name; }
  void set_name(const string& n) { _name = n; }

  // The flag word, under the record's "cluster_cm_lock".
  int flagIsSet(int bit);
  int32_t flags();
  void set_flag(int bit);
  void clear_flag(int bit);
  // Sets (up nonzero) or clears CLUSTER_UP; 1 when the bit changed, else 0. Marks 76010
  // changed either way.
  int set_cluster_up(int up);
  // The changed-fields set: whether the field's code is marked; clearing it.
  int field_changed(int32_t code);
  void clear_changed();
  // The flag word a peer's routed copy of the record carried (0 when none did).
  int32_t received_flags();

  // The record's stanza values; a copy, under the record's lock.
  VtMClusterUsage usage();
  // The schedd hosts of the cluster that send requests to other clusters, and those that
  // take them, in stanza order.
  std::vector<std::string> outbound_schedds() { return usage().outbound_hosts; }
  std::vector<std::string> inbound_schedds() { return usage().inbound_hosts; }

  // The cluster list of the local cluster's record: every configured cluster (this one
  // included) in name order; empty on any other record. Each look-up hands out one
  // reference for the caller, null when nothing fits.
  std::vector<VtMCluster*> clusters();          // one reference each
  VtMCluster* getRemoteCluster(const string& name);
  // The other cluster whose stanza names the host among its inbound or outbound hosts
  // (the first in name order); never this record itself.
  VtMCluster* getRemoteCluster(const Machine* machine);
  VtMCluster* getRemoteClusterOfHost(const string& host);
  // The cluster marked CLUSTER_SCALE_ACROSS_MAIN.
  VtMCluster* getMainCluster();
  // The active scale-across clusters: every other member of the cluster list that takes
  // part in scale-across and is marked up and in contact, in list order, appended to list
  // (which takes its own reference on each) and their names to names when given. The
  // number appended.
  int getActiveScaleAcrossClusters(ContextList<VtMCluster>& list, std::vector<string>* names);

  // ---- the link to the cluster's central manager
  // The host of the cluster's central manager: the first of its inbound_hosts, else the
  // first of its outbound_hosts; empty when the stanza names none.
  std::string cmHost();
  // The host is one of the hosts the stanza names and address (numeric) is one of its
  // addresses (Socket::hostAddresses, looked up once per configuration of the record).
  bool hostHasAddress(const std::string& host, const std::string& address);
  // Queue tx to the cluster's central manager (cmHost() at the port setCentralManagerPort
  // gave, one delivery thread per cluster, in order). queueCM takes it only while the
  // cluster is marked up or in contact; forceQueueCM in every state. 1 queued; 0 refused
  // (no host, no port, or the link's state), tx released then.
  int queueCM(OutboundTransAction* tx);
  int forceQueueCM(OutboundTransAction* tx);
  // Drops what waits for the cluster's central manager and stops its delivery thread.
  void stopCMQueue();
  // The stream port of the other clusters' central managers: one for the installation,
  // this cluster's own NEGOTIATOR_STREAM_PORT (each central manager listens on its own
  // host's address).
  static void setCentralManagerPort(int port);
  static int centralManagerPort();
  // On the local cluster's record: asks for contact (104) with c's central manager; and
  // with every other configured cluster's.
  void requestRemoteCMContact(VtMCluster* c);
  void requestRemoteCMContacts();

  // Files a record for each multicluster stanza of trees ("default" left out) and makes
  // the record of local the one holding the cluster list. A record already filed keeps its
  // link flags (CLUSTER_UP, CLUSTER_CM_CONTACT) and takes the stanza's values and scale-
  // across flags; a record filed by an earlier call whose stanza is gone is taken out. The
  // caller holds the configuration lock for read.
  static void configure(const StanzaTrees& trees, const std::string& local);
  // configure() for the configuration in force, when it changed since the last call.
  static void configureCurrent(const std::string& local);

  // The shared records of the process, by name; each filed record holds one reference
  // of the table's own.
  // 1 filed, 0 when a record of that name is filed already.
  static int add(VtMCluster* c);
  // 1 taken out (and released), 0 when not filed.
  static int remove(VtMCluster* c);
  // The shared record of that name, with one reference for the caller, or null.
  static VtMCluster* find(const string& name);
  // The shared record whose key (a string element of its name) is given, with one
  // reference for the caller, or null.
  static VtMCluster* locate(Element& key);
  // The record of a cluster of that name: the shared one when filed, else a new one; one
  // reference for the caller. VtCluster::getMCluster's hook.
  static VtMCluster* forCluster(const string& name);

 private:
  void set_configured(const VtMClusterUsage& u, int32_t scale_across_bits);
  // Takes over one reference on each member but this record itself.
  void set_clusters(std::vector<VtMCluster*> list);

  string _name;
  int32_t _flags = 0;
  int32_t _received_flags = 0;
  BitVector _changed{16};        // codes relative to VT_MCLUSTER_FIELD_BASE
  Semaphore _cm_lock{1, 0, 0};   // "cluster_cm_lock"
  // Stanza values and the cluster list, under _data_lock.
  Mutex _data_lock;
  VtMClusterUsage _usage;
  std::vector<VtMCluster*> _clusters;   // a reference on each member but this one
  bool _configured = false;      // filed by configure()
  // Resolved addresses of the stanza's hosts, by host; cleared when the stanza is taken again.
  std::vector<std::pair<std::string, std::vector<std::string>>> _host_addresses;
  StreamMachineQueue* _cm_queue = nullptr;   // under _data_lock; made on first use
  int queueToCM(OutboundTransAction* tx, bool force);
};

// A decoding list of clusters takes in the shared records by key.
template <>
struct ContextListLocator<VtMCluster> {
  static VtMCluster* locate(Element& key) { return VtMCluster::locate(key); }
};
