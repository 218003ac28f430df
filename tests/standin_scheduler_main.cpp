// vt_standin_scheduler: the stand-in external scheduler as a program.
//   vt_standin_scheduler -m host[,host...]
//       reads vtsubmit's answers on its standard input and starts step 0 of each job named
//       on one of the machines, in turn; prints "<started> started, <refused> refused" at
//       the end and exits 0 when none was refused.
//   vt_standin_scheduler -s step -m host[,host...]
//       one start request of the step on the machines (one entry per task); prints the
//       central manager's answer ("answer <code>") and its cause, exits 0 when it was 0.
// VANTREL_CONFIG names the cluster's configuration, as for the commands.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "client/VtStartJob.h"
#include "tests/harness/StandInScheduler.h"

int main(int argc, char** argv) {
  std::string step;
  std::vector<std::string> machines;
  int opt;
  while ((opt = getopt(argc, argv, "s:m:")) != -1) {
    switch (opt) {
      case 's': step = optarg; break;
      case 'm': {
        std::stringstream list(optarg);
        for (std::string m; std::getline(list, m, ',');)
          if (!m.empty()) machines.push_back(m);
        break;
      }
      default:
        std::fprintf(stderr, "usage: %s [-s step] -m host[,host...]\n", argv[0]);
        return 2;
    }
  }
  if (machines.empty()) {
    std::fprintf(stderr, "%s: no machine was named (-m)\n", argv[0]);
    return 2;
  }
  if (!step.empty()) {
    std::string why;
    const int answer = vt_test::StandInScheduler::start(step, machines, &why);
    std::printf("answer %d\n%s", answer, why.c_str());
    return answer == 0 ? 0 : 1;
  }
  vt_test::StandInScheduler scheduler(machines);
  scheduler.run(std::cin);
  std::printf("%d started, %d refused\n", scheduler.started.load(), scheduler.refused.load());
  return scheduler.refused.load() == 0 ? 0 : 1;
}
