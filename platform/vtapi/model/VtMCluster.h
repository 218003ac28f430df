// VtMCluster: the record of one cluster of a multi-cluster installation, shared by name
// across the process.
#pragma once

#include <cstdint>

#include "core/Context.h"
#include "core/string.h"
#include "sync/Semaphore.h"
#include "util/ContextList.h"

enum : int32_t { VT_TYPE_MCLUSTER = 65 };

// Field codes of VtMCluster.
enum : int32_t { VT_MCLUSTER_NAME = 26001 };

// Bits of a cluster record's flag word.
enum ClusterFlag : int32_t {
  CLUSTER_SCALE_ACROSS_MAIN = 0x1,
  CLUSTER_SCALE_ACROSS = 0x2,
  CLUSTER_UP = 0x4,
  CLUSTER_CM_CONTACT = 0x8,
};

class VtMCluster : public Context {
 public:
  VtMCluster();
  explicit VtMCluster(const string& name);
  ~VtMCluster() override;

  int sub_type() const override { return VT_TYPE_MCLUSTER; }
  const char* type_name() const override { return "VtMCluster"; }

  // Routed form: the cluster's name only; a peer never sets a record's flags.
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
  string _name;
  int32_t _flags = 0;
  Semaphore _cm_lock{1, 0, 0};   // "cluster_cm_lock"
};

// A decoding list of clusters takes in the shared records by key.
template <>
struct ContextListLocator<VtMCluster> {
  static VtMCluster* locate(Element& key) { return VtMCluster::locate(key); }
};
