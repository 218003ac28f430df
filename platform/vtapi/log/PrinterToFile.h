// PrinterToFile: a printer whose messages go to an open C stream as they are, without the
// log's time stamps: the commands' standard output, standard error and "/dev/null"
// printers. Shared by reference count; the last release deletes it.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "log/Printer.h"

class PrinterToFile : public Printer {
 public:
  // Over an open stream that stays the caller's.
  PrinterToFile(FILE* fp, const char* name, int flags);
  // Over a file it opens itself with mode (closed by the destructor); fp() is null when
  // the file cannot be opened, and nothing is then printed.
  PrinterToFile(const char* path, const char* mode);
  ~PrinterToFile() override;

  FILE* fp() const { return _fp; }
  const std::string& getName() const { return _name; }
  void flushPrint() override;

  // Reference count: the release to 0 deletes the printer, a release below 0 aborts.
  int get_ref();
  int rel_ref();

 protected:
  void write_text(uint64_t flags, const char* text) override;

 private:
  FILE* _fp;
  bool _owns;
  std::string _name;
  std::mutex _ref_lock;
  int _refs = 0;
};

class PrinterToStdout : public PrinterToFile {
 public:
  PrinterToStdout() : PrinterToFile(stdout, "stdout", 1) {}
};

class PrinterToStderr : public PrinterToFile {
 public:
  PrinterToStderr() : PrinterToFile(stderr, "stderr", 1) {}
};
