/*
 * Packs the route word and runs one delivery: header first, then the body through reExecute.
 */
#include "net/OutboundTransAction.h"

#include "core/VtStream.h"

OutboundTransAction::OutboundTransAction(int code, int socket_type)
    : TransAction(code), _socket_type(socket_type) {}

OutboundTransAction::~OutboundTransAction() = default;

int OutboundTransAction::routeFlag() {
  // Unsigned, since a major of 8 or more reaches the sign bit.
  uint32_t w = (static_cast<uint32_t>(_major) & 0xF) << 28 |
               (static_cast<uint32_t>(_minor) & 0xF) << 24 |
               (static_cast<uint32_t>(_code) & 0xFFFFFF);
  return static_cast<int>(w);
}

int OutboundTransAction::executeCommand(VtStream* stream) {
  _stream = stream;
  _status = 1;
  if (stream) {
    stream->encode();
    TransActionHeader h;
    h.route_word = routeFlag();
    h.version = VT_PROTOCOL_VERSION;
    h.origin = TransAction::origin();
    stream->set_route_flag(h.route_word);
    if (!h.route(*stream)) {
      _status = 0;
      return 0;
    }
  }
  // Repeats until reExecute reports the end; the result is whatever _status the transaction left.
  while (!reExecute()) {
  }
  return _status;
}
