// Schedd: the process object of Vantrel_schedd, the daemon that queues the jobs of its host.
// It takes submissions on its local socket and over TCP (SubmitJob), numbers each job, keeps
// it in its spool directory and reads the spool back when it starts, so that no job is lost
// or held twice across a restart.
//
// It takes the central manager's start orders, orders the startd of each of the step's
// machines to run it, follows the step with status orders and reports Starting, Started and
// the step's end to the central manager; every change of a step's run is in the job's
// spool file before anything acts on it.
//
// A change is queued to the spool's writer under _jobs_lock (ScheddSpool group-commits
// them). Transactions decided with it wait, in their order, until every store queued
// before them is on disk; an order that stored (a submission, a start order) is answered
// only then. No thread waits for the disk holding _jobs_lock, except the seldom orders
// that undo their change when it cannot be stored.
//
// Lock order: _drain_lock, the configuration lock, then _jobs_lock, then the negotiator
// queue's own lock or the spool's queue lock; _send_lock before the spool's queue lock;
// _settings_lock is a leaf. Transactions are queued only after _jobs_lock and _send_lock
// are released.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "model/CentralManagerQueue.h"
#include "net/PeerDirectory.h"
#include "peers/schedd/ScheddScaleAcross.h"
#include "peers/schedd/ScheddSpool.h"
#include "peers/schedd/StepMail.h"
#include "process/VtNetProcess.h"
#include "sync/Mutex.h"
#include "util/UiList.h"

class FairShareHashtable;
class FairShareTimer;
class Job;
class ScheddFairShare;
class ScheddReservations;
class VtStream;
class Machine;
class MachineQueue;
class OutboundTransAction;
class Step;
class StepOrder;
class StepReport;
class StepStatusTimer;
class VtModifyParms;

// What a submission asks the schedd to hold.
struct SubmitRequest {
  Job* job = nullptr;   // borrowed; the schedd takes its own reference when it queues it
  std::string file_name, file_text, monitor_program, monitor_argument, cluster_list, cluster_option;
};

class Schedd : public VtNetProcess, public PeerDirectory {
 public:
  static Schedd* theSchedd;

  Schedd();
  ~Schedd() override;

  void initialize(int argc, char** argv) override;
  void config() override;
  void set_sigs() override;
  // The local-socket and stream listeners; then the report (23), the reset (22) and the
  // jobs read back from the spool (7) to the central manager, in that order.
  void startThreads() override;
  // The machine's address when its stanza gives its own, else every address.
  const char* netprocessStreamAddress() override { return _listen_address.c_str(); }

  const char* myName() override { return "Vantrel_schedd"; }
  const char* netprocessService() override { return "Vantrel_schedd"; }
  const char* netprocessUnixPath() override;
  int netprocessStreamPort() override { return _stream_port; }
  void form_logfilename(string& name) override { name = _log_path.c_str(); }
  string* get_debugflags() override { return &_debug_flags; }
  int get_max_log_size() override { return _max_log; }
  int transactionOrigin() override { return 1; }
  // Rereads the configuration (a faulty one leaves the one in force) and logs it; the
  // jobs held stay as they are.
  void handleSighup() override;
  // The periodic reports stop before the listeners and the process end.
  void shutdown() override;

  int identifyPeer(PeerIdentity& peer) override;
  void releasePeer(PeerIdentity& peer) override;

  // Queues a submission for the account uid: the job gets its number and name, the owner
  // of that uid whatever the record states, and is in the spool before this returns 0.
  // Otherwise nonzero with the reason in message, and nothing is kept. A queued job is then
  // handed to the central manager (JobNew).
  int submit(const SubmitRequest& request, uid_t uid, int32_t& number, std::string& message);

  // Queues a transaction to the central manager named first in the configuration; without
  // one it is logged and dropped. 1: queued.
  int queueNegotiator(OutboundTransAction* tx);
  // The hand-over (JobNew) of job name: the central manager took it, or it was given up
  // (the queue's attempts failed or the central manager refused it), when it is handed over
  // again after a pause that doubles up to MAX_HANDOVER_PAUSE.
  void handOverTaken(const std::string& name);
  void handOverFailed(const std::string& name);
  static constexpr int MAX_HANDOVER_PAUSE = 600;

