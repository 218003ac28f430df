/*
 * Sends printer text straight to a C stream, flushing after each write, and counts references from
 * 0, so a holder calls get_ref before rel_ref.
 */
#include "log/PrinterToFile.h"

#include <cstdlib>

PrinterToFile::PrinterToFile(FILE* fp, const char* name, int) : _fp(fp), _owns(false),
    _name(name ? name : "") {}

PrinterToFile::PrinterToFile(const char* path, const char* mode)
    : _fp(path ? fopen(path, mode ? mode : "a") : nullptr), _owns(true),
      _name(path ? path : "") {}

PrinterToFile::~PrinterToFile() {
  if (_fp) fflush(_fp);
  if (_owns && _fp) fclose(_fp);
}

void PrinterToFile::flushPrint() {
  if (_fp) fflush(_fp);
}

void PrinterToFile::write_text(uint64_t, const char* text) {
  if (!_fp) return;
  fputs(text, _fp);
  fflush(_fp);
}

int PrinterToFile::get_ref() {
  std::lock_guard<std::mutex> g(_ref_lock);
  return ++_refs;
}

int PrinterToFile::rel_ref() {
  int left;
  {
    // The mutex is a member, so this scope must release it before the delete below destroys it.
    std::lock_guard<std::mutex> g(_ref_lock);
    left = --_refs;
  }
  if (left < 0) abort();
  if (left == 0) {
    // Later messages would otherwise reach a deleted printer.
    if (Printer::defPrinter() == this) Printer::setDefPrinter(nullptr);
    delete this;
  }
  return left;
}
