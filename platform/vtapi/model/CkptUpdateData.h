// CkptUpdateData: what is reported about a step's checkpoint (an order taken, a checkpoint
// program ended, an order that cannot be carried out); CkptUpdateInboundTransaction, the
// base of the transaction (93) that carries it, and CkptUpdateOutboundTransaction, which
// sends it.
#pragma once

#include <cstdint>

#include "core/Context.h"
#include "core/string.h"
#include "net/InboundTransAction.h"
#include "net/OutboundTransAction.h"

class Step;

enum : int32_t { VT_TYPE_CKPT_UPDATE = 84 };

enum : int32_t {
  VT_CKPT_EVENT = 84001,
  VT_CKPT_STEP_ID = 84002,
  VT_CKPT_ORDER_TIME = 84003,
  VT_CKPT_END_TIME = 84004,
  VT_CKPT_RESULT = 84005,
  VT_CKPT_ERROR_TEXT = 84006,
};

class CkptUpdateData : public Context {
 public:
  // Events: the order was taken (the checkpoint starts), the checkpoint program ended,
  // the order cannot be carried out.
  enum : int32_t { ORDER_TAKEN = 1, ENDED = 3, CANNOT_START = 4 };

  CkptUpdateData();
  ~CkptUpdateData() override;

  int sub_type() const override { return VT_TYPE_CKPT_UPDATE; }
  const char* type_name() const override { return "CkptUpdateData"; }
  int encode(VtStream& s) override;
  using Context::fetch;
  Element* fetch(VT_Specification id) override;
  int do_insert(VT_Specification id, Element* value) override;

  // Runs the hook of the record's event for the step; an unknown event changes nothing
  // and answers -1. The caller holds the step's write lock.
  int processData(Step* step);
  // "CKPT_ORDER_TAKEN", "CKPT_ENDED", "CKPT_CANNOT_START", or "UNKNOWN".
  static const char* eventName(int32_t event);
  virtual int processCkptStart(Step* step);
  virtual int processCkptEnd(Step* step);
  virtual int processCkptStartFail(Step*) { return 0; }
  virtual int requestCkpt(Step*) { return 1; }

  int32_t _event = 0;
  string _step_id;
  int32_t _order_time = 0;   // seconds since the epoch
  int32_t _end_time = 0;
  int32_t _result = 0;
  string _error_text;
};

class CkptUpdateInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  // Reads one checkpoint record from the stream into data: 0 when read, -1 when not.
  int receiveData(CkptUpdateData& data);
};

// 93 to a startd: one CkptUpdateData record in the element form (route word major 9,
// minor 4). Holds a reference on the record.
class CkptUpdateOutboundTransaction : public OutboundTransAction {
 public:
  explicit CkptUpdateOutboundTransaction(CkptUpdateData* data);
  ~CkptUpdateOutboundTransaction() override;
  void do_command() override;
  const CkptUpdateData* data() const { return _data; }

 private:
  CkptUpdateData* _data;
};
