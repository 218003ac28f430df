/*
 * Sends lists of Meta messages to another central manager and handles the lists that arrive. On
 * the sending side a cluster takes the transaction into its queue, do_command writes the list and
 * reads one int back, and reInit counts failures until it gives up. On the receiving side
 * do_command reads the whole list, settles who the peer is, answers, and only then hands the
 * messages one by one to dispatch, which checks direction and sender before it picks a handler.
 * The handlers post on the step's scale-across states, under that step's _scale_across_lock, or go
 * to the shared ClusterSync.
 */
#include "cm/multicluster/MetaTransaction.h"

#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/ClusterLinks.h"
#include "cm/multicluster/ClusterLinksTransactions.h"
#include "cm/multicluster/ClusterSync.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/VtMCluster.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

namespace {

// Debug category of the inbound transaction's trace line.
constexpr uint64_t D_META_TRACE = 0x200;

// Log text that goes directly before the step id: with id m1.1.0 the line reads "step m1.1.0", and
// with an empty id, which stands for the dispatch cycle, just "[dispatch cycle]".
const char* stepWord(const MetaData* m) { return m->_step_id.length() == 0 ? "[dispatch cycle]" : "step "; }

}  // namespace

// ---- MetaTransaction

MetaTransaction::~MetaTransaction() { _meta_data.clearList(); }

void MetaTransaction::append(MetaData* m) {
  if (!m) return;
  ContextList<MetaData>::cursor_t cur = nullptr;
  _meta_data.insert_last(m, cur);
}

// ---- MetaOutboundTransaction

MetaOutboundTransaction::MetaOutboundTransaction() : OutboundTransAction(CODE, VT_STREAM_SOCKET) {}

// Gives back the reference on the target; the message list is emptied by the MetaTransaction
// destructor.
MetaOutboundTransaction::~MetaOutboundTransaction() { setTarget(nullptr); }

// The new reference is taken before the old one is released, so setting the same cluster again
// cannot drop its last reference in between. Null only releases.
void MetaOutboundTransaction::setTarget(VtMCluster* c) {
  static const char* const who = "MetaOutboundTransaction::target";
  if (c) c->get_ref(who);
  if (_target) _target->rel_ref(who);
  _target = c;
}

void MetaOutboundTransaction::set_thread_control() { Thread::loseControl(); }

int MetaOutboundTransaction::queueCM(VtMCluster* c) {
  if (!c) return 0;
  // Set before the offer, because reInit reads _target and can run once the cluster has the
  // transaction. It stays set when the queue refuses.
  setTarget(c);
  return c->queueCM(this);
}

int MetaOutboundTransaction::queueMainCM() {
  static const char* const who = "int MetaOutboundTransaction::queueMainCM()";
  VtMCluster* own = nullptr;
  {
    // The guard covers only the lookup; the reference from getMCluster, released below, keeps the
    // record usable after the configuration lock is gone.
    ConfigReadGuard g(who);
    if (VtConfig::this_cluster) own = VtConfig::this_cluster->getMCluster();
  }
  // The caller's reference keeps the transaction while it is offered (a refusal releases
  // the queue's).
  get_ref(who);
  int queued = 0;
  bool found = false;
  if (own) {
    // Each cluster in the list comes with a reference, so the loop has no early exit: it runs on
    // after the main cluster is found to release the rest.
    for (VtMCluster* c : own->clusters()) {
      if (!found && c->flagIsSet(CLUSTER_SCALE_ACROSS_MAIN)) {
        found = true;
        queued = queueCM(c);
      }
      c->rel_ref(who);
    }
    own->rel_ref(who);
  }
  // Tests found, not queued: a main cluster that refuses the transaction also gives 0, but is not
  // reported as missing.
  if (!found)
    dprintfx(D_ALWAYS, "%s: no main cluster is configured; the MetaCmd transaction is not sent.\n", who);
  // This can be the last reference, so no member may be touched after it; the result is already in
  // a local.
  rel_ref(who);
  return queued;
}

