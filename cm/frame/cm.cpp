// The central manager's process object: construction, allocation hooks, the identity and
// path hooks, start-up threads, signals and shutdown.
#include "cm/reservation/ReservationMachines.h"
#include "cm/reservation/ReservationOrders.h"
#include "cm/frame/cm.h"
#include "cm/backfill/Hard.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/ReservationExchange.h"
#include "cm/multicluster/ClusterLinks.h"
#include "cm/multicluster/ClusterLinksTransactions.h"
#include "cm/multicluster/ScaleAcrossArrival.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/multicluster/MetaData.h"
#include "model/RemoteCMContact.h"
#include "model/VtMCluster.h"
#include "sync/SemaphoreConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "cm/queues/Orderings.h"
#include "cm/dispatch/Scheduler.h"
#include "cm/frame/CMnotifyTxOut.h"
#include "process/CommandDriver.h"
#include "log/Printer.h"
#include "model/VtMachine.h"
#include "cm/model/cmMachineAffinity.h"
#include "net/PeerIdentity.h"
#include "process/PeerCheck.h"
#include "cm/queues/UserRec.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

namespace {

// Names of the central manager towards the framework and its peers.
const char* const cmName = "Vantrel_negotiator";
const char* const cmName_DCE = "Vantrel_negotiator";
const char* const NegotiatorService = "Vantrel_negotiator";
const char* const NegotiatorCollectorService = "Vantrel_negotiator_collector";
const char* const NegotiatorUnixStreamFileName = "Vantrel_negotiator_stream";

}  // namespace

// Null until the constructor has run, which is why the refetch hook tests it before use.
cm* cm::thecm = nullptr;

// Connects the lower layers to this daemon: they call upwards through the hooks and instances
// installed here, so these must be in place before threads or transactions start.
cm::cm()
    : cmStatus(),
      VtNetProcess(),
      fair_share_table(std::make_unique<cmFairShareHashtable>("globalCMFairShareHashtable")) {
  thecm = this;
  cmFairShareHashtable::install(fair_share_table.get());
  // Hands out a plain pointer; fair_share_table stays the owner, and the destructor withdraws the
  // pointer before the table is freed.
  installFairShareUsage(fair_share_table.get());
  Scheduler::installKind(Scheduler::BACKFILL, &Hard::make);
  installReservationMachineEntry();
  installReservationIndex(cmReservationIndexInstance());
  installReservationOrders();
  installReservationExchange();
  registerMetaCreators();
  installScaleAcrossIntake(&ScaleAcrossArrival::intake());
  ScaleAcrossArrival::setStepEndedHook([](cmStep* step) {
    JobStartPreemptCollection& coordinator = JobStartPreemptCollection::theInstance();
    // The inner handler runs first and its result is the second argument of the outer one, so the
    // two calls cannot be swapped.
    coordinator.postTerminateSuccessEventHandler(step, coordinator.terminateSuccessEventHandler(step));
  });
  RemoteCMContactOutboundTransaction::_failedFcn = &remoteCMContactFailed;
  ClusterLinks::setRefetch([](VtMCluster* c) {
    if (cm::thecm) cm::thecm->send_status(cmModel::sendRefetchTx, c);
  });
}

cm::~cm() {
  // No timer action may run while the members it uses go away.
  for (IntervalTimer* t : {static_cast<IntervalTimer*>(&show_thread_count),
                           static_cast<IntervalTimer*>(&monitor_machines_timer),
                           static_cast<IntervalTimer*>(&clean_kt_partitions),
                           static_cast<IntervalTimer*>(&monitor_local_cms)}) {
    // The interval is set to 0 before the wait; in the other order a timer could start another
    // action after the wait had ended.
    t->update_interval(0);
    t->wait_till_inactive();
  }
  stopModelTimers();
  uninstallReservationExchange();
  // Members are destroyed only after this body, so the table still exists while the hooks that
  // lead to it are taken back.
  installFairShareUsage(nullptr);
  installReservationIndex(nullptr);
  installScaleAcrossIntake(nullptr);
  ScaleAcrossArrival::setStepEndedHook(nullptr);
}

// ---- identity, log and path hooks ----

const char* cm::myName() { return cmName; }
const char* cm::myDCEName() { return cmName_DCE; }
const char* cm::myDebugName() { return "cm_debug"; }
const char* cm::netprocessService() { return NegotiatorService; }

