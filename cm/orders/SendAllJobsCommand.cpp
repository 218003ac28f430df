/*
 * Carries out the orders a schedd gets after a reset. Each do_command sends its record, turns the
 * stream to decoding, reads the reply and sets _status to 0 on failure. The matching reInit
 * decides about another attempt, using the count kept by retryAllowed and whether the schedd is
 * still up. The send-all finishes its network reading before it takes the configuration lock and
 * then the update-queue lock to merge the jobs.
 */
#include "cm/orders/SendAllJobsCommand.h"

#include "sync/SemaphoreConfig.h"

#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "model/VtMCluster.h"

#include <atomic>

#include "core/Element.h"
#include "core/VtStream.h"
#include "cm/model/cmModel.h"
#include "log/Printer.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/queues/QueueCheck.h"
#include "cm/orders/OrderRetry.h"
#include "cm/orders/RefetchJobsOutboundTx.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "model/VtMCluster.h"
#include "util/ContextList.h"

// ---- ScheddResetOrder ----

ScheddResetOrder::ScheddResetOrder(int code, cmMachine* schedd)
    : OutboundTransAction(code, VT_STREAM_SOCKET), _schedd(schedd) {
  // The reference keeps the machine record alive for as long as the order exists; the destructor
  // gives it back under the same label.
  if (_schedd) _schedd->get_ref("ScheddResetOrder");
}

ScheddResetOrder::~ScheddResetOrder() {
  if (_schedd) _schedd->rel_ref("ScheddResetOrder");
}

const char* ScheddResetOrder::scheddName() const { return _schedd ? _schedd->name().c_str() : ""; }

int ScheddResetOrder::retryDelayMs(int attempt, int queue_delay_ms) {
  return orderBackoffMs(attempt, queue_delay_ms, MAX_RETRY_DELAY_MS);
}

// Counts first, then compares: with RETRY_LIMIT at 5, failures one to five return true and the
// sixth logs and returns false, so at most six sends are made. A null _schedd is refused too,
// which is why the reInit methods use _schedd without a test once this has returned true.
bool ScheddResetOrder::retryAllowed(const char* name) {
  ++_retry_count;
  if (_schedd && _retry_count <= RETRY_LIMIT) return true;
  dprintfx(D_ALWAYS, "%s: Failed to send %s to schedd on %s, %d times, Giving up.\n", __PRETTY_FUNCTION__, name,
           scheddName(), _retry_count);
  return false;
}

// ---- SendAllJobsCommand ----

SendAllJobsCommand::SendAllJobsCommand(cmMachine* schedd, int code) : ScheddResetOrder(code, schedd) {
  set_route_settings(3, 2);
}

