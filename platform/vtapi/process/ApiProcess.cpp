#include "process/ApiProcess.h"

#include <limits.h>
#include <unistd.h>

#include "config/VtConfig.h"
#include "sync/SemaphoreConfig.h"

ApiProcess* ApiProcess::theApiProcess = nullptr;

ApiProcess::ApiProcess() {
  char host[HOST_NAME_MAX + 1] = {0};
  if (gethostname(host, sizeof host - 1) == 0) _host_name = host;
}

ApiProcess::~ApiProcess() {
  for (int i = 0; i < _return_data.size(); ++i) delete _return_data[i];
  _return_data.clear();
  if (_config) _config->rel_ref("ApiProcess");
  if (theApiProcess == this) theApiProcess = nullptr;
}

void ApiProcess::addReturnData(ReturnData* data) {
  if (data) _return_data.insert(data);
}

VtConfig* ApiProcess::allocateConfig() { return new VtConfig(); }

ApiProcess* ApiProcess::create(int flag) {
  if (!theApiProcess) {
    theApiProcess = new ApiProcess();
    if (flag == 1) theApiProcess->readConfig();
  }
  return theApiProcess;
}

void ApiProcess::destroy() { delete theApiProcess; }

int ApiProcess::readConfig() {
  if (!_config) {
    _config = allocateConfig();
    _config->get_ref("ApiProcess");
  }
  configuration_lock().p("ApiProcess::readConfig");
  int rc = _config->read();
  _have_config = rc == 0 && VtConfig::this_cluster != nullptr;
  configuration_lock().v("ApiProcess::readConfig");
  return _have_config ? 0 : -1;
}
