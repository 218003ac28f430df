#include "client/JobManagement.h"

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/ClusterList.h"
#include "client/CmFile.h"
#include "client/JobFile.h"
#include "client/RemoteCluster.h"
#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/Element.h"
#include "core/VtStream.h"
#include "log/VtError.h"
#include "model/Job.h"
#include "net/Socket.h"
#include "process/ApiProcess.h"
#include "sync/SemaphoreConfig.h"

namespace {

// Seconds the schedd has to answer a submission.
constexpr int SUBMIT_ANSWER_S = 60;

void add_error(VtError** chain, VtError* e) {
  if (*chain)
    (*chain)->append(e);
  else
    *chain = e;
}

std::string env_or_empty(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

}  // namespace

SubmitJobTransaction::SubmitJobTransaction(Job* job, const JobFile& file,
                                           const std::string& monitor_program,
                                           const std::string& monitor_argument,
                                           const std::string& requester_credential)
    : OutboundTransAction(VT_SUBMIT_JOB, VT_STREAM_SOCKET), _job(job), _file(file),
      _monitor_program(monitor_program.c_str()), _monitor_argument(monitor_argument.c_str()),
      _requester_credential(requester_credential.c_str()) {}

void SubmitJobTransaction::do_command() {
  VtStream& s = *_stream;
  string path(_file.path().c_str());
  string text(_file.text().c_str());
  string clusters(env_or_empty("VT_CLUSTER_LIST").c_str());
  string option(env_or_empty("VT_CLUSTER_OPTION").c_str());
  Element* job = _job;
  if (!job->route(s) || !s.route(path) || !s.route(text) || !s.route(_monitor_program) ||
      !s.route(_monitor_argument) || !s.route(clusters) || !s.route(option) ||
      (_requester_credential.length() > 0 && !s.route(_requester_credential)) ||
      !s.endofrecord(1)) {
    _status = 0;
    return;
  }
  s.decode();
  int result = -1, number = 0, steps = 0;
  if (!s.skiprecord() || !s.route(result) || !s.route(_schedd_host) || !s.route(number) ||
      !s.route(steps) || !s.route(_message) || _message.length() > MAX_MESSAGE) {
    _status = 0;
    return;
  }
  _result = result;
  _job_number = number;
  _step_count = steps;
  _status = 1;
}

char* write_stdin() {
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vtsubmit.XXXXXX";
  std::string name = templ;
  int fd = mkstemp(name.data());   // 0600, never an existing file
  if (fd < 0) return nullptr;
  if (fchmod(fd, 0600) != 0) {
    ::close(fd);
    unlink(name.c_str());
    return nullptr;
  }
  char buf[8192];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      off += w;
    }
    if (!ok) break;
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    unlink(name.c_str());
    return nullptr;
  }
  return strdup(name.c_str());
}

void rm_temp_file(const char* name) {
  if (name) unlink(name);
}

std::string vt_step_notify_program() {
  ApiProcess* p = ApiProcess::create(1);
  if (!p || !p->haveConfig()) return std::string();
  configuration_lock().pr("vt_step_notify_program");
  std::string prog = VtConfig::this_cluster ? VtConfig::this_cluster->get_string("STEP_NOTIFY_PROGRAM")
                                            : std::string();
  configuration_lock().v("vt_step_notify_program");
  return prog;
}

