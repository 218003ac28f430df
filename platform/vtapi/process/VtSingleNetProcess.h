// VtSingleNetProcess: the process object of a single-threaded program of the system (the
// commands): no listeners, no signal thread, nothing served. It carries the process
// framework's hooks with the results a command inherits.
#pragma once

#include "process/VtNetProcess.h"

class VtSingleNetProcess : public VtNetProcess {
 public:
  VtSingleNetProcess();
  ~VtSingleNetProcess() override;

  void startThreads() override {}
  void set_sigs() override {}
  const char* netprocessService() override { return nullptr; }
  int netprocessStreamPort() override { return -1; }
  const char* netprocessUnixPath() override { return nullptr; }
  int get_max_log_size() override { return 65536; }
  const char* myDebugName() override { return "vtnetprocess_debug"; }
  const char* myName() override { return "VtNetProcess"; }
  const char* myDCEName() override { return "VtNetProcess_DCE"; }
};
