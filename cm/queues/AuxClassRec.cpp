#include "queues/AuxClassRec.h"

#include "core/string.h"
#include "queues/ClassRec.h"

int auxclass_name_compare(void* rec, void* name) {
  return strcmpx(static_cast<AuxClassRec*>(rec)->class_rec->name, static_cast<const char*>(name));
}
