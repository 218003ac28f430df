// orders/ScheddAckOutboundTransaction.h: the base of the central manager's orders to a
// schedd whose record the schedd answers with one int. It holds a reference on the schedd
// machine and sends the record that `routeOrder` writes, then reads the answer.
#pragma once

#include <cstdint>

#include "core/VtStream.h"
#include "log/Printer.h"
#include "cm/model/cmMachine.h"
#include "net/OutboundTransAction.h"

class ScheddAckOutboundTransaction : public OutboundTransAction {
 public:
  ScheddAckOutboundTransaction(int code, cmMachine* schedd, const char* label)
      : OutboundTransAction(code, VT_STREAM_SOCKET), _schedd(schedd), _label(label) {
    if (_schedd) _schedd->get_ref(_label);
  }
  ~ScheddAckOutboundTransaction() override {
    if (_schedd) _schedd->rel_ref(_label);
  }

 protected:
  // Writes the order's fields; false when one could not be written.
  virtual bool routeOrder(VtStream& s) = 0;

  const char* scheddName() const { return _schedd ? _schedd->name().c_str() : ""; }

  // Sends the order and reads the schedd's answer into `ack`; 0 (logged under `who`, and
  // the status set to 0) when either fails.
  int sendAndReadAck(const char* who, int32_t& ack) {
    VtStream* s = stream();
    if (!s) {
      _status = 0;
      return 0;
    }
    s->encode();
    if (!routeOrder(*s) || !s->endofrecord(1)) {
      dprintfx(D_ALWAYS, "%s: Cannot send data to schedd on %s\n", who, scheddName());
      _status = 0;
      return 0;
    }
    s->decode();
    if (!s->skiprecord() || !s->route(ack)) {
      dprintfx(D_ALWAYS, "%s: Error receiving ack from %s\n", who, scheddName());
      _status = 0;
      return 0;
    }
    return 1;
  }

  cmMachine* _schedd;

 private:
  const char* _label;
};
