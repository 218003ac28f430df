// ScheddSpool: the schedd's jobs on disk. One file per job ("job.<number>"), the next job
// number ("next_job_number") and, while the schedd is drained, "drained" in the spool
// directory, each written to a temporary name,
// synced, renamed and the directory synced, so that a crash leaves either the old file or
// the new one. A file that cannot be read back is moved into the "bad" subdirectory. Other
// files of the spool (the reservations', ScheddReservations) go the same way (queueFile).
//
// Stores are group-committed by one writer thread: the stores queued while a batch is on
// its way form the next batch (a later store of a file replaces an earlier one not yet
// begun). A new job's file is written in full (temporaries written, synced and renamed, the
// directory synced once a batch); a later change of a job and the next job number are
// records appended to the "journal" (one sync a batch) with their length and CRC-32, so
// that a torn record is known: a change of one step is a record of that step alone (its
// run and state, whatever the job's size), any other change the file's whole new content.
// Records and files have a writer thread each, so that no record waits for a file's syncs.
// Each store has a ticket; a waiter learns that its store is on disk when it is. When the
// journal has grown
// past JOURNAL_LIMIT (and at start-up, replayJournal), the files it changed are rewritten
// with their last content (the last whole one, or the file, with the later step records
// applied) and it is emptied.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/StepRusage.h"
#include "sync/Mutex.h"
#include "util/UiList.h"

class Job;
class Step;

// The run of one step as the schedd keeps it: the start order it took, the answers of the
// startds of its machines and the report it owes the central manager.
class SpooledStep {
 public:
  // The step's state here (the model's state codes).
  enum State : int32_t { IDLE = 0, STARTING = 2, RUNNING = 3, COMPLETED = 8, REMOVED = 10,
                         NOT_RUN = 13 };
  // A machine's part of the run.
  enum MachineState : int32_t { ORDERED = 0, STARTED = 1, ENDED = 2, START_FAILED = 3 };
  // Final reports owed to the central manager (their codes); 0 none.
  enum Report : int32_t { NO_REPORT = 0, REMOVED_REPORT = 8, COMPLETED_REPORT = 10,
                          REJECTED_REPORT = 11, VACATED_REPORT = 12 };
  // Terminate order taken while the step ran: -1 none, else its mode (0 remove, 1 to 3 vacate).
  static constexpr int32_t NO_TERMINATE = -1;

  struct Machine {
    std::string name;
    int32_t state = ORDERED;
    int32_t wait_status = 0;   // ENDED: the program's wait status
    // Not stored: orders to its startd under way; its processes were ordered killed.
    int busy = 0;
    bool kill_sent = false;
    // Named down by the central manager: a status order it leaves unanswered ends its part.
    bool down_suspect = false;
    // Its startd answered the last suspend or resume order.
    bool signal_answered = false;
    // ENDED: what the run's processes used there, as its startd reported it.
    StepRusage rusage{};
  };

  // What the run's processes used on all its machines.
  StepRusage usage() const {
    StepRusage total;
    for (const Machine& m : machines) total.add(m.rusage);
    return total;
  }

  std::string id;
  int32_t state = IDLE;
  int32_t dispatch_time = 0;
  std::vector<Machine> machines;
  int32_t terminate_mode = NO_TERMINATE;
  // The final report, its completion code (the wait status, COMPLETED_REPORT only) and the
  // machine that could not start the step (REJECTED_REPORT only).
  int32_t report = NO_REPORT;
  int32_t completion_code = 0;
  std::string rejecting_machine;
  // Why the step could not start or was ended; empty otherwise.
  std::string reason;
  // Not stored: the final report is under way.
  bool report_busy = false;
  // Its processes were stopped by a preemption (1) and not yet resumed.
  int32_t suspended = 0;
  // The hold times of the central manager's last flags order: seconds of ended user
  // holds, start of the current user and system hold (0 none).
  int32_t user_hold_total = 0;
  int32_t user_hold_start = 0;
  int32_t system_hold_start = 0;
  // Not stored: when the start order was taken (or the schedd started); the Preempted or
  // Resumed report is due once every machine answered.
  int64_t ordered_at = 0;
  int32_t signal_report = 0;

