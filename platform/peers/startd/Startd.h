// Startd: the process object of Vantrel_startd. It runs the steps the schedd orders on
// this machine (StepRunner), reports them, and reports its machine (CPUs, MCMs, cores,
// memory, state) to the central manager at start and whenever that changes.
#pragma once

#include <map>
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

class Startd : public VtNetProcess, public PeerDirectory {
 public:
  static constexpr int DEFAULT_STREAM_PORT = 9611;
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
  void handleSigterm() override;

  int identifyPeer(PeerIdentity& peer) override;
  void releasePeer(PeerIdentity& peer) override;

  // ---- steps ----
  // Starts the ordered step; report is its state afterwards (Running or Start failed).
  void startStep(const StepOrder& order, StepReport& report);
  // Kills the step's process group: 0, or -1 when no such step runs.
  int removeStep(const std::string& id, const char* why);
  // The step's report; state Unknown when the startd has no such step.
  StepReport stepReport(const std::string& id);
  int runningSteps();

  // ---- the machine ----
  // "Idle" without steps, "Busy" with at least one step per CPU, "Running" in between.
  static const char* stateFor(int running, int cpus);
  // Sends the machine's report (code 20) to the central manager.
  void reportMachine();
  const std::string& machineName() const { return _machine_name; }

 private:
  static void watchStep(void* runner);
  void stepEnded(StepRunner* r);
  void readSettings();
  int queueCentralManager(OutboundTransAction* tx);

  std::string _machine_name;
  std::string _log;
  std::string _unix_path;
  string _debug_flags;
  int _stream_port = DEFAULT_STREAM_PORT;
  int _cpus_override = 0;
  int _mcms_override = 0;
  int64_t _memory_override_mb = 0;
  std::vector<std::string> _features;   // the machine stanza's feature list
  bool _stopping = false;

  Mutex _steps_lock;
  std::map<std::string, StepRunner*> _steps;   // owned; kept after the end for the reports

  Mutex _report_lock;   // one machine report built at a time
  CentralManagerQueue _cm_queue{"central manager queue", CentralManagerQueue::COLLECTOR_STREAM};
};
