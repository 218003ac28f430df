/*
 * Turns a parsed configuration file into linked stanzas and answers look-ups on them. Both load
 * functions end in build, which creates the stanzas, merges the global keywords into the local
 * cluster, adds the built-in defaults, links parents and only then runs the checks that read
 * inherited values. Faults are collected in the caller's error list, so one pass can report
 * several. The trees hold a reference on each stanza filed; the machine list, the local cluster
 * and the local machine are plain pointers to those same stanzas.
 */
#include "config/StanzaTrees.h"

#include <netdb.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/ConfigFile.h"
#include "config/ConfigKeyword.h"
#include "config/VtCluster.h"
#include "log/Printer.h"

namespace {

const char* holder = "StanzaTrees";
// Lets tree() return a reference for a type that has no stanzas, without adding an empty tree to
// _trees.
const std::map<std::string, VtConfig*> no_stanzas;

// Cluster stanzas have to be created as VtCluster, because build later casts what it finds in the
// cluster tree to that class.
VtConfig* new_stanza(const std::string& name, VT_Type type, int line) {
  if (type == VT_CLUSTER_STANZA) return new VtCluster(name.c_str(), line);
  return new VtConfig(name.c_str(), type, line);
}

// Numeric addresses of a host name or address text: 0, or the resolver's error.
int resolve(const std::string& host, std::vector<std::string>& out) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  // One socket type is asked for, so that an address is not listed again for each type the
  // resolver knows.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return rc;
  for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
    char num[NI_MAXHOST];
    // An address that cannot be put into numeric form is passed over without an error, so a result
    // of 0 can still come with nothing added to out.
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, num, sizeof num, nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    bool seen = false;
    for (const std::string& a : out) seen = seen || a == num;
    if (!seen) out.emplace_back(num);
  }
  freeaddrinfo(res);
  return 0;
}

// Entries of a block: unique keys (the file parser or the segment's reader saw to it)
// when distinct.
void set_values(VtConfig* s, const std::vector<ConfigEntry>& entries, bool distinct) {
  for (const ConfigEntry& e : entries) {
    if (distinct) s->append_value(e.key, e.value, e.line);
    else s->set_value(e.key, e.value, e.line);
  }
}

}  // namespace

// Gives back the reference that add took, under the same holder name; substanzas are not released
// here.
StanzaTrees::~StanzaTrees() {
  for (auto& t : _trees)
    for (auto& s : t.second) s.second->rel_ref(holder);
}

bool StanzaTrees::add(VtConfig* stanza) {
  // The reference is taken before filing and given back when the name is already in the type's
  // tree. The first stanza then stays, and build does not touch the refused one again.
  stanza->get_ref(holder);
  if (_trees[stanza->stanza_type()].emplace(stanza->name().c_str(), stanza).second) return true;
  stanza->rel_ref(holder);
  return false;
}

VtConfig* StanzaTrees::find(const std::string& name, VT_Type type) const {
  auto t = _trees.find(type);
  if (t == _trees.end()) return nullptr;
  auto s = t->second.find(name);
  return s == t->second.end() ? nullptr : s->second;
}

const std::map<std::string, VtConfig*>& StanzaTrees::tree(VT_Type type) const {
  auto t = _trees.find(type);
  return t == _trees.end() ? no_stanzas : t->second;
}

const std::vector<std::string>& StanzaTrees::central_manager_list() const {
  // The list is filled by the first call, and callers arriving meanwhile wait for it. It is not
  // found again, so the machines and their roles have to be complete before that call. With a =
  // alt, b = true, c = alt in file order, the answer is b, a, c.
  std::call_once(_central_managers_found, [this] {
    std::vector<std::string> primary, alternates;
    for (VtConfig* m : _machines) {
      int32_t role = m->get_choice("central_manager");
      if (role == 1) primary.push_back(m->name().c_str());
      else if (role == 2) alternates.push_back(m->name().c_str());
    }
    primary.insert(primary.end(), alternates.begin(), alternates.end());
    _central_managers = std::move(primary);
  });
  return _central_managers;
}

