/*
 * Answers one multicluster query on an inbound connection. The request is decoded first, then the
 * peer's proof of identity is checked, then the records are built from the configuration under its
 * read lock. The lock is given back before anything is sent, so a slow reader on the other end
 * does not hold up the configuration. Each record carries one reference from the moment it is
 * built, and the send loop gives it back whether or not the sending succeeds.
 */
#include "peers/schedd/ScheddMClusterQuery.h"

#include <pwd.h>

#include "config/StanzaTrees.h"
#include "config/StanzaType.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "log/VersionBanner.h"
#include "model/MClusterStatus.h"
#include "net/PeerIdentity.h"
#include "process/PeerCheck.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

namespace {

constexpr uint64_t D_QUERY = 0x20000;   // the query's flow

// Serves the log line only. A uid without an account, or a lookup that fails, gives for example
// "uid 1234", so the result is never empty for want of an entry.
std::string account_of(uid_t uid) {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res) return pw.pw_name;
  return "uid " + std::to_string(uid);
}

// The schedd's version text: its banner line without the newline.
std::string version_text() {
  std::string v = versionBanner("Vantrel_schedd");
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  return v;
}

}  // namespace

void ScheddQueryMClusters::set_thread_control() { Thread::loseControl(); }

std::vector<MClusterStatus*> ScheddQueryMClusters::records(const StanzaTrees* trees) {
  std::vector<MClusterStatus*> out;
  if (!trees) return out;
  const VtCluster* local = trees->local_cluster();
  for (const auto& s : trees->tree(VT_MCLUSTER_STANZA)) {
    if (s.second->is_default()) continue;
    // Without a local cluster in the configuration no record is marked as the local one; the list
    // itself is still complete.
    MClusterStatus* r = MClusterStatus::fromStanza(*s.second, local && s.second->name() == local->name());
    r->get_ref("ScheddQueryMClusters::records");
    out.push_back(r);
  }
  return out;
}

void ScheddQueryMClusters::do_command() {
  static const char* const who = "virtual void ScheddQueryMClusters::do_command()";
  VtStream& s = *_stream;
  const PeerIdentity* p = peer();
  const std::string peer_text = log_escaped(p ? p->describe() : "an unknown peer");
  const char* from = peer_text.c_str();
  const bool proven = p && p->has_credentials() &&
                      (p->source() == PeerIdentity::SOURCE_LOCAL || p->source() == PeerIdentity::SOURCE_MUNGE);

  s.decode();
  Element* record = &_request;
  if (!Element::route_decode(s, record)) {
    dprintfx(D_ALWAYS, "Query multicluster request from %s cannot be read; the connection is closed.\n", from);
    _status = 0;
    return;
  }
  if (!proven) {
    dprintfx(D_ALWAYS, "Query multicluster request from %s: the connection proves no user; it is closed.\n", from);
    _status = 0;
    return;
  }
  const std::string requester = account_of(p->uid());

  bool administrator = false;
  std::vector<MClusterStatus*> answer;
  {
    // The administrator test and the records share one guard, so both parts of the answer come
    // from the same configuration.
    ConfigReadGuard g(who);
    administrator = PeerCheck::isAdministrator(p->uid(), VtConfig::current());
    if (_request.flags & QueryParms::QUERY_ALL) answer = records(VtConfig::current());
  }
  // A request without the flag is logged but not refused: it gets no records, yet still the
  // version text and the ending integer.
  if (!(_request.flags & QueryParms::QUERY_ALL))
    dprintfx(D_ALWAYS, "Unknown query multicluster command type %d from %s.\n", _request.flags, from);
  dprintfx(D_QUERY, "vtstatus -C: by %s from %s: %d record(s)\n", log_escaped(requester).c_str(), from,
           static_cast<int>(answer.size()));

  s.encode();
  int ok = 1;
  for (MClusterStatus* r : answer) {
    // After the first failure nothing more is routed, but the loop runs on so that every remaining
    // record is released.
    if (ok && !s.route(*r)) {
      dprintfx(D_ALWAYS, "Query multicluster cannot send the record of cluster %s.\n",
               log_escaped(r->name.c_str()).c_str());
      ok = 0;
    }
    r->rel_ref(who);
  }
  if (ok) {
    string version(version_text().c_str());
    ElementString text(version);
    // The ending integer is 1 for an administrator and 0 for any other proven user.
    Element* ending = Element::allocate_int(administrator ? 1 : 0);
    ok = s.route(text) && s.route(*ending);
    ending->deallocate();
    if (!ok) dprintfx(D_ALWAYS, "Query multicluster cannot send the ending integer.\n");
  }
  // A record cut short is ended all the same: the reader finds it incomplete and fails.
  _status = s.endofrecord(1) && ok;
}