  // True while the step holds machines (it was ordered to start and has not ended).
  bool active() const { return state == STARTING || state == RUNNING; }
  // True once nothing more happens to the step.
  bool done() const {
    return (state == COMPLETED || state == REMOVED || state == NOT_RUN) && report == NO_REPORT;
  }
};

class Step;

// Per node of a step, in the step's order: its machines with the node's instances there.
using StepPlacement = std::vector<std::vector<std::pair<std::string, int32_t>>>;
// Gives the step its machines and its nodes those of placement (none: the step holds no
// machine).
void place_step(Step& step, const std::vector<std::string>& machines, const StepPlacement& placement);
// The step's machines and its nodes' placement, as place_step gives them.
void placement_of(Step& step, std::vector<std::string>& machines, StepPlacement& placement);
// The tasks of a placed step, one machine name a task, machine by machine in the order of
// machines: each runs the tasks its nodes' placement gives it, the node's tasks per
// machine times its instances there summed over the nodes (a machine no node places runs
// one). False, out empty, when a machine would run none or the step more than max_tasks.
bool task_machines(Step& step, const std::vector<std::string>& machines, size_t max_tasks,
                   std::vector<std::string>& out);

// One job the schedd holds: the job record with the submission that brought it.
class SpooledJob {
 public:
  SpooledJob() = default;
  ~SpooledJob();
  SpooledJob(const SpooledJob&) = delete;
  SpooledJob& operator=(const SpooledJob&) = delete;

  int32_t number = 0;
  // The owner proven by the submitting connection; the job record's owner is set to it.
  int32_t uid = -1;
  int32_t gid = -1;
  std::string owner;
  // Held with one reference.
  Job* job = nullptr;
  std::string file_name, file_text, monitor_program, monitor_argument, cluster_list, cluster_option;
  // The runs of the steps that were ordered to start, in the order of the orders.
  std::vector<SpooledStep> steps;

  // The run of step id; null when it was never ordered to start. Found through an index
  // that follows runs appended to steps; any other change of steps is found and the index
  // made again.
  SpooledStep* step(const std::string& id);
  // True when every step of the job has a run and each is done. Runs once done stay done:
  // the leading done runs are counted once.
  bool allDone();

  // The spool file's bytes (one XDR record) and their reading: 1, or 0 for bytes that
  // are not a job of this form (why in error).
  int encode(std::string& bytes) const;
  int decode(const char* data, size_t len, std::string& error);
  // A change of one step (its state, dispatch time, exit code, flags and priority, and its
  // run when it has one): the journal's step record (one XDR record), 1; 0 when it cannot
  // be encoded.
  static int encodeStep(const Step& step, const SpooledStep* run, std::string& bytes);
  // Applies step records to the job in their order (a run the job lacks is appended): 1,
  // or 0 when one cannot be read or names no step of the job (why in error; the job is
  // then as far as it got).
  int applySteps(const std::vector<std::string>& records, std::string& error);

 private:
  std::unordered_map<std::string, size_t> _run_at;
  size_t _indexed = 0;      // steps[0.._indexed) are in _run_at
  size_t _done_prefix = 0;  // steps[0.._done_prefix) are done
  void reindex();
};

class ScheddSpool {
 public:
  // The whole file, refused when it is not a regular file (a link is not followed) or larger
  // than bound: 0, -2 when there is no such file, -1 otherwise (why in error).
  static int readWhole(const std::string& path, size_t bound, std::string& out, std::string& error);
  static constexpr const char* NEXT_NUMBER_FILE = "next_job_number";
  static constexpr const char* BAD_DIRECTORY = "bad";
  static constexpr const char* JOURNAL_FILE = "journal";
  // There while the schedd is drained.
  static constexpr const char* DRAINED_FILE = "drained";
  // Largest spool file read back.
  static constexpr size_t MAX_FILE = 80u << 20;
  // Journal size past which the files it changed are rewritten and it is emptied.
  static constexpr size_t JOURNAL_LIMIT = 8u << 20;