void SendAllJobsCommand::do_command() {
  static const char* const who = "SendAllJobs::do_command";
  VtStream* s = stream();
  cmModel* c = cmModel::themodel;
  if (!s || !_schedd || !c) {
    _status = 0;
    return;
  }
  s->encode();
  if (code() == REMOTE_CODE) {
    // This cluster's name: the other cluster's schedd answers with the jobs meant for it.
    string cluster;
    {
      // The guard covers only the lookup and the copy of the name, so this lock is not held while
      // the stream is written. The reference that came with getMCluster is released as soon as the
      // name is copied.
      ConfigReadGuard config(who);
      VtMCluster* own = VtConfig::this_cluster ? VtConfig::this_cluster->getMCluster() : nullptr;
      if (own) {
        cluster = own->name();
        own->rel_ref(who);
      }
    }
    if (cluster.length() == 0)
      dprintfx(D_ALWAYS, "%s: Unable to find local cluster information to send with transaction %s to schedd at %s.\n",
               who, "SendAllJobs", scheddName());
    if (!s->route(cluster)) {
      _status = 0;
      return;
    }
  }
  if (!s->endofrecord(1)) {
    _status = 0;
    return;
  }
  dprintfx(D_ALWAYS, "Sent SEND_ALL_JOBS (%d) to %s\n", code(), scheddName());

  Vector<cmJob*> jobs(0, 5);
  s->decode();
  // A failed skiprecord gives 0 without calling receive_steps, so the list stays empty. Otherwise
  // the answer of receive_steps becomes the status, and only 1 lets the intake below go ahead.
  _status = s->skiprecord() ? c->receive_steps(*s, &jobs, code(), _schedd) : 0;
  for (int i = 0; i < jobs.size(); ++i) jobs[i]->_job_flags |= cmJob::SCALE_ACROSS_FROM_SEND_ALL;

  bool taken_in = false;
  {
    // The intake's scale-across work reads the configuration (a job distributed again).
    ConfigReadGuard config(who);
    // Taken after the configuration lock. Code that needs both must keep this order, as two
    // threads taking them in opposite orders could deadlock.
    SemaphoreGuard queues = c->lockUpdateQueues(who);
    // Checked under the queue lock and after the reply was read, because the schedd can go down
    // during the exchange.
    if (!_schedd->check_schedd()) {
      dprintfx(D_ALWAYS, "Not continuing SendAllJobs because schedd on %s went down.\n", scheddName());
      _status = 1;   // not tried again
    } else if (_status == 1) {
      if (Printer::enabled(D_QUEUE_COUNTS)) {
        dprintfx(D_QUEUE_COUNTS, "User and group queues before send all jobs\n");
        c->show_queues_usergroup();
      }
      c->process_received_steps(&jobs);
      taken_in = true;
      _schedd->verify_steps();
      if (Printer::enabled(D_QUEUE_COUNTS)) {
        dprintfx(D_QUEUE_COUNTS, "User and group queues after send all jobs\n");
        c->show_queues_usergroup();
      }
    }
  }
  // A main cluster asks the schedd to fetch its jobs again for every active scale-across
  // cluster.
  if (taken_in && c->isScaleAcrossMain()) queueRefetch();
  // Ends this method's hold on each job, taken in or not. The id is logged before rel_ref, since
  // the job may not outlive that call.
  for (int i = 0; i < jobs.size(); ++i) {
    if (!taken_in)
      dprintfx(D_ALWAYS, "SendAllJobsCommand:Deleting cm job %s because schedd is down\n", jobs[i]->id().c_str());
    jobs[i]->rel_ref(who);
  }
  jobs.clear();
  c->tapNegotiatorThread();
}

// Called once both guards of do_command are gone, as it takes the configuration lock itself. The
// reference taken on tx keeps it usable up to the rel_ref, whether or not it was queued.
void SendAllJobsCommand::queueRefetch() {
  static const char* const who = "SendAllJobs::do_command";
  RefetchJobsOutboundTx* tx = new RefetchJobsOutboundTx(_schedd);
  int n = tx->get_ref(who);
  dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", who, static_cast<void*>(tx), n);
  ContextList<VtMCluster> active;
  {
    // Locked only while the list is filled. The list holds a reference on each member, so the
    // names can still be read after the guard ends.
    ConfigReadGuard config(who);
    if (VtConfig::this_cluster) VtConfig::this_cluster->getActiveScaleAcrossClusters(active, nullptr);
  }
  ContextList<VtMCluster>::cursor_t cur = nullptr;
  for (VtMCluster* m = active.list().next(cur); m; m = active.list().next(cur)) tx->addCluster(m->name());
  if (tx->clusters().size() > 0) _schedd->queueSchedd(tx);
  n = tx->rel_ref(who);
  dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", who, static_cast<void*>(tx), n);
}

// The attempt is counted before the schedd is checked, so it counts even when the schedd turns out
// to be down. The queue lock covers both the check and the marking of the steps.
int SendAllJobsCommand::reInit(int) {
  static const char* const who = "SendAllJobsCommand::reInit";
  cmModel* c = cmModel::themodel;
  if (!c || !retryAllowed("SendAllJobs")) return 0;
  SemaphoreGuard queues = c->lockUpdateQueues(who);
  if (_schedd->check_schedd()) {
    _schedd->schedd_steppath.scan(cmMachine::set_verify_on, nullptr, nullptr);
    dprintfx(D_ALWAYS, "Resending SendAllJobs to %s\n", scheddName());
    return 1;
  }
  dprintfx(D_ALWAYS, "Canceling SendAllJobs because schedd on %s is down\n", scheddName());
  return 0;
}

