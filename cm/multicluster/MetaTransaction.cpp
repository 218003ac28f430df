#include "cm/multicluster/MetaTransaction.h"

#include "cm/model/ScaleAcrossStepData.h"
#include "cm/multicluster/ClusterLinks.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/VtMCluster.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

namespace {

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

MetaOutboundTransaction::~MetaOutboundTransaction() { setTarget(nullptr); }

void MetaOutboundTransaction::setTarget(VtMCluster* c) {
  static const char* const who = "MetaOutboundTransaction::target";
  if (c) c->get_ref(who);
  if (_target) _target->rel_ref(who);
  _target = c;
}

void MetaOutboundTransaction::set_thread_control() { Thread::loseControl(); }

int MetaOutboundTransaction::queueCM(VtMCluster* c) {
  if (!c) return 0;
  setTarget(c);
  return c->queueCM(this);
}

int MetaOutboundTransaction::queueMainCM() {
  static const char* const who = "int MetaOutboundTransaction::queueMainCM()";
  VtMCluster* own = nullptr;
  {
    ConfigReadGuard g(who);
    if (VtConfig::this_cluster) own = VtConfig::this_cluster->getMCluster();
  }
  // The caller's reference keeps the transaction while it is offered (a refusal releases
  // the queue's).
  get_ref(who);
  int queued = 0;
  bool found = false;
  if (own) {
    for (VtMCluster* c : own->clusters()) {
      if (!found && c->flagIsSet(CLUSTER_SCALE_ACROSS_MAIN)) {
        found = true;
        queued = queueCM(c);
      }
      c->rel_ref(who);
    }
    own->rel_ref(who);
  }
  if (!found)
    dprintfx(D_ALWAYS, "%s: no main cluster is configured; the MetaCmd transaction is not sent.\n", who);
  rel_ref(who);
  return queued;
}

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
    ok = s->skiprecord() && s->route(ack);
    if (!ok)
      dprintfx(D_SCALE_ACROSS, "%s: unable to receive ack for MetaData ContextList\n", routine);
    else
      _ack = ack;
  }
  if (ok) {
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

int MetaOutboundTransaction::reInit(int) {
  static const char* const routine = "virtual int MetaOutboundTransaction::reInit(int)";
  ++_retry_count;
  if (_retry_count <= _retry_limit) return 1;
  const std::string host = _target ? _target->cmHost() : std::string("(unknown)");
  dprintfx(D_ALWAYS, "%s: Could not send MetaOutboundTransaction to CM on %s.\n", routine, host.c_str());
  VtMCluster* c = nullptr;
  if (_target) {
    ConfigReadGuard g(routine);
    if (VtConfig::this_cluster) c = VtConfig::this_cluster->getRemoteClusterOfHost(string(host.c_str()));
  }
  if (c) {
    ClusterLinks::instance().startClusterDownThread(c);
    c->rel_ref(routine);
  }
  return 0;
}