// ok runs through the stages: send the list, end the record, read the acknowledgement, apply the
// version rule. The first failure skips the later stages, and a null stream fails at once, but the
// unlock and the status at the end are always reached.
void MetaOutboundTransaction::do_command() {
  static const char* const routine = "virtual void MetaOutboundTransaction::do_command()";
  vt_lock_read(routine, _lock, "MetaOutboundTransaction");
  VtStream* s = stream();
  int ok = s != nullptr;
  if (ok) {
    s->encode();
    ok = _meta_data.routeFastPath(*s);
    if (!ok) {
      dprintfx(D_SCALE_ACROSS, "%s: unable to send the MetaData ContextList\n", routine);
    } else {
      ok = s->endofrecord(1);
      if (!ok) dprintfx(D_SCALE_ACROSS, "%s: unable to send endofrecord\n", routine);
    }
  }
  if (ok) {
    int ack = 0;
    s->decode();
    // skiprecord moves to the peer's answer record, which must happen before the int can be read.
    // If either fails, _ack keeps its earlier value.
    ok = s->skiprecord() && s->route(ack);
    if (!ok)
      dprintfx(D_SCALE_ACROSS, "%s: unable to receive ack for MetaData ContextList\n", routine);
    else
      _ack = ack;
  }
  if (ok) {
    // The acknowledgement check applies only above 180. With the check set and an answer of -1, a
    // peer at 181 fails the transaction, while one at 180 goes to the other branch and still ends
    // with status 1.
    if (remoteVersion() > 180) {
      if (_ack_check && _ack == -1) {
        dprintfx(D_SCALE_ACROSS, "SA: Receiving cluster was unable to accept the transaction.\n");
        ok = 0;
      }
    } else if (!s->skiprecord()) {
      // A peer at 180 or below ends one more, empty record after its acknowledgement.
      dprintfx(D_SCALE_ACROSS, "%s: unable to send skiprecord\n", routine);
      ok = 0;
    }
  }
  // Turns the stream back to sending after a failure as well, since the code above may have left
  // it in decode.
  if (s) s->encode();
  if (!ok) {
    dprintfx(D_SCALE_ACROSS, "SA: Could not send the MetaOutboundTransaction\n");
  } else if (dprintf_flag_is_set(D_SCALE_ACROSS)) {
    ContextList<MetaData>::cursor_t cur = nullptr;
    while (cur != _meta_data.list().tail) {
      MetaData* m = _meta_data.list().next(cur);
      if (m)
        dprintfx(D_SCALE_ACROSS, "SA: MetaOutboundTransaction: sent %s for %s%s\n", m->type_name(),
                 stepWord(m), m->_step_id.c_str());
    }
  }
  _status = ok ? 1 : 0;
  vt_unlock(routine, _lock, "MetaOutboundTransaction");
}

// Counts with its own member and ignores the argument. With a limit of 3, the first three failures
// raise the count to 1, 2 and 3 and return 1; the fourth makes it 4 and returns 0, so there are
// four attempts in all.
int MetaOutboundTransaction::reInit(int) {
  static const char* const routine = "virtual int MetaOutboundTransaction::reInit(int)";
  ++_retry_count;
  if (_retry_count <= _retry_limit) return 1;
  const std::string host = _target ? _target->cmHost() : std::string("(unknown)");
  dprintfx(D_ALWAYS, "%s: Could not send MetaOutboundTransaction to CM on %s.\n", routine, host.c_str());
  VtMCluster* c = nullptr;
  if (_target) {
    ConfigReadGuard g(routine);
    // The cluster is looked up again by host name in the current configuration instead of using
    // _target directly. If none matches, the transaction is still given up, but no down thread is
    // started.
    if (VtConfig::this_cluster) c = VtConfig::this_cluster->getRemoteClusterOfHost(string(host.c_str()));
  }
  if (c) {
    ClusterLinks::instance().startClusterDownThread(c);
    c->rel_ref(routine);
  }
  return 0;
}

// ---- MetaInboundTransaction

