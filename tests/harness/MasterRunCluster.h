// A one-host cluster that its master runs (central manager, schedd and startd on
// localhost): the directories and the configuration files of a test. The includer defines
// the program paths (VT_MASTER_PATH, VT_NEGOTIATOR_PATH, VT_SCHEDD_PATH, VT_STARTD_PATH,
// VT_VTSTEPNOTIFY_PATH).
#pragma once

#include <sys/stat.h>

#include <string>

#include "tests/harness/Harness.h"
#include "tests/support/PrivateMunged.h"
#include "tests/support/VtTestSupport.h"

namespace vt_test {

// Makes comm, spool, log and jobs (the jobs' owner may write there) and writes
// Vantrel_config and Vantrel.cfg: quick passes, this test user as administrator, the master
// on master_port; `cluster` adds lines (stanzas) to the configuration, `machine` lines to
// localhost's stanza. False when a directory or file cannot be made.
inline bool write_master_run_cluster(const TempDir& dir, int master_port, const std::string& cluster,
                                     const std::string& machine) {
  if (!dir.ok() || chmod(dir.path().c_str(), 0711) != 0) return false;
  for (const char* d : {"comm", "spool", "log", "jobs"})
    if (mkdir(dir.file(d).c_str(), 0700) != 0) return false;
  if (chmod(dir.file("comm").c_str(), 0711) != 0 || chmod(dir.file("jobs").c_str(), 0777) != 0) return false;
  std::string cfg =
      "COMM = " + dir.file("comm") + "\nSPOOL = " + dir.file("spool") + "\nLOG = " + dir.file("log") +
      "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(free_port()) +
      "\nCOLLECTOR_STREAM_PORT = " + std::to_string(free_port()) +
      "\nSCHEDD_STREAM_PORT = " + std::to_string(free_port()) +
      "\nSTARTD_STREAM_PORT = " + std::to_string(free_port()) +
      "\nMASTER_STREAM_PORT = " + std::to_string(master_port) +
      "\nMASTER_DGRAM_PORT = " + std::to_string(free_port()) +
      "\nMIN_CM_CYCLE_DELAY = 0\nMAX_CM_CYCLE_DELAY = 2\nSCHEDD_STEP_STATUS_INTERVAL = 1" +
      "\nSTEP_NOTIFY_PROGRAM = " + VT_VTSTEPNOTIFY_PATH +
      "\nMUNGE_SOCKET = " + PrivateMunged::shared().socket() +
      "\nMASTER = " + VT_MASTER_PATH + "\nNEGOTIATOR = " + VT_NEGOTIATOR_PATH +
      "\nSCHEDD = " + VT_SCHEDD_PATH + "\nSTARTD = " + VT_STARTD_PATH +
      "\nVANTREL_ADMIN = " + me() + "\nMASTER_SHUTDOWN_WAIT = 20\n" + cluster +
      "machine localhost {\n  central_manager = true\n  schedd_runs_here = true\n"
      "  address = 127.0.0.1\n" + machine + "}\n";
  return write_file(dir.file("Vantrel_config"), cfg) &&
         write_file(dir.file("Vantrel.cfg"), "VantrelUserid = " + me() + "\nVantrelConfig = Vantrel_config\n");
}

}  // namespace vt_test