// Looks in this machine's stanza first, then in the local cluster. The dflt value counts only
// while no cluster is loaded: NEGOTIATOR_STREAM_PORT gives 9614 then, otherwise whatever the
// cluster answers.
int cm::ownPort(const char* keyword, int dflt) {
  // This machine's stanza may give its own port (several machines on one host).
  const StanzaTrees* trees = VtConfig::current();
  if (trees && ownMachine()) {
    VtConfig* stanza = trees->find(ownMachine()->name().c_str(), VT_MACHINE_STANZA);
    // Asks for the stanza's own value, since a value that does not come from the stanza itself
    // must not hide the cluster's.
    if (stanza && stanza->has_own_value(keyword)) return stanza->get_int(keyword);
  }
  VtCluster* c = VtConfig::this_cluster;
  return c ? c->get_int(keyword) : dflt;
}

int cm::netprocessStreamPort() { return ownPort("NEGOTIATOR_STREAM_PORT", 9614); }

int cm::collectorStreamPort() { return ownPort("COLLECTOR_STREAM_PORT", 9612); }

const char* cm::netprocessStreamAddress() {
  const StanzaTrees* trees = VtConfig::current();
  VtConfig* stanza =
      trees && ownMachine() ? trees->find(ownMachine()->name().c_str(), VT_MACHINE_STANZA) : nullptr;
  // Kept in a member because the caller gets a pointer into it, which is good only until the next
  // call. Without a stanza the address is empty.
  listen_address_ = stanza ? stanza->own_address() : std::string();
  return listen_address_.c_str();
}

void cm::form_logfilename(string& name) {
  // The name is empty while no cluster is loaded; openDumpFile() then finds no directory and gives
  // up.
  name = VtConfig::this_cluster ? VtConfig::this_cluster->negotiator_log().c_str() : "";
}

string* cm::get_debugflags() {
  debug_flags_text_ =
      VtConfig::this_cluster ? VtConfig::this_cluster->negotiator_debug().c_str() : "";
  // Points to a member that each call rewrites; the caller must not free it.
  return &debug_flags_text_;
}

int cm::get_max_log_size() {
  return VtConfig::this_cluster ? VtConfig::this_cluster->max_negotiator_log() : 0;
}

int cm::get_max_logbuffer_size() {
  return VtConfig::this_cluster ? VtConfig::this_cluster->negotiator_log_buffer_size() : 0;
}

int cm::get_trunc_on_open() {
  return VtConfig::this_cluster && VtConfig::this_cluster->negotiator_trunc_log_on_open() ? 1 : 0;
}

const char* cm::netprocessUnixPath() {
  // Built on the first call and then kept, so a later change of the communication directory does
  // not move the socket path.
  if (unix_path.empty()) {
    unix_path = commDirectory();
    unix_path += "/";
    unix_path += NegotiatorUnixStreamFileName;
  }
  return unix_path.c_str();
}

int cm::init_cm() {
  if (VtMachine* self = ownMachine()) self->set_flag(cmMachine::REPORTED);
  return 0;
}

FILE* cm::openDumpFile(const char* base) {
  string logname;
  form_logfilename(logname);
  string path;
  // The dump goes beside the log: for a log "/var/log/N" the last slash is at 8, the first 9
  // characters "/var/log/" are kept, and base is appended.
  int slash = logname.rfind('/');
  if (slash < 0) {
    dprintfx(D_ALWAYS, "%s: no log directory for the dump file %s.\n", __PRETTY_FUNCTION__,
             base);
    return nullptr;
  }
  path = logname.substr(0, slash + 1);
  path += base;
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and O_CLOEXEC
  // keeps the descriptor out of executed programs.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    dprintfx(D_ALWAYS, "%s: cannot open %s, errno=%d [%s]\n", __PRETTY_FUNCTION__,
             path.c_str(), errno, strerror(errno));
    return nullptr;
  }
  // An existing file keeps its mode on open; make sure only the owner can read the dump.
  fchmod(fd, 0600);
  FILE* f = fdopen(fd, "w");
  // After a successful fdopen() the stream owns the descriptor and fclose() closes it; only on
  // failure must it be closed here.
  if (!f) ::close(fd);
  return f;
}

// ---- peers and machine records ----

int cm::identifyPeer(PeerIdentity& peer) {
  static const char* const who = "virtual int cm::identifyPeer(PeerIdentity&)";
  // The peer is attached to a machine record only when its classification succeeded; the result is
  // 1 when both steps did, else 0.
  return PeerCheck::classify_locked(peer, who) && Machine::attach_peer(peer, ownMachine(), who);
}

void cm::releasePeer(PeerIdentity& peer) {
  Machine::release_peer(peer, "virtual void cm::releasePeer(PeerIdentity&)");
}

