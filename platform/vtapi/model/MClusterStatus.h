// MClusterStatus: one cluster of the multicluster configuration as a schedd answers the
// multicluster query (vtstatus -C): the name of its `multicluster` stanza, whether that is
// the answering schedd's own cluster, its schedd ports, security settings, inbound and
// outbound hosts, the users, groups and classes it includes and excludes, and its
// scale-across roles. Made from a stanza of the configuration; read by the commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Context.h"
#include "core/SimpleVector.h"
#include "core/string.h"

class VtConfig;

enum : int32_t { VT_TYPE_MCLUSTER_STATUS = 79 };

enum : int32_t {
  VT_MCLUSTER_STATUS_NAME = 59001,
  VT_MCLUSTER_STATUS_LOCAL = 59002,
  VT_MCLUSTER_STATUS_INBOUND_PORT = 59003,
  VT_MCLUSTER_STATUS_SECURE_PORT = 59004,
  VT_MCLUSTER_STATUS_SECURITY = 59005,
  VT_MCLUSTER_STATUS_CIPHERS = 59006,
  VT_MCLUSTER_STATUS_INBOUND_HOSTS = 59007,
  VT_MCLUSTER_STATUS_OUTBOUND_HOSTS = 59008,
  VT_MCLUSTER_STATUS_INCLUDE_USERS = 59009,
  VT_MCLUSTER_STATUS_EXCLUDE_USERS = 59010,
  VT_MCLUSTER_STATUS_INCLUDE_GROUPS = 59011,
  VT_MCLUSTER_STATUS_EXCLUDE_GROUPS = 59012,
  VT_MCLUSTER_STATUS_INCLUDE_CLASSES = 59013,
  VT_MCLUSTER_STATUS_EXCLUDE_CLASSES = 59014,
  VT_MCLUSTER_STATUS_MAIN_SCALE_ACROSS = 59015,
  VT_MCLUSTER_STATUS_ALLOW_SCALE_ACROSS = 59016,
};

class MClusterStatus : public Context {
 public:
  // Most names one list of a record read may carry.
  static constexpr int32_t MAX_NAMES = 65536;
  // Most records one answer may carry.
  static constexpr int32_t MAX_RECORDS = 4096;
  // The lists in field order: inbound and outbound hosts, include and exclude users,
  // groups, classes.
  enum List { INBOUND_HOSTS, OUTBOUND_HOSTS, INCLUDE_USERS, EXCLUDE_USERS, INCLUDE_GROUPS,
              EXCLUDE_GROUPS, INCLUDE_CLASSES, EXCLUDE_CLASSES, LIST_COUNT };

  MClusterStatus();
  ~MClusterStatus() override;

  // The record of a multicluster stanza (its values, own or inherited from `multicluster
  // default`, else the keywords' defaults); local marks the answering schedd's cluster.
  static MClusterStatus* fromStanza(const VtConfig& stanza, bool local);

  // Reads the multicluster query's answer (its record mark skipped): the records, at most
  // one string element (the schedd's version text), then the ending integer. 1 with the
  // records (one reference each for the caller), the version and the ending; 0 when the
  // answer breaks off, holds anything else or too much (why says what; nothing is kept).
  static int readAnswer(VtStream& s, std::vector<MClusterStatus*>& records, std::string& version,
                        int32_t& ending, std::string& why);

  int sub_type() const override { return VT_TYPE_MCLUSTER_STATUS; }
  const char* type_name() const override { return "MClusterStatus"; }
  int encode(VtStream& s) override;
  using Context::fetch;
  Element* fetch(VT_Specification id) override;
  int do_insert(VT_Specification id, Element* value) override;

  string name;
  int32_t local = 0;
  int32_t inbound_schedd_port = 0;
  int32_t secure_schedd_port = 0;
  string security;   // empty: none
  string ciphers;    // empty: none
  SimpleVector<string> lists[LIST_COUNT];
  int32_t main_scale_across = 0;
  int32_t allow_scale_across = 0;
};
