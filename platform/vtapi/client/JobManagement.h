// The submission of a job command file to the local schedd: write_stdin and rm_temp_file
// for a job typed on standard input, the submission transaction (SubmitJob, code 240, on
// the schedd's local socket; docs/wire.md) and vt_submit_xtnd, the call vtsubmit makes.
#pragma once

#include <cstdint>
#include <string>

#include "core/string.h"
#include "net/OutboundTransAction.h"

class Job;
class JobFile;
class VtError;

// Transaction code and local socket name of the submission.
constexpr int VT_SUBMIT_JOB = 240;
constexpr const char* ScheddUnixStreamFileName = "Vantrel_schedd_stream";

// What a submission left behind: the schedd's answer. vt_submit_xtnd makes it; the caller
// deletes it.
class JobManagement {
 public:
  JobManagement() = default;
  JobManagement(const JobManagement&) = delete;
  JobManagement& operator=(const JobManagement&) = delete;

  // The job's name as the schedd gave it: its host and the job number.
  const std::string& scheddHost() const { return _schedd_host; }
  int32_t jobNumber() const { return _job_number; }
  int32_t stepCount() const { return _step_count; }
  void setAnswer(const std::string& host, int32_t number, int32_t steps) {
    _schedd_host = host;
    _job_number = number;
    _step_count = steps;
  }

 private:
  std::string _schedd_host;
  int32_t _job_number = 0;
  int32_t _step_count = 0;
};

// SubmitJob: the job (element form), the job command file's name and text, the monitor
// program and argument, the cluster list and option, and, when the list names another
// cluster, the submitter's credential for it; the answer is the result, the schedd's host,
// the job number, the step count and a message.
class SubmitJobTransaction : public OutboundTransAction {
 public:
  // Largest message an answer may carry.
  static constexpr int MAX_MESSAGE = 4096;

  SubmitJobTransaction(Job* job, const JobFile& file, const std::string& monitor_program,
                       const std::string& monitor_argument,
                       const std::string& requester_credential = "");
  void do_command() override;

  // After do_command with status 1: the schedd's answer.
  int32_t result() const { return _result; }
  const string& scheddHost() const { return _schedd_host; }
  int32_t jobNumber() const { return _job_number; }
  int32_t stepCount() const { return _step_count; }
  const string& message() const { return _message; }

 private:
  Job* _job;
  const JobFile& _file;
  string _monitor_program;
  string _monitor_argument;
  string _requester_credential;
  int32_t _result = -1;
  string _schedd_host;
  int32_t _job_number = 0;
  int32_t _step_count = 0;
  string _message;
};

// Copies standard input into a new file (mode 0600) in $TMPDIR, else /tmp. Its name in a
// heap string the caller frees; null when the file cannot be made or written (it is then
// removed).
char* write_stdin();
void rm_temp_file(const char* name);

// The configured step-notification program; empty when none is set (or there is no
// configuration).
std::string vt_step_notify_program();

// Reads and checks the job command file, submits it to the schedd of this host and
// returns 0 with *job (the job as submitted; the caller deletes it) and *jm set, or
// nonzero with the reasons in *error (the caller deletes the chain): -1 no configuration,
// -2 a fault in the file, -3 the schedd cannot be reached or gave no answer, -4 the schedd
// refused the job (for a job to another cluster: this cluster's outbound schedd, or the
// other cluster's inbound schedd, with its reason), -5 no credential can be made for the
// other cluster VT_CLUSTER_LIST names. Nothing is submitted unless the result is 0 or -3 after the job was
// sent (said in the message). The two ints and the string are reserved.
int vt_submit_xtnd(const char* file, JobManagement** jm, Job** job, const char* monitor_program,
                   const char* monitor_argument, int, const char*, VtError** error, int);

// vt_submit_xtnd for the job command file of a reservation request (vtmkres -f, vtchres
// -f): every step of the job asks for the reservation the request makes ("MAKERES"), which
// the schedd keeps for the whole job.
int vt_submit_for_reservation(const char* file, JobManagement** jm, Job** job, VtError** error);
