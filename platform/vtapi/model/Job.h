// Job: a job as the daemons keep and route it: identity, owner, schedd, queue date and its
// steps.
#pragma once

#include <cstdint>

#include "core/Context.h"
#include "core/Credential.h"
#include "core/string.h"
#include "model/Step.h"
#include "sync/Semaphore.h"
#include "util/ContextList.h"

enum : int32_t { VT_TYPE_JOB = 30 };

// Field codes of Job.
enum : int32_t {
  VT_JOB_ID = 22001,
  VT_JOB_OWNER = 22002,
  VT_JOB_QUEUE_DATE = 22003,
  VT_JOB_SCHEDD_HOST = 22004,
  VT_JOB_STEPS = 22005,
  VT_JOB_SUBMIT_HOST = 22006,
  VT_JOB_COMPLETION_DATE = 22007,
  VT_JOB_TYPE = 22008,
  // Query-only (see Step.h): the owner's primary group name and the owner's user and group
  // ids as the central manager's host knows the owner (-1: no such user there).
  VT_JOB_OWNER_GROUP = 22009,
  VT_JOB_OWNER_UID = 22010,
  VT_JOB_OWNER_GID = 22011,
};

class Job;

// The steps of a job, in step order. The list holds no references: a step's holders keep
// it alive, and a step leaving its job leaves the list (Step::~Step; a subclass that
// holds a reference on the job takes the step out with Job::removeStep before it releases
// the job). A step the list drops (the job goes, or a peer's list replaces the steps) is
// detached, and deleted when nothing ever held it (a step read with its job and never
// taken up). The owns flag of a peer is never taken over.
class JobStepList : public ContextList<Step> {
 public:
  explicit JobStepList(Job* job) : ContextList<Step>(0, 0, false), _job(job) {}
  ~JobStepList() override;

  void actionOnInsert(Step* s) override;
  void actionOnDelete(Step* s) override;
  void clearList() override;
  int insert(VT_Specification id, Element* value) override;

 private:
  Job* _job;
};

class Job : public Context {
 public:
  // Largest step count a decoded job may carry.
  static constexpr int MAX_STEPS = 4096;

  Job();
  ~Job() override;

  int sub_type() const override { return VT_TYPE_JOB; }
  const char* type_name() const override { return "Job"; }

  // Routing by field code. A decoded job is checked by verify_content: a job without id,
  // without steps or with too many fails its record.
  int route(VtStream& s) override;
  int encode(VtStream& s) override;
  int decode(VT_Specification id, VtStream& s) override;
  Element* fetch(VT_Specification id) override;
  using Context::fetch;
  int do_insert(VT_Specification id, Element* value) override;
  int verify_content() override;

  // Member contract of context lists: a job is known by its id.
  virtual Element* key();
  virtual int matches(Element* key);
  virtual int enableRoute() { return 1; }

  // The id keys the job index.
  const string& id() const { return _id; }
  void set_id(const string& id) { _id = id; }
  const string& owner() const { return _owner; }
  void set_owner(const string& o) { _owner = o; }
  // Submission time, seconds since the epoch.
  int32_t queueDate() const { return _queue_date; }
  void set_queueDate(int32_t t) { _queue_date = t; }
  // Host of the schedd that owns the job.
  const string& scheddHost() const { return _schedd_host; }
  void set_scheddHost(const string& h) { _schedd_host = h; }
  // Host the job was submitted from, as the submitting command names it.
  const string& submitHost() const { return _submit_host; }
  void set_submitHost(const string& h) { _submit_host = h; }
  // When the job completed, seconds since the epoch; 0 while it has not.
  int32_t completionDate() const { return _completion_date; }
  void set_completionDate(int32_t t) { _completion_date = t; }
  // Kind of job: BATCH or INTERACTIVE.
  enum { BATCH = 0, INTERACTIVE = 1 };
  int32_t jobType() const { return _job_type; }
  void set_jobType(int32_t t) { _job_type = t; }
  // The submitting command's own account. It is not routed: a daemon learns the owner
  // from the connection, never from a record.
  Credential& credential() { return _credential; }
  const Credential& credential() const { return _credential; }

  // The steps, in order; a walk starts with a null cursor.
  JobStepList& steps() { return _steps; }
  int stepCount() const { return _steps.count(); }
  Step* getFirstStep(JobStepList::cursor_t& cur);
  Step* getNextStep(JobStepList::cursor_t& cur);
  // Appends a step (its job becomes this job).
  void addStep(Step* s);
  // Takes the step out of the list: 1 when it was listed.
  int removeStep(Step* s);

  Semaphore& jobLock() { return _job_lock; }

  // The owner's group and ids as a job query answer carries them (query-only fields).
  const string& ownerGroup() const { return _owner_group; }
  int32_t ownerUid() const { return _owner_uid; }
  int32_t ownerGid() const { return _owner_gid; }
  void set_ownerIds(const string& group, int32_t uid, int32_t gid) {
    _owner_group = group;
    _owner_uid = uid;
    _owner_gid = gid;
  }

  // Exit codes of the job's data-staging steps, kept for the steps they stage data for:
  // the last one set by an inbound (inbound true) or an outbound staging step; 0 none.
  int32_t dstgExitCode(bool inbound) const { return inbound ? _dstg_in_exit_code : _dstg_out_exit_code; }
  void set_dstgExitCode(bool inbound, int32_t code) { (inbound ? _dstg_in_exit_code : _dstg_out_exit_code) = code; }

  // Reference counts, traced under D_REFCOUNT as the id and address and the holder label.
  int get_ref(const char* label = nullptr) override;
  int rel_ref(const char* label = nullptr) override;

  // Allocation hook: a daemon installs the creator of its own job class. Jobs read from a
  // stream are made through it.
  static Job* (*_allocFcn)();
  static Job* allocate();

 private:
  string _id;
  string _owner;
  int32_t _queue_date = 0;
  string _schedd_host;
  string _submit_host;
  int32_t _completion_date = 0;
  int32_t _job_type = BATCH;
  Credential _credential;
  JobStepList _steps{this};
  Semaphore _job_lock{1, 0, 0};
  int32_t _dstg_in_exit_code = 0;
  int32_t _dstg_out_exit_code = 0;
  string _owner_group;
  int32_t _owner_uid = -1;
  int32_t _owner_gid = -1;
};
