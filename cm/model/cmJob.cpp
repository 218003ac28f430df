#include "model/cmJob.h"

#include <cstdio>

#include "log/Printer.h"
#include "log/VtAssert.h"

cmJob::cmJob() {}

cmJob::~cmJob() {}

template <>
cmJob* BTreeManager<cmJob, string>::do_get(BT_Path::path_t& path, string* key) {
  cmJob* job = do_find(path, key);
  if (job == nullptr) {
    char msg[512];
    snprintf(msg, sizeof msg, "Invalid use of get function for cmJob %s", key ? key->c_str() : "");
    dprintfx(D_ALWAYS, "%s.\n", msg);
    VT_FATAL(msg);
  }
  return job;
}
