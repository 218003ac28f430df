// queues/PreemptClassRec.h: the preempt rules of one class, owned by its class record
// (ClassRec::preempt_class): parallel lists, one entry per class the rules name.
#pragma once

#include <cstdint>

#include "core/string.h"
#include "core/SimpleVector.h"
#include "util/Vector.h"

class ClassRec;

class PreemptClassRec {
 public:
  // Rule types: ALL is the stronger.
  enum RuleType : int32_t { ALL = 0, ENOUGH = 1 };
  // Preempt methods.
  enum Method : int32_t { SUSPEND = 0, VACATE = 1, REMOVE = 2, SYSTEM_HOLD = 3, USER_HOLD = 4 };

  PreemptClassRec() = default;
  ~PreemptClassRec() = default;
  PreemptClassRec(const PreemptClassRec&) = delete;
  PreemptClassRec& operator=(const PreemptClassRec&) = delete;

  int count() const { return class_names.size(); }

  SimpleVector<string> class_names{0, 5};   // a class name or "allclasses"
  SimpleVector<ClassRec*> classes{0, 5};    // the named class's record; null for "allclasses"
  Vector<int> rule_types{0, 5};
  Vector<int> methods{0, 5};
  Vector<int> rule_indexes{0, 5};           // position in the configured rules
};

// The start rules of one class (ClassRec::start_class).
class StartClassRec {
 public:
  StartClassRec() = default;
  ~StartClassRec() = default;
  StartClassRec(const StartClassRec&) = delete;
  StartClassRec& operator=(const StartClassRec&) = delete;

  int count() const { return class_names.size(); }

  SimpleVector<string> class_names{0, 5};      // a class name or "allclasses"
  SimpleVector<ClassRec*> classes{0, 5};       // null for "allclasses" and unknown classes
  Vector<int> limits{0, 5};
  SimpleVector<string> excluded_classes{0, 5}; // not counted by an "allclasses" entry
};