  // Routes every held job on the stream; count is how many, carried the steps whose
  // refused end report went with them. 0 when the stream failed.
  int routeAllJobs(VtStream& s, int& count, std::vector<std::string>& carried);
  // The send-all reply that carried these refused ends was sent whole.
  void allJobsSent(const std::vector<std::string>& carried);
  // Calls fn with the held job named name, under the jobs lock (fn takes no other lock of
  // the schedd); false when no such job is held.
  bool withHeldJob(const std::string& name, const std::function<void(Job&)>& fn);
  // withHeldJob for the central manager of cluster: a scale-across step whose share there
  // has started is shown to fn as it is on that cluster (the share's state, dispatch time
  // and placement), and restored after fn, so that a copy sent again is never placed or
  // started there a second time.
  bool withHeldJobAsOn(const std::string& name, const std::string& cluster, const std::function<void(Job&)>& fn);
  // The enable order (118), which the central manager sends once it has taken in the
  // send-all reply: a refused end that reply carried is delivered; one refused after the
  // reply went is sent again by the next look at the steps. While the schedd is drained
  // nothing is delivered: the reply may have been dropped.
  void negotiatorEnabled();
  // True when the peer is a central manager of the configuration.
  bool isCentralManager(const PeerIdentity& peer);
  // True when the peer is the master of this schedd's machine (a local daemon, or a TCP
  // peer in the master role whose credential names this machine).
  bool isOwnMaster(const PeerIdentity& peer);
  // The master's notice (67) of the central manager's name: the queues go there and the
  // schedd reports and asks to be reset as at its start, so that a central manager that
  // restarted takes its jobs back.
  void centralManagerChanged(const std::string& name);

  // ---- the master's orders ----
  // The schedd state the central manager is told (23): its schedd available, drained and
  // holding no job, or drained while it still holds jobs.
  enum ScheddState : int32_t { AVAILABLE = 0, DRAINED = 1, DRAINING = 2 };
  static const char* stateName(int32_t state);
  // Drain (on, 45) or resume (46) from the master of this machine. Drained, the schedd
  // takes no new job and hands none over; the jobs it holds stay and its running steps go
  // on. The mark is kept in the spool, so that the schedd starts again drained, until it is
  // resumed. The central manager is told each state as it comes; a resume also asks to be
  // reset, so that the central manager takes the jobs back.
  void drain(bool on);
  bool drained();
  int32_t scheddState();
  // Tells the central manager the schedd state when it has changed since it was told.
  void reportState();
  // Job accounting (113) and reservation accounting (145), switched by the master; the
  // flags have the configuration's masks (A_ON, A_RES) and start as `ACCT` sets them at
  // every read of the configuration.
  enum : int32_t { ACCOUNTING = 0x1, RESERVATION_ACCOUNTING = 0x8 };
  void setAccounting(int32_t which, bool on);
  int32_t accountingFlags() const { return _accounting.load(); }