void StanzaTrees::set_config_count(int pass) {
  for (auto& t : _trees) {
    for (auto& s : t.second) {
      s.second->set_config_count(pass);
      // Substanzas are not in _trees themselves, so they are reached through the stanza that holds
      // them.
      for (auto& sub : s.second->substanzas()) sub.second->set_config_count(pass);
    }
  }
}

void StanzaTrees::print(uint64_t flags) const {
  for (const auto& t : _trees) {
    std::string names;
    for (const auto& s : t.second) names += " " + s.first;
    dprintfx(flags, "CONFIG: %zu %s stanza(s):%s\n", t.second.size(), stanza_type_name(t.first),
             names.c_str());
  }
}

const int32_t StanzaTrees::LOCAL_MACHINE_ATTRIBUTES[5] = {25034, 25006, 25054, 25074, 25087};

void StanzaTrees::localChangeBits(const std::string& name) {
  // All marks are cleared first, so a name without a machine stanza leaves no machine marked and
  // local_machine() null.
  for (VtConfig* m : _machines) m->set_local_machine(false);
  _local_machine = find(name, VT_MACHINE_STANZA);
  if (_local_machine) _local_machine->set_local_machine(true);
}

std::unique_ptr<StanzaTrees> StanzaTrees::build(const ConfigFile& file,
                                                std::vector<std::string>& errors) {
  return build(file, errors, false);
}

