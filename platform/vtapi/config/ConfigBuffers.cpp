/*
 * Packs a parsed configuration into a row of datums and rebuilds stanza trees from them. Six
 * buffers carry stanzas, each as a command word, a run of named stanzas and a terminator; the raw
 * set adds two buffers of strings. Readers collect everything in a Staged record first, and
 * rebuild then passes it through ConfigFile and StanzaTrees::build, so trees are returned only
 * when every buffer was read. The put_ functions and the Reader methods are two halves of one
 * format: a field added, dropped or moved in one must be changed the same way in the other.
 */
#include "config/ConfigBuffers.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "config/StanzaTrees.h"
#include "config/StanzaType.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/Specification.h"
#include "core/string.h"
#include "log/Printer.h"

// The position here is the buffer number. The labels, the two tables of trace messages in
// prepareShmBuffers, type_allowed and the literal indexes in the readers all rely on this order,
// so a change here has to be made in each of them.
const int32_t ConfigBuffers::SHM_TYPES[ConfigBuffers::SHM_COUNT] = {
    VT_CLASS_STANZA, VT_USER_STANZA, VT_GROUP_STANZA, VT_MCLUSTER_STANZA,
    VT_MACHINE_GROUP_STANZA, VT_CLUSTER_STANZA};

namespace {

constexpr size_t MAX_NAME = 1024;    // stanza names and keywords
constexpr int FLAG_LOCAL = 1;        // the local cluster

const char* buffer_label(int index) {
  static const char* const labels[] = {"VtClass",        "VtUser",    "VtGroup",
                                       "VtMCluster",     "VtMachineGroup", "VtCluster",
                                       "non-expandable strings", "expandable strings"};
  return index >= 0 && index < 8 ? labels[index] : "buffer";
}

// ---- writing -------------------------------------------------------------------------

int put_text(NetStream& s, const std::string& text) {
  string t(text.c_str(), static_cast<int>(text.size()));
  return s.route(t);
}

int put_int(NetStream& s, int v) { return s.route(v); }

// The name as a string element (type code, then the text).
int put_name_element(NetStream& s, const std::string& name) {
  int code = VT_TYPE_STRING;
  return s.route(code) && put_text(s, name);
}

// The terminator is an element like a name, but with the integer type code. Reader::name can
// therefore tell the two apart by the code alone, and no stanza name can be mistaken for the end.
int put_terminator(NetStream& s) {
  int code = VT_TYPE_INT, v = -1;
  return s.route(code) && s.route(v);
}

// The count goes out ahead of the values, so the entries to drop are filtered out first. With
// three own values, one of which has a key also found in leave_out, the count written is 2. Keys
// are compared without regard to case.
int put_values(NetStream& s, const std::vector<VtConfig::Value>& values,
               const std::vector<ConfigEntry>* leave_out) {
  std::vector<const VtConfig::Value*> kept;
  for (const VtConfig::Value& v : values) {
    bool out = false;
    if (leave_out)
      for (const ConfigEntry& g : *leave_out) out = out || strcasecmp(g.key.c_str(), v.key.c_str()) == 0;
    if (!out) kept.push_back(&v);
  }
  if (!put_int(s, static_cast<int>(kept.size()))) return 0;
  for (const VtConfig::Value* v : kept) {
    int line = v->line;
    if (!put_text(s, v->key) || !put_text(s, v->text) || !s.route(line)) return 0;
  }
  return 1;
}

// Writes the fields in the order Reader::stanza takes them: type, line, flags, values, substanzas,
// addresses and, for the local cluster, globals. The local cluster is recognised by pointer, so
// the stanza must come from these same trees. Its values that share a key with a global are left
// out, because the globals follow in a list of their own.
int put_stanza(NetStream& s, const VtConfig* stanza, const StanzaTrees& trees) {
  bool local = stanza == static_cast<const VtConfig*>(trees.local_cluster());
  int type = stanza->stanza_type(), line = stanza->line(), flags = local ? FLAG_LOCAL : 0;
  if (!s.route(type) || !s.route(line) || !s.route(flags)) return 0;
  if (!put_values(s, stanza->own_values(), local ? &trees.globals() : nullptr)) return 0;
  if (!put_int(s, static_cast<int>(stanza->substanzas().size()))) return 0;
  for (const auto& sub : stanza->substanzas()) {
    int sl = sub.second->line();
    if (!put_text(s, sub.first) || !s.route(sl) || !put_values(s, sub.second->own_values(), nullptr))
      return 0;
  }
  const std::vector<std::string>& addrs = stanza->addresses();
  if (!put_int(s, static_cast<int>(addrs.size()))) return 0;
  for (const std::string& a : addrs)
    if (!put_text(s, a)) return 0;
  // The globals use the layout of put_values, a count and then key, text and line for each, which
  // lets Reader::values read both. The reader expects this list exactly when FLAG_LOCAL is set.
  if (local) {
    const std::vector<ConfigEntry>& globals = trees.globals();
    if (!put_int(s, static_cast<int>(globals.size()))) return 0;
    for (const ConfigEntry& g : globals) {
      int gl = g.line;
      if (!put_text(s, g.key) || !put_text(s, g.value) || !s.route(gl)) return 0;
    }
  }
  return 1;
}

// The written record into a datum (malloc'd, as datum_free expects).
bool take(NetRecordStream& out, datum& d) {
  // The record has to be closed before the buffer is copied, since the reader begins with
  // skiprecord and needs a complete record.
  if (!out.endofrecord(1)) return false;
  const std::vector<char>& b = out.buffer();
  d.dsize = static_cast<int>(b.size());
  // malloc(0) may return null, which would look like a lack of memory, so an empty record still
  // asks for one byte. dsize keeps the real length.
  d.dptr = static_cast<char*>(malloc(b.empty() ? 1 : b.size()));
  if (!d.dptr) {
    d.dsize = 0;
    return false;
  }
  memcpy(d.dptr, b.data(), b.size());
  return true;
}

// ---- reading -------------------------------------------------------------------------

struct Reader {
  NetRecordStream in;
  std::string& why;
  // A datum without data is given length 0 whatever its dsize says, so open reports it as empty
  // instead of reading through a null pointer.
  Reader(const datum& d, std::string& w) : in(d.dptr, d.dptr ? static_cast<size_t>(d.dsize) : 0), why(w) {}