  // Numbers the stores in the order they were queued.
  using Ticket = uint64_t;
  // What a batch has done when onBatch is told: its temporaries and journal records are
  // written; synced; the temporaries are renamed (the directory not yet synced).
  enum BatchStage { TEMPORARIES_WRITTEN = 1, TEMPORARIES_SYNCED = 2, RENAMED = 3 };
  // What is synced: the journal, a temporary, the directory.
  enum SyncTarget { SYNC_JOURNAL, SYNC_FILE, SYNC_DIRECTORY };

  explicit ScheddSpool(std::string dir) : _dir(std::move(dir)) {}
  // Ends the writer thread once the stores queued are done.
  virtual ~ScheddSpool();
  ScheddSpool(const ScheddSpool&) = delete;
  ScheddSpool& operator=(const ScheddSpool&) = delete;

  const std::string& directory() const { return _dir; }
  std::string jobPath(int32_t number) const;

  // The directory must exist and belong to the daemon's uid: 0, or -1 with why in error.
  int check(std::string& error) const;
  // The next job number, read from its file (1 when there is none); -1 when the file is
  // there but unreadable (why in error).
  int32_t readNextNumber(std::string& error) const;
  // Whether the schedd was drained when it stopped: 1 drained, 0 not, -1 when that cannot
  // be known (why in error).
  int readDrained(std::string& error) const;
  // Brings the files up to date with the journal and empties it (at start-up, before
  // readNextNumber and readAll, with no writer running). A torn record and what follows it
  // are logged and dropped: their batch never ended. 0, or -1 (why in error; the journal
  // stays).
  int replayJournal(std::string& error);

  // ---- stores queued to the writer: the store's ticket; 0 when the job cannot be encoded ----
  // The next job number (a journal record).
  Ticket queueNextNumber(int32_t next);
  // A new job's file (one the journal holds no record of), mode 0600, owned by the job's
  // owner when running as root.
  Ticket queueJob(const SpooledJob& job, std::string& error);
  // A change of a job whose file is on disk (a journal record of the whole job).
  Ticket queueUpdate(const SpooledJob& job, std::string& error);
  // A change of one step of such a job: its step record, of the step's size alone. While
  // the job's file is still queued, the whole job goes instead.
  Ticket queueStep(const SpooledJob& job, const Step& step, const SpooledStep* run,
                   std::string& error);
  // The removal of the job's file (a file already gone counts as removed), not synced by
  // itself.
  Ticket queueRemoval(int32_t number);
  // Another file of the spool (a reservation's, the next reservation number), its bytes in
  // full: a temporary written, synced and renamed, the directory synced. A failed write
  // leaves the file as it was.
  Ticket queueFile(const std::string& name, std::string bytes);
  // The removal of such a file, the directory synced after it.
  Ticket queueFileRemoval(const std::string& name);
  // The names of the spool's files that begin with prefix (temporaries left out).
  std::vector<std::string> namesWithPrefix(const std::string& prefix) const;
  // The ticket of the last store queued (0: none yet).
  Ticket queued();
  // True once every store up to ticket has ended, done or failed.
  bool durable(Ticket ticket);
  // Blocks until the store of ticket has ended (a journal record ends before the files of
  // its batch): 0 when it is on disk, -1 when it failed (why in error; a failed write leaves
  // the file as it was).
  int waitFor(Ticket ticket, std::string& error);

  // Called by the writer thread after each batch, with no lock held.
  void setBatchEnded(std::function<void()> f);
  // Ends the writer thread once the stores queued are done (a store queued later starts
  // it again). A subclass with its own onBatch calls it first in its destructor.
  void stopWriter();

