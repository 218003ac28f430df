// VtStream: the record stream that transactions and routed objects use.
#pragma once

#include "core/NetRecordStream.h"

class Element;
class Machine;

// What a writer lets travel of the records it routes on a stream (VtStream::set_selection):
// asked for each member of a routed list and for each field of a record that restricts its
// fields (a job's and a step's own values, a step's nested records by their codes in the
// step, the step variables' fields). Without one everything travels.
class RouteSelection {
 public:
  virtual ~RouteSelection() = default;
  // Nonzero: the list member is written.
  virtual int enableRoute(Element* member) = 0;
  // Nonzero: the field is written.
  virtual int enableField(int id) = 0;
};

// Protocol version of this build.
constexpr int VT_PROTOCOL_VERSION = 213;

// Protocol version of the peer machine of the calling thread's transaction, asked through
// VtStream::_peerVersionFcn; a thread without a Thread object or without a peer answers
// VT_PROTOCOL_VERSION. A peer without the hook installed is fatal.
int peer_protocol_version();

class VtStream : public NetRecordStream {
 public:
  enum ListMode { REPLACE = 0, MERGE = 1, UPDATE_ONLY = 2 };

  explicit VtStream(int fd, bool owns_fd = false) : NetRecordStream(fd, owns_fd) {}
  VtStream() : NetRecordStream() {}
  VtStream(const void* data, size_t len) : NetRecordStream(data, len) {}
  ~VtStream() override = default;

  // Asks a peer machine for its protocol version; installed by the machine model.
  static int (*_peerVersionFcn)(Machine* peer);

  using NetStream::route;
  // An element in its element form.
  int route(Element& e);
  // Writing: the pointed-to element (a null pointer as the null element). Reading: only into
  // the element pointed to (a null pointer fails).
  int route(Element* const& e);

  // Routing fields of the lists.
  int _list_mode = REPLACE;
  int _locate_override = 2;
  int _owns_override = 2;

  // Route flag word of the transaction on this stream.
  int route_flag() const { return _route_flag; }
  void set_route_flag(int f) { _route_flag = f; }

  // The writer's selection of what travels (not owned; null: everything).
  RouteSelection* selection() const { return _selection; }
  void set_selection(RouteSelection* s) { _selection = s; }
  int memberEnabled(Element* member) { return _selection ? _selection->enableRoute(member) : 1; }
  int fieldEnabled(int id) { return _selection ? _selection->enableField(id) : 1; }

  // Protocol version known for the other end of this stream (0: not known).
  int peer_version() const { return _peer_version; }
  void set_peer_version(int v) { _peer_version = v; }
  // The origin code of the daemon that sent the record being read (its header's; 0: none
  // given). The sender's word: it tells apart the daemons of one proven machine only.
  int peer_origin() const { return _peer_origin; }
  void set_peer_origin(int v) { _peer_origin = v; }

  // Used by Element::route_decode: a type code already read for the next element.
  void set_pending_type(int type) { _pending_type = type; _has_pending_type = true; }
  bool take_pending_type(int& type) {
    if (!_has_pending_type) return false;
    _has_pending_type = false;
    type = _pending_type;
    return true;
  }
  // Nesting of records being read; deeper records fail the read.
  static constexpr int MAX_ROUTE_DEPTH = 64;
  int _route_depth = 0;

 private:
  int _route_flag = 0;
  RouteSelection* _selection = nullptr;
  int _peer_version = 0;
  int _peer_origin = 0;
  int _pending_type = 0;
  bool _has_pending_type = false;
};
