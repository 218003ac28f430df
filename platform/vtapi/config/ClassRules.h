// The preempt and start rules of a class, as its class stanza writes them:
//
//   preempt_class = ALL:suspend(long medium) ENOUGH:vacate(allclasses)
//   start_class   = allclasses(4) long(2) !short
//
// A preempt rule is a type (ALL or ENOUGH), a method (suspend, vacate, remove, system_hold,
// user_hold), each in any case, and the class names it covers. A start rule is a class
// name with the most running tasks of that class under which the class may start; a name
// written with "!" is left out of the count of an "allclasses" entry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A class's preempt rules, one entry per class name in the order written.
struct VtPreemptClass {
  enum RuleType : int32_t { ALL = 0, ENOUGH = 1 };
  enum Method : int32_t { SUSPEND = 0, VACATE = 1, REMOVE = 2, SYSTEM_HOLD = 3, USER_HOLD = 4 };
  std::vector<std::string> class_names;
  std::vector<int32_t> rule_types;
  std::vector<int32_t> methods;

  // The rules of a value; null with the reason in error when it is not of the form.
  static std::unique_ptr<VtPreemptClass> parse(const std::string& text, std::string& error);
};

// A class's start rules.
struct VtStartClass {
  std::vector<std::string> class_names;
  std::vector<int32_t> limits;
  std::vector<std::string> excluded_classes;

  static std::unique_ptr<VtStartClass> parse(const std::string& text, std::string& error);
};
