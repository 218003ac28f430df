/*
 * Takes no fields: insert discards the offered element and returns 0.
 */
#include "config/ConfigContext.h"

int ConfigContext::insert(VT_Specification, Element* value) {
  Context::discard(value);
  return 0;
}