  // ---- the same, waited for: 0, or -1 (why in error) ----
  int writeJob(const SpooledJob& job, std::string& error);
  int updateJob(const SpooledJob& job, std::string& error);
  int updateStep(const SpooledJob& job, const Step& step, const SpooledStep* run,
                 std::string& error);
  int removeJob(int32_t number);   // synced
  // The drained mark written (drained) or removed, synced.
  int writeDrained(bool drained, std::string& error);
  // Reads every job file into jobs (owned by the caller), in no particular order, as the
  // files hold them (replayJournal first brings them up to date). Left
  // over temporary files are removed; a job file that cannot be read is moved into "bad"
  // and logged. Returns the highest job number found, read or not (0 for none).
  int32_t readAll(UiList<SpooledJob>& jobs) const;
  // Moves the spool file name, which cannot be read (why), into "bad" (an earlier file of
  // that name there stays), logged.
  void moveAside(const std::string& name, const std::string& why) const;

 protected:
  // Told by the writer thread at each stage of a batch (the tests stop it there).
  virtual void onBatch(BatchStage) {}
  // Syncs fd (the tests make it fail): 0, or -1 with errno set.
  virtual int syncData(int fd, SyncTarget target);

 private:
  // One file's store: its bytes in full, its bytes as a journal record, a step record of
  // it, or its removal. A step's store is queued under "<file>\n<step id>".
  enum Kind { FILE, RECORD, STEP, REMOVE };
  struct Store {
    Kind kind = FILE;
    std::string bytes;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    bool synced = false;           // REMOVE: the directory is synced after it
    bool fresh = false;            // FILE: a new job's, so a failed write leaves none
    std::vector<Ticket> tickets;   // every store of the file it stands for
    std::string error;             // why it failed; empty: done
    int fd = -1;                   // its temporary, while the batch writes it
  };
  Ticket queue(const std::string& name, Store store);
  // The job's bytes as a store of that kind, owned by the job's owner when running as root.
  Ticket queueJobAs(Kind kind, const SpooledJob& job, std::string& error);
  // The writer of the journal's records (records true) or of the files and removals.
  void writerMain(bool records);
  // Make one batch's records, then its files and removals durable; each store's error is
  // set when it fails.
  void commitRecords(std::map<std::string, Store>& batch);
  void commitFiles(std::map<std::string, Store>& batch);
  // What the journal holds of one file since it was last written in full: its last whole
  // content (when a whole record came), then the last step record of each step changed
  // since, in the order the steps first came.
  struct Journaled {
    bool whole = false;
    std::string bytes;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::vector<std::pair<std::string, std::string>> steps;   // step id, record
    std::unordered_map<std::string, size_t> step_at;
    void take(Kind kind, const std::string& step, std::string bytes, uid_t uid, gid_t gid);
  };
  // Rewrites the files of the journal's records that are there (and the next job number)
  // in full and empties it: 0, or -1. Under _files_lock while a writer runs.
  int checkpoint(std::map<std::string, Journaled>& last, std::string& error);

  std::string _dir;
  // A leaf: taken under the schedd's jobs lock, nothing is taken while it is held.
  Mutex _queue_lock;
  std::condition_variable_any _record_work, _file_work;   // the writers wait for stores
  std::condition_variable_any _ended;  // waiters wait for their batch
  // By file name: records, and files in full with removals.
  std::map<std::string, Store> _pending_records VT_GUARDED_BY(_queue_lock);
  std::map<std::string, Store> _pending_files VT_GUARDED_BY(_queue_lock);
  Ticket _last VT_GUARDED_BY(_queue_lock) = 0;
  // Tickets whose stores have not ended.
  std::set<Ticket> _outstanding VT_GUARDED_BY(_queue_lock);
  // Failed tickets not yet waited for, with why.
  std::map<Ticket, std::string> _failed VT_GUARDED_BY(_queue_lock);
  bool _stopping VT_GUARDED_BY(_queue_lock) = false;
  std::function<void()> _batch_ended VT_GUARDED_BY(_queue_lock);
  // Started by the first store. The files' writer and a checkpoint hold _files_lock.
  std::thread _record_writer, _file_writer;
  Mutex _files_lock;
  // The records' writer's own: the journal, its size and the last record of each file in it.
  int _journal_fd = -1;
  size_t _journal_size = 0;
  bool _journal_broken = false;
  size_t _fold_at = JOURNAL_LIMIT;   // the size that brings the next checkpoint
  std::map<std::string, Journaled> _journaled;
};
