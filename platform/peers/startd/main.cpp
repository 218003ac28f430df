// Vantrel_startd: runs the steps its schedd orders on this machine and reports the machine.
#include "peers/startd/Startd.h"
#include "process/NetProcess.h"

int main(int argc, char** argv) {
  NetProcess::blockStartSignals();
  Startd startd;
  return startd.main(argc, argv);
}
