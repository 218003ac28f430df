#include "commands/Submit_cmd_print.h"

#include <time.h>

#include <iostream>

#include "client/JobManagement.h"
#include "log/Printer.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"

namespace {

void line(const char* label, const char* value) { std::cout << label << value << std::endl; }

void line(const char* label, long long value) { std::cout << label << value << std::endl; }

void line(const char* label, const void* value) { std::cout << label << value << std::endl; }

void flag(const char* label, bool on) { line(label, on ? "TRUE " : "FALSE"); }

void date(const char* label, int32_t when) {
  time_t t = when;
  char buf[64];
  std::cout << label << (ctime_r(&t, buf) ? buf : "\n") << std::flush;
}

const char* mode_name(int32_t mode) {
  static const char* const names[] = {"SERIAL", "PARALLEL", "PVM", "NQS", "KETRA"};
  return mode >= 0 && mode <= 4 ? names[mode] : "UNKNOWN";
}

}  // namespace

int print_job(Job* job, JobManagement* jm) {
  Printer::catalog("vantrel.cat", "vtparse", 0);
  const char* banner = "---------- print_job        ----------";
  line(banner, "");
  line("Job::                     :", static_cast<const void*>(job));
  line("Job::number               :", static_cast<long long>(jm ? jm->jobNumber() : 0));
  line("Job::name()               :", job->id().c_str());
  line("Job::scheddHost           :", job->scheddHost().c_str());
  date("Job::queued               :", job->queueDate());
  flag("Job::isBatch              :", true);
  flag("Job::isInteractive        :", false);
  print_steplist(job);
  line("Job::stepCount            :", static_cast<long long>(job->stepCount()));
  JobStepList::cursor_t cur = nullptr;
  for (Step* s = job->getFirstStep(cur); s; s = job->getNextStep(cur)) print_step(s);
  line(banner, "");
  return 0;
}

int print_steplist(Job* job) {
  const char* banner = "---------- print_steplist   ----------";
  line(banner, "");
  line("StepList::                :", static_cast<const void*>(&job->steps()));
  line("StepList::stepCount       :", static_cast<long long>(job->stepCount()));
  JobStepList::cursor_t cur = nullptr;
  for (Step* s = job->getFirstStep(cur); s; s = job->getNextStep(cur))
    line("StepList::jobstep         :", static_cast<const void*>(s));
  line(banner, "");
  return 0;
}

int print_step(Step* step) {
  const char* banner = "---------- print_step       ----------";
  line(banner, "");
  line("Step::                    :", static_cast<const void*>(step));
  line("Step::name                :", step->id().c_str());
  line("Step::number              :", static_cast<long long>(step->number()));
  int32_t mode = step->jobType();
  line("Step::mode                :", mode_name(mode));
  flag("Step::isSerial            :", mode == 0);
  flag("Step::isParallel          :", mode == 1);
  flag("Step::isKetra             :", mode == 4);
  flag("Step::isPVM               :", mode == 2);
  flag("Step::isNQS               :", mode == 3);
  line("Step::dependency          :", step->dependency().c_str());
  line("Step::sysprio             :", static_cast<long long>(step->sysprio()));
  std::cout << std::endl;
  static const struct { uint32_t bit; const char* text; } flags[] = {
      {0x8, "SYSTEM_HOLD"}, {0x10, "USER_HOLD"}, {0x1000, "BULKXFER"},
      {0x10000, "IMMEDIATE"}, {0x20000, "NO_ALLOCATE"}};
  for (const auto& f : flags)
    if (step->flag_is_set(f.bit)) line("Step::flags()             :", f.text);
  std::cout << std::endl;
  print_stepvars(&step->stepVars());
  line("Step::nodeCount           :", static_cast<long long>(step->nodeCount()));
  ContextList<Node>::cursor_t cur = nullptr;
  while (Node* n = step->nodes().list().next(cur)) print_node(n);
  line(banner, "");
  return 0;
}

int print_stepvars(StepVars* vars) {
  const char* banner = "---------- print_stepvars   ----------";
  line(banner, "");
  line("StepVars::                :", static_cast<const void*>(vars));
  line("StepVars::group           :", vars->group().c_str());
  line("StepVars::jobClass        :", vars->step_class().c_str());
  date("Stepvars::startdate       :", vars->start_date());
  std::cout << "StepVars::wallClockLimit  : S = " << vars->wallClockSoft()
            << "  H = " << vars->wallClockHard() << std::endl;
  line(banner, "");
  return 0;
}

int print_node(Node* node) {
  const char* banner = "---------- print_node       ----------";
  line(banner, "");
  line("Node::                    :", static_cast<const void*>(node));
  line("Node::minInstances        :", static_cast<long long>(node->minInstances()));
  line("Node::maxInstances        :", static_cast<long long>(node->maxInstances()));
  line("Node::taskCount           :", static_cast<long long>(node->initiatorCount()));
  line(banner, "");
  return 0;
}
