// dispatch/SchedulingReasons.h: SchedulingReasons, the reason texts of the machine and
// cluster checks for the step being decided. Each refusal formats its text, logs it under
// D_NEGOTIATE (as "Step <id>: <text>" or as the text alone) and appends it once: an equal
// text already in the vector is not added again (an index of the texts makes that test one
// look-up, however many machines refused). The backfill scheduler empties the vector before
// each decision; the vector keeps its slots and their buffers for the next one. Negotiation
// thread only, so no lock.
#pragma once

#include <cstdarg>

#include "core/string.h"
#include "core/SimpleVector.h"

class cmStep;

class SchedulingReasons {
 public:
  static SimpleVector<string> reasons;

  // Records a reason; with a step it is logged as "Step %s: %s".
  static void record(const cmStep* step, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  static void vrecord(const cmStep* step, const char* fmt, va_list ap);
  // Records a text already formatted: logged and added as record logs and adds it.
  static void recordText(const cmStep* step, const char* text);
  // Appends the text unless an equal one is there.
  static void add(const string& text);
  static void add(const char* text);
  static bool contains(const char* text);
  static void clear();
};
