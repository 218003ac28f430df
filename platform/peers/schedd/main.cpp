// Vantrel_schedd: the daemon that queues the jobs of its host.
#include "peers/schedd/Schedd.h"
#include "process/NetProcess.h"

int main(int argc, char** argv) {
  NetProcess::blockStartSignals();
  Schedd schedd;
  return schedd.main(argc, argv);
}
