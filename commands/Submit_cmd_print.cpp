/*
 * Writes a job's object tree to standard output as labelled lines, each print routine putting the
 * same banner before and after its part so that nested parts can be paired. print_job drives the
 * dump: the job's own fields come first, then the credential, environment and step list, then each
 * step in full. A step descends through its adapter requirements, step variables and nodes to the
 * tasks and their variables. The objects are only read through the pointers given, which must be
 * valid; the JobManagement pointer alone may be null. The print routines return 0.
 */
#include "commands/Submit_cmd_print.h"

#include <time.h>

#include <iostream>
#include <string>
#include <vector>

#include "client/JobManagement.h"
#include "core/Credential.h"
#include "log/Printer.h"
#include "model/AdapterReq.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/TaskVars.h"

namespace {

// The value must not be null, so callers pass literals or the c_str() of a string.
void line(const char* label, const char* value) { std::cout << label << value << std::endl; }

// Callers cast counts and 32-bit fields to long long, which picks this overload without ambiguity.
void line(const char* label, long long value) { std::cout << label << value << std::endl; }

// Prints an address. Callers cast to const void*, because a bare nullptr would fit the text
// overload equally well and a char pointer would print as text.
void line(const char* label, const void* value) { std::cout << label << value << std::endl; }

// TRUE carries a trailing blank to be as wide as FALSE. The blank is part of the output, and the
// tests match it.
void flag(const char* label, bool on) { line(label, on ? "TRUE " : "FALSE"); }

// Zero gets no special treatment: a date that was never set prints as the epoch in local time.
void date(const char* label, int32_t when) {
  time_t t = when;
  char buf[64];
  // The text from ctime_r already ends in a newline, so none is added; when the conversion fails,
  // a bare newline still ends the line.
  std::cout << label << (ctime_r(&t, buf) ? buf : "\n") << std::flush;
}

// The name of value in a table of n names; "UNKNOWN" outside it.
const char* name_of(const char* const* names, int n, int32_t value) {
  // Both bounds matter, since the values come straight from the objects. With five names, 4 gives
  // the last one, while 5 and -1 give "UNKNOWN". The caller's n must equal the table's length.
  return value >= 0 && value < n ? names[value] : "UNKNOWN";
}

const char* mode_name(int32_t mode) {
  // The position is the stored code, and print_step compares the same numbers: 0 is SERIAL, 4 is
  // KETRA.
  static const char* const names[] = {"SERIAL", "PARALLEL", "PVM", "NQS", "KETRA"};
  return name_of(names, 5, mode);
}

// The label ends in "S = ", so the soft value follows it directly: soft 30 and hard 60 print as "S
// = 30  H = 60". Negative values such as -1 are printed as they are.
void limit(const char* label, int64_t soft, int64_t hard) {
  std::cout << label << soft << "  H = " << hard << std::endl;
}

// The environment items of the job command file, one per ";".
void print_envref(const StepVars* vars) {
  const char* banner = "---------- print_envref     ----------";
  line(banner, "");
  line("StepVars::EnvRef          :", static_cast<const void*>(&vars->environment()));
  std::vector<std::string> items;
  std::string env = vars->environment().c_str();
  // The condition looks at env, which does not change, so it only skips an empty environment;
  // otherwise the loop ends at the break. After a trailing ";" the position equals the length,
  // where substr still gives an empty string.
  for (size_t at = 0; !env.empty();) {
    size_t end = env.find(';', at);
    std::string item = env.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Blanks and tabs around an item are cut, and an item of nothing else is dropped: "A=1; B=2 ;"
    // yields "A=1" and "B=2". When b is found, e is found too.
    size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
    if (b != std::string::npos) items.push_back(item.substr(b, e - b + 1));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // The vector exists only when the step has environment items.
  line("EnvRef::Vector<string>    :", static_cast<const void*>(items.empty() ? nullptr : &items));
  for (const std::string& item : items) line("EnvRef::", item.c_str());
  line(banner, "");
}

}  // namespace

// Prints the job's own fields before the nested parts, so the step list comes ahead of the full
// dump of its steps. jm supplies just the job number.
int print_job(Job* job, JobManagement* jm) {
  Printer::catalog("vantrel.cat", "vtparse", 0);
  const char* banner = "---------- print_job        ----------";
  line(banner, "");
  line("Job::                     :", static_cast<const void*>(job));
  // Without a JobManagement the number prints as 0.
  line("Job::number               :", static_cast<long long>(jm ? jm->jobNumber() : 0));
  line("Job::name()               :", job->id().c_str());
  line("Job::scheddHost           :", job->scheddHost().c_str());
  line("Job::submitHost           :", job->submitHost().c_str());
  date("Job::queued               :", job->queueDate());
  date("Job::completed            :", job->completionDate());
  // Both flags come from one field, so a type that is neither batch nor interactive prints FALSE
  // twice.
  flag("Job::isBatch              :", job->jobType() == Job::BATCH);
  flag("Job::isInteractive        :", job->jobType() == Job::INTERACTIVE);
  print_credential(&job->credential());
  print_environment(job);
  print_steplist(job);
  line("Job::stepCount            :", static_cast<long long>(job->stepCount()));
  // The cursor keeps the place in the list, and getFirstStep has to set it before getNextStep can
  // go on. The nested walks have cursors of their own and do not disturb it.
  JobStepList::cursor_t cur = nullptr;
  for (Step* s = job->getFirstStep(cur); s; s = job->getNextStep(cur)) print_step(s);
  line(banner, "");
  return 0;
}

int print_credential(const Credential* cred) {
  const char* banner = "---------- print_credential ----------";
  line(banner, "");
  line("Credential::              :", static_cast<const void*>(cred));
  line("Credential::uname         :", cred->name().c_str());
  // Going through unsigned keeps a large id from printing as negative: -2 in a 32-bit signed value
  // comes out as 4294967294.
  line("Credential::uid           :", static_cast<long long>(static_cast<unsigned>(cred->uid())));
  line("Credential::gname         :", cred->groupName().c_str());
  line("Credential::gid           :", static_cast<long long>(static_cast<unsigned>(cred->gid())));
  // No token or DCE record exists for a submission: their addresses are the null pointer.
  line("Credential::afsToken      :", static_cast<const void*>(nullptr));
  line("Credential::dce_env       :", static_cast<const void*>(nullptr));
  line(banner, "");
  return 0;
}

// A job of two steps gives two null lines; a job without steps gives just the banners.
int print_environment(Job* job) {
  const char* banner = "---------- print_environment ---------";
  line(banner, "");
  // The job holds no environment vector of its own (the submitting environment does not
  // travel with it): one null address per step. The items are the steps' (print_envref).
  for (int i = 0; i < job->stepCount(); ++i)
    line("Job::Environment          :", static_cast<const void*>(nullptr));
  line(banner, "");
  return 0;
}

// Lists the steps by address only. print_step prints the same address on its first line, so a
// reader can match an entry with its dump.
int print_steplist(Job* job) {
  const char* banner = "---------- print_steplist   ----------";
  line(banner, "");
  line("StepList::                :", static_cast<const void*>(&job->steps()));
  line("StepList::stepCount       :", static_cast<long long>(job->stepCount()));
  // Each step of a job is scheduled on its own; only dependencies order them.
  flag("StepList::isIndependent(T):", true);
  flag("StepList::isSequential(F) :", false);
  JobStepList::cursor_t cur = nullptr;
  for (Step* s = job->getFirstStep(cur); s; s = job->getNextStep(cur))
    line("StepList::jobstep         :", static_cast<const void*>(s));
  line(banner, "");
  return 0;
}

// Prints the step's own fields, then the sharing block, the flags, the adapter requirements, the
// step variables and the nodes. The tests check the order of the nested banners.
int print_step(Step* step) {
  const char* banner = "---------- print_step       ----------";
  line(banner, "");
  line("Step::                    :", static_cast<const void*>(step));
  line("Step::name                :", step->id().c_str());
  line("Step::number              :", static_cast<long long>(step->number()));
  // The numbers tested below are positions in mode_name's table, not the order of the lines: Ketra
  // (4) is printed before PVM (2). A code outside the table gives UNKNOWN and five FALSE lines.
  int32_t mode = step->jobType();
  line("Step::mode                :", mode_name(mode));
  flag("Step::isSerial            :", mode == 0);
  flag("Step::isParallel          :", mode == 1);
  flag("Step::isKetra             :", mode == 4);
  flag("Step::isPVM               :", mode == 2);
  flag("Step::isNQS               :", mode == 3);
  line("Step::dependency          :", step->dependency().c_str());
  line("Step::prio - JCL          :", static_cast<long long>(step->prio()));
  line("Step::userSysprio         :", static_cast<long long>(step->userSysprio()));
  line("Step::groupSysprio        :", static_cast<long long>(step->groupSysprio()));
  line("Step::classSysprio        :", static_cast<long long>(step->classSysprio()));
  line("Step::sysprio             :", static_cast<long long>(step->sysprio()));
  line("Step::tracker             :", step->tracker().c_str());
  line("Step::trackerArgs         :", step->trackerArgs().c_str());
  line("Step::umask               :", step->umask().c_str());
  // The order must agree with the codes 0 to 4 compared below, or the name and the flags would
  // contradict each other.
  static const char* const sharing_names[] = {"SHARED", "SHARED_STEP", "NOT_SHARED_STEP", "NOT_SHARED",
                                              "SLICE_NOT_SHARED"};
  int32_t sharing = step->_sharing;
  line("Step::sharing             :", name_of(sharing_names, 5, sharing));
  flag("Step::isShared            :", sharing == 0);
  flag("Step::isSharedStep        :", sharing == 1);
  flag("Step::isNotSharedStep     :", sharing == 2);
  flag("Step::isNotShared         :", sharing == 3);
  flag("Step::isSliceNotShared    :", sharing == 4);
  // This empty line opens the flag block and another closes it. Both are printed even when no flag
  // is set, so such a step shows two empty lines in a row.
  std::cout << std::endl;
  // The order of the table decides the order of output: 0x10 | 0x20000 prints USER_HOLD and then
  // NO_ALLOCATE. Bits not listed here are not shown.
  static const struct { uint32_t bit; const char* text; } flags[] = {
      {0x8, "SYSTEM_HOLD"}, {0x10, "USER_HOLD"}, {0x1000, "BULKXFER"},
      {0x10000, "IMMEDIATE"}, {0x20000, "NO_ALLOCATE"}};
  for (const auto& f : flags)
    if (step->flag_is_set(f.bit)) line("Step::flags()             :", f.text);
  std::cout << std::endl;
  // A null cursor starts the walk and a null result ends it, so a step without adapter
  // requirements prints nothing here.
  ContextList<AdapterReq>::cursor_t ac = nullptr;
  while (AdapterReq* a = step->adapterReqs().list().next(ac)) print_adapter_requirements(a);
  print_stepvars(&step->stepVars());
  line("Step::nodeCount           :", static_cast<long long>(step->nodeCount()));
  // The step goes along with each node because print_task builds the task variables from it.
  ContextList<Node>::cursor_t cur = nullptr;
  while (Node* n = step->nodes().list().next(cur)) print_node(n, step);
  line(banner, "");
  return 0;
}

int print_adapter_requirements(AdapterReq* req) {
  const char* banner = "---------- print_adapter    ----------";
  line(banner, "");
  line("AdapterReq::              :", static_cast<const void*>(req));
  line("AdapterReq::name          :", req->_name.c_str());
  line("AdapterReq::comm          :", req->_protocol.c_str());
  // An exclusive requirement does not share its adapter; the others share it.
  int32_t sharing = req->_exclusive ? 2 : 0;
  // The value above is 0 or 2, so the middle name serves to keep NOT_SHARED at position 2, and
  // isSTEP_SHARED prints FALSE.
  static const char* const sharing_names[] = {"SHARED", "STEP_SHARED", "NOT_SHARED"};
  line("AdapterReq::sharing       :", name_of(sharing_names, 3, sharing));
  flag("AdapterReq::isSHARED      :", sharing == 0);
  flag("AdapterReq::isSTEP_SHARED :", sharing == 1);
  flag("AdapterReq::isNOT_SHARED  :", sharing == 2);
  static const char* const subsystems[] = {"IP", "US"};
  // Mode 0 is IP and 1 is US. Another value prints UNKNOWN, with both isIP and isUS FALSE.
  line("AdapterReq::subsystem     :", name_of(subsystems, 2, req->_mode));
  flag("AdapterReq::isIP          :", req->_mode == 0);
  // Printed through line rather than flag, so this TRUE has no trailing blank, unlike that of
  // isIP.
  line("AdapterReq::isUS          :", req->_mode == 1 ? "TRUE" : "FALSE");
  line("AdapterReq::instances     :", static_cast<long long>(req->_instances));
  line(banner, "");
  return 0;
}

int print_stepvars(StepVars* vars) {
  const char* banner = "---------- print_stepvars   ----------";
  line(banner, "");
  line("StepVars::                :", static_cast<const void*>(vars));
  line("StepVars::disk            :", static_cast<long long>(vars->disk()));
  line("StepVars::imageSize       :", static_cast<long long>(vars->image_size()));
  line("StepVars::userPriority    :", static_cast<long long>(vars->user_priority()));
  line("StepVars::account         :", vars->account().c_str());
  line("StepVars::comment         :", vars->comment().c_str());
  line("StepVars::group           :", vars->group().c_str());
  line("StepVars::jobClass        :", vars->step_class().c_str());
  line("StepVars::shell           :", vars->shell().c_str());
  line("StepVars::initialDir      :", vars->initial_dir().c_str());
  line("StepVars::inputFile       :", vars->input().c_str());
  line("StepVars::outputFile      :", vars->output().c_str());
  line("StepVars::errorFile       :", vars->error().c_str());
  date("Stepvars::startdate       :", vars->start_date());
  // This and the hold and notification tables below are indexed by the stored code, so a new name
  // belongs at the position of its code, and the count passed to name_of has to grow with the
  // table.
  static const char* const ckpt_names[] = {"USER_INITIATED", "SYSTEM_INITIATED", "CHECKPOINT_NO",
                                           "CHECKPOINT_YES", "CHECKPOINT_REF",
                                           "CHECKPOINT_INTERVAL"};
  line("StepVars::checkpoint      :", name_of(ckpt_names, 6, vars->checkpoint()));
  line("StepVars::ckptDir         :", vars->ckpt_dir().c_str());
  line("StepVars::ckptExecuteDir  :", vars->ckpt_execute_dir().c_str());
  int32_t src = vars->ckpt_exec_dir_src();
  // A source that is neither of the two constants prints as NOT_SET.
  line("StepVars::ckptExecDirSrc  :", src == StepVars::CKPT_DIR_FROM_CONFIG ? "FROM_CONFIG"
                                      : src == StepVars::CKPT_DIR_FROM_JOB  ? "FROM_JOB"
                                                                            : "NOT_SET");
  line("StepVars::ckptFile        :", vars->ckpt_file().c_str());
  // The flags word holds independent bits: 0x2 is tested here and 0x1 for the restart line further
  // down. Masking each one keeps the other bits from affecting the answer.
  flag("StepVars::restart_from_ckpt:", (vars->flags() & 0x2) != 0);
  flag("StepVars::restart_on_same_nodes:", (vars->flags() & StepVars::RESTART_SAME_NODES) != 0);
  static const char* const hold_names[] = {"NO_HOLD", "USER_HOLD", "SYSTEM_HOLD", "USERSYS_HOLD",
                                           "REF_HOLD"};
  line("StepVars::hold            :", name_of(hold_names, 5, vars->hold()));
  static const char* const notify_names[] = {"NOTIFY_ALWAYS", "NOTIFY_ERROR", "NOTIFY_START",
                                             "NOTIFY_NEVER", "NOTIFY_COMPLETE", "NOTIFY_REF"};
  line("StepVars::notification    :", name_of(notify_names, 6, vars->notification()));
  line("StepVars::notifyUser      :", vars->notify_user().c_str());
  line("StepVars::restart         :", (vars->flags() & 0x1) ? "YES" : "NO");
  line("StepVars::cluster_option  :", vars->cluster_option().c_str());
  // StepVars::Limit order; the wall clock limit is the last line.
  static const char* const limit_labels[StepVars::LIMIT_COUNT] = {
      "StepVars::ckptTimeLimit   : S = ", "StepVars::coreLimit       : S = ",
      "StepVars::cpuLimit        : S = ", "StepVars::dataLimit       : S = ",
      "StepVars::asLimit         : S = ", "StepVars::nprocLimit      : S = ",
      "StepVars::memlockLimit    : S = ", "StepVars::locksLimit      : S = ",
      "StepVars::nofileLimit     : S = ", "StepVars::fileLimit       : S = ",
      "StepVars::rssLimit        : S = ", "StepVars::stackLimit      : S = ",
      "StepVars::stepCpuLimit    : S = "};
  for (int l = 0; l < StepVars::LIMIT_COUNT; ++l) {
    // The same number picks the label and the limit, which is what ties the two orders together.
    auto which = static_cast<StepVars::Limit>(l);
    limit(limit_labels[l], vars->limitSoft(which), vars->limitHard(which));
  }
  limit("StepVars::wallClockLimit  : S = ", vars->wallClockSoft(), vars->wallClockHard());
  line("StepVars::machine_order   :", vars->machine_order() ? "CPUS " : "MACHPRIO");
  // 0 and 1 are codes with names of their own; other values are printed as numbers, so 4 prints as
  // 4.
  int32_t blocking = vars->blocking();
  if (blocking == 0) line("StepVars::blocking        :", "UNSPECIFIED");
  else if (blocking == 1) line("StepVars::blocking        :", "UNLIMITED");
  else line("StepVars::blocking        :", static_cast<long long>(blocking));
  line("StepVars::ktRequirements  :", vars->kt_requirements().c_str());
  // Called before the closing banner so that the environment part nests inside this one.
  print_envref(vars);
  line(banner, "");
  return 0;
}

// Prints the node's fields and then its tasks. The step is not printed here, only handed on to
// print_task.
int print_node(Node* node, Step* step) {
  const char* banner = "---------- print_node       ----------";
  line(banner, "");
  line("Node::                    :", static_cast<const void*>(node));
  line("Node::name                :", node->name().c_str());
  line("Node::minInstances        :", static_cast<long long>(node->minInstances()));
  line("Node::maxInstances        :", static_cast<long long>(node->maxInstances()));
  line("Node::preferences         :", node->preferences().c_str());
  line("Node::requirements        :", node->requirements().c_str());
  line("Node::taskCount           :", static_cast<long long>(node->taskCount()));
  ContextList<Task>::cursor_t cur = nullptr;
  while (Task* t = node->tasks().list().next(cur)) print_task(t, step);
  line(banner, "");
  return 0;
}

int print_task(Task* task, Step* step) {
  const char* banner = "---------- print_task       ----------";
  line(banner, "");
  line("Task::                    :", static_cast<const void*>(task));
  flag("Task::isMaster            :", task->taskType() == Task::MASTER);
  // The position is the task type, so MASTER has to stay where Task::MASTER points; the tests use
  // 2 for PARALLEL.
  static const char* const types[] = {"UNSPECIFIED", "MASTER", "PARALLEL"};
  line("Task::parallelType        :", name_of(types, 3, task->taskType()));
  line("Task::numTasks            :", static_cast<long long>(task->instances()));
  // The variables are built from the step, not from the task, so tasks of one step show the same
  // program. The object is local: the address print_taskvars shows for it means nothing after this
  // call.
  TaskVars vars(*step);
  print_taskvars(&vars);
  line(banner, "");
  return 0;
}

// The base and path lines are the two halves of the executable: /opt/tools/run gives base "run"
// and path "/opt/tools".
int print_taskvars(const TaskVars* vars) {
  const char* banner = "---------- print_taskvars   ----------";
  line(banner, "");
  line("TaskVars::                :", static_cast<const void*>(vars));
  line("TaskVars::executable      :", vars->executable().c_str());
  line("TaskVars::execArgs        :", vars->execArgs().c_str());
  line("TaskVars::execBase        :", vars->execBase().c_str());
  line("TaskVars::execPath        :", vars->execPath().c_str());
  line("TaskVars::taskExec..      :", vars->taskExecutable().c_str());
  line("TaskVars::taskExecArgs    :", vars->taskExecArgs().c_str());
  line("TaskVars::taskExecBase    :", vars->taskExecBase().c_str());
  line("TaskVars::taskExecPath    :", vars->taskExecPath().c_str());
  line("TaskVars::execSize        :", static_cast<long long>(vars->execSize()));
  line(banner, "");
  return 0;
}
