#include "config/VtConfig.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "config/ConfigBuffers.h"
#include "config/ConfigKeyword.h"
#include "config/MasterConfig.h"
#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtShmConfig.h"
#include "log/Printer.h"
#include "sync/Process.h"
#include "sync/ProcessMgr.h"

VtCluster* VtConfig::this_cluster = nullptr;
std::atomic<int32_t> VtConfig::global_config_count{0};

namespace {

// The set in force; replaced only under the configuration write lock.
StanzaTrees* trees_in_force = nullptr;

const char* holder = "VtConfig";

}  // namespace

VtConfig::VtConfig(const string& name, VT_Type type, int line)
    : ConfigContext(name), _stanza_type(type), _line(line) {}

VtConfig::~VtConfig() {
  for (auto& s : _substanzas) s.second->rel_ref(holder);
  if (_parent) _parent->rel_ref(holder);
}

void VtConfig::set_config_count(int count) {
  SemaphoreGuard g(__PRETTY_FUNCTION__, _config_count_lock, "config_count_lock",
                   SemaphoreGuard::Write);
  _config_count = count;
}

int VtConfig::config_count() const {
  SemaphoreGuard g(__PRETTY_FUNCTION__, _config_count_lock, "config_count_lock",
                   SemaphoreGuard::Read);
  return _config_count;
}

bool VtConfig::isCurrent() const { return config_count() == global_config_count.load(); }

bool VtConfig::inUse() { return display_ref() > 1; }

void VtConfig::set_value(const std::string& key, const std::string& text, int line) {
  for (Value& v : _values) {
    if (strcasecmp(v.key.c_str(), key.c_str()) == 0) {
      v.text = text;
      v.line = line;
      return;
    }
  }
  _values.push_back(Value{key, text, line});
}

bool VtConfig::has_own_value(const std::string& key) const {
  for (const Value& v : _values)
    if (strcasecmp(v.key.c_str(), key.c_str()) == 0) return true;
  return false;
}

int VtConfig::line_of(const std::string& key) const {
  for (const Value& v : _values)
    if (strcasecmp(v.key.c_str(), key.c_str()) == 0) return v.line;
  return 0;
}

const std::string* VtConfig::inherited(const std::string& key) const {
  for (const VtConfig* s = this; s; s = s->_parent)
    for (const Value& v : s->_values)
      if (strcasecmp(v.key.c_str(), key.c_str()) == 0) return &v.text;
  return nullptr;
}

const std::string* VtConfig::value_of(const std::string& key) const { return inherited(key); }

bool VtConfig::out_of_range(const char* key, const std::string& text, int64_t v, int64_t min,
                            int64_t max, int64_t dflt) const {
  if (v >= min && v <= max) return false;
  dprintfx(D_ALWAYS,
           "%s stanza %s: %s = %s is out of range [%lld, %lld]; %lld is used instead.\n",
           stanza_type_name(_stanza_type), _name.c_str(), key, text.c_str(),
           static_cast<long long>(min), static_cast<long long>(max),
           static_cast<long long>(dflt));
  return true;
}

namespace {

// The keyword's default text for a stanza of the type, or null (with a message for a
// keyword the table lacks).
const char* table_default(const char* key, VT_Type type) {
  const ConfigKeyword* kw =
      ConfigKeyword::find(key, ConfigKeyword::scope_of(type, type == VT_USER_SUBSTANZA));
  if (!kw) {
    dprintfx(D_ALWAYS, "Configuration keyword %s is not known.\n", key);
    return nullptr;
  }
  return kw->default_text;
}

}  // namespace

int32_t VtConfig::get_int(const char* key, int32_t dflt, int32_t min, int32_t max) const {
  const std::string* text = inherited(key);
  if (!text) return dflt;
  int64_t v;
  if (!ConfigKeyword::parse_int(*text, v)) {
    dprintfx(D_ALWAYS, "%s stanza %s: %s = %s is not an integer; %d is used instead.\n",
             stanza_type_name(_stanza_type), _name.c_str(), key, text->c_str(), dflt);
    return dflt;
  }
  if (out_of_range(key, *text, v, min, max, dflt)) return dflt;
  return static_cast<int32_t>(v);
}

int32_t VtConfig::get_int(const char* key) const {
  const char* d = table_default(key, _stanza_type);
  int64_t v = 0;
  if (d) ConfigKeyword::parse_int(d, v);
  return get_int(key, static_cast<int32_t>(v));
}