  // Returns false so that a caller can set the reason and leave in one statement. It replaces the
  // earlier reason, so callers that want to keep that put it into the new text.
  bool fail(const std::string& what) {
    why = what;
    return false;
  }
  // Must come before any other read: it enters the record and takes the command word. A buffer
  // prepared for another command is refused here, before its content is interpreted.
  bool open(uint32_t word, const char* label) {
    unsigned int w = 0;
    if (!in.skiprecord() || !in.route(w)) return fail(std::string("the ") + label + " buffer is empty or cut short");
    if (w != word) {
      char text[96];
      snprintf(text, sizeof text, "the %s buffer has the command word 0x%08x, not 0x%08x", label, w, word);
      return fail(text);
    }
    return true;
  }
  bool text(std::string& out, size_t max, const char* what) {
    string t;
    if (!in.route(t)) return fail(std::string("cannot read ") + what);
    if (static_cast<size_t>(t.length()) > max) return fail(std::string(what) + " is longer than " + std::to_string(max) + " bytes");
    out.assign(t.c_str(), t.length());
    return true;
  }
  // Keeps a damaged count from driving a loop or a reserve: a count of -1, or one above max, fails
  // before anything is allocated for it. Both limits are inclusive, so 0 is a valid empty list.
  bool count(int& n, int max, const char* what) {
    if (!in.route(n)) return fail(std::string("cannot read the count of ") + what);
    if (n < 0 || n > max) return fail(std::string("count of ") + what + " " + std::to_string(n) + " is outside 0 to " + std::to_string(max));
    return true;
  }
  // The next element: a stanza name (true, more set) or the terminator -1 (true, more
  // clear). Any other element type fails.
  bool name(std::string& out, bool& more) {
    int code = 0;
    if (!in.route(code)) return fail("cannot read the next element");
    if (code == VT_TYPE_STRING) {
      more = true;
      return text(out, MAX_NAME, "a stanza name");
    }
    if (code == VT_TYPE_INT) {
      int v = 0;
      if (!in.route(v)) return fail("cannot read the terminator");
      if (v != -1) return fail("the terminator is " + std::to_string(v) + ", not -1");
      more = false;
      return true;
    }
    return fail("element type " + std::to_string(code) + " where a stanza name or the terminator belongs");
  }
  bool values(std::vector<ConfigEntry>& out, const std::string& stanza) {
    int n = 0;
    if (!count(n, ConfigBuffers::MAX_VALUES, ("the values of " + stanza).c_str())) return false;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
      ConfigEntry e;
      if (!text(e.key, MAX_NAME, "a keyword") || !text(e.value, ConfigFile::MAX_LINE, "a value") ||
          !in.route(e.line))
        return fail(why + " of stanza " + stanza);
      out.push_back(std::move(e));
    }
    return true;
  }
  bool stanza(const std::string& nm, ConfigBlock& b, int& flags,
              std::vector<std::string>& addresses, std::vector<ConfigEntry>& globals) {
    b.name = nm;
    if (!in.route(b.type) || !in.route(b.line) || !in.route(flags)) return fail("cannot read stanza " + nm);
    // The mask keeps every bit except the local one, so flags of 0 and 1 pass while 2 and 3 are
    // refused. A new flag has to be added here as well as in put_stanza.
    if (flags & ~FLAG_LOCAL) return fail("stanza " + nm + " has unknown flags " + std::to_string(flags));
    if (!values(b.entries, nm)) return false;
    int subs = 0;
    if (!count(subs, ConfigBuffers::MAX_SUBSTANZAS, ("the substanzas of " + nm).c_str())) return false;
    for (int i = 0; i < subs; ++i) {
      ConfigBlock sub;
      // A substanza's type is not in the stream, as put_stanza writes just its name, line and
      // values, so it is set here.
      sub.type = VT_USER_SUBSTANZA;
      if (!text(sub.name, MAX_NAME, "a substanza name") || !in.route(sub.line))
        return fail("cannot read a substanza of " + nm);
      if (!values(sub.entries, nm + "/" + sub.name)) return false;
      b.blocks.push_back(std::move(sub));
    }
    int naddr = 0;
    if (!count(naddr, ConfigBuffers::MAX_ADDRESSES, ("the addresses of " + nm).c_str())) return false;
    for (int i = 0; i < naddr; ++i) {
      std::string a;
      if (!text(a, 64, "an address")) return false;
      addresses.push_back(std::move(a));
    }
    if (flags & FLAG_LOCAL) {
      if (!values(globals, "the global keywords")) return false;
    }
    return true;
  }
};

