// Vantrel_negotiator: the central manager daemon.
#include "cm/frame/cm.h"

int main(int argc, char** argv) {
  // Before anything else: a stop or reread signal waits for its handler.
  NetProcess::blockStartSignals();
  cm* process = new cm();
  // The framework's result is the process's: 0 for an orderly stop, nonzero otherwise.
  int status = process->main(argc, argv);
  delete process;
  return status;
}
