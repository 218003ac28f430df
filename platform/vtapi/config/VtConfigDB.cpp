#include "config/VtConfigDB.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "config/ConfigFile.h"
#include "config/ConfigKeyword.h"
#include "config/MasterConfig.h"
#include "config/StanzaTrees.h"
#include "config/StanzaType.h"
#include "vtdbapi/DBConnectionPool.h"
#include "vtdbapi/TxObject.h"

struct VtConfigError {
  std::vector<std::string> messages;
};

namespace {

bool is_name(const std::string& s) {
  if (s.empty() || s.size() > 255) return false;
  for (char c : s)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '@' ||
          c == '+'))
      return false;
  return true;
}

// A value goes on one line of the rendered file: no control character, bounded.
bool is_value(const std::string& s) {
  if (s.size() > vtdb::MAX_TEXT) return false;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

bool same(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

std::string row_name(const vtdb::ConfigRow& r) { return "configuration row " + std::to_string(r.seq); }

int64_t now() { return static_cast<int64_t>(time(nullptr)); }

// The line number of a parser message "label:LINE: ...", or 0.
int line_of_message(const std::string& message, const std::string& label) {
  if (message.compare(0, label.size() + 1, label + ":") != 0) return 0;
  return atoi(message.c_str() + label.size() + 1);
}

}  // namespace

int VtConfigDB::initDBConnectionPool(const std::string& dsn, int min_connections, int max_connections,
                                     std::string* error) {
  return DBConnectionPool::init(dsn, min_connections, max_connections, error) == 0 ? 1 : 0;
}

void VtConfigDB::terminateDBConnectionPool() { DBConnectionPool::terminate(); }

bool VtConfigDB::validHostName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name[0] == '-') return false;
  for (char c : name)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

