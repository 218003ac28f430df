// Helpers shared by the unit tests: bounded polling, capture of the printer's lines and
// private temporary directories.
#pragma once

#include <ftw.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/Printer.h"

namespace vt_test {

// Polls f every step_ms milliseconds until it holds or ms milliseconds have passed; the last
// answer of f decides.
template <class F>
bool eventually(F&& f, int ms = 5000, int step_ms = 1) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
  return f();
}

// Collects the lines a printer prints while it lives (or until stop) and gives the printer
// back its categories afterwards. Other threads may print meanwhile: read through
// count_containing or snapshot then; `lines` itself only once nothing prints any more.
class PrinterCapture {
 public:
  explicit PrinterCapture(Printer* printer = Printer::defPrinter()) : _printer(printer) {
    if (!_printer) return;
    _saved_flags = _printer->flags();
    _printer->set_capture(collector());
  }
  ~PrinterCapture() { stop(); }
  PrinterCapture(const PrinterCapture&) = delete;
  PrinterCapture& operator=(const PrinterCapture&) = delete;

  // Ends the capture and restores the categories; later calls do nothing.
  void stop() {
    if (!_printer || _stopped) return;
    _stopped = true;
    _printer->set_capture(nullptr);
    _printer->set_flags(_saved_flags);
  }

  Printer* printer() const { return _printer; }

  // A hook that adds to lines, for another printer a test installs itself.
  Printer::CaptureFn collector() {
    return [this](uint64_t, const char* line) {
      std::lock_guard<std::mutex> g(_lines_lock);
      lines.push_back(line);
    };
  }

  // Forgets the lines so far, while other threads may print.
  void clear() {
    std::lock_guard<std::mutex> g(_lines_lock);
    lines.clear();
  }

  std::vector<std::string> snapshot() const {
    std::lock_guard<std::mutex> g(_lines_lock);
    return lines;
  }

  int count_containing(const std::string& text) const {
    std::lock_guard<std::mutex> g(_lines_lock);
    int n = 0;
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

  std::vector<std::string> lines;

 private:
  Printer* _printer;
  mutable std::mutex _lines_lock;
  uint64_t _saved_flags = 0;
  bool _stopped = false;
};

// Fixture: the default printer's lines during one test, the printer as p.
class PrinterCaptureTest : public ::testing::Test, protected PrinterCapture {
 protected:
  void SetUp() override { ASSERT_NE(p, nullptr); }
  Printer* const p = printer();
};

// A private directory under $TMPDIR (else /tmp), removed with all it holds at the end
// unless VT_TEST_KEEP is set.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vt_test") {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    if (mkdtemp(templ.data())) _path = templ;
  }
  ~TempDir() {
    if (_path.empty() || getenv("VT_TEST_KEEP")) return;
    if (nftw(_path.c_str(), &remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0)
      ADD_FAILURE() << "cannot remove " << _path;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !_path.empty(); }
  const std::string& path() const { return _path; }
  std::string file(const std::string& name) const { return _path + "/" + name; }

 private:
  static int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
  }
  std::string _path;
};

}  // namespace vt_test
