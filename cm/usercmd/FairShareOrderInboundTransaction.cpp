/*
 * Takes one fair share order from proof of the requester to a single reply code. do_command runs
 * the shared tests, decodes the record into request and picks the operation; save and
 * restore_or_reset do the work and only return a code, which do_command passes to send. Restoring
 * and resetting do everything that can be refused first and clear the table last, so a refused
 * order leaves the table as it was. The machines listed by checkSchedds carry references that must
 * be given back on each way out.
 */
#include "cm/usercmd/FairShareOrderInboundTransaction.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "core/Element.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/FairShare.h"
#include "model/Machine.h"
#include "model/FairShareHashtable.h"
#include "net/PeerIdentity.h"

#include "cm/fairshare/FairShareOrderOutbound.h"
#include "cm/fairshare/FairShareSaveFile.h"
#include "cm/fairshare/cmFairShareHashtable.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/usercmd/FairShareRequest.h"

namespace {

const char* const OP = "FairShareOrderCmd";
const char* const CHECK = "cmFairShareHashtable::checkSchedds";

// Drops the reference held on each machine and empties the list, so no pointer stays behind
// without its reference. An exit from restore_or_reset with machines still listed has to pass
// through here.
void release(std::vector<Machine*>& machines) {
  for (Machine* m : machines) m->rel_ref(CHECK);
  machines.clear();
}

}  // namespace

FairShareOrderInboundTransaction::FairShareOrderInboundTransaction(VtStream& stream, Machine* machine)
    : UserCommand(stream, machine) {}

// The tap follows every order, refused ones too; the tap flag itself is set only after the table
// was cleared.
FairShareOrderInboundTransaction::~FairShareOrderInboundTransaction() {
  if (cmModel::themodel) cmModel::themodel->tapNegotiatorThread();
}

// reply is set before the write, so it keeps the chosen code even if the answer does not go out. A
// failed write is logged and not tried again.
void FairShareOrderInboundTransaction::send(int32_t code) {
  reply = code;
  answer(code);
  if (!_status) dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send the reply %d.\n", OP, code);
}

// The requester is proven before the log line names it, the same order as in do_command.
void FairShareOrderInboundTransaction::refuse() {
  proveRequester();
  dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_NO_PERMISSION: %s is not a Vantrel administrator.\n",
           log_escaped(requester().c_str()).c_str());
  send(FairShareRequest::NO_PERMISSION);
}

void FairShareOrderInboundTransaction::do_command() {
  dprintfx(D_ALWAYS, "FAIRSHARE: Got FairShareOrderCmd from API\n");
  dprintfx(D_USER_REQUEST_ARRIVAL, "@@@ FairShareOrder %s\n", _machine ? _machine->name().c_str() : "");
  proveRequester();
  const PeerIdentity* p = peer();
  dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: requestor=%s, isVTadmin=%s, securityId=%s\n",
           log_escaped(requester().c_str()).c_str(), requesterIsAdministrator() ? "true" : "false",
           p ? p->describe() : "");

  // refusal fills this in whatever its result; only the NOT_SUPPORTED message uses it.
  std::string scheduler;
  switch (FairShareRequest::refusal(requesterIsAdministrator(), scheduler)) {
    case FairShareRequest::NO_PERMISSION:
      dprintfx(D_ALWAYS,
               "FAIRSHARE_WARNING: FairShareOrderCmd: API_NO_PERMISSION: %s is not a Vantrel administrator.\n",
               log_escaped(requester().c_str()).c_str());
      send(FairShareRequest::NO_PERMISSION);
      return;
    case FairShareRequest::NOT_SUPPORTED:
      dprintfx(D_ALWAYS,
               "FAIRSHARE_WARNING: FairShareOrderCmd: API_NOT_SUPPORTED: Fair Share Scheduling does not support the %s "
               "scheduler.\n",
               scheduler.c_str());
      send(FairShareRequest::NOT_SUPPORTED);
      return;
    case FairShareRequest::NOT_ENABLED:
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_NOT_ENABLED: Fair Share Scheduling is not turned on.\n");
      send(FairShareRequest::NOT_ENABLED);
      return;
    default:
      break;
  }

  VtStream& s = inbound_stream();
  s.decode();
  // The record is decoded in place. route_decode works through a pointer, so besides its result
  // the pointer must still be that of request: the code below reads request and would miss data
  // put in another element.
  Element* record = &request;
  if (!Element::route_decode(s, record) || record != &request) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_TRANSMIT: Cannot receive fair_share_request.\n");
    send(FairShareRequest::CANT_TRANSMIT);
    return;
  }
  request.printData(OP);

  // The called operation never answers by itself. Each branch sends once and returns, which keeps
  // it to one answer per order.
  switch (request.operation) {
    case VtFairShareParms::SAVE: send(save()); return;
    case VtFairShareParms::RESTORE_OR_RESET: send(restore_or_reset()); return;
    default:
      dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: operation %d is not known; nothing is done.\n",
               request.operation);
      send(FairShareRequest::OK);
      return;
  }
}

