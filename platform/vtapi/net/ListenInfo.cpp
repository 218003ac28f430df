/*
 * Keeps a listening socket together with its state word and a text that names it. The record owns
 * the socket, the text is built on the first identity() call and then kept, and closing a local
 * socket also removes its file.
 */
#include "net/ListenInfo.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "net/Socket.h"
#include "sync/Atomic.h"

ListenInfo::~ListenInfo() {
  close();
  delete _socket;
}

void ListenInfo::close() {
  if (_socket) _socket->close();
}

void ListenInfo::set_socket(Socket* s) {
  if (_socket && _socket != s) delete _socket;
  _socket = s;
}

int ListenInfo::change_state(int from, int to) { return compare_and_swap(&_state, from, to); }

InetListenInfo::~InetListenInfo() { free(_service); }

const string& InetListenInfo::identity() {
  if (_identity.empty()) {
    _identity += "port ";
    _identity += static_cast<int>(_port);
    if (!_address.empty()) {
      _identity += " of ";
      _identity += _address;
    }
  }
  return _identity;
}

void InetListenInfo::set_service(const char* name) {
  free(_service);
  _service = name ? strdup(name) : nullptr;
}

// Closed here because the base destructor would run only ListenInfo::close() and leave the file
// behind.
UnixListenInfo::~UnixListenInfo() { close(); }

void UnixListenInfo::close() {
  bool had = _socket && _socket->fd() >= 0;
  ListenInfo::close();
  if (had && _created && !_path.empty()) {
    unlink(_path.c_str());
    // Cleared so that a second close() cannot remove a file another listener has made there since.
    _created = false;
  }
}

const string& UnixListenInfo::identity() {
  if (_identity.empty()) {
    _identity += "path ";
    _identity += _path;
  }
  return _identity;
}