  // ---- running steps ----
  // Per node of a step, in the step's order: its machines with the node's instances there.
  using Placement = StepPlacement;
  // The central manager's start order: step id, dispatched at dispatch_time, on machines (in
  // the step's order), its nodes placed as placement says. 1 taken: stored in the job's
  // spool file with its placement (which a send-all carries), then Starting is reported
  // and each machine's startd is ordered to run the step. 0 refused (why in why). The same
  // order again (same dispatch time) is taken and changes nothing. A Ketra step's partition
  // (ktPartition, empty for others) is kept with the step and set in its tasks' environment
  // as VT_KT_PARTITION.
  int takeStartOrder(const std::string& id, int32_t dispatch_time,
                     const std::vector<std::string>& machines, const Placement& placement,
                     std::string& why, const std::string& ktPartition = std::string());
  // ---- another cluster's share of a scale-across step (ScheddRemoteShare.cpp) ----
  // The start order (109) of cluster's central manager for its share of step id, dispatched
  // there at dispatch_time: 1 taken, Starting reported to that central manager (179) and each
  // of the share's machines' startds ordered to run its tasks, numbered after the tasks of
  // this cluster's share of the step. 0 refused (why). The same order again is taken and
  // changes nothing. The share is kept in its job's spool file "share.<number>" at each
  // change, and followed again by a restarted schedd. Its reports go to that cluster's
  // central manager (174 to 179); while it runs, the end of the step's own share waits, so
  // that the step ends once both have ended.
  int takeRemoteShare(const std::string& id, const std::string& cluster, int32_t dispatch,
                      const ScheddScaleAcross::RemoteShareOrder& share, std::string& why);
  // The shares of the spool's share files, taken up again at start-up (after the jobs): a
  // file that cannot be read, or a share of no held scale-across step, is moved into "bad"
  // and logged. The number of shares taken up.
  int recoverShares();
  // A connection from another cluster's startd: a MUNGE-proven daemon (root or VantrelUserid)
  // speaking for a machine of a share this schedd follows, from one of that machine's
  // addresses. True when it is one (its end reports, 255, are heard).
  bool isShareStartd(const PeerIdentity& peer);
  // The sender of an end report (255) for step id from machine: 1 for a machine of this
  // configuration, 1 with cluster set for another cluster's machine of that step's share,
  // else 0 with why.
  int stepEndSender(const std::string& machine, const std::string& id, std::string& cluster, std::string& why);
  // The central manager's terminate order (mode 0 remove, 1 vacate, 2 vacate and user hold,
  // 3 vacate and system hold): 1 taken, 0 refused (why in why). A running step's startds
  // kill its processes; the step is reported removed or vacated once they have ended.
  int terminateStep(const std::string& id, const std::string& requester, int32_t mode,
                    std::string& why);
  // Test only, off unless VANTREL_TEST_HOLD_PREEMPT_ORDER names a file when the schedd
  // starts: while that file is missing, the first preempt order (95) is acknowledged and carried
  // out on a thread of its own once the file exists (at most 300 s later), so that a test
  // can let the step end before its order takes effect. True when the order was deferred
  // so (its acknowledgement is 1); logged on both sides of the wait.
  bool deferPreemptOrderForTest(const std::string& id, const std::string& preemptor, int32_t method);
  // Test only, off unless VANTREL_TEST_HOLD_STARTED is "<step id>:<file>" when the schedd
  // starts: that step's started report to the central manager is sent once the file
  // exists (at most 300 s later, from a thread of its own), so that a test sees the step
  // Starting at the central manager. True when the report was taken so; logged.
  bool deferStartedReportForTest(const std::string& id, OutboundTransAction* report);
  // Test only, off unless VANTREL_TEST_STOP_AFTER_PART_END names a file that does not
  // exist when a startd reports a step's part ended: once that change is on disk the file
  // is made and the schedd kills itself, before the step's own end is stored. Logged.
  void stopAfterPartEndForTest(const std::string& id, ScheddSpool::Ticket stored);
  // ---- the central manager's other orders about a step: 1 taken, 0 refused (why in why) ----
  // Flags (4): the step's flag word (its hold bits among them) and hold times, stored.
  int setFlags(const std::string& id, uint32_t flags, int32_t user_hold_total,
               int32_t user_hold_start, int32_t system_hold_start, std::string& why);
  // Priority (5): the step's user priority, stored.
  int setPriority(const std::string& id, int32_t priority, std::string& why);
  // Modify (35): the change the central manager accepted is applied to the step and stored
  // (a journal record of the whole job); a running step whose wall clock limits changed has
  // each of its machines' startds told the new limits (256) once that is on disk. 1 applied,
  // 0 nothing changed (why in why: the step is not held, or the change is not kept here).
  int modifyStep(const VtModifyParms& order, std::string& why);
  // Not run (65): a step that does not run ends as Not Run with the text as its reason.
  int notRun(const std::string& id, const std::string& text, std::string& why);
  // Eligibility time (235): logged; the schedd keeps no such time.
  int eligible(const std::string& id, int32_t when, std::string& why);
  // Machine down (2): each named machine of the running step is asked for the step at once;
  // one whose startd gives no answer has lost its part, and the step is vacated.
  int machinesDown(const std::string& id, const std::vector<std::string>& machines,
                   std::string& why);
  // Preempt (95): method 0 stops the step's processes (reported Preempted once every
  // startd did), 1 vacates, 2 removes, 3 vacates and holds by the system, 4 by the user.
  int preemptStep(const std::string& id, const std::string& preemptor, int32_t method,
                  std::string& why);
  // Resume (96): a suspended step's processes go on (reported Resumed once every startd
  // did).
  int resumeStep(const std::string& id, std::string& why);
  // What machine's startd answered a suspend (resume false) or resume order: ok 1 done.
  void signalAnswered(const std::string& id, const std::string& machine, bool resume, int ok);
  // A status order to machine got no answer.
  void statusUnanswered(const std::string& id, const std::string& machine);
  // A record whose code the schedd does not know ends its connection.
  bool closeOnUnknownCode() override { return true; }