// The flag is read and cleared under one write lock, so no other holder of that lock can change it
// in between. The message waits until after the unlock and appears only if the flag was set.
void SendAllJobsCommand::dropped() {
  static const char* const who = "void SendAllJobsCommand::dropped()";
  if (!_schedd) return;
  _schedd->writeLock(who);
  bool active = _schedd->flag_is_set(cmMachine::SCHEDD_VERIFY_ACTIVE);
  _schedd->clear_flag(cmMachine::SCHEDD_VERIFY_ACTIVE);
  _schedd->unlock(who);
  if (active)
    dprintfx(D_ALWAYS, "SendAllJobs to %s given up; the schedd's next reset sends it again.\n", scheddName());
}

// ---- EnableNegotiatorQueueOutboundTransaction ----

EnableNegotiatorQueueOutboundTransaction::EnableNegotiatorQueueOutboundTransaction(cmMachine* schedd, int code)
    : ScheddResetOrder(code, schedd) {}

// Sends a record without fields and waits for one int. The value is logged but not examined, so
// whatever int arrives counts as success; _status is written only on failure.
void EnableNegotiatorQueueOutboundTransaction::do_command() {
  static const char* const who = "EnableNegotiatorQueueOutboundTransaction::do_command";
  VtStream* s = stream();
  if (!s || !s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Failed to send transaction to %s\n", who, scheddName());
    _status = 0;
    return;
  }
  int ack = -1;
  s->decode();
  if (!s->skiprecord() || !s->route(ack)) {
    dprintfx(D_ALWAYS, "%s: Failed to receive acknowledgement from %s\n", who, scheddName());
    _status = 0;
    return;
  }
  dprintfx(D_ALWAYS, "%s: the schedd on %s answered %d.\n", who, scheddName(), ack);
}

int EnableNegotiatorQueueOutboundTransaction::reInit(int) {
  static const char* const who = "EnableNegotiatorQueueOutboundTransaction::reInit";
  cmModel* c = cmModel::themodel;
  if (!c || !retryAllowed("EnableNegotiatorQueueOutboundTransaction")) return 0;
  SemaphoreGuard queues = c->lockUpdateQueues(who);
  if (_schedd->check_schedd()) {
    dprintfx(D_ALWAYS, "Resending EnableNegotiatorQueueOutboundTransaction to %s\n", scheddName());
    return 1;
  }
  dprintfx(D_ALWAYS, "Canceling EnableNegotiatorQueueOutboundTransaction because schedd on %s is down\n",
           scheddName());
  return 0;
}

// ---- SendAllReservationsOutboundTransaction ----

namespace {
// Null until an exchange is installed. It is atomic, so one thread can install while another
// reads, without a lock.
std::atomic<SendAllReservationsOutboundTransaction::Exchange> installed_exchange{nullptr};
}  // namespace

void SendAllReservationsOutboundTransaction::installExchange(Exchange exchange) { installed_exchange.store(exchange); }

SendAllReservationsOutboundTransaction::Exchange SendAllReservationsOutboundTransaction::installedExchange() {
  return installed_exchange.load();
}

SendAllReservationsOutboundTransaction::SendAllReservationsOutboundTransaction(cmMachine* schedd)
    : ScheddResetOrder(CODE, schedd) {}

