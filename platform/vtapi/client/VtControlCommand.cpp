/*
 * Checks and sends an administrator's control request, and tells which hosts belong to the
 * cluster. Code here that reads the configuration calls config_in_force first, takes the read lock
 * afterwards, and copes with a null configuration under it. It copies what it needs and lets the
 * lock go before slow work such as a query or a name lookup. sendTransaction does not call
 * verifyConfig or verifyClasses, so a command must run those checks itself.
 */
#include "client/VtControlCommand.h"

#include <netdb.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "client/QueryConnection.h"
#include "client/VtQueryMachines.h"
#include "config/MasterConfig.h"
#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/VtStream.h"
#include "model/CtlParms.h"
#include "model/Machine.h"
#include "model/QueryParms.h"
#include "model/VtMachine.h"
#include "process/ApiProcess.h"
#include "process/PeerCheck.h"
#include "sync/SemaphoreConfig.h"

int ControlCommand::answer_seconds = QueryConnection::ANSWER_S;

namespace {

// The request out, its one int in.
class ControlExchange : public QueryExchange {
 public:
  // Keeps a reference to the request, which must therefore live until the exchange is over.
  explicit ControlExchange(CtlParms& request) : QueryExchange(71), _request(request) {}
  int32_t answer() const { return _answer; }

 protected:
  int writeRequest(VtStream& s) override { return _request.route(s); }
  int readAnswer(VtStream& s) override {
    if (s.route(_answer)) return 1;
    setWhy("its answer does not read");
    return 0;
  }

 private:
  CtlParms& _request;
  // Neither 0 nor -1, so an answer that was never read cannot pass for accepted or refused.
  int32_t _answer = -100;
};

// The inner block drops the read lock before ApiProcess::create runs. Callers likewise call this
// before taking a guard of their own.
bool config_in_force() {
  {
    ConfigReadGuard g("bool config_in_force()");
    if (VtConfig::current() && VtConfig::this_cluster) return true;
  }
  ApiProcess* p = ApiProcess::create(1);
  return p && p->haveConfig();
}

// Falls back to the uid in decimal, such as "1001", when the user has no password entry.
std::string login_name() {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res) return pw.pw_name;
  return std::to_string(getuid());
}

// The configuration's machine that host names (the caller holds the lock): its stanza's
// name, or empty.
std::string configured_name(const StanzaTrees* trees, const std::string& host) {
  if (!trees || host.empty()) return "";
  // Full matches are tried over all machines first, so a later exact name wins over an earlier one
  // that shares only its first component.
  for (VtConfig* m : trees->machine_list()) {
    if (!m || m->is_default()) continue;
    std::string name = m->name().c_str();
    if (Machine::nameCompare(name.c_str(), host.c_str()) == 0) return name;
  }
  // A short name of a configured full name, or the other way round.
  for (VtConfig* m : trees->machine_list()) {
    if (!m || m->is_default()) continue;
    std::string name = m->name().c_str();
    std::string a = name.substr(0, name.find('.')), b = host.substr(0, host.find('.'));
    // One side must be a bare first component: "n1" matches "n1.example" either way round, but
    // "n1.a" and "n1.b" do not match.
    if ((a == host || b == name) && a == b) return name;
  }
  return "";
}

}  // namespace

// The result is dropped here because the methods that need a configuration ask again and report
// its absence.
ControlCommand::ControlCommand(const std::string& name) : _name(name) { config_in_force(); }

// The checks run in a fixed order and the first failure decides the result. why() stays empty, so
// the code is all the caller gets.
int ControlCommand::verifyConfig() {
  _why.clear();
  if (!config_in_force()) return NO_CONFIG;
  std::vector<std::string> admins;
  {
    ConfigReadGuard g("int ControlCommand::verifyConfig()");
    const StanzaTrees* trees = VtConfig::current();
    VtCluster* c = VtConfig::this_cluster;
    if (!trees || !c) return NO_CONFIG;
    // The settings are stored before the caller is judged, so the accessors hold this
    // configuration's values even when the result is NO_ADMIN_LIST or NOT_ADMINISTRATOR.
    admins = c->get_list("VANTREL_ADMIN");
    _master = c->get_string("MASTER");
    _bin = c->get_string("BIN");
    _security = c->get_string("SECURITY_MECHANISM");
    _rsh = c->get_string("VT_RSH_COMMAND");
    _authenticate = c->get_bool("MACHINE_AUTHENTICATE");
    _local = trees->local_machine_name();
    _source_flags = trees->master().source_flags();
    if (admins.empty()) return NO_ADMIN_LIST;
    if (!PeerCheck::isAdministrator(getuid(), trees)) return NOT_ADMINISTRATOR;
  }
  if (strcasecmp(_security.c_str(), "DCE") == 0) return DCE_GROUP;
  // The file test runs after the lock is released, on the copied path; access judges by the real
  // user id.
  if (_master.empty() || access(_master.c_str(), X_OK) != 0) return NO_MASTER;
  return CONFIG_OK;
}