namespace {

// vt_submit_xtnd; with requested set every step asks for that reservation.
int submit_file(const char* file, JobManagement** jm, Job** job, const char* monitor_program,
               const char* monitor_argument, VtError** error, const char* requested) {
  *jm = nullptr;
  *job = nullptr;
  *error = nullptr;
  ApiProcess* p = ApiProcess::create(1);
  if (!p || !p->haveConfig()) {
    add_error(error, new VtError(VtError::ERROR, 1, 16,
                                 "%1$s: 2512-023 Could not obtain configuration data.\n", MyName));
    return -1;
  }
  JobFile jf;
  VtError* faults = nullptr;
  if (jf.read(file, faults) != 0) {
    add_error(error, faults);
    return -2;
  }
  SubmitSide side;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd)) side.directory = cwd;
  for (char** e = environ; e && *e; ++e) side.environment.push_back(*e);
  configuration_lock().pr("vt_submit_xtnd");
  // The communication directory of this process's machine, where its schedd listens.
  const StanzaTrees* trees = VtConfig::current();
  std::string comm = trees ? trees->comm_directory(trees->local_machine_name()) : "";
  if (trees) {
    // The startds serve every class but default (and the unnamed one).
    side.configured = true;
    for (const auto& [name, stanza] : trees->tree(VT_CLASS_STANZA))
      if (name != "default") side.classes.insert(name);
    // A scale-across step takes its nodes on other clusters: this one's machines bound nothing.
    const bool scale_across = env_or_empty("VT_CLUSTER_OPTION") == "scale_across";
    if (!scale_across && !trees->machine_list().empty()) side.machines = 0;
    for (VtConfig* m : trees->machine_list())
      if (!scale_across && m->get_bool("startd_runs_here")) ++side.machines;
  }
  configuration_lock().v("vt_submit_xtnd");
  if (jf.prepare(side, faults) != 0) {
    add_error(error, faults);
    return -2;
  }
  if (comm.empty()) {
    add_error(error, new VtError(VtError::ERROR,
                                 std::string(MyName) + ": The configuration names no "
                                 "communication directory (COMM), so the schedd of this host "
                                 "cannot be reached.\n"));
    return -3;
  }
  // A job for another cluster carries the submitter's own credential for that cluster,
  // which its inbound schedd checks; the local schedd passes it on unread, and refuses a
  // list it cannot serve.
  std::string target, why, credential;
  if (remoteClusterTarget(env_or_empty("VT_CLUSTER_LIST"), LocalMClusterName(), target, why) == REMOTE_ONE &&
      makeRequesterCredential(target, credential, why) != 0) {
    add_error(error, new VtError(VtError::ERROR, std::string(MyName) + ": " + why + ".\n"));
    return -5;
  }
  std::string path = comm + "/" + ScheddUnixStreamFileName;
  string err;
  int fd = Socket::connectUnix(path.c_str(), err);
  if (fd < 0) {
    add_error(error, new VtError(VtError::ERROR, std::string(MyName) +
                                 ": The schedd of this host cannot be reached at " + path +
                                 ": " + err.c_str() + ".\n"));
    return -3;
  }
  Socket::setTimeout(fd, SUBMIT_ANSWER_S);
  std::string owner;
  struct passwd pw, *res = nullptr;
  char pwbuf[4096];
  if (getpwuid_r(getuid(), &pw, pwbuf, sizeof pwbuf, &res) == 0 && res)
    owner = pw.pw_name;
  else
    owner = std::to_string(getuid());
  Job* j = jf.buildJob(owner);
  // What the command knows of itself: its host, its account and its file creation mask.
  // The credential stays with the command; the schedd proves the owner from the socket.
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) == 0) j->set_submitHost(host);
  j->credential().initialize(owner);
  mode_t mask = umask(0);
  umask(mask);
  char mask_text[16];
  snprintf(mask_text, sizeof mask_text, "%04o", static_cast<unsigned>(mask));
  string option(env_or_empty("VT_CLUSTER_OPTION").c_str());
  JobStepList::cursor_t cur = nullptr;
  for (Step* s = j->getFirstStep(cur); s; s = j->getNextStep(cur)) {
    s->set_umask(mask_text);
    s->stepVars().set_cluster_option(option);
    if (requested) s->set_requestedResId(string(requested));
  }
  int rc;
  {
    VtStream stream(fd, true);
    SubmitJobTransaction* t = new SubmitJobTransaction(
        j, jf, monitor_program ? monitor_program : "", monitor_argument ? monitor_argument : "",
        credential);
    t->get_ref("vt_submit_xtnd");
    int ok = t->executeCommand(&stream);
    if (!ok) {
      add_error(error, new VtError(VtError::ERROR, std::string(MyName) +
                                   ": The schedd at " + path + " gave no answer to the "
                                   "submission; whether the job was queued is not known.\n"));
      rc = -3;
    } else if (t->result() != 0) {
      std::string why = t->message().empty() ? "no reason given" : t->message().c_str();
      add_error(error, new VtError(VtError::ERROR, std::string(MyName) +
                                   ": The schedd refused the job: " + why + "\n"));
      rc = -4;
    } else {
      JobManagement* m = new JobManagement();
      m->setAnswer(t->scheddHost().c_str(), t->jobNumber(), t->stepCount());
      j->set_scheddHost(t->scheddHost());
      *jm = m;
      rc = 0;
      for (const std::string& n : jf.notices()) add_error(error, new VtError(VtError::INFO, n));
    }
    t->rel_ref("vt_submit_xtnd");
  }
  if (rc == 0)
    *job = j;
  else
    delete j;
  return rc;
}

}  // namespace

int vt_submit_xtnd(const char* file, JobManagement** jm, Job** job, const char* monitor_program,
                   const char* monitor_argument, int, const char*, VtError** error, int) {
  return submit_file(file, jm, job, monitor_program, monitor_argument, error, nullptr);
}

int vt_submit_for_reservation(const char* file, JobManagement** jm, Job** job, VtError** error) {
  return submit_file(file, jm, job, nullptr, nullptr, error, "MAKERES");
}