// Buffer 5 is the exception to one type per buffer, because machines and adapters are written
// behind the clusters. index must be 0 to 5, as it is used on SHM_TYPES unchecked.
bool type_allowed(int index, int32_t type) {
  if (index == 5) return type == VT_CLUSTER_STANZA || type == VT_MACHINE_STANZA || type == VT_ADAPTER_STANZA;
  return type == ConfigBuffers::SHM_TYPES[index];
}

// Appends to out and does not clear it, so the six buffers can be gathered in one Staged by
// successive calls. After a failure out may already hold the stanzas read before it and should be
// dropped.
int read_stanza_buffer(int index, const datum& d, uint32_t word, ConfigBuffers::Staged& out,
                       std::string& why) {
  const char* label = buffer_label(index);
  Reader r(d, why);
  if (!r.open(word, label)) return 0;
  // Starts from what earlier reads left in out, so the rule of one local cluster holds across all
  // buffers read into the same record.
  bool local_seen = !out.local_cluster.empty();
  for (int n = 0;; ++n) {
    // With exactly MAX_STANZAS stanzas the terminator is read at n equal to MAX_STANZAS, which
    // still passes. One stanza more brings n above the limit on the next pass and the buffer
    // fails.
    if (n > ConfigBuffers::MAX_STANZAS) {
      why = std::string("the ") + label + " buffer holds more than " + std::to_string(ConfigBuffers::MAX_STANZAS) + " stanzas";
      return 0;
    }
    std::string name;
    bool more = false;
    if (!r.name(name, more)) {
      why = std::string("Cannot route ") + label + " name: " + why;
      return 0;
    }
    if (!more) return 1;
    ConfigBlock b;
    int flags = 0;
    std::vector<std::string> addresses;
    std::vector<ConfigEntry> globals;
    if (!r.stanza(name, b, flags, addresses, globals)) {
      why = std::string("Cannot route ") + label + " stanza " + name + ": " + why;
      return 0;
    }
    if (!type_allowed(index, b.type)) {
      why = std::string("the ") + label + " buffer holds stanza " + name + " of type " + std::to_string(b.type);
      return 0;
    }
    if (flags & FLAG_LOCAL) {
      if (b.type != VT_CLUSTER_STANZA || local_seen) {
        why = "stanza " + name + " is marked as a second local cluster or is not a cluster";
        return 0;
      }
      local_seen = true;
      out.local_cluster = name;
      out.globals = std::move(globals);
    }
    // Tested after the whole stanza is read, because the stream has an address count for every
    // type of stanza; for all but machines it has to be 0.
    if (!addresses.empty()) {
      if (b.type != VT_MACHINE_STANZA) {
        why = "stanza " + name + " carries addresses but is not a machine";
        return 0;
      }
      out.addresses[name] = std::move(addresses);
    }
    out.blocks.push_back(std::move(b));
  }
}

