/*
 * Answers a fair share query with a count, three numbers and five vectors, or with a negative
 * reply code in place of the count. The constructor takes the clock and the settings; do_command
 * reads the query, asks FairShareRequest::refusal for a verdict, and lets the global table fill
 * the vectors if the request is allowed. number_of_entries carries the outcome to send_entries,
 * which decides by its sign how much to write. The ending integer follows only when send_entries
 * reports success.
 */
#include "cm/usercmd/QueryFairShareInboundTransaction.h"

#include <ctime>
#include <string>

#include "core/Element.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/FairShare.h"
#include "model/Machine.h"
#include "model/QueryParms.h"
#include "net/PeerIdentity.h"
#include "sync/Clock.h"
#include "sync/Thread.h"

#include "cm/fairshare/cmFairShareHashtable.h"
#include "cm/usercmd/FairShareRequest.h"

namespace {

constexpr uint64_t D_FULLDEBUG = 1ULL << 17;

// Formats local time for the log. localtime_r writes into the caller's own struct, so threads do
// not share a result; when it fails the text is empty.
std::string time_text(time_t t) {
  struct tm tm {};
  char buf[64] = "";
  if (localtime_r(&t, &tm)) strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tm);
  return buf;
}

}  // namespace

QueryFairShareInboundTransaction::QueryFairShareInboundTransaction(VtStream& stream, Machine* machine)
    : UserCommand(stream, machine),
      current_time(static_cast<int32_t>(Clock::now())),
      fair_share_total_shares(FairShare::fair_share_total_shares()),
      fair_share_interval(FairShare::fair_share_interval()) {}

QueryFairShareInboundTransaction::~QueryFairShareInboundTransaction() = default;

void QueryFairShareInboundTransaction::set_thread_control() { Thread::loseControl(); }

void QueryFairShareInboundTransaction::do_command() {
  VtStream& s = inbound_stream();
  dprintfx(D_FULLDEBUG | D_FAIRSHARE, "FAIRSHARE: Got QueryFairShareCmd from %s\n",
           _machine ? _machine->name().c_str() : "");
  dprintfx(D_USER_REQUEST_ARRIVAL, "@@@ QueryFairShare\n");
  proveRequester();

  {
    QueryParms query;
    s.decode();
    Element* record = &query;
    // Both tests matter: record goes in pointing at query, and the flags and lists are read only
    // if it still points there afterwards.
    if (Element::route_decode(s, record) && record == &query) {
      command_type = query.flags;
      copy_names(user_list, query.list(QueryParms::USERS));
      copy_names(group_list, query.list(QueryParms::GROUPS));
    } else {
      // An unreadable query does not end the command: the permission check and the answer below
      // still run.
      dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: the query cannot be read; it names nothing.\n");
    }
  }

  s.set_route_flag(ROUTE_QUERY);
  s.encode();
  const PeerIdentity* p = peer();
  dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: requestor=%s, isVTadmin=%s, securityId=%s\n",
           log_escaped(requester().c_str()).c_str(), requesterIsAdministrator() ? "true" : "false",
           p ? p->describe() : "");

  std::string scheduler;
  // The member first holds the verdict. The three codes stay in it as the answer; another value
  // leads to the default branch, which overwrites it with the table's result.
  number_of_entries = FairShareRequest::refusal(requesterIsAdministrator(), scheduler);
  switch (number_of_entries) {
    case FairShareRequest::NO_PERMISSION:
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NO_PERMISSION: %s is not a Vantrel administrator.\n",
               log_escaped(requester().c_str()).c_str());
      break;
    case FairShareRequest::NOT_SUPPORTED:
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_SUPPORTED\n");
      break;
    case FairShareRequest::NOT_ENABLED:
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_ENABLED\n");
      break;
    default: {
      cmFairShareHashtable* table = cmFairShareHashtable::global();
      // QUERY_ALL takes precedence: with it the name lists are not passed to the table, even if
      // the user or group bits are also set.
      if (command_type & QueryParms::QUERY_ALL) {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_ALL\n");
        number_of_entries = table->getQueryData(entry_names, entry_types, allocated_shares, used_shares, used_kt_shares);
      } else {
        if (command_type & QueryParms::QUERY_USER)
          dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_USER: %d users are on the list\n",
                   user_list.size());
        if (command_type & QueryParms::QUERY_GROUP)
          dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_GROUP: %d groups are on the list\n",
                   group_list.size());
        number_of_entries = table->getQueryData(user_list, group_list, entry_names, entry_types, allocated_shares,
                                                used_shares, used_kt_shares);
      }
      break;
    }
  }

  if (send_entries()) send_ending_integer();
  s.set_route_flag(0);
}

bool QueryFairShareInboundTransaction::send_entries() {
  VtStream& s = inbound_stream();
  // Cleared before the first write, so the early returns below leave it at 0, the value
  // QueryClusters and QueryJobs set when a write fails.
  _status = 0;
  dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_USER: Send number_of_entries=%d\n", number_of_entries);
  int32_t v = number_of_entries;
  if (!s.route(v)) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send number_of_entries\n");
    return false;
  }
  // A refusal such as -41 ends here as a success, so the caller adds the ending integer right
  // after the code. A count of 0 is no refusal: the time, the settings and the vectors still go
  // out.
  if (number_of_entries < 0) return true;
  dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: number_of_entries = %d\n", number_of_entries);
  v = current_time;
  if (!s.route(v)) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send current_time\n");
    return false;
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: current_time = %d(%s)\n", current_time,
           time_text(current_time).c_str());
  v = fair_share_total_shares;
  if (!s.route(v)) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send fair_share_total_shares\n");
    return false;
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: fair_share_total_shares = %d\n", fair_share_total_shares);
  v = fair_share_interval;
  if (!s.route(v)) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send fair_share_interval\n");
    return false;
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: fair_share_interval = %d\n", fair_share_interval);
  auto sent = [](int ok, const char* name) {
    if (ok)
      dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: %s has been sent\n", name);
    else
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send %s\n", name);
    return ok != 0;
  };
  // The && chain fixes the order on the wire and stops at the first failure: if entry_types fails,
  // allocated_shares and the vectors after it are not attempted.
  return sent(entry_names.route(s), "entry_names") && sent(entry_types.route(s), "entry_types") &&
         sent(allocated_shares.route(s), "allocated_shares") && sent(used_shares.route(s), "used_shares") &&
         sent(used_kt_shares.route(s), "used_kt_shares");
}
