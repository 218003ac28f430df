// Startd: the process object of Vantrel_startd. It runs the steps the schedd orders on
// this machine (StepRunner), reports them, and reports its machine (CPUs, MCMs, cores,
// memory, state, configured adapters, run policy) to the central manager at start and whenever that
// changes. It takes the drain, suspend, resume and class orders of its machine's master,
// which it passes on to the central manager, the master's accounting event, and the
// central manager's resume and flush; it tells the central manager when it stops.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/CentralManagerQueue.h"
#include "net/PeerDirectory.h"
#include "process/VtNetProcess.h"
#include "sync/Mutex.h"

class MachineQueue;
class OutboundTransAction;
class StepOrder;
class StepReport;
class StepRunner;
class VtConfig;
class ZormStat;
class CtlParms;
class CkptUpdateData;
class QuindleCkptParms;

class Startd : public VtNetProcess, public PeerDirectory {
 public:
  static constexpr int DEFAULT_STREAM_PORT = 9611;
  // START of a machine that gives none: always true.
  static constexpr const char* DEFAULT_START = "1 == 1";
  // The class of data-staging steps, served by the data-staging starters.
  static constexpr const char* kDataStageClass = "data_stage";
  static Startd* theStartd;

  Startd();
  ~Startd() override;

  void initialize(int argc, char** argv) override;
  void usage() override;
  void config() override;
  void set_sigs() override;
  void startThreads() override;

  const char* myName() override { return "Vantrel_startd"; }
  const char* netprocessService() override { return "Vantrel_startd"; }
  int netprocessStreamPort() override { return _stream_port; }
  const char* netprocessUnixPath() override;
  void form_logfilename(string& name) override { name = _log.c_str(); }
  string* get_debugflags() override { return &_debug_flags; }
  int transactionOrigin() override { return 2; }
  // The first address of the machine's stanza when it gives its own `address` (one
  // machine of several on a host); else every address.
  const char* netprocessStreamAddress() override { return _listen_address.c_str(); }
  // Both stop the startd: its steps are killed and the central manager told (27).
  void handleSigterm() override;
  void handleSigint() override;

  int identifyPeer(PeerIdentity& peer) override;
  void releasePeer(PeerIdentity& peer) override;

  // ---- steps ----
  // Starts the ordered step; report is its state afterwards (Running or Start failed).
  // schedd_machine, when not empty, is the machine whose schedd sent the order: it is told
  // of the step's end as soon as the program has been reaped (255); schedd_remote: that
  // schedd is another cluster's, reached at its host's name and SCHEDD_STREAM_PORT.
  void startStep(const StepOrder& order, StepReport& report,
                 const std::string& schedd_machine = std::string(), bool schedd_remote = false);
  // Kills the step's process group: 0, or -1 when no such step runs.
  int removeStep(const std::string& id, const char* why);
  // The schedd's new wall clock limits of a running step (256): its run is killed at the
  // new hard limit (seconds from its start; -1 none, 2147483647 or more unlimited). 1, or 0
  // when no such step runs.
  int changeLimit(const std::string& id, int64_t hard, int64_t soft);
  // Most milliseconds a step's watcher waits before it looks at the step's limit again.
  static constexpr int WATCH_SLICE_MS = 1000;
  // Sends sig (SIGSTOP, SIGCONT) to the step's process group: 0, or -1 when no such step
  // runs.
  int signalStep(const std::string& id, int sig);
  // The central manager's verify order: logs each step held and its state, then reports
  // the machine again (its running steps counted anew).
  void verifySteps();
  // SIGHUP: rereads the configuration (a faulty one leaves the one in force); takes the
  // debug categories, the peer settings, the machine's features and simulated sizes, logs
  // what is taken only at start-up, and reports the machine again.
  void handleSighup() override;
  // The step's report; state Unknown when the startd has no such step.
  StepReport stepReport(const std::string& id);
  int runningSteps();
  // The workload statistics of a step (ZormStat, 249): VtQueryZormStat::OK with its
  // figures, NOT_ENFORCED when the configuration does not enforce consumable resources
  // (ZORM false), NOT_RUNNING when the step does not run here.
  int32_t workload(const std::string& id, ZormStat& out);

  // ---- checkpoints (StartdCkpt.cpp) ----
  // The checkpoint order (94) for the running run of step id dispatched at dispatch_time,
  // when that run runs here: true with the order filled and the machine whose schedd
  // ordered the step in schedd; false with why.
  bool ckptOrderFor(const std::string& id, int32_t dispatch_time, QuindleCkptParms& order,
                    std::string& schedd, std::string& why);
  // The master's report goes on to the central manager and to the step's schedd.
  void passCkptUpdate(CkptUpdateData* data);

