// ApiProcess: the process object of a command. create() makes it once and reads the
// configuration; a command then asks haveConfig() before it uses anything of it.
#pragma once

#include "core/string.h"
#include "process/VtSingleNetProcess.h"

class VtConfig;

class ApiProcess : public VtSingleNetProcess {
 public:
  ApiProcess();
  ~ApiProcess() override;

  // The command's process object; null before create.
  static ApiProcess* theApiProcess;
  // Makes the process object (once) and reads the configuration when flag is 1. A read
  // that fails leaves the process without a configuration (haveConfig() false); the
  // reason has been printed on the default printer. Returns the process object.
  static ApiProcess* create(int flag);
  // Ends the process object (tests; a command simply exits).
  static void destroy();

  // Whether a configuration could be read.
  bool haveConfig() const { return _have_config; }
  VtConfig* allocateConfig() override;
  // The name of the local host, as gethostname gives it.
  const string& hostName() const { return _host_name; }

 private:
  int readConfig();

  bool _have_config = false;
  VtConfig* _config = nullptr;
  string _host_name;
};