void cm::loadMachines() {
  static const char* const who = "void cm::loadMachines()";
  const StanzaTrees* trees = VtConfig::current();
  if (!trees) return;
  // Read once, so that the records filed in this call all carry the same stamp even if the counter
  // moves on meanwhile.
  int32_t pass = VtConfig::global_config_count.load();
  // Reached at its configured address (resolved when the configuration was read).
  VtMachine::loadMachineStanzas(*trees, VtMachine::MASTER_PORT, who,
                                [pass](Machine& m) { m.setConfigCount(pass); });
  // This host's record is chosen once; a later reread of the configuration keeps it.
  if (ownMachine()) return;
  // This host: the machine named like it, else the configuration's "localhost".
  std::string name = trees->local_machine_name();
  if (Machine* self = Machine::get_machine(name.c_str())) {
    // The cast gives null for a record that is not a VtMachine; the reference from get_machine()
    // is then given back.
    setOwnMachine(dynamic_cast<VtMachine*>(self));
    // The process keeps this reference for its life.
    if (!ownMachine()) self->rel_ref(who);
  }
}

// ---- start-up threads ----

void cm::startCollectorConnectionThread() {
  // Port, service and address are filled in before the thread starts, as it works from this
  // ListenInfo.
  collector_listen_info.set_port(collectorStreamPort());
  collector_listen_info.set_service(NegotiatorCollectorService);
  collector_listen_info.set_address(netprocessStreamAddress());
  startStreamConnectionThread(&collector_listen_info);
}

void cm::startThreads() {
  // The configuration is read under its lock: a SIGHUP may reread it meanwhile.
  static const char* const who = "virtual void cm::startThreads()";
  SemaphoreConfig& config_lock = configuration_lock();
  config_lock.pr(who);
  startThreadsLocked();
  config_lock.v(who);
  // Comes after the release because requestScaleAcrossContacts() takes the configuration lock
  // itself.
  if (!startFailed()) requestScaleAcrossContacts();
}

// Reads the cluster's role under the read guard but sends the requests after it has ended. A main
// cluster is never treated as local too, and neither role means nothing is sent.
void cm::requestScaleAcrossContacts() {
  static const char* const who = "void cm::requestScaleAcrossContacts()";
  bool main = false, local = false;
  VtMCluster* own = nullptr;
  {
    ConfigReadGuard g(who);
    VtCluster* c = VtConfig::this_cluster;
    if (c) {
      VtMCluster::setCentralManagerPort(c->negotiator_stream_port());
      main = c->isScaleAcrossMain();
      local = !main && c->isScaleAcrossLocal();
      // The reference that comes with the cluster keeps it valid beyond the guard and is given
      // back after the requests.
      if (main) own = c->getMCluster();
    }
  }
  if (own) {
    own->requestRemoteCMContacts();
    own->rel_ref(who);
  } else if (local) {
    requestMainCMContact();
  }
}

void cm::startClusterUpThread(VtMCluster* c) { ClusterLinks::instance().startClusterUpThread(c); }
void cm::startClusterDownThread(VtMCluster* c) { ClusterLinks::instance().startClusterDownThread(c); }
void cm::startResetClusterThread(VtMCluster* c) { ClusterLinks::instance().startResetClusterThread(c); }

void cm::pollingLocalCM() {
  static const char* const who = "void cm::pollingLocalCM()";
  dprintfx(D_CONFIG, "SA: polling local CMs.\n");
  VtMCluster* own = nullptr;
  {
    ConfigReadGuard g(who);
    if (VtConfig::this_cluster) own = VtConfig::this_cluster->getMCluster();
  }
  if (!own) return;
  for (VtMCluster* c : own->clusters()) {
    // Skips this cluster itself, the main cluster and clusters already up.
    if (c != own && !c->flagIsSet(CLUSTER_SCALE_ACROSS_MAIN) && !c->flagIsSet(CLUSTER_UP)) {
      auto* tx = new PollingLocalCMOutboundTransaction(c);
      // Our own reference keeps the transaction alive through the queue call and the release
      // below, whatever the queue does with its own.
      tx->get_ref(who);
      dprintfx(D_MUSTER, "SA: queue polling request for local CM, %s.\n", c->name().c_str());
      c->forceQueueCM(tx);
      tx->rel_ref(who);
    }
    // Outside the condition, since clusters() hands over a reference for skipped clusters too.
    c->rel_ref(who);
  }
  own->rel_ref(who);
}

