// dispatch/SchedulingReasons.h: SchedulingReasons, the reason texts of the machine and
// cluster checks for the step being decided. Each refusal formats its text, logs it under
// D_NEGOTIATE (as "Step <id>: <text>" or as the text alone) and appends it once: an equal
// text already in the vector is not added again (an index of the texts makes that test one
// look-up, however many machines refused). The backfill scheduler empties the vector before
// each decision; the vector keeps its slots and their buffers for the next one. Negotiation
// thread only, so no lock.
//
// A refusal of the machine checks that is not logged (D_NEGOTIATE off) may be kept as its
// format and arguments (recordLater) and formatted when the texts are read: a top-dog probe
// refuses every busy machine with a text of its own, and a decision that finds its top dog
// reads none of them. Reading the vector, or asking whether it holds a text, formats what
// is pending first, in the order recorded, so a reader gets the same texts in the same order.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <type_traits>

#include "core/string.h"
#include "core/SimpleVector.h"

class cmStep;

class SchedulingReasons {
 public:
  // The recorded texts; each access formats the pending refusals first.
  class List {
   public:
    int size();
    string& operator[](int i);
    void insert(const string& text);
    void clear();   // the texts and the pending refusals

   private:
    friend class SchedulingReasons;
    SimpleVector<string> _texts{0, 5};
  };
  static List reasons;

  // One argument of a deferred refusal: a text (copied when recorded) or an int.
  struct Arg {
    const char* s;
    int d;
    Arg(const char* text) : s(text ? text : "(null)"), d(0) {}
    Arg(int value) : s(nullptr), d(value) {}
  };

  // Records a reason; with a step it is logged as "Step %s: %s".
  static void record(const cmStep* step, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  static void vrecord(const cmStep* step, const char* fmt, va_list ap);
  // As record, for a format of %s, %d and %% only: with D_NEGOTIATE off the text is formatted
  // when the texts are read (or never, when they are cleared unread).
  template <class... A>
  static void recordLater(const cmStep* step, const char* fmt, A... args) {
    static_assert(sizeof...(A) <= kMaxArgs, "too many arguments");
    if (!deferring()) {
      record(step, fmt, args...);
      return;
    }
    const Arg list[] = {Arg(args)...};
    defer(fmt, list, static_cast<int>(sizeof...(A)));
  }
  // Records a text already formatted: logged and added as record logs and adds it.
  static void recordText(const cmStep* step, const char* text);
  // Appends the text unless an equal one is there.
  static void add(const string& text);
  static void add(const char* text);
  static bool contains(const char* text);
  static void clear();

  static constexpr int kMaxArgs = 8;

 private:
  static bool deferring();
  static void defer(const char* fmt, const Arg* args, int n);
  // Formats the pending refusals into the vector, in order.
  static void settle();
};
