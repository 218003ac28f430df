// Status: the status of one machine of a step (the attribute of a step's machine list,
// AttributedList<VtMachine, Status>): 0 assigned, 1 started, 2 running, as the peers
// report it.
#pragma once

#include <cstdint>

#include "core/Context.h"

enum : int32_t { VT_TYPE_STATUS = 74 };

enum : int32_t {
  VT_STATUS_VALUE = 50001,
};

class Status : public Context {
 public:
  explicit Status(int32_t value = 0);
  ~Status() override;

  int sub_type() const override { return VT_TYPE_STATUS; }
  const char* type_name() const override { return "Status"; }
  int encode(VtStream& s) override;
  Element* fetch(VT_Specification id) override;
  int do_insert(VT_Specification id, Element* value) override;

  int32_t _value;
};