  // What the startd of machine answered to a start or status order.
  void startdAnswered(const std::string& machine, const StepReport& report);
  // An order to machine's startd about step id is no longer under way.
  void startdOrderDone(const std::string& id, const std::string& machine);
  // A remove order to machine's startd got no answer: it is given again.
  void removeUnanswered(const std::string& id, const std::string& machine);
  // A report to the central manager is no longer under way; answered: it got an answer,
  // taken: the answer was 1. An end the central manager refused stays owed until a
  // send-all has carried it (negotiatorEnabled); the schedd asks to be reset for it when
  // it has not already.
  void reportDone(const std::string& id, int code, int answered, int taken);
  // Orders the status of every running step from its startds, orders again a start no
  // startd knows, and sends again the end reports not yet delivered.
  void pollSteps();

  // ---- a step's end ----
  // Called once for each ended run (completed, removed, vacated or rejected: run.report
  // says which) under _jobs_lock, once its end is decided and stored and before its report
  // is queued: total is what the run's processes used on all its machines (the startds'
  // reports summed), cpu_seconds its user and system time. The job accounting of the run
  // is done here; it takes no lock but leaves and waits for nothing.
  void stepAccounting(const SpooledJob& job, const SpooledStep& run, const StepRusage& total,
                      double cpu_seconds) VT_REQUIRES(_jobs_lock);

  // ---- fair share ----
  // The table of the steps' CPU seconds per user and group (null before the configuration
  // is read). While the configuration has fair share on, the schedd asks the central
  // manager for its FAIR_SHARE_INTERVAL (19) at start and every SCHEDD_STEP_STATUS_INTERVAL
  // seconds, and sends its whole table (153) after each answer above 0, after step ends (at
  // most once a second) while the last answer was above 0, and again after an ack of -1.
  ScheddFairShare* fairShare() { return _fair_share.get(); }
  // Queues the 19 (when fair share is on).
  void sendScheddInfo();
  // The central manager's answer to 19 (its FAIR_SHARE_INTERVAL, 0 off) and to 153.
  void fairShareAnswered(int32_t interval);
  void fairShareAcked(int32_t ack);
  // The central manager's order (155): RESET empties the table, RESTORE makes it a copy of
  // table; either is saved. 0 done (a failed save is logged and tried again), -1 not.
  int32_t fairShareOrder(int32_t order, FairShareHashtable* table);
  // Each second: saves a changed table, sends one that is due.
  void fairShareTick();
  // The 19 or the 153 under way is done: one of each is under way at a time.
  void scheddInfoDone() { _fs_info_busy = false; }
  void fairShareSendDone() { _fs_send_busy = false; }

  // ---- advance reservations (ScheddReservations.cpp) ----
  // The reservations this schedd stores (null before the configuration is read).
  ScheddReservations* reservations() { return _reservations.get(); }
  // The central manager's bind order (126): the step's reservation id (empty: unbound),
  // kept in its job's spool file. 1 taken once on disk, 0 refused (why).
  int bindStep(const std::string& id, const std::string& reservation, int32_t method,
               std::string& why);