namespace {

// The step of the id with one reference, or null.
cmStep* findStep(const string& id) {
  cmModel* m = cmModel::themodel;
  if (!m || id.length() == 0) return nullptr;
  string key = id;
  return m->global_steppath.find_r(&key);
}

const char* nameOf(VtMCluster* c) { return c ? c->name().c_str() : "(unknown)"; }

// The step of a message for a step, with scale-across data (one reference); null, logged,
// when there is none.
cmStep* stepOf(MetaData* m, const string& id, VtMCluster* sender) {
  static const char* const who = "MetaInboundTransaction::stepOf";
  cmStep* s = findStep(id);
  // A step without scale-across data counts as missing, so callers may use getScaleAcross on any
  // step returned here without testing again.
  if (s && !s->hasScaleAcrossData()) {
    s->rel_ref(who);
    s = nullptr;
  }
  if (!s)
    dprintfx(D_SCALE_ACROSS, "SA: receive %s for non-existing step %s from %s\n", m->type_name(), id.c_str(),
             nameOf(sender));
  return s;
}

// The checks of a scheduling wrapper against this central manager's synchronisation.
bool schedulingAccepted(const string& id) {
  static const char* const routine = "virtual void MetaInboundTransaction::do_command()";
  ClusterSync& sync = ClusterSync::instance();
  // Both values are read under one lock so that they describe the same moment; the step id is
  // copied, which lets the checks and logging below run without the lock.
  vt_lock_read(routine, sync.lock(), "_scale_across_lock");
  const bool synchronized = sync.synchronizedLocked();
  const string on = sync.syncStepLocked();
  vt_unlock(routine, sync.lock(), "_scale_across_lock");
  if (id.length() == 0) {
    dprintfx(D_NEGOTIATE, "%s: ERROR - receive ForScheduling request but no step id received. Request ignored.\n",
             routine);
    return false;
  }
  if (!synchronized) {
    dprintfx(D_NEGOTIATE, "%s: ERROR - receive ForScheduling request for step %s but not synchronized. Request ignored.\n",
             routine, id.c_str());
    return false;
  }
  // An empty synchronisation step means the cluster is synchronised on the dispatch cycle as a
  // whole, which is not enough for a message about a single step.
  if (on.length() == 0) {
    dprintfx(D_NEGOTIATE,
             "%s: ERROR - receive ForScheduling request for step %s but synchronized on [dispatch cycle]. Request "
             "ignored.\n",
             routine, id.c_str());
    return false;
  }
  // For example, a wrapper for s1.1.0 is refused while the synchronisation is on s2.1.0.
  if (on != id) {
    dprintfx(D_NEGOTIATE,
             "%s: ERROR - receive ForScheduling request for step %s but synchronized on different step %s. Request "
             "ignored.\n",
             routine, id.c_str(), on.c_str());
    return false;
  }
  return true;
}

// A scheduling wrapper's inner message onto the step's received queue, and the post on the
// step's scheduling states (the sender for a response, nothing for an order). A response
// from a cluster the step's scheduling did not ask is dropped.
bool queueScheduling(MetaData* wrapper, MetaData* inner, VtMCluster* sender, bool response) {
  static const char* const who = "MetaInboundTransaction::queueScheduling";
  if (!schedulingAccepted(wrapper->_step_id)) return false;
  cmStep* s = stepOf(wrapper, wrapper->_step_id, sender);
  if (!s) return false;
  ScaleAcrossStepData& data = s->getScaleAcross();
  ScaleAcrossClusterStates& states = data.schedulingStates();
  bool ok = true;
  // Only a response needs this test; dispatch has already made sure that an order comes from the
  // main cluster.
  if (response) {
    vt_lock_read(who, s->_scale_across_lock, "_scale_across_lock");
    ok = states.state(sender) != NOT_FOUND;
    vt_unlock(who, s->_scale_across_lock, "_scale_across_lock");
    if (!ok)
      dprintfx(D_ALWAYS, "SA: %s for step %s from cluster %s, which the step's scheduling did not ask, dropped.\n",
               wrapper->type_name(), s->id().c_str(), nameOf(sender));
  }
  if (ok) {
    if (inner) {
      // The sender is set before queueing, since another thread may take the message as soon as it
      // is on the queue. The extra reference lets the message outlive its wrapper, which goes when
      // the transaction's list is cleared.
      inner->setSenderCluster(sender);
      inner->get_ref(who);   // the queue's
      data.queueMetaData(inner, states);
    }
    vt_lock_write(who, s->_scale_across_lock, "_scale_across_lock");
    // Posted after the message is queued, so a thread woken by the post finds it there. A wrapper
    // without an inner message still posts.
    states.post(response ? sender : nullptr);
    vt_unlock(who, s->_scale_across_lock, "_scale_across_lock");
  }
  // Released last, because data and states are references into the step.
  s->rel_ref(who);
  return ok;
}

// A local cluster's report that the step has arrived there, accepted only from a cluster on
// the step's arrival states; the negotiation thread is woken whatever the cycle delay.
bool stepArrived(MetaResponseStepArrived* m, VtMCluster* sender) {
  static const char* const who = "MetaInboundTransaction::stepArrived";
  cmStep* s = stepOf(m, m->_step_id, sender);
  if (!s) return false;
  ScaleAcrossClusterStates& states = s->getScaleAcross().arrivalStates();
  // The lookup and the post share one write lock, so the cluster cannot leave the list between
  // them. An unlisted sender is not added: its state stays NOT_FOUND.
  vt_lock_write(who, s->_scale_across_lock, "_scale_across_lock");
  const bool listed = states.state(sender) != NOT_FOUND;
  if (listed) states.post(sender);
  vt_unlock(who, s->_scale_across_lock, "_scale_across_lock");
  if (!listed)
    dprintfx(D_ALWAYS, "SA: %s for step %s from cluster %s, to which the step was not sent, dropped.\n",
             m->type_name(), s->id().c_str(), nameOf(sender));
  s->rel_ref(who);
  // Requested only after the state is posted and the lock released, so the woken negotiation
  // thread can see the arrival.
  if (listed && cmModel::themodel)
    cmModel::themodel->requestNegotiatorCycle("SA: MetaResponseStepArrived requests NEGOTIATOR CYCLE\n", false);
  return listed;
}

}  // namespace

