#include "config/ConfigContext.h"

int ConfigContext::insert(VT_Specification, Element* value) {
  if (value) value->deallocate();
  return 0;
}