  // ---- moving a job to another cluster (ScheddMove.cpp) ----
  // The central manager's move order for job name to cluster: ScheddMove::MOVED once the
  // other cluster stored it (its steps here end as Removed, reported); NOT_MOVED, nothing
  // changed (why says why); NOT_KNOWN, the other cluster did not answer: the job is kept
  // here, as it was.
  int32_t moveJob(const std::string& name, const std::string& cluster, const std::string& requester,
                  std::string& why);
  const std::string& hostName() const { return _host_name; }
  // The listener of other clusters' requests (ScheddRemote::startInboundListener).
  InetListenInfo& inboundListenInfo() { return _inbound_listen; }
  // The configured step-notification program (STEP_NOTIFY_PROGRAM); empty: none. Takes
  // only a leaf lock: it may be called under _jobs_lock.
  std::string stepNotifyProgram();
  int jobCount();
  // Calls f under _jobs_lock with the held jobs in the order they were taken; f must not
  // take the configuration lock or wait for anything (the job query routes its answer
  // into memory there and writes it after).
  void withHeldJobs(const std::function<void(const std::vector<SpooledJob*>&)>& f);
  // The spool's jobs, read back at start-up (and by the tests): the highest number read.
  int recoverSpool();

 private:
  void readSettings();
  // The schedd's report (23) and reset (22) to the central manager.
  void announce();
  // After a SIGHUP's reread, under the configuration lock: takes what can change while the
  // schedd runs, logs the rest as kept until a restart.
  void rereadSettings();
  // STEP_NOTIFY_PROGRAM of the configuration in force (under the configuration lock).
  void takeStepNotifyProgram();
  // MAIL of the configuration in force (under the configuration lock): the mailer of the
  // step mails; unset, none is sent (said once).
  void takeMailer();
  void sayMailer();
  // Queues the mail of event of step id when its notification asks for one (detail: what
  // the mail says of the event).
  void mailStepLocked(const SpooledJob& job, const std::string& id, StepMail::Event event,
                      const std::string& detail) VT_REQUIRES(_jobs_lock);
  // The spooling part of submit, under _jobs_lock; given is the number it took (0 none).
  int spoolJob(const SubmitRequest& request, uid_t uid, int32_t& number, int32_t& given,
               std::string& message);
  // The submission that took number has ended (job null: refused): the hand-overs of the
  // queued jobs go in the order of their numbers.
  void handOverInOrder(int32_t number, Job* job);
  // Hands over again the jobs whose hand-over failed and whose pause has passed.
  void retryHandOvers();
  // Queues job's hand-over; one that cannot be queued is tried again later.
  void handOver(Job* job);

  int32_t stateLocked() VT_REQUIRES(_jobs_lock);
  // The report of the schedd state when it differs from the one last told; null when not.
  OutboundTransAction* stateReportIfChanged();

