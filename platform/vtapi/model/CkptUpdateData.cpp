/*
 * Carries a checkpoint report between daemons and dispatches it to the hook for its event. The
 * fields travel as numbered elements: encode writes those listed in the fields table, fetch
 * supplies a value by id and do_insert stores one by id. The inbound transaction fills a caller's
 * record from its stream, and the outbound one keeps a counted reference to the record it sends. A
 * new field has to be added to the tables, their counts and both switches.
 */
#include "model/CkptUpdateData.h"

#include "core/ContextFactory.h"
#include "core/VtStream.h"
#include "model/FieldRouting.h"
#include "model/Step.h"

namespace {
const SpecificationName names[] = {
    {VT_CKPT_EVENT, "CkptEvent"},         {VT_CKPT_STEP_ID, "CkptStepId"},
    {VT_CKPT_ORDER_TIME, "CkptOrderTime"}, {VT_CKPT_END_TIME, "CkptEndTime"},
    {VT_CKPT_RESULT, "CkptResult"},       {VT_CKPT_ERROR_TEXT, "CkptErrorText"},
};
// Decides which fields are sent and in what order; its length is repeated as the 6 in encode.
const VT_Specification fields[] = {VT_CKPT_EVENT,    VT_CKPT_STEP_ID, VT_CKPT_ORDER_TIME,
                                   VT_CKPT_END_TIME, VT_CKPT_RESULT,  VT_CKPT_ERROR_TEXT};

Context* alloc_ckpt() { return new CkptUpdateData(); }

// Runs during static initialization. The comma operator does the three registrations from left to
// right and yields the final 1 as the value.
const int registered = (register_specification_names(names, 6),
                        register_type_name(VT_TYPE_CKPT_UPDATE, "CkptUpdateData"),
                        context_factory().add_context_allocator(VT_TYPE_CKPT_UPDATE, &alloc_ckpt), 1);
}  // namespace

// Counts as a use of registered and does nothing at run time; the registering is done by that
// variable's initializer.
CkptUpdateData::CkptUpdateData() { (void)registered; }

CkptUpdateData::~CkptUpdateData() = default;

int CkptUpdateData::encode(VtStream& s) {
  return route_fields(*this, s, fields, 6, "virtual int CkptUpdateData::encode(VtStream&)");
}

Element* CkptUpdateData::fetch(VT_Specification id) {
  switch (id) {
    case VT_CKPT_EVENT: return Element::allocate_int(_event);
    case VT_CKPT_STEP_ID: return Element::allocate_string(_step_id);
    case VT_CKPT_ORDER_TIME: return Element::allocate_int(_order_time);
    case VT_CKPT_END_TIME: return Element::allocate_int(_end_time);
    case VT_CKPT_RESULT: return Element::allocate_int(_result);
    case VT_CKPT_ERROR_TEXT: return Element::allocate_string(_error_text);
    default: return nullptr;
  }
}

int CkptUpdateData::do_insert(VT_Specification id, Element* v) {
  switch (id) {
    case VT_CKPT_EVENT: return field_int(v, _event);
    case VT_CKPT_STEP_ID: return field_string(v, _step_id);
    case VT_CKPT_ORDER_TIME: return field_int(v, _order_time);
    case VT_CKPT_END_TIME: return field_int(v, _end_time);
    case VT_CKPT_RESULT: return field_int(v, _result);
    case VT_CKPT_ERROR_TEXT: return field_string(v, _error_text);
    default: return unknown_field(*this, id, "virtual int CkptUpdateData::do_insert(VT_Specification, Element*)");
  }
}

// Calls a virtual hook, so a derived class can act on an event where this class only logs or
// returns 0. An _event of 3 goes to processCkptEnd; 2 is no known event and gives -1.
int CkptUpdateData::processData(Step* step) {
  switch (_event) {
    case ORDER_TAKEN: return processCkptStart(step);
    case ENDED: return processCkptEnd(step);
    case CANNOT_START: return processCkptStartFail(step);
    default:
      dprintfx(D_ALWAYS, "Checkpoint update for step %s with unknown event %d ignored.\n", _step_id.c_str(), _event);
      return -1;
  }
}

const char* CkptUpdateData::eventName(int32_t event) {
  switch (event) {
    case ORDER_TAKEN: return "CKPT_ORDER_TAKEN";
    case ENDED: return "CKPT_ENDED";
    case CANNOT_START: return "CKPT_CANNOT_START";
    default: return "UNKNOWN";
  }
}

int CkptUpdateData::processCkptStart(Step* step) {
  // The step's own id is preferred; a null step is allowed and falls back to the id in the record.
  dprintfx(D_CKPT, "CKPT: Checkpoint of step %s started at %d.\n", step ? step->id().c_str() : _step_id.c_str(),
           _order_time);
  return 0;
}

int CkptUpdateData::processCkptEnd(Step* step) {
  dprintfx(D_CKPT, "CKPT: Checkpoint of step %s ended at %d with result %d.\n",
           step ? step->id().c_str() : _step_id.c_str(), _end_time, _result);
  return 0;
}

int CkptUpdateInboundTransaction::receiveData(CkptUpdateData& data) {
  VtStream& s = inbound_stream();
  s.decode();
  // The target is the caller's own object, so the fields that are read land in data.
  Element* target = &data;
  return Element::route_decode(s, target) ? 0 : -1;
}

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* data)
    : OutboundTransAction(93, VT_STREAM_SOCKET), _data(data) {
  // The route word settings belong to this transaction's wire form and are set before do_command
  // can run.
  set_route_settings(9, 4);
  // Keeps the record alive until the destructor gives the reference back under the same label. A
  // null record is accepted here and reported by do_command.
  if (_data) _data->get_ref("CkptUpdateOutboundTransaction");
}

CkptUpdateOutboundTransaction::~CkptUpdateOutboundTransaction() {
  if (_data) _data->rel_ref("CkptUpdateOutboundTransaction");
}

void CkptUpdateOutboundTransaction::do_command() {
  VtStream* s = stream();
  // The tests run in order: a stream and a record must exist before routing, and the end of record
  // is written only after the whole update has been routed.
  if (!s || !_data || !s->route(static_cast<Element&>(*_data)) || !s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "CkptUpdateOutboundTransaction: the checkpoint update of step %s cannot be "
             "sent.\n", _data ? _data->_step_id.c_str() : "");
    _status = 0;
    return;
  }
  _status = 1;
}