int ControlCommand::verifyClasses(CtlParms* request, int count, char** hosts) {
  _why.clear();
  if (!request || !config_in_force()) return -1;
  ConfigReadGuard g("int ControlCommand::verifyClasses(CtlParms*, int, char**)");
  const StanzaTrees* trees = VtConfig::current();
  if (!trees) return -1;
  // Hosts come before classes, so a request wrong in both gives -2. The list ends at count or at
  // the first null entry.
  for (int i = 0; hosts && i < count && hosts[i]; ++i)
    if (configured_name(trees, hosts[i]).empty()) {
      _why = std::string("host ") + hosts[i] + " is not a machine of the configuration";
      return -2;
    }
  if (request->names.empty()) {
    _why = "the class list is empty";
    return 0;
  }
  const auto& classes = trees->tree(VT_CLASS_STANZA);
  for (const std::string& n : request->names) {
    // "allclasses" stands for every class only when it is the sole name; beside others it is
    // looked up like any class name.
    if (n == "allclasses" && request->names.size() == 1) continue;
    auto it = classes.find(n);
    // The default stanza supplies values and is no class a request can name.
    if (n == "default" || it == classes.end()) {
      _why = "class " + n + " is not a class of the configuration";
      return 0;
    }
  }
  return 1;
}

int ControlCommand::sendTransaction(CtlParms* request, int daemon, const char* host) {
  _why.clear();
  if (!request) return FAILED;
  if (daemon != QueryConnection::MASTER && daemon != QueryConnection::SCHEDD) {
    _why = "daemon " + std::to_string(daemon) + " takes no control request";
    return FAILED;
  }
  // Whatever the caller put into user and uid is overwritten.
  request->user = login_name();
  request->uid = static_cast<int32_t>(getuid());
  QueryConnection::Destination d;
  if (QueryConnection::find(daemon, host, d, _why) != QueryConnection::OK) return FAILED;
  // Read anew for each request, so a changed answer_seconds applies from the next one on.
  d.answer_s = answer_seconds;
  ControlExchange* tx = new ControlExchange(*request);
  // This reference keeps tx alive past the exchange; the answer is copied out before it is given
  // back.
  tx->get_ref("ControlCommand::sendTransaction");
  int rc = QueryConnection::exchange(d, *tx, _why);
  int32_t answer = tx->answer();
  tx->rel_ref("ControlCommand::sendTransaction");
  // why() was filled by the exchange in this case. An answer counts only after a complete
  // exchange.
  if (rc != QueryConnection::OK) return FAILED;
  if (answer == 0) return ACCEPTED;
  if (answer == -1) {
    _why = "the request was refused";
    return REFUSED;
  }
  _why = "the answer " + std::to_string(answer) + " is not known";
  return FAILED;
}

int getClusterMachineNames(std::vector<std::string>& names, int which) {
  names.clear();
  if (!config_in_force()) return 0;
  std::vector<std::string> configured;
  {
    ConfigReadGuard g("int getClusterMachineNames(std::vector<std::string>&, int)");
    const StanzaTrees* trees = VtConfig::current();
    if (!trees) return 0;
    for (VtConfig* m : trees->machine_list())
      if (m && !m->is_default()) configured.push_back(m->name().c_str());
  }
  if (which == 0) {
    names = configured;
    return static_cast<int>(names.size());
  }
  // The query runs without the configuration lock, on the names copied above.
  VtQueryMachines q;
  if (q.setRequest(QueryParms::QUERY_ALL, nullptr, 1, 0) != 0) return 0;
  int count = 0, error = 0;
  std::vector<std::string> known;
  for (VtMachine* m = q.getObjs(VtQueryMachines::CENTRAL_MANAGER, nullptr, &count, &error); m;
       m = q.nextObj())
    known.push_back(m->name().c_str());
  // The names were copied into known because the machine objects go with the query's results.
  q.freeObjs();
  for (const std::string& c : configured)
    for (const std::string& k : known)
      if (Machine::nameCompare(c.c_str(), k.c_str()) == 0) {
        // Adds the configuration's spelling, once even if several known names match. With A, B, C
        // configured and C, X, A known, this loop gives A, C and the next one adds X.
        names.push_back(c);
        break;
      }
  for (const std::string& k : known) {
    bool listed = false;
    // Compares with names as it grows, so a machine the central manager lists twice is added once.
    for (const std::string& n : names) listed = listed || Machine::nameCompare(n.c_str(), k.c_str()) == 0;
    if (!listed && Machine::validName(k.c_str())) names.push_back(k);
  }
  return static_cast<int>(names.size());
}

std::string formFullHostname(const std::string& host) {
  if (host.empty() || !Machine::validName(host.c_str())) return "";
  // The guard ends with this block, so a slow resolver does not hold up a configuration change.
  if (config_in_force()) {
    ConfigReadGuard g("std::string formFullHostname(const std::string&)");
    std::string name = configured_name(VtConfig::current(), host);
    if (!name.empty()) return name;
  }
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string full = host;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found) {
    // The resolver's name is taken only if it is a valid host name; otherwise, as when the lookup
    // fails, the given name stands.
    if (found->ai_canonname && Machine::validName(found->ai_canonname)) full = found->ai_canonname;
    freeaddrinfo(found);
  }
  return full;
}

bool isConfiguredMachine(const std::string& host) {
  if (!config_in_force()) return false;
  ConfigReadGuard g("bool isConfiguredMachine(const std::string&)");
  // Uses the same matching as formFullHostname, so a short name of a configured machine counts
  // too.
  return !configured_name(VtConfig::current(), host).empty();
}