bool VtConfigDB::validKeyword(const std::string& name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

int VtConfigDB::verifyDBVersion(std::string* error) {
  TxObject tx(DBConnectionPool::Instance());
  if (!tx.connected()) {
    if (error) *error = "no database connection: " + tx.error();
    return -3;
  }
  int32_t version = 0;
  int rc = vtdb::schemaVersion(tx, version);
  if (rc != 0) {
    if (error) *error = "the database holds no Vantrel schema";
    return -1;
  }
  if (version < vtdb::SCHEMA_VERSION) {
    if (error)
      *error = "the database's schema version " + std::to_string(version) + " is older than " +
               std::to_string(vtdb::SCHEMA_VERSION);
    return -1;
  }
  if (version > vtdb::SCHEMA_VERSION) {
    if (error)
      *error = "the database's schema version " + std::to_string(version) + " is newer than " +
               std::to_string(vtdb::SCHEMA_VERSION) + ", this program's";
    return -2;
  }
  return 0;
}

void VtConfigDB::rowsFromConfigFile(const ConfigFile& file, std::vector<vtdb::ConfigRow>& rows,
                                    int64_t first_seq) {
  int64_t seq = first_seq;
  for (const ConfigEntry& e : file.globals()) rows.push_back({seq++, "", "", "", e.key, e.value});
  for (const ConfigBlock& b : file.blocks()) {
    std::string type = stanza_type_name(b.type);
    rows.push_back({seq++, type, b.name, "", "", ""});
    for (const ConfigEntry& e : b.entries) rows.push_back({seq++, type, b.name, "", e.key, e.value});
    for (const ConfigBlock& u : b.blocks) {
      rows.push_back({seq++, type, b.name, u.name, "", ""});
      for (const ConfigEntry& e : u.entries) rows.push_back({seq++, type, b.name, u.name, e.key, e.value});
    }
  }
}

int VtConfigDB::renderRows(const std::vector<vtdb::ConfigRow>& rows, std::string& text,
                           std::vector<std::string>& errors, std::vector<int64_t>* line_seq) {
  size_t before = errors.size();
  for (const vtdb::ConfigRow& r : rows) {
    if (!r.stanza_type.empty()) {
      VT_Type t = stanza_type_of(r.stanza_type);
      if (t < 0 || r.stanza_type != stanza_type_name(t))
        errors.push_back(row_name(r) + ": \"" + r.stanza_type.substr(0, 64) + "\" is not a stanza type");
      else if (!is_name(r.stanza_name))
        errors.push_back(row_name(r) + ": \"" + r.stanza_name.substr(0, 64) + "\" is not a stanza name");
      else if (!r.substanza.empty() && (t != VT_CLASS_STANZA || !is_name(r.substanza)))
        errors.push_back(row_name(r) + ": \"" + r.substanza.substr(0, 64) +
                         "\" is not a user substanza of a class stanza");
    } else if (!r.stanza_name.empty() || !r.substanza.empty() || r.keyword.empty()) {
      errors.push_back(row_name(r) + ": a global keyword row names a stanza or no keyword");
    }
    if (!r.keyword.empty() && !validKeyword(r.keyword))
      errors.push_back(row_name(r) + ": \"" + r.keyword.substr(0, 64) + "\" is not a keyword");
    else if (r.keyword.empty() && !r.value.empty())
      errors.push_back(row_name(r) + ": a stanza's header row holds a value");
    if (!is_value(r.value))
      errors.push_back(row_name(r) + ": the value holds a control character or is longer than " +
                       std::to_string(vtdb::MAX_TEXT) + " bytes");
    if (errors.size() - before > 100) break;
  }
  if (errors.size() != before) return -1;

  std::string out;
  std::vector<int64_t> seqs;
  std::string open_type, open_name, open_sub;
  bool in_stanza = false, in_sub = false;
  auto line = [&](const std::string& l, int64_t seq) {
    out += l;
    out += '\n';
    seqs.push_back(seq);
  };
  auto close_sub = [&](int64_t seq) {
    if (in_sub) line("    }", seq);
    in_sub = false;
  };
  auto close_stanza = [&](int64_t seq) {
    close_sub(seq);
    if (in_stanza) line("}", seq);
    in_stanza = false;
  };
  for (const vtdb::ConfigRow& r : rows) {
    if (r.stanza_type.empty()) {
      close_stanza(r.seq);
      line(r.keyword + " = " + r.value, r.seq);
      continue;
    }
    if (!in_stanza || r.stanza_type != open_type || r.stanza_name != open_name) {
      close_stanza(r.seq);
      line(r.stanza_type + " " + r.stanza_name + " {", r.seq);
      in_stanza = true;
      open_type = r.stanza_type;
      open_name = r.stanza_name;
    }
    if (r.substanza.empty()) {
      close_sub(r.seq);
    } else if (!in_sub || r.substanza != open_sub) {
      close_sub(r.seq);
      line("    user " + r.substanza + " {", r.seq);
      in_sub = true;
      open_sub = r.substanza;
    }
    if (!r.keyword.empty()) line((in_sub ? "        " : "    ") + r.keyword + " = " + r.value, r.seq);
  }
  close_stanza(rows.empty() ? 0 : rows.back().seq);
  text = std::move(out);
  if (line_seq) *line_seq = std::move(seqs);
  return 0;
}

std::unique_ptr<StanzaTrees> VtConfigDB::parseRows(const std::vector<vtdb::ConfigRow>& rows,
                                                   const std::string& label,
                                                   std::vector<std::string>& errors) {
  std::string text;
  std::vector<int64_t> seqs;
  if (renderRows(rows, text, errors, &seqs) != 0) return nullptr;
  // The parser's messages name the rendered line; the row it came from is added.
  auto with_rows = [&](const std::vector<std::string>& found) {
    for (const std::string& m : found) {
      int line = line_of_message(m, label);
      if (line > 0 && static_cast<size_t>(line) <= seqs.size())
        errors.push_back(m + " (configuration row " + std::to_string(seqs[line - 1]) + ")");
      else
        errors.push_back(m);
    }
  };
  ConfigFile file;
  if (!file.parse(text, label)) {
    with_rows(file.errors());
    return nullptr;
  }
  std::vector<std::string> found;
  std::unique_ptr<StanzaTrees> trees = StanzaTrees::build(file, found);
  with_rows(found);
  return trees;
}

int VtConfigDB::getConfigText(std::string& text, std::vector<std::string>& errors) {
  TxObject tx(DBConnectionPool::Instance());
  if (!tx.connected()) {
    errors.push_back("no database connection: " + tx.error());
    return -2;
  }
  std::vector<vtdb::ConfigRow> rows;
  if (vtdb::readConfig(tx, rows) != 0) {
    errors.push_back("cannot read the configuration: " + tx.error());
    return -4;
  }
  return renderRows(rows, text, errors) == 0 ? 0 : -3;
}

std::unique_ptr<StanzaTrees> VtConfigDB::getRawConfigFromDB(int, std::vector<std::string>& errors,
                                                            VtConfigDBTimes* times) {
  DBConnectionPool* pool = DBConnectionPool::Instance();
  TxObject tx(pool);
  if (!tx.connected()) {
    errors.push_back("no database connection: " + tx.error());
    return nullptr;
  }
  // The rows and their change times in one transaction: a change between them cannot pass
  // unseen.
  std::vector<vtdb::ConfigRow> rows;
  vtdb::ChangeTimes changed;
  if (tx.setAutoCommit(false) != 0 || vtdb::readChangeTimes(tx, changed) != 0 ||
      vtdb::readConfig(tx, rows) != 0) {
    errors.push_back("cannot read the configuration from the database: " + tx.error());
    return nullptr;
  }
  tx.commit();
  if (rows.empty()) {
    errors.push_back("the database " + pool->dsn() + " holds no configuration");
    return nullptr;
  }
  std::unique_ptr<StanzaTrees> trees = parseRows(rows, pool->dsn(), errors);
  if (trees && times) *times = {changed.changed, changed.serial};
  return trees;
}

int VtConfigDB::registerHost(const std::string& host, const std::string& config_host, std::string* error) {
  if (!validHostName(host) || !validHostName(config_host)) {
    if (error) *error = "\"" + host.substr(0, 64) + "\" or \"" + config_host.substr(0, 64) + "\" is not a host name";
    return -1;
  }
  TxObject tx(DBConnectionPool::Instance());
  if (tx.setAutoCommit(false) != 0 || vtdb::registerHost(tx, host, config_host, now()) != 0 ||
      tx.commit() != 0) {
    if (error) *error = "cannot register host " + host + ": " + tx.error();
    return -2;
  }
  return 0;
}

int VtConfigDB::deregisterHost(const std::string& host, std::string* error) {
  if (!validHostName(host)) {
    if (error) *error = "\"" + host.substr(0, 64) + "\" is not a host name";
    return -1;
  }
  TxObject tx(DBConnectionPool::Instance());
  if (vtdb::deregisterHost(tx, host) != 0) {
    if (error) *error = "cannot deregister host " + host + ": " + tx.error();
    return -2;
  }
  return 0;
}

int VtConfigDB::getRegisteredHostNames(std::vector<std::string>& names, std::string* error) {
  names.clear();
  TxObject tx(DBConnectionPool::Instance());
  std::vector<vtdb::HostRow> hosts;
  if (vtdb::readHosts(tx, hosts) != 0) {
    if (error) *error = "cannot read the registered hosts: " + tx.error();
    return -2;
  }
  for (vtdb::HostRow& h : hosts) {
    // A name that could not have been registered is not handed on (it would reach a command).
    if (validHostName(h.host_name)) names.push_back(std::move(h.host_name));
  }
  return 0;
}

int VtConfigDB::getDBTimes(VtConfigDBTimes& times, std::string* error) {
  TxObject tx(DBConnectionPool::Instance());
  vtdb::ChangeTimes t;
  if (vtdb::readChangeTimes(tx, t) != 0) {
    if (error) *error = "cannot read the database's change times: " + tx.error();
    return -2;
  }
  times = {t.changed, t.serial};
  return 0;
}

// ---- vt_config ----

namespace {

int fail(VtConfigError** error, int code, const std::string& message) {
  if (error) {
    if (!*error) *error = new VtConfigError;
    (*error)->messages.push_back(message);
  }
  return code;
}

int fail_all(VtConfigError** error, int code, const std::vector<std::string>& messages) {
  for (const std::string& m : messages) fail(error, code, m);
  return code;
}

std::vector<std::string> strings_of(char** list) {
  std::vector<std::string> out;
  for (size_t i = 0; list && list[i]; ++i) out.emplace_back(list[i]);
  return out;
}

std::string trimmed(const std::string& s) { return ConfigKeyword::trimmed(s); }

// The local cluster's name in rows (CLUSTER_NAME), else the built-in one.
std::string cluster_name_of(const std::vector<vtdb::ConfigRow>& rows) {
  for (const vtdb::ConfigRow& r : rows)
    if (r.stanza_type.empty() && same(r.keyword, "CLUSTER_NAME")) return r.value;
  return "vt_cluster";
}

// Own value of a keyword in a stanza of rows (substanza rows left out); null when none.
const vtdb::ConfigRow* own_row(const std::vector<vtdb::ConfigRow>& rows, const std::string& type,
                               const std::string& name, const std::string& keyword) {
  for (const vtdb::ConfigRow& r : rows)
    if (r.stanza_type == type && r.stanza_name == name && r.substanza.empty() && same(r.keyword, keyword))
      return &r;
  return nullptr;
}

bool has_stanza(const std::vector<vtdb::ConfigRow>& rows, const std::string& type, const std::string& name) {
  for (const vtdb::ConfigRow& r : rows)
    if (r.stanza_type == type && r.stanza_name == name) return true;
  return false;
}

bool is_default_host(const std::string& h) { return same(h, "default"); }

// Sets (or, with an empty value, removes) a keyword's own value in a stanza of rows; a
// missing stanza is added at the end.
void set_row(std::vector<vtdb::ConfigRow>& rows, const std::string& type, const std::string& name,
             const std::string& keyword, const std::string& value) {
  for (size_t i = 0; i < rows.size(); ++i) {
    vtdb::ConfigRow& r = rows[i];
    if (r.stanza_type == type && r.stanza_name == name && r.substanza.empty() && same(r.keyword, keyword)) {
      if (value.empty()) rows.erase(rows.begin() + static_cast<long>(i));
      else r.value = value;
      return;
    }
  }
  if (value.empty()) return;
  if (type.empty()) {
    rows.push_back({0, "", "", "", keyword, value});
    return;
  }
  size_t last = rows.size();
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].stanza_type == type && rows[i].stanza_name == name && rows[i].substanza.empty()) last = i;
  if (last == rows.size()) {
    rows.push_back({0, type, name, "", "", ""});
    last = rows.size() - 1;
  }
  rows.insert(rows.begin() + static_cast<long>(last) + 1, {0, type, name, "", keyword, value});
}

