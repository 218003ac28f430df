// Schedd: the process object of Vantrel_schedd, the daemon that queues the jobs of its host.
// It takes submissions on its local socket and over TCP (SubmitJob), numbers each job, keeps
// it in its spool directory and reads the spool back when it starts, so that no job is lost
// or held twice across a restart.
//
// Lock order: the configuration lock, then _jobs_lock, then the negotiator queue's own lock;
// _settings_lock is a leaf.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "model/CentralManagerQueue.h"
#include "net/PeerDirectory.h"
#include "peers/schedd/ScheddSpool.h"
#include "process/VtNetProcess.h"
#include "sync/Mutex.h"
#include "util/UiList.h"

class Job;
class VtStream;
class Machine;
class MachineQueue;
class OutboundTransAction;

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

  // Routes every held job on the stream; count is how many. 0 when the stream failed.
  int routeAllJobs(VtStream& s, int& count);
  // True when the peer is a central manager of the configuration.
  bool isCentralManager(const PeerIdentity& peer);

  const std::string& hostName() const { return _host_name; }
  // The configured step-notification program (STEP_NOTIFY_PROGRAM); empty: none. Takes
  // only a leaf lock: it may be called under _jobs_lock.
  std::string stepNotifyProgram();
  int jobCount();
  // The spool's jobs, read back at start-up (and by the tests): the highest number read.
  int recoverSpool();

 private:
  void readSettings();
  // After a SIGHUP's reread, under the configuration lock: takes what can change while the
  // schedd runs, logs the rest as kept until a restart.
  void rereadSettings();
  // STEP_NOTIFY_PROGRAM of the configuration in force (under the configuration lock).
  void takeStepNotifyProgram();
  // The spooling part of submit, under _jobs_lock.
  int spoolJob(const SubmitRequest& request, uid_t uid, int32_t& number, std::string& message);

  std::string _host_name;
  std::string _log_path;
  std::string _unix_path;
  int _stream_port = 0;
  string _debug_flags;
  int _max_log = 0;
  std::unique_ptr<ScheddSpool> _spool;
  Machine* _own = nullptr;
  // The central manager's stream queue, made on first use.
  CentralManagerQueue _negotiator_queue{"negotiator queue", CentralManagerQueue::NEGOTIATOR_STREAM};

  // A leaf: nothing is taken while it is held.
  Mutex _settings_lock;
  std::string _step_notify_program VT_GUARDED_BY(_settings_lock);

  Mutex _jobs_lock;
  UiList<SpooledJob> _jobs VT_GUARDED_BY(_jobs_lock);
  int32_t _next_number VT_GUARDED_BY(_jobs_lock) = 1;
};