std::unique_ptr<StanzaTrees> StanzaTrees::build(const ConfigFile& file,
                                                std::vector<std::string>& errors,
                                                bool checked_before) {
  // The caller's list may already hold messages; only those added from here on make this build
  // fail. With 2 on entry and 3 at the end the result is null.
  size_t before = errors.size();
  auto at = [&](int line) { return file.path() + ":" + std::to_string(line) + ": "; };
  auto trees = std::make_unique<StanzaTrees>();
  trees->_config_file = file.path();
  trees->_globals = file.globals();

  std::string local = "vt_cluster";
  if (const ConfigEntry* e = file.find_global("CLUSTER_NAME")) {
    local = e->value;
    // "default" is refused because that cluster stanza is the parent the other cluster stanzas
    // inherit from.
    if (local.empty() || local == "default" || local.find_first_of(" \t{}") != std::string::npos) {
      errors.push_back(at(e->line) + "CLUSTER_NAME \"" + local + "\" cannot name the local cluster");
      return nullptr;
    }
  }

  for (const ConfigBlock& b : file.blocks()) {
    VtConfig* s = new_stanza(b.name, b.type, b.line);
    set_values(s, b.entries, checked_before);
    for (const ConfigBlock& sub : b.blocks) {
      VtConfig* u = new_stanza(sub.name, sub.type, sub.line);
      set_values(u, sub.entries, checked_before);
      s->add_substanza(u);
    }
    // A duplicate is reported and skipped, so it does not reach the machine list below, and the
    // remaining blocks are still examined.
    if (!trees->add(s)) {
      errors.push_back(at(b.line) + "duplicate " + stanza_type_name(b.type) + " stanza \"" + b.name + "\"");
      continue;
    }
    if (checked_before && b.type == VT_MACHINE_STANZA) s->set_addresses(b.addresses);
    // The default machine stanza only passes values on: left out here, it is neither resolved nor
    // counted as a central manager.
    if (b.type == VT_MACHINE_STANZA && b.name != "default") trees->_machines.push_back(s);
  }

  // The global keywords are the local cluster's values, beside those of its own stanza.
  VtConfig* cluster = trees->find(local, VT_CLUSTER_STANZA);
  if (!cluster) {
    cluster = new_stanza(local, VT_CLUSTER_STANZA, 0);
    trees->add(cluster);
  }
  for (const ConfigEntry& e : file.globals()) {
    // CLUSTER_NAME has already chosen the stanza and is not stored as one of its values.
    if (strcasecmp(e.key.c_str(), "CLUSTER_NAME") == 0) continue;
    if (cluster->has_own_value(e.key)) {
      errors.push_back(at(e.line) + e.key + " is also set in cluster stanza " + local +
                       " at line " + std::to_string(cluster->line_of(e.key)));
      continue;
    }
    cluster->set_value(e.key, e.value, e.line);
  }
  trees->_local = static_cast<VtCluster*>(cluster);

  // Runs after the file's blocks are filed, so a default written in the file is kept and only a
  // missing one is built in.
  for (VT_Type type : {VT_USER_STANZA, VT_GROUP_STANZA, VT_CLASS_STANZA, VT_CLUSTER_STANZA, VT_MACHINE_GROUP_STANZA})
    if (!trees->find("default", type)) trees->add(new_stanza("default", type, 0));
  VtConfig* default_class = trees->find("default", VT_CLASS_STANZA);
  // Ensures that the at("default") below finds an entry.
  if (!default_class->substanzas().count("default"))
    default_class->add_substanza(new_stanza("default", VT_USER_SUBSTANZA, 0));

  // Inheritance: every stanza from its type's default; a user substanza from its class's
  // default substanza, that one from the default class's.
  VtConfig* default_class_user = default_class->substanzas().at("default");
  for (auto& t : trees->_trees) {
    // Null for a type that has no default, such as machine when the file gives none; its stanzas
    // then get a null parent.
    VtConfig* dflt = trees->find("default", t.first);
    for (auto& s : t.second) {
      VtConfig* stanza = s.second;
      if (stanza != dflt) stanza->set_parent(dflt);
      if (t.first != VT_CLASS_STANZA) continue;
      auto own = stanza->substanzas().find("default");
      VtConfig* class_user = own != stanza->substanzas().end() ? own->second : nullptr;
      for (auto& u : stanza->substanzas()) {
        // If class short has substanzas default and ann, ann inherits from short's default, and
        // that one from the default class's. Without a default in short, ann goes straight to the
        // default class's. Within the default class, its default substanza would come out as its
        // own parent, which the test before set_parent prevents.
        VtConfig* parent = u.second == class_user ? default_class_user : class_user;
        if (!parent) parent = default_class_user;
        if (parent != u.second) u.second->set_parent(parent);
      }
    }
  }

  // Has to follow the linking of parents, since SYSPRIO and MACHPRIO may be inherited. It also
  // runs for a rebuilt configuration, because the parsed expressions are made from the text each
  // time.
  for (auto& s : trees->tree(VT_CLUSTER_STANZA)) {
    std::string why;
    if (!static_cast<VtCluster*>(s.second)->parse_expressions(why))
      errors.push_back(at(s.second->line()) + "cluster stanza " + s.first + ": " + why);
  }

  // A configuration rebuilt from the segment passed the checks below when its file was
  // read; they are not made again.
  // Every machine belongs to a machine group of the file (default: "default", built in).
  for (auto& s : trees->tree(VT_MACHINE_STANZA)) {
    if (checked_before) break;
    VtConfig* m = s.second;
    std::string group = m->get_string("machine_group");
    if (!trees->find(group, VT_MACHINE_GROUP_STANZA)) {
      // An inherited group has no line in this stanza, so the message then points to the start of
      // the machine's stanza.
      int line = m->has_own_value("machine_group") ? m->line_of("machine_group") : m->line();
      errors.push_back(at(line) + "machine " + m->name().c_str() + ": machine_group " + group +
                       " is not defined (there is no machine_group stanza " + group + ")");
    }
  }

  // Machines are known by address: resolved here, once per read, never per connection
  // (taken over from the blocks of a rebuilt configuration).
  for (VtConfig* m : trees->_machines) {
    if (checked_before) break;
    std::vector<std::string> addrs;
    // Only the machine's own address keyword counts here, not one inherited from the default
    // machine.
    if (m->has_own_value("address")) {
      std::string host = m->get_string("address");
      int rc = resolve(host, addrs);
      if (rc != 0)
        errors.push_back(at(m->line_of("address")) + "machine " + m->name().c_str() +
                         ": address " + host + " does not resolve: " + gai_strerror(rc));
    } else {
      // The result is dropped on purpose of the flow: a machine whose name does not resolve is no
      // error and simply gets an empty address list, unlike a failing address keyword.
      resolve(m->name().c_str(), addrs);
    }
    m->set_addresses(std::move(addrs));
  }

  std::string primary;
  for (VtConfig* m : trees->_machines) {
    if (checked_before) break;
    // The first primary in file order is kept, and each later one is reported against it.
    if (m->get_choice("central_manager") != 1) continue;
    if (!primary.empty()) {
      errors.push_back(at(m->line()) + "machine " + m->name().c_str() +
                       " is a second primary central manager (the first is " + primary +
                       "); make one of them central_manager = alt");
      continue;
    }
    primary = m->name().c_str();
  }

  // One scale-across main cluster at most: a second is refused at the keyword that makes
  // it main (its own, or the default stanza's it inherits).
  std::string main_cluster;
  for (auto& s : trees->tree(VT_MCLUSTER_STANZA)) {
    if (checked_before) break;
    VtConfig* mc = s.second;
    // The default stanza is not a cluster itself, but a value it gives counts for each
    // multicluster that inherits it.
    if (s.first == "default" || !mc->get_bool("main_scale_across_cluster")) continue;
    if (main_cluster.empty()) {
      main_cluster = s.first;
      continue;
    }
    // Climbs to the stanza that really holds the keyword. If default sets it and clusters a and b
    // inherit it, a is accepted first by name order, and the message about b carries the line in
    // default.
    const VtConfig* from = mc;
    while (from && !from->has_own_value("main_scale_across_cluster")) from = from->parent();
    errors.push_back(at(from ? from->line_of("main_scale_across_cluster") : mc->line()) +
                     "main_scale_across_cluster = " + *mc->value_of("main_scale_across_cluster") +
                     ": multicluster " + s.first + " is a second main scale-across cluster (the first is " +
                     main_cluster + ")");
  }

  // Returning null destroys the local trees, which releases the stanzas filed so far.
  if (errors.size() != before) return nullptr;
  return trees;
}