int open_pool(const std::string& dsn, bool& opened, VtConfigError** error) {
  opened = false;
  DBConnectionPool* pool = DBConnectionPool::Instance();
  if (pool && pool->dsn() == dsn) return 0;
  std::string why;
  if (DBConnectionPool::init(dsn, 1, 1, &why) != 0)
    return fail(error, VT_CONFIG_NO_CONNECTION, "Cannot connect to the database " + dsn + ": " + why);
  opened = true;
  return 0;
}

int init_from_files(const std::vector<std::string>& files, VtConfigError** error) {
  if (files.empty()) return fail(error, VT_CONFIG_BAD_ARGUMENT, "No configuration files are given.");
  std::vector<vtdb::ConfigRow> rows;
  std::string source;
  for (const std::string& f : files) {
    if (access(f.c_str(), R_OK) != 0)
      return fail(error, VT_CONFIG_FILE, "Cannot read the configuration file " + f + ": " + strerror(errno));
    ConfigFile file;
    if (!file.read(f)) return fail_all(error, VT_CONFIG_CHECK_FAILED, file.errors());
    VtConfigDB::rowsFromConfigFile(file, rows, static_cast<int64_t>(rows.size()) + 1);
    source += (source.empty() ? "" : " ") + f;
  }
  // The rows as the database will give them back must pass the checks of a read.
  std::vector<std::string> found;
  if (!VtConfigDB::parseRows(rows, "configuration", found))
    return fail_all(error, VT_CONFIG_CHECK_FAILED, found);

  TxObject tx(DBConnectionPool::Instance());
  if (!tx.connected())
    return fail(error, VT_CONFIG_NO_CONNECTION, "Cannot get a database connection: " + tx.error());
  if (tx.setAutoCommit(false) != 0 || vtdb::createSchema(tx) != 0)
    return fail(error, VT_CONFIG_DB_FAILED, "Cannot create the Vantrel tables: " + tx.error());
  int32_t version = 0;
  if (vtdb::schemaVersion(tx, version) != 0 || version != vtdb::SCHEMA_VERSION)
    return fail(error, VT_CONFIG_SCHEMA,
                "The database's schema version " + std::to_string(version) + " is not " +
                    std::to_string(vtdb::SCHEMA_VERSION) + ", this program's.");
  if (vtdb::replaceConfig(tx, rows, cluster_name_of(rows), source, now()) != 0 || tx.commit() != 0)
    return fail(error, VT_CONFIG_DB_FAILED, "Cannot store the configuration: " + tx.error());
  return 0;
}