// Takes one of three paths: an older schedd is only prompted, an installed exchange does the full
// work, and without one only an empty list can be answered. Version 132, for example, is prompted,
// while 133 goes on to the exchange.
void SendAllReservationsOutboundTransaction::do_command() {
  static const char* const who = "SendAllReservationsOutboundTransaction::do_command";
  VtStream* s = stream();
  if (!s || !_schedd) {
    _status = 0;
    return;
  }
  int version = _schedd->getLastKnownVersion();
  if (version < FULL_EXCHANGE_VERSION) {
    dprintfx(D_ALWAYS, "RES:%s: The Schedd version is %d. The Schedd on %s will use the ReservationSync transaction "
                       "to synchronize reservation data.\n", who, version, scheddName());
    if (!s->endofrecord(1)) {
      dprintfx(D_ALWAYS, "RES:%s: Failed to send transaction to %s\n", who, scheddName());
      _status = 0;
      return;
    }
    int ack = -1;
    s->decode();
    if (!s->skiprecord() || !s->route(ack)) {
      dprintfx(D_ALWAYS, "RES:%s: Failed to receive acknowledgement from %s\n", who, scheddName());
      _status = 0;
    }
    return;
  }
  dprintfx(D_ALWAYS, "RES:%s: Synchronize reservations with schedd on %s.\n", who, scheddName());
  if (!s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "RES:%s: Failed to send transaction to %s\n", who, scheddName());
    _status = 0;
    return;
  }
  s->decode();
  // Loaded once, so the pointer tested is also the pointer called, even if installExchange runs
  // meanwhile.
  if (Exchange exchange = installedExchange()) {
    string host = _schedd->name();
    if (!s->skiprecord() || !exchange(*s, host)) {
      dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from schedd on %s.\n", scheddName());
      _status = 0;
      return;
    }
    if (!s->endofrecord(1)) {
      dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to schedd on %s.\n", scheddName());
      _status = 0;
    }
    return;
  }
  // Without the reservation layer a reservation record cannot be read into this daemon:
  // the exchange ends unanswered and is not tried again.
  dprintfx(D_ALWAYS, "RES_SYNC: Receiving reservations from schedd on %s.\n", scheddName());
  _dropped = 0;
  bool ended = false;
  if (s->skiprecord()) {
    // An int as the first element ends the list, whatever its value. Another type is discarded and
    // breaks the loop with ended still false, so only an empty list gets past this point and
    // _dropped is at most 1.
    for (int n = 0; n < 100000 && !ended; ++n) {
      Element* e = nullptr;
      if (!Element::route_decode(*s, e) || e == nullptr) break;
      if (e->type() == VT_TYPE_INT) {
        ended = true;
        dprintfx(D_ALWAYS, "RES_SYNC: Received end of reservations from schedd.\n");
      } else {
        dprintfx(D_ALWAYS, "RES_SYNC: Received unexpected data type (%d:%s) from schedd.\n", e->type(),
                 e->type_name());
        ++_dropped;
        Context::discard(e);
        break;
      }
      e->deallocate();
    }
  }
  if (!ended) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from schedd on %s; reservations are not available "
                       "in this central manager.\n", scheddName());
    // Makes reInit answer 0 whatever the retry count is.
    _refused = true;
    _status = 0;
    return;
  }
  s->encode();
  Element* marker = Element::allocate_int(-1);
  dprintfx(D_ALWAYS, "RES_SYNC: Sending end of reservations marker.\n");
  int sent = Element::route_decode(*s, marker);
  // Released before the result is tested, so the marker is freed on success and on failure.
  marker->deallocate();
  if (!sent) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error sending end of reservations marker to schedd on %s.\n", scheddName());
    _status = 0;
    return;
  }
  dprintfx(D_ALWAYS, "RES_SYNC: Received %d reservations from schedd on %s, sent %d.\n", 0, scheddName(), 0);
  if (!s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to schedd on %s.\n", scheddName());
    _status = 0;
  }
}

// Testing _refused first means a refused exchange is neither counted nor logged as given up. The
// flag is then read under the machine's own read lock, without the update-queue lock.
int SendAllReservationsOutboundTransaction::reInit(int) {
  if (_refused || !retryAllowed("SendAllReservations")) return 0;
  static const char* const who = "int SendAllReservationsOutboundTransaction::reInit(int)";
  _schedd->readLock(who);
  bool up = _schedd->flag_is_set(cmMachine::SCHEDD_UP);
  _schedd->unlock(who);
  return up ? 1 : 0;
}