std::unique_ptr<StanzaTrees> StanzaTrees::load(const std::string& master_path,
                                               std::vector<std::string>& errors) {
  MasterConfig master;
  if (!master.read(master_path, errors)) return nullptr;
  return load(master, errors);
}

std::unique_ptr<StanzaTrees> StanzaTrees::load(const MasterConfig& master,
                                               std::vector<std::string>& errors) {
  const std::string& master_path = master.path();
  // Tested before the files flag, so a master record with both flags is refused here as well.
  if (master.source_flags() & MasterConfig::SOURCE_DB) {
    errors.push_back(master_path + ": VantrelDB names the configuration database \"" +
                     master.db() + "\"; it is loaded by the configurator, not read from files");
    return nullptr;
  }
  if (!(master.source_flags() & MasterConfig::SOURCE_FILES)) {
    errors.push_back(master_path + ": VantrelConfig names no cluster configuration file");
    return nullptr;
  }
  ConfigFile file;
  if (!file.read(master.config_file())) {
    errors.insert(errors.end(), file.errors().begin(), file.errors().end());
    return nullptr;
  }
  std::unique_ptr<StanzaTrees> trees = build(file, errors);
  // build sees only the cluster file, so the master record is added afterwards, and only to a
  // result that succeeded.
  if (trees) trees->_master = master;
  return trees;
}

std::string StanzaTrees::comm_directory(const std::string& machine) const {
  VtConfig* m = find(machine, VT_MACHINE_STANZA);
  // A COMM inherited from the default machine is not used; such a machine, like an unknown one,
  // gets the local cluster's directory.
  if (m && m->has_own_value("COMM")) return m->get_string("COMM");
  return _local ? _local->comm_directory() : std::string();
}

std::string StanzaTrees::local_machine_name() const {
  // Several simulated machines on one host: the environment names the one of this process.
  if (const char* m = getenv("VANTREL_MACHINE"); m && *m) return m;
  char host[256] = {0};
  // The last byte stays zero, so a name cut at 255 characters still ends properly.
  gethostname(host, sizeof host - 1);
  // The host's own stanza wins over localhost. With neither in the configuration the host name is
  // returned anyway, so a caller cannot assume that the result has a stanza.
  if (!find(host, VT_MACHINE_STANZA) && find("localhost", VT_MACHINE_STANZA)) return "localhost";
  return host;
}
