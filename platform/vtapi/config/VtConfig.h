// VtConfig: a configuration stanza (a class, user, machine... of the cluster configuration
// file) with its keyword values, and the process-wide configuration in force.
//
// A stanza's value of a keyword is its own, else the one of its parent (the "default"
// stanza of its type), else the keyword's default. Stanzas are reference counted: a tree
// holds one reference, every look-up hands the caller one more (give it back with rel_ref).
//
// The configuration in force is one set of stanza trees (StanzaTrees). A reread builds a
// new set and installs it under configuration_lock() held for write; readers hold the lock
// for read while they look stanzas up and use VtConfig::this_cluster.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigContext.h"
#include "config/StanzaType.h"
#include "sync/Semaphore.h"

class MasterConfig;
class StanzaTrees;
class VtCluster;

class VtConfig : public ConfigContext {
 public:
  explicit VtConfig(const string& name = string(), VT_Type type = -1, int line = 0);
  ~VtConfig() override;

  int sub_type() const override { return _stanza_type; }
  const char* type_name() const override { return "VtConfig"; }
  VT_Type stanza_type() const { return _stanza_type; }
  int line() const { return _line; }   // of the stanza's header; 0 when built in
  bool is_default() const { return _name == "default"; }

  // Which configuration pass read the stanza.
  void set_config_count(int count);
  int config_count() const;
  // Whether the newest configuration pass read this stanza.
  virtual bool isCurrent() const;
  // More than one holder references the stanza.
  virtual bool inUse();

  // Values. set_value is for the reader, before the stanza is published.
  void set_value(const std::string& key, const std::string& value, int line);
  // The text of a keyword: own, else inherited; null when neither is set.
  const std::string* value_of(const std::string& key) const;
  bool has_own_value(const std::string& key) const;
  // Line of the keyword's own value, 0 when it has none.
  int line_of(const std::string& key) const;

  // Typed values. The one-argument forms fall back to the keyword's default from the
  // keyword table; the others to dflt, also when the value is outside [min, max] (said in
  // an always-printed message).
  int32_t get_int(const char* key) const;
  int32_t get_int(const char* key, int32_t dflt, int32_t min = INT32_MIN,
                  int32_t max = INT32_MAX) const;
  bool get_bool(const char* key) const;
  bool get_bool(const char* key, bool dflt) const;
  std::string get_string(const char* key) const;
  std::string get_string(const char* key, const std::string& dflt) const;
  std::vector<std::string> get_list(const char* key) const;
  // The integers of a list keyword (KW_INT_LIST), in the order written, duplicates kept;
  // a word that is not an integer of the keyword's range is left out.
  std::vector<int32_t> get_int_list(const char* key) const;
  int32_t get_seconds(const char* key) const;
  int32_t get_seconds(const char* key, int32_t dflt, int32_t min = INT32_MIN,
                      int32_t max = INT32_MAX) const;
  double get_float(const char* key) const;
  double get_float(const char* key, double dflt) const;
  // The code of a choice keyword's word (SCHEDULER_TYPE, ...).
  int32_t get_choice(const char* key) const;

  // The stanza whose values this one inherits (its type's "default"), or null.
  VtConfig* parent() const { return _parent; }
  void set_parent(VtConfig* parent);

  // Substanzas (the user substanzas of a class stanza). find: by name, or null. get: by
  // name, else this stanza's "default" substanza, else the parent's "default" one; null
  // with a message when there is none. Both hand the caller one reference.
  VtConfig* find_substanza(const string& name, VT_Type type);
  VtConfig* get_substanza(const string& name, VT_Type type);
  // Adds a substanza; the stanza takes a reference on it.
  void add_substanza(VtConfig* substanza);
  const std::map<std::string, VtConfig*>& substanzas() const { return _substanzas; }

  // The process-wide configuration (read under configuration_lock()).
  static VtCluster* this_cluster;                   // the local cluster's stanza, or null
  static std::atomic<int32_t> global_config_count;  // passes installed so far

  // Stanza of the type by name, with one reference for the caller; null when there is none.
  static VtConfig* find_stanza(const string& name, VT_Type type);
  // The same, else the type's "default" stanza; null with a message when neither exists.
  static VtConfig* get_stanza(const string& name, VT_Type type);

  // Makes trees the configuration in force: stamps every stanza with the next pass number,
  // sets this_cluster and drops the previous set (stanzas still referenced live on, no
  // longer current). The caller holds configuration_lock() for write.
  static void install(std::unique_ptr<StanzaTrees> trees);
  // The set in force, or null before the first install.
  static const StanzaTrees* current();
  // Logs the stanza names of every tree (debug category D_CONFIG).
  static void print_CM_btree_info();

  // A machine stanza's numeric addresses: those of its `address` (or, without one, of its
  // name), resolved once when the configuration was read. Empty when the name resolves
  // to none.
  const std::vector<std::string>& addresses() const { return _addresses; }
  void set_addresses(std::vector<std::string> a) { _addresses = std::move(a); }
  bool has_address(const std::string& numeric) const;
  // The first of those addresses when the stanza gives its own `address` (one of several
  // machines on a host: its daemons listen and send there); empty otherwise.
  std::string own_address() const;

  // Own values in the order set (key, text, line of each).
  struct Value {
    std::string key;
    std::string text;
    int line;
  };
  const std::vector<Value>& own_values() const { return _values; }
  // The machine stanza of this process (StanzaTrees::localChangeBits marks it).
  bool is_local_machine() const { return _local_machine; }
  void set_local_machine(bool on) { _local_machine = on; }

  // Rereads the configuration and installs it; 0, or -1 with the faults logged and the
  // configuration in force unchanged. The caller holds configuration_lock() for write.
  // The configuration segment of the first key (VtShmConfig::firstKey) when it is
  // complete (0744), verified and current; else the configurator (VantrelConfigurator) is
  // run and the segment it wrote attached; where none runs or it fails, the files are
  // read directly. The logs name the key.
  virtual int read();
  // Runs the configurator of the master record in refresh mode (an argument vector, no
  // shell) and waits for it (at most CONFIGURATOR_WAIT seconds): 0 when it exited 0,
  // else -1 with the cause in why. The configurator's own configuration object does
  // nothing here.
  virtual int runConfigurator(const MasterConfig& master, std::string& why);
  static constexpr int CONFIGURATOR_WAIT = 120;

  // The candidate segment key of an attempt (1 to 254): the same for the same attempt and
  // master configuration file (its path), never 0 (IPC_PRIVATE) nor 0xffffffff.
  static int32_t generateShmKey(int attempt, const std::string& master_path);
  // The configuration of the segment of key, rebuilt (not installed): null with the cause
  // in why when there is no such segment or it is incomplete, refused or not current.
  static std::unique_ptr<StanzaTrees> readFromShm(const MasterConfig& master, int32_t key,
                                                  std::string& why);

 private:
  const std::string* inherited(const std::string& key) const;
  bool out_of_range(const char* key, const std::string& text, int64_t v, int64_t min,
                    int64_t max, int64_t dflt) const;

  VT_Type _stanza_type;
  int _line;
  std::vector<Value> _values;
  VtConfig* _parent = nullptr;
  std::map<std::string, VtConfig*> _substanzas;
  std::vector<std::string> _addresses;
  bool _local_machine = false;
  mutable Semaphore _config_count_lock{1, 0, 0};
  int32_t _config_count = 0;
};