void MetaInboundTransaction::set_thread_control() { Thread::loseControl(); }

void MetaInboundTransaction::do_command() {
  static const char* const routine = "virtual void MetaInboundTransaction::do_command()";
  VtStream& s = inbound_stream();
  s.decode();
  dprintfx(D_META_TRACE, "%s: MetaCmd from %s\n", routine, ClusterLinkChecks::senderHost(peer()).c_str());
  _handled = _dropped = 0;
  // Returns without answering, so the sender fails to read an acknowledgement and counts the
  // attempt as failed.
  if (!_meta_data.routeFastPath(s)) {
    dprintfx(D_ALWAYS, "%s: unable to receive the MetaData ContextList\n", routine);
    _status = 0;
    return;
  }

  // The acknowledgement: this cluster takes scale-across work, and the peer is another
  // cluster's central manager, proven.
  bool scale_across = false;
  {
    ConfigReadGuard g(routine);
    scale_across = VtConfig::this_cluster &&
                   (VtConfig::this_cluster->isScaleAcrossMain() || VtConfig::this_cluster->isScaleAcrossLocal());
  }
  // Once found, the sender carries a reference that both later exits must release.
  VtMCluster* sender = nullptr;
  if (!scale_across) {
    dprintfx(D_ALWAYS, "SA: MetaInboundTransaction(): ERROR - Non-scale-across cluster does not accept MetaTransactions.\n");
  } else {
    std::string why;
    sender = ClusterLinkChecks::senderCluster(peer(), why);
    if (!sender) {
      dprintfx(D_ALWAYS, "SA: MetaInboundTransaction(): ERROR - can not locate cluster with CM machine %s\n",
               ClusterLinkChecks::senderHost(peer()).c_str());
      dprintfx(D_ALWAYS, "SA: MetaInboundTransaction(): %s refused: %s.\n",
               ClusterLinkChecks::senderHost(peer()).c_str(), why.c_str());
    }
  }
  _ack = sender ? 0 : -1;
  s.encode();
  // The answer goes out before any message is handled, so 0 means the list was taken, not that its
  // messages passed their checks.
  int ok = s.route(_ack) && s.endofrecord(1);
  if (!ok) dprintfx(D_ALWAYS, "%s: unable to send the ack for the MetaInboundTransaction\n", routine);
  // If the acknowledgement could not be sent, nothing is handled: the sender sees a failure and
  // may deliver the same list again, which would otherwise be handled twice. The whole list is
  // counted as dropped.
  if (!ok || !sender) {
    _dropped = count();
    if (sender) sender->rel_ref(routine);
    _status = 0;
    return;
  }
  // Counterpart of the extra skiprecord in the sender's do_command for peers at 180 or below. A
  // failure here is only logged, and the messages are still handled.
  if (remoteVersion() < 181 && !s.endofrecord(1))
    dprintfx(D_ALWAYS, "%s: unable to send endofrecord\n", routine);

  if (!sender->flagIsSet(CLUSTER_UP)) ClusterLinks::instance().startClusterUpThread(sender);

  ContextList<MetaData>::cursor_t cur = nullptr;
  while (cur != _meta_data.list().tail) {
    MetaData* m = _meta_data.list().next(cur);
    if (!m) continue;
    // A dropped message does not stop the ones after it, and the status below is 1 even if every
    // message was dropped.
    if (dispatch(m, sender))
      ++_handled;
    else
      ++_dropped;
  }
  sender->rel_ref(routine);
  _status = 1;
}