int read_strings(int index, const datum& d, ConfigBuffers::Staged& out, std::string& why) {
  Reader r(d, why);
  if (!r.open(ConfigBuffers::RAW_WORD, buffer_label(index))) return 0;
  int n = 0;
  if (!r.count(n, ConfigBuffers::MAX_STRINGS, buffer_label(index))) {
    why = "Cannot route ConfigStringContainer: " + why;
    return 0;
  }
  auto& target = index == 6 ? out.identity : out.expandable;
  // Unlike the stanza readers, this one replaces what an earlier read left, so reading a string
  // buffer twice does not double its entries.
  target.clear();
  for (int i = 0; i < n; ++i) {
    std::string k, v;
    if (!r.text(k, MAX_NAME, "a string name") || !r.text(v, ConfigFile::MAX_LINE, "a string")) {
      why = "Cannot route ConfigStringContainer: " + why;
      return 0;
    }
    target.emplace_back(std::move(k), std::move(v));
  }
  return 1;
}

// The first entry with the key wins. A missing key gives an empty string, the same as an entry
// with empty text.
std::string identity_of(const ConfigBuffers::Staged& s, const char* key) {
  for (const auto& p : s.identity)
    if (p.first == key) return p.second;
  return std::string();
}

// Uses staged up: its globals and blocks are moved into the ConfigFile, so it cannot be rebuilt
// from again. check is handed to ConfigFile::assign and also picks the source of addresses: when
// it is false the staged ones go to build, when it is true build gets none.
std::unique_ptr<StanzaTrees> rebuild(ConfigBuffers::Staged& staged, const MasterConfig& master,
                                     bool check, std::vector<std::string>& errors) {
  if (staged.local_cluster.empty()) {
    errors.push_back("the configuration buffers name no local cluster");
    return nullptr;
  }
  ConfigFile file;
  if (!file.assign(staged.label, std::move(staged.globals), std::move(staged.blocks), check)) {
    errors.insert(errors.end(), file.errors().begin(), file.errors().end());
    return nullptr;
  }
  // The local cluster is the one the buffers mark: build finds it by CLUSTER_NAME.
  const ConfigEntry* cn = file.find_global("CLUSTER_NAME");
  std::string named = cn ? cn->value : std::string("vt_cluster");
  // The mark in the buffers and the global keyword must agree, since build goes by the keyword and
  // could otherwise choose another cluster than the sender's. Without CLUSTER_NAME the marked
  // cluster has to be called vt_cluster.
  if (named != staged.local_cluster) {
    errors.push_back("the configuration buffers mark cluster " + staged.local_cluster +
                     " as the local one, but CLUSTER_NAME names " + named);
    return nullptr;
  }
  std::unique_ptr<StanzaTrees> trees =
      StanzaTrees::build(file, errors, check ? nullptr : &staged.addresses);
  if (trees) trees->set_master(master);
  return trees;
}

}  // namespace

ConfigBuffers::~ConfigBuffers() { clear(); }

void ConfigBuffers::clear() {
  for (datum& d : _buffers) datum_free(d);
  _buffers.clear();
}