int check_hosts(const std::vector<std::string>& hosts, VtConfigError** error) {
  if (hosts.empty()) return fail(error, VT_CONFIG_BAD_ARGUMENT, "No hosts are given.");
  for (const std::string& h : hosts)
    if (!VtConfigDB::validHostName(h))
      return fail(error, VT_CONFIG_BAD_ARGUMENT, "\"" + h.substr(0, 64) + "\" is not a host name.");
  return 0;
}

int check_schema(VtConfigError** error) {
  std::string why;
  int rc = VtConfigDB::verifyDBVersion(&why);
  if (rc == -3) return fail(error, VT_CONFIG_NO_CONNECTION, why);
  if (rc < 0) return fail(error, VT_CONFIG_SCHEMA, why);
  return 0;
}

int change(const std::vector<std::string>& items, const std::vector<std::string>& hosts,
           VtConfigError** error) {
  if (int rc = check_hosts(hosts, error)) return rc;
  if (items.empty()) return fail(error, VT_CONFIG_BAD_ARGUMENT, "No keyword=value items are given.");
  std::vector<std::pair<std::string, std::string>> changes;
  for (const std::string& item : items) {
    size_t eq = item.find('=');
    std::string key = trimmed(item.substr(0, eq));
    std::string value = eq == std::string::npos ? std::string() : trimmed(item.substr(eq + 1));
    if (!VtConfigDB::validKeyword(key))
      return fail(error, VT_CONFIG_BAD_ARGUMENT, "\"" + key.substr(0, 64) + "\" is not a keyword.");
    if (!is_value(value))
      return fail(error, VT_CONFIG_BAD_ARGUMENT,
                  "The value of " + key + " holds a control character or is too long.");
    changes.emplace_back(key, value);
  }
  if (int rc = check_schema(error)) return rc;

  TxObject tx(DBConnectionPool::Instance());
  std::vector<vtdb::ConfigRow> rows;
  // The change-time row is written first: a second change waits for this one to end.
  if (tx.setAutoCommit(false) != 0 || vtdb::lockConfig(tx) != 0 || vtdb::readConfig(tx, rows) != 0)
    return fail(error, VT_CONFIG_DB_FAILED, "Cannot read the configuration: " + tx.error());
  for (const std::string& host : hosts) {
    bool dflt = is_default_host(host);
    if (!dflt && !has_stanza(rows, "machine", host))
      return fail(error, VT_CONFIG_BAD_ARGUMENT,
                  "Host " + host + " has no machine stanza in the configuration.");
    for (const auto& [key, value] : changes) {
      if (dflt) {
        const ConfigKeyword* kw = ConfigKeyword::find(key, KW_AT_GLOBAL);
        bool global = kw && (kw->where & KW_AT_GLOBAL);
        set_row(rows, global ? "" : "machine", global ? "" : "default", kw ? kw->name : key, value);
      } else {
        const ConfigKeyword* kw = ConfigKeyword::find(key, KW_AT_MACHINE);
        set_row(rows, "machine", host, kw ? kw->name : key, value);
      }
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) rows[i].seq = static_cast<int64_t>(i) + 1;
  std::vector<std::string> found;
  if (!VtConfigDB::parseRows(rows, DBConnectionPool::Instance()->dsn(), found))
    return fail_all(error, VT_CONFIG_CHECK_FAILED, found);
  if (vtdb::replaceConfig(tx, rows, cluster_name_of(rows), "vtconfig -c", now()) != 0 || tx.commit() != 0)
    return fail(error, VT_CONFIG_DB_FAILED, "Cannot store the change: " + tx.error());
  return 0;
}

// The "host:keyword=value" text of one keyword on one host.
std::string display_one(const std::vector<vtdb::ConfigRow>& rows, const std::string& host,
                        const std::string& keyword) {
  std::string left = host + ":" + keyword + "=";
  const vtdb::ConfigRow* global = own_row(rows, "", "", keyword);
  const vtdb::ConfigRow* dflt_machine = own_row(rows, "machine", "default", keyword);
  if (is_default_host(host)) {
    if (global) return left + global->value;
    if (dflt_machine) return left + dflt_machine->value;
    return left + "NULL";
  }
  if (!has_stanza(rows, "machine", host)) return left + "NULL";
  if (const vtdb::ConfigRow* own = own_row(rows, "machine", host, keyword)) return left + own->value;
  std::string group = "default";
  if (const vtdb::ConfigRow* g = own_row(rows, "machine", host, "machine_group")) group = g->value;
  else if (const vtdb::ConfigRow* d = own_row(rows, "machine", "default", "machine_group")) group = d->value;
  if (const vtdb::ConfigRow* g = own_row(rows, "machine_group", group, keyword))
    return left + "#" + group + "#" + g->value;
  if (dflt_machine) return left + "#default#" + dflt_machine->value;
  if (global) return left + "#default#" + global->value;
  return left + "NULL";
}

int display(const std::vector<std::string>& keywords, const std::vector<std::string>& hosts,
            char*** results, VtConfigError** error) {
  if (int rc = check_hosts(hosts, error)) return rc;
  if (keywords.empty()) return fail(error, VT_CONFIG_BAD_ARGUMENT, "No keywords are given.");
  for (const std::string& k : keywords)
    if (!VtConfigDB::validKeyword(k))
      return fail(error, VT_CONFIG_BAD_ARGUMENT, "\"" + k.substr(0, 64) + "\" is not a keyword.");
  if (!results) return fail(error, VT_CONFIG_BAD_ARGUMENT, "No place for the results.");
  if (int rc = check_schema(error)) return rc;
  TxObject tx(DBConnectionPool::Instance());
  std::vector<vtdb::ConfigRow> rows;
  if (vtdb::readConfig(tx, rows) != 0)
    return fail(error, VT_CONFIG_DB_FAILED, "Cannot read the configuration: " + tx.error());
  std::vector<std::string> out;
  for (const std::string& h : hosts)
    for (const std::string& k : keywords) out.push_back(display_one(rows, h, k));
  char** list = static_cast<char**>(calloc(out.size() + 1, sizeof(char*)));
  if (!list) return fail(error, VT_CONFIG_BAD_ARGUMENT, "Out of memory.");
  for (size_t i = 0; i < out.size(); ++i) list[i] = strdup(out[i].c_str());
  *results = list;
  return 0;
}

}  // namespace

