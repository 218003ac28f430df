#include "queues/RunClassRec.h"

#include "core/string.h"
#include "queues/ClassRec.h"

int runclass_name_compare(void* rec, void* name) {
  return strcmpx(static_cast<RunClassRec*>(rec)->class_rec->name, static_cast<const char*>(name));
}