bool VtConfig::get_bool(const char* key, bool dflt) const {
  const std::string* text = inherited(key);
  if (!text) return dflt;
  bool b;
  if (!ConfigKeyword::parse_bool(*text, b)) {
    dprintfx(D_ALWAYS, "%s stanza %s: %s = %s is not true or false; %s is used instead.\n",
             stanza_type_name(_stanza_type), _name.c_str(), key, text->c_str(),
             dflt ? "true" : "false");
    return dflt;
  }
  return b;
}

bool VtConfig::get_bool(const char* key) const {
  const char* d = table_default(key, _stanza_type);
  bool b = false;
  if (d) ConfigKeyword::parse_bool(d, b);
  return get_bool(key, b);
}

std::string VtConfig::get_string(const char* key, const std::string& dflt) const {
  const std::string* text = inherited(key);
  return text ? *text : dflt;
}

std::string VtConfig::get_string(const char* key) const {
  const char* d = table_default(key, _stanza_type);
  return get_string(key, d ? d : "");
}

bool VtConfig::has_address(const std::string& numeric) const {
  for (const std::string& a : _addresses)
    if (a == numeric) return true;
  return false;
}

std::string VtConfig::own_address() const {
  if (!has_own_value("address") || _addresses.empty()) return std::string();
  return _addresses.front();
}

std::vector<std::string> VtConfig::get_list(const char* key) const {
  const std::string* text = inherited(key);
  if (text) return ConfigKeyword::split_list(*text);
  const char* d = table_default(key, _stanza_type);
  return ConfigKeyword::split_list(d ? d : "");
}

std::vector<int32_t> VtConfig::get_int_list(const char* key) const {
  const ConfigKeyword* kw =
      ConfigKeyword::find(key, ConfigKeyword::scope_of(_stanza_type, _stanza_type == VT_USER_SUBSTANZA));
  int64_t min = kw ? kw->min : INT32_MIN, max = kw ? kw->max : INT32_MAX;
  std::vector<int32_t> out;
  for (const std::string& word : get_list(key)) {
    int64_t v = 0;
    if (ConfigKeyword::parse_int(word, v) && v >= min && v <= max && v >= INT32_MIN && v <= INT32_MAX)
      out.push_back(static_cast<int32_t>(v));
  }
  return out;
}

int32_t VtConfig::get_seconds(const char* key, int32_t dflt, int32_t min, int32_t max) const {
  const std::string* text = inherited(key);
  if (!text) return dflt;
  int64_t v;
  if (!ConfigKeyword::parse_seconds(*text, v)) {
    dprintfx(D_ALWAYS, "%s stanza %s: %s = %s is not a number of seconds; %d is used instead.\n",
             stanza_type_name(_stanza_type), _name.c_str(), key, text->c_str(), dflt);
    return dflt;
  }
  if (out_of_range(key, *text, v, min, max, dflt)) return dflt;
  return static_cast<int32_t>(v);
}

int32_t VtConfig::get_seconds(const char* key) const {
  const char* d = table_default(key, _stanza_type);
  int64_t v = 0;
  if (d) ConfigKeyword::parse_seconds(d, v);
  return get_seconds(key, static_cast<int32_t>(v));
}

double VtConfig::get_float(const char* key, double dflt) const {
  const std::string* text = inherited(key);
  if (!text) return dflt;
  double v;
  if (!ConfigKeyword::parse_float(*text, v)) {
    dprintfx(D_ALWAYS, "%s stanza %s: %s = %s is not a number; %g is used instead.\n",
             stanza_type_name(_stanza_type), _name.c_str(), key, text->c_str(), dflt);
    return dflt;
  }
  return v;
}

double VtConfig::get_float(const char* key) const {
  const char* d = table_default(key, _stanza_type);
  double v = 0;
  if (d) ConfigKeyword::parse_float(d, v);
  return get_float(key, v);
}