  // ---- the master's and the central manager's orders ----
  // Drain (45): no new step starts, the running ones go on. Suspend (48): the running
  // steps' process groups are stopped (SIGSTOP) and no new step starts. Flush (47, from the
  // central manager): the running steps are vacated (killed and reported Vacated, so that
  // they run again elsewhere) and no new step starts. Resume (46): drain, suspend and flush
  // end, stopped steps go on (SIGCONT). Class drain (85) and class resume (86): the named
  // classes (every class for a first name "allclasses") are marked drained or no longer,
  // and each report carries the marks. With pass_on (an order of the master) 45, 46, 85
  // and 86 go on to the central manager, before the report that follows each change.
  void control(int code, bool pass_on, const CtlParms* request = nullptr);
  // The peer speaks for this startd's machine as its master (a local daemon, or a TCP
  // peer in the master role whose credential names this machine).
  bool isOwnMaster(const PeerIdentity& peer);
  // The drained classes, in name order.
  std::vector<std::string> drainedClasses();
  // The master's accounting event (61): each running step's usage so far (CPU time, the
  // largest real memory of its process group) is logged under the event's name. The count
  // of the steps measured.
  int captureEvent(const std::string& event);

  // ---- the machine ----
  // "Idle" without steps, "Busy" with at least one step per CPU, "Running" in between.
  static const char* stateFor(int running, int cpus);
  // A network adapter as an adapter stanza describes it.
  struct Adapter {
    std::string name;
    std::string network_type;
    int32_t network_id = 0;   // above 0: a switch adapter
    int32_t windows = 0;
    int32_t mcm = -1;
    bool ready = true;
  };
  // Sends the machine's report (code 20) to the central manager.
  void reportMachine();
  // The master's notice (67) of the central manager's name: the reports go there, and the
  // machine is reported to it (a central manager that restarted knows no machine).
  void centralManagerChanged(const std::string& name);
  const std::string& machineName() const { return _machine_name; }
  // Where the records of the running steps are kept (StepRecord): `EXECUTE`/<machine>, or
  // the communication directory when EXECUTE is not set.
  const std::string& recordDirectory() const { return _record_dir; }

 private:
  static void watchStep(void* runner);
  // Sets up the record directory and ends what still runs of the steps of an earlier
  // startd of this machine: 0, or -1 after a start failure.
  int recoverSteps();
  // Tells the schedd that ordered the step of its end (255).
  void reportEnd(StepRunner* r);
  void readSettings();
  void rereadSettings();
  int queueCentralManager(OutboundTransAction* tx);
  // Kills the steps and sends the shutdown (27), waiting a bounded time for it.
  void announceShutdown();
  // Reads the machine's adapter stanzas: 0, or -1 after a start failure.
  int readAdapters(const VtConfig& machine);

  std::string _machine_name;
  std::string _log;
  std::string _unix_path;
  string _debug_flags;
  int _stream_port = DEFAULT_STREAM_PORT;
  int _cpus_override = 0;
  int _mcms_override = 0;
  // The resource-set support type reported with the CPU model (the machine's rset_support).
  int _rset_support = 3;
  int64_t _memory_override_mb = 0;
  std::string _listen_address;
  std::vector<Adapter> _adapters;   // set at start-up
  std::vector<std::string> _features;   // the machine stanza's feature list
  std::string _machine_group = "default";   // the machine stanza's machine_group
  // The run policy: starters (0: one per CPU), START expression, and the classes the
  // configuration names besides the unnamed class of steps that give none.
  int _max_starters = 0;
  // Data-staging starters (max_dstg_starters): the run policy's and the initiators of the
  // data-staging class data_stage; 0 none.
  int _max_dstg_starters = 0;
  std::string _start_expr;
  std::vector<std::string> _classes;
  std::string _execute;      // EXECUTE
  std::string _record_dir;   // set at start-up
  bool _stopping VT_GUARDED_BY(_steps_lock) = false;
  bool _drained VT_GUARDED_BY(_steps_lock) = false;
  bool _suspended VT_GUARDED_BY(_steps_lock) = false;
  bool _flushed VT_GUARDED_BY(_steps_lock) = false;
  std::set<std::string> _drained_classes VT_GUARDED_BY(_steps_lock);

  Mutex _steps_lock;
  // Owned; kept after the end for the reports.
  std::map<std::string, StepRunner*> _steps VT_GUARDED_BY(_steps_lock);
  // The runners of _steps not yet seen ended (an ended run never runs again), so that
  // counting the running steps does not walk every step the machine has had.
  std::vector<StepRunner*> _live VT_GUARDED_BY(_steps_lock);
  // Ended runs of steps started again: kept, since their watchers may still hold them.
  std::vector<StepRunner*> _earlier_runs VT_GUARDED_BY(_steps_lock);

  Mutex _report_lock;   // one machine report built at a time
  CentralManagerQueue _cm_queue{"central manager queue", CentralManagerQueue::COLLECTOR_STREAM};
};