  // Transactions decided under _jobs_lock, queued after it.
  struct Send {
    std::string machine;   // the startd of this machine; empty: the central manager
    std::string step;
    OutboundTransAction* tx = nullptr;
    // Not empty (machine empty): the central manager of that other cluster.
    std::string cluster = std::string();
  };
  // Another cluster's share of a step: the run of its tasks there, its own tasks (numbered
  // after the step's own share once that is taken) and whether its start orders wait for
  // that share's tasks (ScheddScaleAcross::SpooledShare, what the spool keeps).
  struct RemoteShare : ScheddScaleAcross::SpooledShare {
    // Unanswered status orders in a row per machine of the share.
    std::map<std::string, int> silent;
  };
  // Writes the shares of the job that holds step id to its share file (removed once it holds
  // none), when they changed since they were last written.
  void storeSharesLocked(const std::string& id) VT_REQUIRES(_jobs_lock);
  // The share file of job number is removed (its job leaves).
  void dropSharesLocked(int32_t number) VT_REQUIRES(_jobs_lock);
  // The share of step id that holds machine; null when none does.
  RemoteShare* shareOfMachineLocked(const std::string& id, const std::string& machine)
      VT_REQUIRES(_jobs_lock);
  // What a startd of a share's machine answered: true when machine is a share's (handled).
  bool shareAnswered(const std::string& machine, const StepReport& report);
  bool shareOrderDone(const std::string& id, const std::string& machine);
  bool shareRemoveUnanswered(const std::string& id, const std::string& machine);
  // A status order to a share's machine got no answer: true when machine is a share's
  // (handled). A started machine silent SHARE_DOWN_SILENT times in a row is down.
  bool shareStatusUnanswered(const std::string& id, const std::string& machine);
  static constexpr int SHARE_DOWN_SILENT = 2;
  // Moves a share on after a change of its machines, as progressLocked a run; once it has
  // ended, its end report goes and the step's own end, when it waited, is reported.
  void shareProgressLocked(RemoteShare& share, std::vector<Send>& out) VT_REQUIRES(_jobs_lock);
  // The step's own share was taken with own_tasks: a share that waited for it is ordered,
  // its tasks numbered after those.
  void releaseWaitingShareLocked(const std::string& id, const std::vector<std::string>& own_tasks,
                                 std::vector<Send>& out) VT_REQUIRES(_jobs_lock);
  // Sends the share's start orders with the step's whole task list.
  void orderShareLocked(RemoteShare& share, const StepOrder& order, const std::vector<std::string>& tasks,
                        std::vector<Send>& out) VT_REQUIRES(_jobs_lock);
  // A share ended (completed or removed) and its end reported: the copy on its cluster is
  // ended, and goes so when sent again (withHeldJobAsOn) while the step's job is held.
  void shareEndedLocked(const RemoteShare& share, const std::string& id, int32_t report) VT_REQUIRES(_jobs_lock);
  // Status orders to the share's machines, at each look at the steps.
  void pollSharesLocked(std::vector<Send>& out) VT_REQUIRES(_jobs_lock);
  // The terminate order of the step reaches its shares: their processes are killed.
  void terminateSharesLocked(const std::string& id, int32_t mode, std::vector<Send>& out)
      VT_REQUIRES(_jobs_lock);
  // A share of step id has not ended: the step's own end report waits.
  bool shareRunningLocked(const std::string& id) VT_REQUIRES(_jobs_lock) { return _shares.count(id) > 0; }
  // Queues the transactions once every store queued until now is on disk (out is emptied).
  void send(std::vector<Send>& out);
  // The transactions join the sender's list, behind every one decided before them (out is
  // emptied); send, after _jobs_lock is let go, queues them.
  void enqueueLocked(std::vector<Send>& out) VT_REQUIRES(_jobs_lock);
  // _jobs_lock held for a decision: what it put in out joins the sender's list before the
  // lock is let go, so that reports decided on two threads leave in the order decided.
  class VT_SCOPED_CAPABILITY DecisionLock {
   public:
    DecisionLock(Schedd& s, std::vector<Send>& out) VT_ACQUIRE_CAPABILITY(s._jobs_lock)
        : _s(s), _out(out), _g(s._jobs_lock) {}
    ~DecisionLock() VT_RELEASE_CAPABILITY() { _s.enqueueLocked(_out); }
    DecisionLock(const DecisionLock&) = delete;
    DecisionLock& operator=(const DecisionLock&) = delete;