int32_t VtConfig::get_choice(const char* key) const {
  const ConfigKeyword* kw = ConfigKeyword::find(
      key, ConfigKeyword::scope_of(_stanza_type, _stanza_type == VT_USER_SUBSTANZA));
  if (!kw || kw->type != KW_CHOICE) {
    dprintfx(D_ALWAYS, "Configuration keyword %s is not a choice keyword.\n", key);
    return 0;
  }
  int32_t dflt = 0;
  if (kw->default_text) kw->choice_code(kw->default_text, dflt);
  const std::string* text = inherited(key);
  if (!text) return dflt;
  int32_t code;
  if (!kw->choice_code(*text, code)) {
    dprintfx(D_ALWAYS, "%s stanza %s: %s = %s is not a known choice; %s is used instead.\n",
             stanza_type_name(_stanza_type), _name.c_str(), key, text->c_str(),
             kw->default_text ? kw->default_text : "0");
    return dflt;
  }
  return code;
}

void VtConfig::set_parent(VtConfig* parent) {
  if (parent) parent->get_ref(holder);
  if (_parent) _parent->rel_ref(holder);
  _parent = parent;
}

void VtConfig::add_substanza(VtConfig* substanza) {
  std::string key = substanza->name().c_str();
  auto it = _substanzas.find(key);
  substanza->get_ref(holder);
  if (it != _substanzas.end()) {
    it->second->rel_ref(holder);
    it->second = substanza;
  } else {
    _substanzas.emplace(key, substanza);
  }
}

VtConfig* VtConfig::find_substanza(const string& name, VT_Type type) {
  auto it = _substanzas.find(name.c_str());
  if (it == _substanzas.end() || it->second->stanza_type() != type) return nullptr;
  it->second->get_ref("VtConfig::find_substanza");
  return it->second;
}

VtConfig* VtConfig::get_substanza(const string& name, VT_Type type) {
  if (VtConfig* s = find_substanza(name, type)) return s;
  if (VtConfig* s = find_substanza("default", type)) return s;
  if (_parent)
    if (VtConfig* s = _parent->find_substanza("default", type)) return s;
  dprintfx(D_ALWAYS, "%s stanza %s has no %s substanza %s and no default one.\n",
           stanza_type_name(_stanza_type), _name.c_str(), stanza_type_name(type), name.c_str());
  return nullptr;
}

VtConfig* VtConfig::find_stanza(const string& name, VT_Type type) {
  if (!trees_in_force) return nullptr;
  VtConfig* s = trees_in_force->find(name.c_str(), type);
  if (s) s->get_ref("VtConfig::find_stanza");
  return s;
}

VtConfig* VtConfig::get_stanza(const string& name, VT_Type type) {
  if (VtConfig* s = find_stanza(name, type)) return s;
  if (VtConfig* s = find_stanza("default", type)) return s;
  dprintfx(D_ALWAYS, "There is no %s stanza %s and no default %s stanza.\n",
           stanza_type_name(type), name.c_str(), stanza_type_name(type));
  return nullptr;
}

void VtConfig::install(std::unique_ptr<StanzaTrees> trees) {
  if (!trees) return;
  int32_t pass = global_config_count.load() + 1;
  trees->set_config_count(pass);
  StanzaTrees* old = trees_in_force;
  trees_in_force = trees.release();
  this_cluster = trees_in_force->local_cluster();
  global_config_count.store(pass);
  delete old;
}

const StanzaTrees* VtConfig::current() { return trees_in_force; }

void VtConfig::print_CM_btree_info() {
  if (!trees_in_force || !Printer::enabled(D_CONFIG)) return;
  trees_in_force->print(D_CONFIG);
}

int32_t VtConfig::generateShmKey(int attempt, const std::string& master_path) {
  char resolved[PATH_MAX];
  std::string path = realpath(master_path.c_str(), resolved) ? std::string(resolved) : master_path;
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 0x100000001b3ULL;
  };
  for (char c : path) mix(static_cast<unsigned char>(c));
  mix(0);
  mix(static_cast<unsigned char>(attempt & 0xff));
  mix(static_cast<unsigned char>((attempt >> 8) & 0xff));
  // 0x56 ("V") in the high byte: never 0 (IPC_PRIVATE) nor 0xffffffff.
  uint32_t low = static_cast<uint32_t>((h ^ (h >> 24) ^ (h >> 48)) & 0xffffff);
  return static_cast<int32_t>(0x56000000u | low);
}

