/*
 * Sends the notice as a bare end of record, whose outcome becomes status 1 or 0; no stream gives
 * 0.
 */
#include "cm/frame/CMnotifyTxOut.h"

#include "log/Printer.h"
#include "core/VtStream.h"
#include "sync/Thread.h"

void CMnotifyTxOut::do_command() {
  VtStream* s = stream();
  if (!s) {
    _status = 0;
    return;
  }
  _status = s->endofrecord(1) ? 1 : 0;
  dprintfx(D_STREAM, "%s, fd = %d.\n", __PRETTY_FUNCTION__, s->get_fd());
}

void CMnotifyTxOut::set_thread_control() { Thread::loseControl(); }
