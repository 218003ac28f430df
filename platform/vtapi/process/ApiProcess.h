// ApiProcess: the process object of a command. create() makes it once and reads the
// configuration; a command then asks haveConfig() before it uses anything of it.
#pragma once

#include "core/string.h"
#include "process/ReturnData.h"
#include "process/VtSingleNetProcess.h"
#include "core/SimpleVector.h"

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

  // Keeps what a daemon returned for a request until the process object ends; null is
  // ignored.
  void addReturnData(ReturnData* data);
  const SimpleVector<ReturnData*>& returnData() const { return _return_data; }

 private:
  int readConfig();

  bool _have_config = false;
  VtConfig* _config = nullptr;
  string _host_name;
  SimpleVector<ReturnData*> _return_data{0, 4};
};
