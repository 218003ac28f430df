/*
 * Serves a Ketra status query on the connection it arrived on. The request's flags value picks a
 * machine, base partition or partition report, which is built into a local record and then sent
 * behind an integer saying whether a report follows. The objects queried are shared by all
 * requests through the atomics that install() fills. Locks on machine data are released before
 * anything is written, so a slow client does not hold them.
 */
#include "cm/usercmd/QueryKetra.h"

#include <atomic>
#include <memory>
#include <strings.h>

#include "cm/ketra/cmKtManager.h"
#include "cm/ketra/cmKtPartition.h"
#include "cm/ketra/cmKtStatus.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "model/KtStatus.h"
#include "model/QueryParms.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

namespace {

constexpr uint64_t D_FULLDEBUG = 1ULL << 17;
constexpr uint64_t D_USER_REQUEST = 1ULL << 41;
const char* const kWho = "virtual void QueryKetra::do_command()";

std::atomic<cmKtManager*> theManager{nullptr};
std::atomic<cmKtMachine*> theQueryMachine{nullptr};
std::atomic<cmKtPartitionManager*> thePartitions{nullptr};

// The answer is a snapshot: the configuration lock is released on return, so the settings may
// change while the query runs on.
bool ketraOn() {
  ConfigReadGuard g(kWho);
  VtCluster* c = VtConfig::this_cluster;
  return c && c->ketra_enabled() && c->ketra_active();
}

std::vector<std::string> copy(const SimpleVector<string>& v) {
  std::vector<std::string> out;
  for (int i = 0; i < v.size(); ++i) out.push_back(v[i].c_str());
  return out;
}

}  // namespace

// Only the pointers are kept and nothing here frees them, so the objects must outlive every query
// that may use them.
void QueryKetra::install(cmKtManager* manager, cmKtMachine* queryMachine, cmKtPartitionManager* partitions) {
  theManager = manager;
  theQueryMachine = queryMachine;
  thePartitions = partitions;
}

void QueryKetra::set_thread_control() { Thread::loseControl(); }

// Null means no restriction; otherwise the result points into the caller's vector, which must
// outlive its use. Only the first name is compared with "all", ignoring case: {"ALL", "R000"}
// gives null, while {"R000", "all"} stays a list of two names. An empty list becomes one empty
// name, which does not count as "all".
const std::vector<std::string>* QueryKetra::selectedBPs(std::vector<std::string>& names) {
  if (names.empty()) names.push_back("");
  if (strcasecmp(names[0].c_str(), "all") == 0) return nullptr;
  return &names;
}

bool QueryKetra::answerOf(int32_t type, std::vector<std::string> names, KtStatusMachine& out) {
  if (!ketraOn()) {
    dprintfx(D_ALWAYS, "%s: Ketra is not enabled or is not active\n", kWho);
    return false;
  }
  cmKtManager* manager = theManager;
  if (!manager) {
    dprintfx(D_ALWAYS, "%s: Ketra active but KtManager not initialized\n", kWho);
    return false;
  }
  if (type == MACHINE || type == BPS) {
    cmKtMachine* machine = theQueryMachine;
    if (!machine) return false;
    const std::vector<std::string>* only = type == BPS ? selectedBPs(names) : nullptr;
    // The shared machine is reloaded, counted and described under one write lock, so a concurrent
    // query cannot reload it halfway through the description.
    vt_lock_write(kWho, machine->lock(), "kt_query_machine.lock");
    const int rc = manager->loadResources(machine, KT_MODE_QUERY);
    manager->readBPDrainFile(machine);
    bool ok = rc == 0;
    if (!ok) {
      dprintfx(D_ALWAYS, "%s: ERROR loading KtMachine for Ketra Query\n", kWho);
    } else {
      int32_t all = 0, running = 0;
      manager->getKtJobCounts(all, running);
      machine->allJobs = all;
      machine->runningJobs = running;
      kt_describe_machine(*machine, only, out);
    }
    vt_unlock(kWho, machine->lock(), "kt_query_machine.lock");
    return ok;
  }
  if (type == PARTITIONS) {
    cmKtPartitionManager* table = thePartitions;
    if (!table) return false;
    // The id is copied and the shared lock dropped before the private machine is locked, so the
    // two are never held together. Without a query machine the id stays empty.
    string id;
    if (cmKtMachine* q = theQueryMachine) {
      vt_lock_read(kWho, q->lock(), "kt_query_machine.lock");
      id = q->machineId();
      vt_unlock(kWho, q->lock(), "kt_query_machine.lock");
    }
    // Partitions are loaded into a machine of this request's own, leaving the shared one
    // untouched. It must be unlocked before the pointer goes out of scope and destroys it.
    std::unique_ptr<cmKtMachine> machine(new cmKtMachine("kt_query_machine.lock"));
    vt_lock_write(kWho, machine->lock(), "kt_query_machine.lock");
    const int rc = table->loadPartitions(manager->bridge(), machine.get(), names);
    if (rc != 0) dprintfx(D_ALWAYS, "%s: ERROR loading partitions for Ketra Query\n", kWho);
    machine->machineId(id);
    if (rc == 0) kt_describe_machine(*machine, nullptr, out);
    vt_unlock(kWho, machine->lock(), "kt_query_machine.lock");
    return rc == 0;
  }
  return false;
}

// A null machine sends a leading 0 and no report; otherwise a 1 goes out in a record of its own,
// ahead of the report.
void QueryKetra::sendMachine(const KtStatusMachine* machine) {
  VtStream& s = inbound_stream();
  s.encode();
  int leading = machine ? 1 : 0;
  if (s.route(leading)) s.endofrecord(1);
  if (machine) {
    s.set_route_flag(ROUTE_QUERY);
    s.encode();
    KtStatusMachine copy = *machine;
    if (!copy.route(s)) dprintfx(D_ALWAYS, "%s: Failed to send the Ketra machine\n", kWho);
    // Clears the query routing so that it does not carry over to whatever the stream routes next.
    s.set_route_flag(0);
  }
  _status = s.endofrecord(1) ? 1 : 0;
  if (!_status) dprintfx(D_ALWAYS, "%s: Failed to send endofrecord\n", kWho);
}

void QueryKetra::do_command() {
  VtStream& s = inbound_stream();
  dprintfx(D_FULLDEBUG, "Got Query Ketra command\n");
  dprintfx(D_USER_REQUEST, "@@@ QueryKetra\n");
  proveRequester();
  QueryParms* request = new QueryParms(0);
  s.decode();
  // Decoding starts from the existing object, which this method frees on both paths.
  Element* record = request;
  if (!Element::route_decode(s, record)) {
    dprintfx(D_ALWAYS, "QueryKetra cannot receive QueryParms from %s; the connection is closed.\n",
             log_escaped(requester().c_str()).c_str());
    delete request;
    // An unreadable request gets no answer at all, unlike a query that fails later, which is
    // answered with the leading 0.
    _status = 0;
    return;
  }
  command_type = request->flags;
  std::vector<std::string> names =
      copy(request->list(command_type == PARTITIONS ? QueryParms::KETRA_PARTITIONS : QueryParms::KETRA_NAMES));
  KtStatusMachine answer;
  const bool ok = answerOf(command_type, names, answer);
  sendMachine(ok ? &answer : nullptr);
  delete request;
}