bool ConfigBuffers::prepareShmBuffers(const StanzaTrees& trees, int command, std::string& why) {
  uint32_t word = commandWord(command);
  // Only the first six datums are freed and rewritten, and the vector grows but never shrinks
  // here. String buffers from an earlier raw preparation therefore stay in place at 6 and 7.
  for (size_t i = 0; i < _buffers.size() && i < SHM_COUNT; ++i) datum_free(_buffers[i]);
  if (_buffers.size() < SHM_COUNT) _buffers.resize(SHM_COUNT);
  static const char* const opening[] = {
      "Write default vt_class stanza.\n", "Write default user stanza.\n",
      "Write default group stanza.\n",    "Write mcluster stanzas.\n",
      "Write default machine group stanza.\n", "\nWrite default cluster stanza.\n"};
  static const char* const remaining[] = {
      "Write remaining vt_class stanzas.\n", "Write remaining user stanzas.\n",
      "Write remaining group stanzas.\n",    nullptr,
      "Write remaining machine group stanzas.\n", "Write remaining cluster stanzas.\n"};
  for (size_t i = 0; i < SHM_COUNT; ++i) {
    NetRecordStream out;
    const char* label = buffer_label(static_cast<int>(i));
    unsigned int w = word;
    if (!out.route(w)) {
      why = std::string(dprintf_command()) + ": Error routing " + label + " key, command word, into buffer.";
      return false;
    }
    dprintfx(D_CONFIG, "%s", opening[i]);
    // Writes one stanza as a name element followed by its body, the pair that Reader::name and
    // Reader::stanza take back. The name is kept out of the body because the reader needs it first
    // to tell a stanza from the terminator.
    auto write = [&](const VtConfig* s) {
      if (!put_name_element(out, s->name().c_str())) {
        why = std::string(dprintf_command()) + ": Error routing " + label + " key, " + s->name().c_str() + ", into buffer.";
        return false;
      }
      if (!put_stanza(out, s, trees)) {
        why = std::string(dprintf_command()) + ": Error routing " + label + " object, " + s->name().c_str() + ", into buffer.";
        return false;
      }
      return true;
    };
    int32_t type = SHM_TYPES[i];
    if (type != VT_MCLUSTER_STANZA) {
      // The default stanza goes first and is then skipped in the loop over the tree, so it is sent
      // once. Having no default is not an error. Mclusters have no such step and are written in
      // tree order.
      if (const VtConfig* d = trees.find("default", type))
        if (!write(d)) return false;
      dprintfx(D_CONFIG, "%s", remaining[i]);
      for (const auto& s : trees.tree(type))
        if (s.first != "default" && !write(s.second)) return false;
    } else {
      for (const auto& s : trees.tree(type))
        if (!write(s.second)) return false;
    }
    if (type == VT_CLUSTER_STANZA) {
      // The machines and adapters travel with the clusters: the six buffers carry all.
      if (const VtConfig* d = trees.find("default", VT_MACHINE_STANZA))
        if (!write(d)) return false;
      for (const VtConfig* m : trees.machine_list())
        if (!write(m)) return false;
      for (const auto& a : trees.tree(VT_ADAPTER_STANZA))
        if (!write(a.second)) return false;
    }
    if (!put_terminator(out) || !take(out, _buffers[i])) {
      why = std::string(dprintf_command()) + ": Error routing " + label + " terminator into buffer.";
      return false;
    }
  }
  return true;
}

// Builds the six stanza buffers again under the raw command, then adds the two string buffers.
// Buffer 6 describes the sender's configuration so that readRawBuffers can compare it with the
// stanzas received. Buffer 7 is written with a count of 0, and the reader insists on that.
bool ConfigBuffers::prepareRawConfigBuffers(const StanzaTrees& trees, std::string& why) {
  if (!prepareShmBuffers(trees, RAW_COMMAND, why)) return false;
  _buffers.resize(RAW_COUNT);
  for (int i = 6; i < 8; ++i) {
    datum_free(_buffers[i]);
    dprintfx(D_CONFIG, i == 6 ? "Write globalNonExpandableConfigStrings.\n"
                              : "Write globalExpandableConfigStrings.\n");
    std::vector<std::pair<std::string, std::string>> strings;
    if (i == 6) {
      strings.emplace_back("source", trees.config_file());
      strings.emplace_back("cluster", trees.local_cluster() ? trees.local_cluster()->name().c_str() : "");
      strings.emplace_back("machines", std::to_string(trees.machine_list().size()));
    }
    NetRecordStream out;
    unsigned int w = RAW_WORD;
    bool ok = out.route(w) && put_int(out, static_cast<int>(strings.size()));
    for (const auto& p : strings) ok = ok && put_text(out, p.first) && put_text(out, p.second);
    if (!ok || !take(out, _buffers[i])) {
      why = std::string(dprintf_command()) + (i == 6 ? ": Error routing globalNonExpandableConfigStrings into buffer."
                                                     : ": Error routing globalExpandableConfigStrings into buffer.");
      return false;
    }
  }
  return true;
}