bool MetaInboundTransaction::dispatch(MetaData* m, VtMCluster* sender) {
  static const char* const routine = "virtual void MetaInboundTransaction::do_command()";
  dprintfx(D_SCALE_ACROSS, "SA: MetaInboundTransaction: receive %s for %s%s from cluster %s\n", m->type_name(),
           stepWord(m), m->_step_id.c_str(), nameOf(sender));
  bool main = false, local = false;
  {
    ConfigReadGuard g(routine);
    if (VtConfig::this_cluster) {
      main = VtConfig::this_cluster->isScaleAcrossMain();
      local = VtConfig::this_cluster->isScaleAcrossLocal();
    }
  }
  // Direction is judged by base class, before the concrete class is looked at. A bare MetaData is
  // neither order nor response, so it passes these checks and ends at the last line as unknown.
  const bool order = dynamic_cast<MetaOrder*>(m) != nullptr;
  const bool response = dynamic_cast<MetaResponse*>(m) != nullptr;
  if (main && order) {
    dprintfx(D_ALWAYS, "SA: MetaInboundTransaction(): ERROR - MAIN does not accept MetaOrders.\n");
    return false;
  }
  if (local && response) {
    dprintfx(D_ALWAYS, "SA: MetaInboundTransaction(): ERROR - LOCAL does not accept MetaResponses.\n");
    return false;
  }
  // Orders come from the main cluster alone.
  if (order && !sender->flagIsSet(CLUSTER_SCALE_ACROSS_MAIN)) {
    dprintfx(D_ALWAYS, "SA: MetaInboundTransaction(): ERROR - %s from cluster %s, which is not the main cluster, "
             "dropped.\n",
             m->type_name(), nameOf(sender));
    return false;
  }
  if (auto* arrived = dynamic_cast<MetaResponseStepArrived*>(m)) return stepArrived(arrived, sender);
  if (auto* w = dynamic_cast<MetaOrderForScheduling*>(m)) return queueScheduling(w, w->metaData(), sender, false);
  if (auto* w = dynamic_cast<MetaResponseForScheduling*>(m)) return queueScheduling(w, w->metaData(), sender, true);
  if (auto* o = dynamic_cast<MetaOrderSynchronize*>(m)) {
    // Counts as handled whatever ClusterSync makes of the order, unlike a synchronise response,
    // where ClusterSync's own result decides.
    ClusterSync::instance().orderSynchronize(o, sender);
    return true;
  }
  if (auto* o = dynamic_cast<MetaOrderUnSynchronize*>(m)) {
    ClusterSync::instance().orderUnSynchronize(o, sender);
    return true;
  }
  if (dynamic_cast<MetaResponseSynchronize*>(m)) return ClusterSync::instance().responseSynchronize(sender);
  // Also reached by scheduling messages sent without their wrapper, such as a
  // MetaOrderScheduleMaxSubStep at top level: they are taken only as the inner message of a
  // ForScheduling wrapper.
  dprintfx(D_SCALE_ACROSS, "SA: receive unkown MetaInboundTransaction\n");
  return false;
}
