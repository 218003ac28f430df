// VtMcm: one multi-chip module of a machine: its id and its CPUs.
#pragma once

#include <cstdint>

#include "config/CpuManager.h"
#include "config/VtConfig.h"
#include "core/BitArray.h"

enum : int32_t { VT_TYPE_MCM = 125 };

class VtMcm : public VtConfig {
 public:
  VtMcm() : VtConfig(string("VtMcm"), VT_TYPE_MCM) {}
  ~VtMcm() override = default;

  int sub_type() const override { return VT_TYPE_MCM; }
  const char* type_name() const override { return "VtMcm"; }

  // Routed as a record: its id (int), then its CPUs (a BitArray in its plain form).
  int route(VtStream& s) override { return Context::route(s); }
  int encode(VtStream& s) override;
  int decode(VT_Specification id, VtStream& s) override;

  int32_t mcmId() const { return _mcm_id; }
  void setMcmId(int32_t id) { _mcm_id = id; }
  const BitArray& cpus() const { return _cpus; }
  void setCpus(const BitArray& cpus) { _cpus = cpus; }

  // Visiting order of the MCM fit test: by id.
  bool operator<(const VtMcm& o) const { return _mcm_id < o._mcm_id; }

  // "MCM<id>: <cpus>".
  virtual operator string() const;
  // Appends the MCM's line: indent blanks, its text as above and a newline. Returns out.
  string& to_string(string& out, int indent) const;

  static void registerAlloc(VtMcm* (*fn)()) { _allocFcn = fn; }
  static VtMcm* allocate() { return _allocFcn ? _allocFcn() : new VtMcm(); }

 protected:
  int32_t _mcm_id = 0;
  BitArray _cpus;

 private:
  static VtMcm* (*_allocFcn)();
};
