// orders/SendJobMapOutboundTransaction.h: the job-map order (108) to the schedd that holds
// the local copy of a scale-across job. Record: this cluster's name, the job id, a flag
// (int 1/0) and the job map buffer when 1, a flag and the credential map buffer when 1;
// the schedd answers one int, read and not examined. At most ATTEMPT_LIMIT attempts follow
// the first.
//
// The credential map holds the job owner's credentials: no message of this order shows
// either buffer.
#pragma once

#include <cstdint>

#include "core/NetStream.h"
#include "core/string.h"
#include "net/OutboundTransAction.h"

class cmMachine;

class SendJobMapOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int CODE = 108;
  static constexpr int ATTEMPT_LIMIT = 3;

  // Holds a reference on the schedd machine and takes both buffers (either may be null),
  // which it frees when it is destroyed.
  SendJobMapOutboundTransaction(cmMachine* schedd, datum* job_map, datum* cred_map, const string& cluster,
                                const string& job_id);
  ~SendJobMapOutboundTransaction() override;

  void do_command() override;
  int reInit(int attempt) override;

  int attempts() const { return _attempts; }

 private:
  // Routes the flag of a buffer and, when it exists, the buffer; false on failure.
  bool routeBuffer(VtStream& s, datum* buffer, const char* flag_failure, const char* buffer_failure);

  cmMachine* _schedd;
  int32_t _attempts = 0;
  datum* _job_map;
  datum* _cred_map;
  string _cluster;
  string _job_id;
};