extern "C" {

int vt_config(int version, int mode, char** list, char*** results, char** hosts, VtConfigError** error) {
  if (results) *results = nullptr;
  if (version != 410) return fail(error, VT_CONFIG_BAD_ARGUMENT, "vt_config: version " + std::to_string(version) + " is not 410.");
  if (mode < 0 || mode > 2) return fail(error, VT_CONFIG_BAD_ARGUMENT, "vt_config: unknown mode " + std::to_string(mode) + ".");
  // The pool the process has open (vtconfig -i opens it on the data source it set up), else
  // one on the master configuration file's VantrelDB for this call.
  bool opened = false;
  if (!DBConnectionPool::Instance()) {
    std::string master = get_vantrel_cfg();
    if (master.empty())
      return fail(error, VT_CONFIG_NO_DB_KEYWORD,
                  "The master configuration file " + MasterConfig::file_path() + " does not exist.");
    MasterConfig record;
    std::vector<std::string> faults;
    if (!record.read(master, faults)) return fail_all(error, VT_CONFIG_NO_DB_KEYWORD, faults);
    if (record.db().empty())
      return fail(error, VT_CONFIG_NO_DB_KEYWORD, master + ": VantrelDB names no data source.");
    if (int rc = open_pool(record.db(), opened, error)) return rc;
  }
  int rc;
  switch (mode) {
    case 0: rc = init_from_files(strings_of(list), error); break;
    case 1: rc = change(strings_of(list), strings_of(hosts), error); break;
    default: rc = display(strings_of(list), strings_of(hosts), results, error); break;
  }
  if (opened) DBConnectionPool::terminate();
  return rc;
}

void vt_error(VtConfigError* error, int print) {
  if (!error) return;
  if (print)
    for (const std::string& m : error->messages) fprintf(stderr, "%s\n", m.c_str());
  delete error;
}

void vt_free_results(char** results) {
  if (!results) return;
  for (size_t i = 0; results[i]; ++i) free(results[i]);
  free(results);
}

}