   private:
    Schedd& _s;
    std::vector<Send>& _out;
    MutexGuard _g;
  };
  // Queues the waiting transactions whose stores are on disk, in their order.
  void sendReady();
  void queueNow(std::vector<Send>& out);
  // The sender thread: runs sendReady when a spool batch has ended. The spool's writers
  // only wake it, so that no writer waits for a lock (a queue's, the configuration's) while
  // a thread holding _jobs_lock waits for that writer.
  void senderMain();
  void wakeSender();
  void loadMachines();
  SpooledJob* findStepLocked(const std::string& id, Step*& step) VT_REQUIRES(_jobs_lock);
  // The same; when the step is not held, `why` says so.
  SpooledJob* findStepLocked(const std::string& id, Step*& step, std::string& why)
      VT_REQUIRES(_jobs_lock);
  // A job joins or leaves _jobs and the step index.
  void holdLocked(SpooledJob* job) VT_REQUIRES(_jobs_lock);
  void dropLocked(SpooledJob* job) VT_REQUIRES(_jobs_lock);
  // Queues the store of a change of step (with its run, when it has one) of job: its
  // ticket, 0 when it cannot be queued (logged).
  ScheddSpool::Ticket storeLocked(SpooledJob& job, const Step& step, const SpooledStep* run)
      VT_REQUIRES(_jobs_lock);
  // Stores the change and waits for it, still under _jobs_lock (the orders that are seldom
  // and undo their change when it cannot be stored): 0, or -1 (logged).
  int saveLocked(SpooledJob& job, const Step& step, const SpooledStep* run)
      VT_REQUIRES(_jobs_lock);
  // The start order of a step of job; 0 when it cannot be made (why in why).
  int buildOrder(const SpooledJob& job, Step& step, StepOrder& order, std::string& why);
  // Moves a run on after a change of its machines: Started once all run, the processes
  // killed where the step is to end, and its end once every machine has ended.
  // The machines' side of a run's progress: whether every machine started, whether every
  // one ended, and which one failed to start first; when the run is to end (a failed start or a terminate order)
  // what still runs of it is killed and true is answered: the caller goes no further.
  static bool machinesProgress(SpooledStep& run, std::vector<Send>& out, bool& started, bool& ended,
                               const SpooledStep::Machine*& failed);
  void progressLocked(SpooledJob& job, SpooledStep& run, Step& step, std::vector<Send>& out)
      VT_REQUIRES(_jobs_lock);
  // A run has ended (its end report is decided and stored): logs it and queues the report.
  void stepEndedLocked(SpooledJob& job, SpooledStep& run, std::vector<Send>& out)
      VT_REQUIRES(_jobs_lock);
  // The final report of run is delivered: the run waits for its next start order, or the
  // job leaves the spool once all its steps are done (job may be deleted).
  void endDeliveredLocked(SpooledJob* job, SpooledStep& run, Step& step, std::vector<Send>& out)
      VT_REQUIRES(_jobs_lock);
  // The end report of run (a new transaction).
  OutboundTransAction* endReport(const SpooledStep& run);
  // The run of step id in job, made (idle) when the step was never ordered to start.
  SpooledStep& runOfLocked(SpooledJob& job, const std::string& id) VT_REQUIRES(_jobs_lock);
  // Stops (resume false) or continues the processes of a running run on each machine.
  void signalRunLocked(SpooledStep& run, bool resume, std::vector<Send>& out)
      VT_REQUIRES(_jobs_lock);
  // Removes job when all its steps are done: from the spool and from _jobs (true; job is
  // deleted).
  bool retireIfDoneLocked(SpooledJob* job) VT_REQUIRES(_jobs_lock);

  std::string _host_name;
  std::string _test_hold_preempt_order;   // see deferPreemptOrderForTest
  std::atomic<bool> _test_hold_used{false};   // only the first order is held
  std::string _test_hold_started_step, _test_hold_started_file;   // see deferStartedReportForTest
  std::string _test_stop_after_part_end;   // see stopAfterPartEndForTest
  std::string _listen_address;
  std::string _log_path;
  std::string _unix_path;
  int _stream_port = 0;
  InetListenInfo _inbound_listen;
  string _debug_flags;
  int _max_log = 0;
  std::unique_ptr<ScheddSpool> _spool;
  // Declared after the spool: destroyed before it.
  std::unique_ptr<ScheddReservations> _reservations;
  Machine* _own = nullptr;
  // The central manager's stream queue, made on first use.
  CentralManagerQueue _negotiator_queue{"negotiator queue", CentralManagerQueue::NEGOTIATOR_STREAM};