// Tests both names, opens the file, writes the table, then commits or discards. Each failure gives
// CANT_WRITE_FILE; the log tells them apart.
int32_t FairShareOrderInboundTransaction::save() {
  const char* file = request.savefile.c_str();
  if (request.savedir.length() == 0) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: savedir is not specified.\n");
    return FairShareRequest::CANT_WRITE_FILE;
  }
  if (request.savefile.length() == 0) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: savefile is not generated.\n");
    return FairShareRequest::CANT_WRITE_FILE;
  }
  FairShareSaveFile out;
  std::string error;
  int rc = openSaveFile(request.savedir.c_str(), request.savefile.c_str(), out, error);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: Failed to open %s for write, errno=%d\n",
             log_escaped(file).c_str(), rc);
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: %s\n", log_escaped(error.c_str()).c_str());
    return FairShareRequest::CANT_WRITE_FILE;
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: Save fair share data in the CM to file %s\n",
           log_escaped(file).c_str());
  // global() needs no null test here: refusal let the order through only with the table made.
  rc = cmFairShareHashtable::global()->saveToFile(out.stream());
  // The commit runs only after a complete write, and its result replaces rc, so a failed commit
  // ends in the same error branch as a failed write. On a failed write rc keeps the code from
  // saveToFile for the log.
  if (rc == 0) {
    rc = commitSaveFile(out, error);
  } else {
    error = "the records could not be written";
    discardSaveFile(out);
  }
  if (rc != 0) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: Failed to save data to %s, errno=%d\n",
             log_escaped(file).c_str(), rc);
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: %s\n", log_escaped(error.c_str()).c_str());
    return FairShareRequest::CANT_WRITE_FILE;
  }
  return FairShareRequest::OK;
}

// Up to the call of clear each failure returns with the table untouched; after it the only result
// is OK. up holds machines with a reference each, down holds plain names.
int32_t FairShareOrderInboundTransaction::restore_or_reset() {
  cmFairShareHashtable* global = cmFairShareHashtable::global();
  std::vector<Machine*> up;
  std::vector<std::string> down;
  global->checkSchedds(up, down);
  // A schedd whose queue cannot be made (no port known) cannot take an order: it counts as
  // down.
  for (size_t i = 0; i < up.size();) {
    cmMachine* m = dynamic_cast<cmMachine*>(up[i]);
    if (m && m->queueFor(VtMachine::SCHEDD)) {
      ++i;
      continue;
    }
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Schedd Machine %s cannot be reached: no schedd port is known.\n", OP,
             up[i]->name().c_str());
    // The name is copied into down before the reference is dropped, as the machine may not outlive
    // it.
    down.push_back(up[i]->name().c_str());
    up[i]->rel_ref(CHECK);
    // i stays put after an erase because the next machine moves into its slot. With A, B, C and B
    // unreachable, B goes at i = 1, C takes slot 1 and is tested next.
    up.erase(up.begin() + static_cast<long>(i));
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Schedd machines known to the CM: %d up and %d down.\n", OP,
           static_cast<int>(up.size()), static_cast<int>(down.size()));
  // One schedd down is enough to refuse: with 2 up and 1 down nothing is cleared and no order is
  // queued.
  if (!down.empty()) {
    dprintfx(D_ALWAYS,
             "FAIRSHARE_WARNING: FairShareOrderCmd: %d Schedd machines known to the CM is down. The request can't be "
             "processed.\n",
             static_cast<int>(down.size()));
    release(up);
    return FairShareRequest::SCHEDD_DOWN;
  }
  // The list is empty here, so there is no reference to release.
  if (up.empty()) {
    dprintfx(D_ALWAYS,
             "FAIRSHARE_WARNING: FairShareOrderCmd: No Schedd machine is known to the CM right now. The request can't "
             "be processed.\n");
    return FairShareRequest::SCHEDD_DOWN;
  }

  // Both orders arrive as the same operation value; only a savefile name makes it a restore.
  const bool restore = request.savefile.length() > 0;
  FairShareHashtable* restored = nullptr;
  if (restore) {
    const char* file = request.savefile.c_str();
    std::string error;
    FILE* in = openRestoreFile(file, error);
    if (!in) {
      // errno is saved at once, since the logging below may change it.
      const int err = errno;
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: Failed to open %s for read, errno=%d\n",
               log_escaped(file).c_str(), err);
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: %s\n", log_escaped(error.c_str()).c_str());
      release(up);
      return FairShareRequest::CANT_READ_FILE;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: Restore fair share data from file %s\n",
             log_escaped(file).c_str());
    std::string name = std::string("FairShareHashtableWithDataRestoredFrom") + file;
    // The file is read in full before the current table is cleared, so an unreadable file costs no
    // data. The stream is closed whether or not the read succeeded.
    restored = global->restoreFromFile(in, name.c_str());
    fclose(in);
    if (!restored) {
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: Failed to read data from %s\n",
               log_escaped(file).c_str());
      release(up);
      return FairShareRequest::CANT_READ_FILE;
    }
  }

  dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: Clear globalCMFairShareHashtable for %s.\n",
           restore ? "RESTORE" : "RESET");
  // From here the old contents are gone, which is why the schedd and file tests all come earlier.
  global->clear(OP);
  if (cmModel::themodel) cmModel::themodel->setTapFlag();

  for (Machine* m : up) {
    cmMachine* schedd = static_cast<cmMachine*>(m);   // the check above kept only schedd machines
    // The choice is made while restored is still set. With schedds A, B and C and a restored
    // table, A gets ORDER_RESTORE with the table, and B and C get ORDER_RESET with a null one. On
    // a reset restored is null from the start, so all three get ORDER_RESET.
    const int32_t order = restored ? FairShare::ORDER_RESTORE : FairShare::ORDER_RESET;
    auto* tx = new FairShareOrderOutboundTransaction(order, restored, schedd);
    restored = nullptr;   // the order owns it now
    if (schedd->queueSchedd(tx))
      dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s order has been sent to Schedd %s\n", OP, FairShare::orderName(order),
               m->name().c_str());
    else
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: The %s order could not be queued to Schedd %s.\n", OP,
               FairShare::orderName(order), m->name().c_str());
  }
  // The references last through the loop because its log lines still read the machine names.
  release(up);
  return FairShareRequest::OK;
}
