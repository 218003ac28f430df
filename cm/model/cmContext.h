// model/cmContext.h: cmContext, a record that lives only in the central manager and is
// never routed: it writes no field, answers no field and stores none.
#pragma once

#include "core/Context.h"

class cmContext : public Context {
 public:
  int encode(VtStream&) override { return 0; }
  Element* fetch(VT_Specification) override { return nullptr; }
  Element* fetch(const char*) override { return nullptr; }
  int insert(VT_Specification, Element*) override { return 0; }
};
