/*
 * Wraps a user's text as "KEYWORD = (text)" for the parser, after checking that the text cannot
 * close the added bracket or string early.
 */
#include "cm/model/RequirementsExpression.h"

#include <cstring>

// Equal counts are not enough: "a) || (b" is refused at its first bracket, where depth falls to
// -1.
bool RequirementsExpression::balanced(const char* t) {
  int depth = 0;
  bool in_string = false;
  for (const char* p = t; *p; ++p) {
    if (in_string) {
      // An escaped character is skipped, so \" does not end the string.
      if (*p == '\\' && p[1]) ++p;
      else if (*p == '"') in_string = false;
      continue;
    }
    if (*p == '"') in_string = true;
    else if (*p == '(') ++depth;
    else if (*p == ')' && --depth < 0) return false;
  }
  return depth == 0 && !in_string;
}

bool RequirementsExpression::plainLiteral(const char* t) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(t); *p; ++p)
    if (*p < 0x20 || *p == 0x7f || *p == '"' || *p == '\\') return false;
  return true;
}

bool RequirementsExpression::compose(const string& requirements, string& out) {
  return compose("REQUIREMENTS", requirements, out);
}

bool RequirementsExpression::compose(const char* keyword, const string& text, string& out, size_t limit) {
  if (!balanced(text.c_str())) return false;
  // The 1 counts the terminating null: REQUIREMENTS with text "a" needs 12+4+1+1+1 = 19, so limit
  // 19 passes and 18 refuses; limit 0 means none.
  size_t need = strlen(keyword) + strlen(" = (") + strlen(text.c_str()) + strlen(")") + 1;
  if (limit > 0 && need > limit) return false;
  out = keyword;
  out += " = (";
  out += text;
  out += ")";
  return true;
}

bool RequirementsExpression::composeFeature(const string& type, string& out) {
  if (!plainLiteral(type.c_str())) return false;
  out = "REQUIREMENTS = ((Feature == \"";
  out += type;
  out += "\"))";
  return true;
}
