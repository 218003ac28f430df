// model/RequirementsExpression.h: the one builder of the "REQUIREMENTS = (...)" texts that
// machines are tested against. A requirements text is placed inside the parentheses only
// when its parentheses balance outside string literals, so that it cannot close them and
// add terms of its own; a machine type (feature name) is placed inside a string literal
// only when it holds no quote, backslash or control character.
#pragma once

#include <cstddef>

#include "core/string.h"

class RequirementsExpression {
 public:
  // "REQUIREMENTS = (<requirements>)"; false (out untouched) when the text is refused.
  static bool compose(const string& requirements, string& out);
  // "<keyword> = (<text>)": false (out untouched) when the text is not one closed
  // expression or, with a limit, when the whole with its terminating NUL needs more than
  // limit bytes.
  static bool compose(const char* keyword, const string& text, string& out, size_t limit = 0);
  // "REQUIREMENTS = ((Feature == \"<type>\"))"; false when the type is refused.
  static bool composeFeature(const string& type, string& out);
  // The text is one closed expression: its parentheses balance outside string literals,
  // and every literal is closed.
  static bool balanced(const char* text);
  // A plain name for a string literal: printable, no quote and no backslash.
  static bool plainLiteral(const char* text);
};
