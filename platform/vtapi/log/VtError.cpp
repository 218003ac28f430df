/*
 * Turns a failure into formatted text and links such messages into an owned chain that is walked
 * to count, print or delete them.
 */
#include "log/VtError.h"

#include "log/Printer.h"

VtError::VtError(int severity, int set, int number, const char* default_fmt, ...)
    : _severity(severity) {
  const char* fmt = Printer::catalog_text(set, number);
  va_list ap;
  va_start(ap, default_fmt);
  // Catalog text gets the same arguments as default_fmt, so both must expect the same types.
  _text = vformat_text(fmt ? fmt : default_fmt, ap);
  va_end(ap);
}

VtError::VtError(int severity, const std::string& text) : _severity(severity), _text(text) {}

VtError::~VtError() {
  // Iteratively, so that a long chain cannot exhaust the stack.
  VtError* e = _next;
  while (e) {
    VtError* n = e->_next;
    // Without this cut, deleting e would also delete n, which the loop visits next.
    e->_next = nullptr;
    delete e;
    e = n;
  }
}

void VtError::append(VtError* e) {
  VtError* last = this;
  while (last->_next) last = last->_next;
  // If e heads a chain of two, both join; e must not already be in this chain.
  last->_next = e;
}

int VtError::count() const {
  int n = 0;
  for (const VtError* e = this; e; e = e->_next) ++n;
  return n;
}

void VtError::explain(int flag) const {
  for (const VtError* e = this; e; e = e->_next)
    dprintfx(flag ? (D_ALWAYS | D_ERROR) : D_ALWAYS, "%s", e->_text.c_str());
}

void VtError::explain(int severity, int flag) const {
  for (const VtError* e = this; e; e = e->_next)
    if (e->_severity == severity)
      dprintfx(flag ? (D_ALWAYS | D_ERROR) : D_ALWAYS, "%s", e->_text.c_str());
}