int ConfigBuffers::readFromRawBuffer(int32_t type, const datum& d, uint32_t word, Staged& out,
                                     std::string& why) {
  // Buffers 3 and 4 are absent from this list because mclusters and machine groups have read
  // functions of their own; asking for their types here fails with a reason.
  for (int i : {0, 1, 2, 5})
    if (SHM_TYPES[i] == type) return read_stanza_buffer(i, d, word, out, why);
  why = "no stanza buffer holds type " + std::to_string(type);
  return 0;
}

int ConfigBuffers::readMachineGroupFromRawBuffer(const datum& d, uint32_t word, Staged& out,
                                                 std::string& why) {
  return read_stanza_buffer(4, d, word, out, why);
}

int ConfigBuffers::readMClusterFromRawBuffer(const datum& d, uint32_t word, Staged& out,
                                             std::string& why) {
  return read_stanza_buffer(3, d, word, out, why);
}

int ConfigBuffers::readConfigStringFromRawBuffer(int index, const datum& d, Staged& out,
                                                 std::string& why) {
  if (index != 6 && index != 7) {
    why = "buffer " + std::to_string(index) + " holds no strings";
    return 0;
  }
  dprintfx(D_CONFIG, "Read ConfigStringContainer.\n");
  return read_strings(index, d, out, why);
}

namespace {

// Buffers 5, 4, 3, 0, 1, 2 in the order a configuration is rebuilt.
bool read_six(const std::vector<datum>& buffers, uint32_t word, ConfigBuffers::Staged& s,
              std::vector<std::string>& errors) {
  std::string why;
  // This order is also the order in which the stanzas end up in s.blocks, with clusters, machines
  // and adapters first. The first buffer that fails ends the reading.
  for (int i : {5, 4, 3, 0, 1, 2}) {
    if (!read_stanza_buffer(i, buffers[i], word, s, why)) {
      errors.push_back("configuration buffer " + std::to_string(i) + ": " + why);
      return false;
    }
  }
  return true;
}

}  // namespace

// Rebuilds from the six buffers of a segment without the checks asked for on raw buffers, and
// keeps the addresses stored with the machines. The buffers remain the caller's; nothing here
// frees them.
std::unique_ptr<StanzaTrees> ConfigBuffers::readShmBuffers(const std::vector<datum>& buffers,
                                                           const MasterConfig& master,
                                                           std::vector<std::string>& errors) {
  if (buffers.size() != SHM_COUNT) {
    errors.push_back("the segment holds " + std::to_string(buffers.size()) + " buffers, not " +
                     std::to_string(SHM_COUNT));
    return nullptr;
  }
  Staged s;
  s.label = master.config_file();
  if (!read_six(buffers, SHM_WORD, s, errors)) return nullptr;
  return rebuild(s, master, false, errors);
}

