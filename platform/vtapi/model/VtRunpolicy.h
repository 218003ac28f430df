// VtRunpolicy and VtRunclass: a machine's run policy: its run classes (the job classes
// it may run, with their configured initiators, drain flags and the starters in use),
// its maximum starters and data staging starters, its START expression and its machine
// mode ("shared", "exclusive", ...).
#pragma once

#include <cstdint>

#include "core/Context.h"
#include "core/SimpleVector.h"
#include "core/string.h"
#include "util/ContextList.h"

enum : int32_t { VT_TYPE_RUNPOLICY = 70, VT_TYPE_RUNCLASS = 71 };

enum : int32_t {
  VT_RUNCLASS_NAME = 47001,
  VT_RUNCLASS_INITIATORS = 47002,
  VT_RUNCLASS_DRAIN = 47003,
  VT_RUNCLASS_STARTERS_IN_USE = 47004,
  VT_RUNPOLICY_CLASSES = 48001,
  VT_RUNPOLICY_MAX_STARTERS = 48002,
  VT_RUNPOLICY_MAX_DSTG_STARTERS = 48003,
  VT_RUNPOLICY_START_EXPR = 48004,
  VT_RUNPOLICY_MACHINE_MODE = 48005,
};

class VtRunclass : public Context {
 public:
  // Drain flag set by the class drain command.
  static constexpr int32_t DRAIN_CLASS = 2;

  VtRunclass();
  VtRunclass(const string& name, int32_t initiators);
  ~VtRunclass() override;

  int sub_type() const override { return VT_TYPE_RUNCLASS; }
  const char* type_name() const override { return "VtRunclass"; }
  int encode(VtStream& s) override;
  Element* fetch(VT_Specification id) override;
  int do_insert(VT_Specification id, Element* value) override;

  // Member contract of context lists: a run class is known by its class name.
  virtual Element* key();
  virtual int matches(Element* key);
  virtual int enableRoute() { return 1; }

  string _name;
  int32_t _initiators = 0;
  int32_t _drain = 0;
  int32_t _starters_in_use = 0;
  // The ids of the class's steps on the machine as the central manager holds them. Not
  // part of the record: a machine query's answer carries them (VtMachine, 25178).
  SimpleVector<string> _steps{0, 5};
};

class VtRunpolicy : public Context {
 public:
  VtRunpolicy();
  ~VtRunpolicy() override;

  int sub_type() const override { return VT_TYPE_RUNPOLICY; }
  const char* type_name() const override { return "VtRunpolicy"; }
  int encode(VtStream& s) override;
  int decode(VT_Specification id, VtStream& s) override;
  Element* fetch(VT_Specification id) override;
  int do_insert(VT_Specification id, Element* value) override;

  // The run class of that class name, or null (no reference taken).
  VtRunclass* runclass(const string& name);
  void addRunclass(VtRunclass* rc);

  ContextList<VtRunclass> _classes{0, 0, true};
  int32_t _max_starters = 0;
  int32_t _max_dstg_starters = 0;
  string _start_expr;
  string _machine_mode;
};
