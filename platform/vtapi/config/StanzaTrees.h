// StanzaTrees: one complete configuration, as a reread produces it: a tree of stanzas per
// type (name order), the machines in file order, the local cluster and the master record.
// Built whole from a checked file, then installed as the configuration in force
// (VtConfig::install); a file that fails leaves nothing half-built behind.
//
// Every set has a "default" user, group, class, cluster and machine_group stanza (built in, without
// values, when the file has none), and the default class stanza a "default" user
// substanza, so that limits always come from somewhere.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/ConfigFile.h"
#include "config/MasterConfig.h"
#include "config/VtConfig.h"

class VtCluster;

class StanzaTrees {
 public:
  StanzaTrees() = default;
  ~StanzaTrees();
  StanzaTrees(const StanzaTrees&) = delete;
  StanzaTrees& operator=(const StanzaTrees&) = delete;

  // The stanzas of a checked file; null with the faults (file and line) in errors.
  static std::unique_ptr<StanzaTrees> build(const ConfigFile& file,
                                            std::vector<std::string>& errors);
  // The same with addresses already known: a machine named in known takes those addresses
  // instead of resolving its name (a configuration rebuilt from the segment).
  static std::unique_ptr<StanzaTrees> build(
      const ConfigFile& file, std::vector<std::string>& errors,
      const std::map<std::string, std::vector<std::string>>* known_addresses);
  // Reads the master configuration file, then the cluster configuration file it names.
  static std::unique_ptr<StanzaTrees> load(const std::string& master_path,
                                           std::vector<std::string>& errors);
  // The cluster configuration file named by a master record already read.
  static std::unique_ptr<StanzaTrees> load(const MasterConfig& master,
                                           std::vector<std::string>& errors);

  // Look-ups without a reference for the caller (VtConfig::find_stanza adds one).
  VtConfig* find(const std::string& name, VT_Type type) const;
  // The tree of a type in name order ("default" included); empty for a type without stanzas.
  const std::map<std::string, VtConfig*>& tree(VT_Type type) const;
  // This process's machine as the configuration names it: VANTREL_MACHINE when set (one
  // of several simulated machines on this host), else the host's own name, else
  // "localhost" when only that stanza exists.
  std::string local_machine_name() const;
  // The communication directory of a machine: its stanza's own COMM (one of several
  // machines on a host), else the local cluster's.
  std::string comm_directory(const std::string& machine) const;
  // The machine stanzas in file order, without "default".
  const std::vector<VtConfig*>& machine_list() const { return _machines; }
  // Central manager candidates: the primary (central_manager = true), then the
  // alternates (central_manager = alt) in file order. Found once per configuration (a
  // schedd asks for every order it receives).
  const std::vector<std::string>& central_manager_list() const;
  VtCluster* local_cluster() const { return _local; }
  const MasterConfig& master() const { return _master; }
  void set_master(const MasterConfig& m) { _master = m; }
  const std::string& config_file() const { return _config_file; }
  // The file's global keywords as written (the local cluster holds them as its values too).
  const std::vector<ConfigEntry>& globals() const { return _globals; }

  // The five machine attributes that only the local machine carries as changed (the
  // reading process marks its own machine): codes 25034, 25006 (architecture), 25054
  // (operating system), 25074 (schedd runs here), 25087 (startd runs here).
  static const int32_t LOCAL_MACHINE_ATTRIBUTES[5];
  // Marks the machine stanza of name as this process's machine (the one whose local
  // attributes are taken as changed); the mark of any other machine is cleared. Done by
  // each reader, never stored in the segment (one segment serves every simulated host).
  void localChangeBits(const std::string& name);
  // The machine marked, or null.
  VtConfig* local_machine() const { return _local_machine; }

  // Stamps every stanza and substanza with the pass number.
  void set_config_count(int pass);
  // Logs the names of every tree.
  void print(uint64_t flags) const;

 private:
  void add(VtConfig* stanza);

  std::map<VT_Type, std::map<std::string, VtConfig*>> _trees;
  std::vector<VtConfig*> _machines;
  VtCluster* _local = nullptr;
  MasterConfig _master;
  std::string _config_file;
  std::vector<ConfigEntry> _globals;
  VtConfig* _local_machine = nullptr;
  mutable std::once_flag _central_managers_found;
  mutable std::vector<std::string> _central_managers;
};