std::unique_ptr<StanzaTrees> VtConfig::readFromShm(const MasterConfig& master, int32_t key,
                                                   std::string& why) {
  ShmImage image;
  try {
    VtShmConfig shm(key, VtShmConfig::ATTACH_EXISTING, VtShmConfig::adminUid(master));
    shm.attachShm();
    if (!shm.readImage(image, why)) return nullptr;
  } catch (const VtShmError& e) {
    why = e.what();
    return nullptr;
  }
  char k[16];
  snprintf(k, sizeof k, "0x%08x", static_cast<unsigned>(key));
  if (image.stats.masterFile() != master.path()) {
    why = std::string("configuration segment ") + k + " holds the configuration of " +
          image.stats.masterFile() + ", not of " + master.path();
    return nullptr;
  }
  if (!image.stats.isUpToDate()) {
    why = std::string("configuration segment ") + k + " is not current (a source has changed)";
    return nullptr;
  }
  std::vector<std::string> errors;
  std::unique_ptr<StanzaTrees> trees = ConfigBuffers::readShmBuffers(image.buffers, master, errors);
  if (!trees) {
    why = std::string("configuration segment ") + k + " refused: " + (errors.empty() ? "" : errors[0]);
    return nullptr;
  }
  return trees;
}

int VtConfig::runConfigurator(const MasterConfig& master, std::string& why) {
  const std::string& path = master.configurator();
  if (access(path.c_str(), X_OK) != 0) {
    why = "there is no configurator " + path + " (" + strerror(errno) + ")";
    return -1;
  }
  Process p(path, {path});
  int pid = ProcessMgr::instance().spawn(&p);
  if (pid < 0) {
    why = "cannot start " + path + ": " + strerror(-pid);
    return -1;
  }
  int status = -1;
  bool ended = false;
  for (int waited = 0; waited < CONFIGURATOR_WAIT * 1000 && !ended; waited += 100) {
    if (p.timed_wait(100, status)) {
      ended = true;
    } else if (!ProcessMgr::instance().initialised()) {
      // No SIGCHLD handler in this process: reap the child here.
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        status = st;
        ended = true;
      }
    }
  }
  if (!ended) {
    kill(pid, SIGKILL);
    if (!ProcessMgr::instance().initialised()) waitpid(pid, nullptr, 0);
    else p.wait();
    why = path + " did not end within " + std::to_string(CONFIGURATOR_WAIT) + " seconds";
    return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = path + (WIFEXITED(status) ? " ended with " + std::to_string(WEXITSTATUS(status))
                                    : std::string(" was ended by a signal"));
    return -1;
  }
  return 0;
}

int VtConfig::read() {
  std::vector<std::string> errors;
  MasterConfig master;
  std::unique_ptr<StanzaTrees> trees;
  if (master.read(MasterConfig::file_path(), errors)) {
    int32_t key = VtShmConfig::firstKey(master);
    std::string why;
    trees = readFromShm(master, key, why);
    if (trees) {
      dprintfx(D_CONFIG, "The configuration was read from the configuration segment 0x%08x.\n",
               static_cast<unsigned>(key));
    } else {
      dprintfx(D_CONFIG, "%s.\n", why.c_str());
      std::string cwhy;
      if (runConfigurator(master, cwhy) == 0) {
        // The configurator may have chosen another key and written it to the master file.
        MasterConfig again;
        std::vector<std::string> again_errors;
        if (again.read(master.path(), again_errors)) master = again;
        key = VtShmConfig::firstKey(master);
        trees = readFromShm(master, key, why);
        if (trees)
          dprintfx(D_ALWAYS, "The configuration was read from the configuration segment 0x%08x written by %s.\n",
                   static_cast<unsigned>(key), master.configurator().c_str());
        else
          dprintfx(D_ALWAYS, "%s ran, but %s; the configuration files are read directly.\n",
                   master.configurator().c_str(), why.c_str());
      } else {
        dprintfx(D_ALWAYS,
                 "The configuration segment 0x%08x is not used (%s): %s; the configuration files are read directly.\n",
                 static_cast<unsigned>(key), why.c_str(), cwhy.c_str());
      }
    }
    if (!trees) trees = StanzaTrees::load(master, errors);
  }
  if (!trees) {
    for (const std::string& e : errors) dprintfx(D_ALWAYS, "%s\n", e.c_str());
    dprintfx(D_ALWAYS, "The configuration was not read; the configuration in force is kept.\n");
    return -1;
  }
  trees->localChangeBits(trees->local_machine_name());
  install(std::move(trees));
  return 0;
}