void cm::startThreadsLocked() {
  // A listener that cannot start, or a notice that cannot be queued, fails the start: the
  // framework then ends the process with a nonzero status.
  if (startStreamConnectionThread() < 0) return;
  startCollectorConnectionThread();
  // The collector's start returns nothing, so its failure shows only in startFailed().
  if (startFailed()) return;
  if (startUnixConnectionThread() < 0) return;

  if (!sendStartNotice()) return;

  if (Printer::defPrinter() && dprintf_flag_is_set(D_TRANSACTION))
    show_thread_count.update_interval(300000);

  // Comes last, so no scheduling begins unless the listeners run and the start notice is queued.
  startNegotiationThread();
}

bool cm::sendStartNotice() {
  VtMachine* self = ownMachine();
  if (!self) {
    startFailure("%s: the machine record of this host is missing; the start notice cannot "
                 "be sent.\n", myName());
    return false;
  }
  // Queued means accepted for sending, not delivered; the start does not wait for the master.
  if (!self->queueStreamMaster(new CMnotifyTxOut())) {
    startFailure("%s: the start notice to the master could not be queued.\n", myName());
    return false;
  }
  return true;
}

int cm::startNegotiationThread() {
  int rc = Thread::start(Thread::default_attrs, cm::negotiateThread, this, 1, "negotiateThread");
  if (rc < 0) {
    // Without its negotiation thread the daemon cannot schedule: a failed start.
    dprintfx(D_ALWAYS, "Cannot start new negotiation thread. rc = %d.\n", rc);
    startFailure("%s: the negotiation thread could not be started.\n", myName());
  }
  return rc;
}

// ---- signals and shutdown ----

void cm::set_sigs() {
  registerSignal(SIGINT);
  registerSignal(SIGTERM);
  registerSignal(SIGHUP);
  // SIGPIPE: the framework's main already turns it into EPIPE on the failing write.
}

void cm::handleSigint() {
  dprintfx(D_ALWAYS, "Killed by SIGINT\n");
  shutdown();
}

void cm::handleSigterm() {
  dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
  shutdown();
}

void cm::stopCollectorListener() {
  // The thread is cancelled only by the caller that moves the state from running to stopped, so a
  // second call cannot cancel it again; thread_started() guards against using a thread id that was
  // never set.
  if (collector_listen_info.change_state(ListenInfo::LISTEN_RUNNING, ListenInfo::LISTEN_STOPPED) &&
      collector_listen_info.thread_started())
    pthread_cancel(collector_listen_info.thread_id());
  collector_listen_info.close();
}

bool cm::awaitShutdownNotice(Event& done, int bound_ms) {
  int value = 0;
  // An event posted already needs no wait; after that, any result of timed_wait() other than 1
  // counts as not posted.
  if (done.posted()) return true;
  return done.timed_wait(bound_ms, value) == 1;
}

bool cm::queueShutdownNotice(Event& done) {
  static const char* const who = "void cm::shutdown()";
  VtMCluster* main = nullptr;
  {
    ConfigReadGuard g(who);
    if (VtConfig::this_cluster) main = VtConfig::this_cluster->getMainCluster();
  }
  if (!main) return false;
  auto* tx = new LocalCMShutdownOutboundTransaction(&done, string());
  tx->get_ref(who);
  // The result is kept before the references are dropped. False promises the caller that nothing
  // will post done, so it may free the event at once.
  const bool queued = main->queueCM(tx) != 0;
  tx->rel_ref(who);
  main->rel_ref(who);
  return queued;
}

void cm::shutdown() {
  // Set before the event is posted, so that the negotiation thread finds stopping() true when it
  // wakes.
  stopping_.store(true);
  negotiator_cycle_event.do_post(1);
  if (isScaleAcrossLocal()) {
    // A notice still queued when the wait gives up may post the event later: the event is
    // then left to the ending process.
    Event* done = new Event();
    // The event is freed in two cases: the notice was not queued, or it was queued and posted in
    // time. If 30 seconds pass without a post, the event is kept, because the queued notice still
    // points to it.
    if (!queueShutdownNotice(*done) || awaitShutdownNotice(*done)) delete done;
  }
  endProcess(0);
}

void cm::endProcess(int status) {
  // The qualified name calls the base version directly; a plain shutdown() would dispatch to
  // cm::shutdown() and come back here without end.
  VtNetProcess::shutdown();
  stopCollectorListener();
  if (Printer* p = Printer::defPrinter()) {
    // Flushed before printing is disabled, so that the last messages still reach the log.
    p->flushPrint();
    p->disablePrint();
  }
  // The negotiation, timer and connection threads still run: ending without the static
  // destructors keeps them from meeting half-destroyed process-wide objects.
  fflush(nullptr);
  ::_exit(status);
}