// Rebuilds from buffers sent by another process. Besides reading all eight, it compares the
// sender's summary in buffer 6 with the stanzas that arrived, and then has the content checked in
// rebuild.
std::unique_ptr<StanzaTrees> ConfigBuffers::readRawBuffers(const std::vector<datum>& buffers,
                                                           const MasterConfig& master,
                                                           std::vector<std::string>& errors) {
  if (buffers.size() != RAW_COUNT) {
    errors.push_back("received " + std::to_string(buffers.size()) + " raw buffers, not " +
                     std::to_string(RAW_COUNT));
    return nullptr;
  }
  Staged s;
  if (!read_six(buffers, RAW_WORD, s, errors)) return nullptr;
  std::string why;
  for (int i : {6, 7}) {
    if (!read_strings(i, buffers[i], s, why)) {
      errors.push_back("configuration buffer " + std::to_string(i) + ": " + why);
      return nullptr;
    }
  }
  if (!s.expandable.empty()) {
    errors.push_back("configuration buffer 7 holds " + std::to_string(s.expandable.size()) +
                     " expandable strings; this configuration language has none");
    return nullptr;
  }
  s.label = identity_of(s, "source");
  if (s.label.empty()) s.label = "configuration buffers";
  size_t machines = 0;
  // Each comparison adds 0 or 1. The default machine is not counted, so a default stanza and two
  // named machines give 2, and buffer 6 must then hold the text "2".
  for (const ConfigBlock& b : s.blocks) machines += b.type == VT_MACHINE_STANZA && b.name != "default";
  if (identity_of(s, "cluster") != s.local_cluster ||
      identity_of(s, "machines") != std::to_string(machines)) {
    // The received strings are cut to 200 and 20 characters, because a string may be as long as
    // ConfigFile::MAX_LINE and would swamp the message.
    errors.push_back("configuration buffer 6 names cluster \"" + identity_of(s, "cluster").substr(0, 200) +
                     "\" with " + identity_of(s, "machines").substr(0, 20) + " machines; buffer 5 holds cluster \"" +
                     s.local_cluster + "\" with " + std::to_string(machines));
    return nullptr;
  }
  // Addresses are resolved here, by this host's resolver, not taken from the sender.
  s.addresses.clear();
  return rebuild(s, master, true, errors);
}

int ConfigBuffers::routeDatum(NetStream& s, datum& d) { return s.route(d); }

// Sends two records: the count alone, then all datums together. readChannel enters a record twice
// to match, so the record ends must stay where they are.
bool ConfigBuffers::writeChannel(NetRecordStream& out, const std::vector<datum>& buffers,
                                 std::string& why) {
  dprintfx(D_CONFIG, "Writing count of raw buffers to parent.\n");
  out.encode();
  int count = static_cast<int>(buffers.size());
  if (!out.route(count) || !out.endofrecord(1)) {
    why = std::string(dprintf_command()) + ": Unable to send count of raw buffers to parent.";
    return false;
  }
  for (const datum& b : buffers) {
    // route takes a reference it may write to, so it gets a copy of the struct. The copy points at
    // the same bytes, which still belong to buffers and must not be freed here.
    datum d = b;
    if (!routeDatum(out, d)) {
      why = std::string(dprintf_command()) +
            ": Error occurred during transmission of raw config buffer to the parent process.";
      return false;
    }
  }
  if (!out.endofrecord(1)) {
    why = std::string(dprintf_command()) +
          ": Error occurred during transmission of raw config buffer to the parent process.";
    return false;
  }
  return true;
}

bool ConfigBuffers::readChannel(NetRecordStream& in, std::vector<datum>& buffers,
                                std::string& why) {
  in.decode();
  int count = 0;
  if (!in.skiprecord() || !in.route(count)) {
    why = "cannot read the count of raw buffers";
    return false;
  }
  // Exactly RAW_COUNT is accepted, not just a plausible number, so a channel carrying the six
  // shared memory buffers is refused before any datum is read.
  if (count != static_cast<int>(RAW_COUNT)) {
    why = "the count of raw buffers is " + std::to_string(count) + ", not " + std::to_string(RAW_COUNT);
    return false;
  }
  if (!in.skiprecord()) {
    why = "cannot read the raw buffers";
    return false;
  }
  // The datums are read into a separate vector, so on failure the caller's buffers are unchanged
  // and whatever had arrived is freed.
  std::vector<datum> got(RAW_COUNT);
  for (size_t i = 0; i < RAW_COUNT; ++i) {
    if (!routeDatum(in, got[i])) {
      for (datum& d : got) datum_free(d);
      why = "cannot read raw buffer " + std::to_string(i);
      return false;
    }
  }
  // The old contents are released just before the new ones take their place, as assigning the
  // vector would drop the pointers without freeing their memory. From here on the caller owns the
  // received datums.
  for (datum& d : buffers) datum_free(d);
  buffers = std::move(got);
  return true;
}