  // A leaf: nothing is taken while it is held.
  Mutex _settings_lock;
  std::string _step_notify_program VT_GUARDED_BY(_settings_lock);
  int _step_status_interval = 10;
  std::atomic<int> _start_timeout{300};
  std::unique_ptr<StepStatusTimer> _step_status_timer;
  // Fair share: the table, the last 19 answer, a 153 due after step ends or an ack of -1,
  // when the last 153 was queued (monotonic milliseconds) and the timer of fairShareTick.
  std::unique_ptr<ScheddFairShare> _fair_share;
  std::atomic<int32_t> _fs_interval{0};
  std::atomic<bool> _fs_due{false};
  std::atomic<int64_t> _fs_sent_at{0};
  std::atomic<bool> _fs_info_busy{false}, _fs_send_busy{false};
  std::unique_ptr<FairShareTimer> _fair_share_timer;
  // Queues the 153; saves the table when it changed.
  void sendFairShare();
  void saveFairShare();
  // MAIL is set; the mails of the steps' events and the thread that sends them.
  std::atomic<bool> _mailer_set{false};
  // The unset MAIL was logged; the log is open (both at start-up or under the
  // configuration lock).
  bool _mailer_unset_said = false;
  bool _log_open = false;
  StepMail _mail;

  // Transactions waiting for the stores before them (each with the last ticket then).
  Mutex _send_lock;
  std::deque<std::pair<ScheddSpool::Ticket, Send>> _waiting VT_GUARDED_BY(_send_lock);
  bool _sending VT_GUARDED_BY(_send_lock) = false;   // one thread queues them at a time
  bool _batch_ended VT_GUARDED_BY(_send_lock) = false;
  bool _sender_stopping VT_GUARDED_BY(_send_lock) = false;
  std::condition_variable_any _sender_wake;
  std::thread _sender;

  // Hand-overs: the submissions ended, by number, waiting for those before them (null:
  // refused), the next number due, and the jobs to hand over again with their next time and
  // pause. A leaf: nothing is taken while it is held.
  Mutex _handover_lock;
  std::map<int32_t, Job*> _handover_ready VT_GUARDED_BY(_handover_lock);
  int32_t _handover_next VT_GUARDED_BY(_handover_lock) = 1;
  bool _handing_over VT_GUARDED_BY(_handover_lock) = false;
  struct HandOverRetry {
    int64_t due = 0;
    int pause = 0;
  };
  std::map<std::string, HandOverRetry> _handover_retry VT_GUARDED_BY(_handover_lock);

  Mutex _jobs_lock;
  UiList<SpooledJob> _jobs VT_GUARDED_BY(_jobs_lock);
  // Each held step by its id, with its job.
  std::unordered_map<std::string, std::pair<SpooledJob*, Step*>> _steps VT_GUARDED_BY(_jobs_lock);
  int32_t _next_number VT_GUARDED_BY(_jobs_lock) = 1;
  // End reports the central manager refused, by step id: true once a send-all reply
  // carried the step's end. Not resent at the polls meanwhile.
  std::unordered_map<std::string, bool> _refused VT_GUARDED_BY(_jobs_lock);
  // Other clusters' shares of the held steps, by step id (one share a step).
  std::map<std::string, RemoteShare> _shares VT_GUARDED_BY(_jobs_lock);
  // The bytes last written to each job's share file, by job number.
  std::map<int32_t, std::string> _share_bytes VT_GUARDED_BY(_jobs_lock);
  // Shares that have ended, by step id: the cluster, the share's state there and placement.
  struct EndedShare {
    std::string cluster;
    int state = 0;
    int32_t dispatch_time = 0;
    std::vector<std::string> machines;
    std::vector<std::vector<std::pair<std::string, int32_t>>> placement;
  };
  std::map<std::string, EndedShare> _ended_shares VT_GUARDED_BY(_jobs_lock);
  // Jobs being handed to another cluster: no start order is taken for them.
  std::set<std::string> _moving VT_GUARDED_BY(_jobs_lock);
  // The schedd asked to be reset (22) and no enable order (118) has come since.
  bool _reset_pending VT_GUARDED_BY(_jobs_lock) = false;
  // Drained by the master; the schedd state last told the central manager (-1 none).
  bool _drained VT_GUARDED_BY(_jobs_lock) = false;
  int32_t _told_state VT_GUARDED_BY(_jobs_lock) = -1;
  std::atomic<int32_t> _accounting{0};
  // One drain or resume at a time, taken before _jobs_lock.
  Mutex _drain_lock;
};
