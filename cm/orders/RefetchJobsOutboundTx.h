// orders/RefetchJobsOutboundTx.h: the refetch order (116) to a schedd: send again the jobs
// that concern the clusters named. Record: a flag (int, 1 when the name list is not
// empty), the name list when 1 (a counted Vector<string>); the schedd answers one int,
// which is read and not examined. Retried while the schedd is up.
#pragma once

#include <cstdint>

#include "core/string.h"
#include "cm/orders/ScheddAckOutboundTransaction.h"
#include "util/Vector.h"

class cmMachine;

class RefetchJobsOutboundTx : public ScheddAckOutboundTransaction {
 public:
  static constexpr int CODE = 116;

  // Holds a reference on the schedd machine.
  explicit RefetchJobsOutboundTx(cmMachine* schedd);

  void addCluster(const string& name) { _clusters.insert(name); }
  const Vector<string>& clusters() const { return _clusters; }

  void do_command() override;
  // 1 while the schedd's up flag is set, else 0.
  int reInit(int attempt) override;

 protected:
  bool routeOrder(VtStream& s) override;

 private:
  Vector<string> _clusters{0, 5};
};
