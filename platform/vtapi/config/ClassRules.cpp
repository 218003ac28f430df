/*
 * Turns the text of a class's preempt and start rules into parallel arrays. Both parsers trim the
 * value, then move one position, pos, forward through it: read_name takes a word, skip_blanks
 * steps over separators, and word_code turns a keyword into its number. The record is handed over
 * only once the whole value has been read, so the first error gives null and a reason, never half
 * a rule list.
 */
#include "config/ClassRules.h"

#include <strings.h>

#include <cctype>

#include "config/ConfigKeyword.h"

namespace {

// The cast is needed because isalnum is undefined for negative values, which a plain char holding
// a non-ASCII byte can be.
bool class_name_char(char c) {
  return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '@' || c == '+';
}

// A comma counts as a blank, so "long, medium" and "long medium" give the same two names, and a
// value of commas alone has no rule.
bool blank(char c) { return c == ' ' || c == '\t' || c == ','; }

// Reads a class name at pos; empty when none starts there.
std::string read_name(const std::string& t, size_t& pos) {
  size_t b = pos;
  while (pos < t.size() && class_name_char(t[pos])) ++pos;
  return t.substr(b, pos - b);
}

void skip_blanks(const std::string& t, size_t& pos) {
  while (pos < t.size() && blank(t[pos])) ++pos;
}

// The position in the table becomes the stored code, so the tables must keep the order of RuleType
// and Method: "VACATE" matches entry 1 in any case. When nothing matches, code is left as it was.
bool word_code(const std::string& w, const char* const* words, int n, int32_t& code) {
  for (int i = 0; i < n; ++i)
    if (strcasecmp(w.c_str(), words[i]) == 0) {
      code = i;
      return true;
    }
  return false;
}

}  // namespace

std::unique_ptr<VtPreemptClass> VtPreemptClass::parse(const std::string& text, std::string& error) {
  static const char* const types[] = {"ALL", "ENOUGH"};
  static const char* const methods[] = {"suspend", "vacate", "remove", "system_hold", "user_hold"};
  auto rec = std::make_unique<VtPreemptClass>();
  const std::string t = ConfigKeyword::trimmed(text);
  size_t pos = 0;
  skip_blanks(t, pos);
  if (pos >= t.size()) {
    error = "has no rule";
    return nullptr;
  }
  while (pos < t.size()) {
    size_t at = pos;
    std::string type_word = read_name(t, pos);
    int32_t type = 0, method = 0;
    if (!word_code(type_word, types, 2, type)) {
      error = "has \"" + t.substr(at, 40) + "\" where a rule type ALL or ENOUGH is expected";
      return nullptr;
    }
    if (pos >= t.size() || t[pos] != ':') {
      error = "has rule type " + type_word + " without \":method\"";
      return nullptr;
    }
    ++pos;
    std::string method_word = read_name(t, pos);
    if (!word_code(method_word, methods, 5, method)) {
      error = "has method \"" + method_word.substr(0, 40) +
              "\": not suspend, vacate, remove, system_hold or user_hold";
      return nullptr;
    }
    if (pos >= t.size() || t[pos] != '(') {
      error = "has rule " + type_word + ":" + method_word + " without its \"(classes)\"";
      return nullptr;
    }
    ++pos;
    size_t names = 0;
    for (;;) {
      skip_blanks(t, pos);
      if (pos < t.size() && t[pos] == ')') break;
      std::string name = read_name(t, pos);
      if (name.empty()) {
        error = "has a rule whose class list is not closed by \")\" or holds a character a class name cannot";
        return nullptr;
      }
      // The three arrays grow together so that one index describes one class: "ALL:suspend(long
      // medium)" adds two entries, each with type 0 and method 0.
      rec->class_names.push_back(name);
      rec->rule_types.push_back(type);
      rec->methods.push_back(method);
      ++names;
    }
    ++pos;
    if (names == 0) {
      error = "has rule " + type_word + ":" + method_word + " without a class";
      return nullptr;
    }
    skip_blanks(t, pos);
  }
  return rec;
}

std::unique_ptr<VtStartClass> VtStartClass::parse(const std::string& text, std::string& error) {
  auto rec = std::make_unique<VtStartClass>();
  const std::string t = ConfigKeyword::trimmed(text);
  size_t pos = 0;
  skip_blanks(t, pos);
  if (pos >= t.size()) {
    error = "has no rule";
    return nullptr;
  }
  while (pos < t.size()) {
    bool excluded = t[pos] == '!';
    if (excluded) ++pos;
    size_t at = pos;
    std::string name = read_name(t, pos);
    if (name.empty()) {
      error = "has \"" + t.substr(at, 40) + "\" where a class name is expected";
      return nullptr;
    }
    if (excluded) {
      // An excluded name takes no limit: after "!short" in "!short(2)" the next pass starts at the
      // parenthesis, finds no name and fails.
      rec->excluded_classes.push_back(name);
    } else {
      if (pos >= t.size() || t[pos] != '(') {
        error = "has class " + name + " without its \"(limit)\"";
        return nullptr;
      }
      size_t close = t.find(')', pos);
      int64_t limit = 0;
      // The limit is parsed into 64 bits and its range tested before the cast to 32, so
      // 99999999999 is refused instead of being cut down.
      if (close == std::string::npos || !ConfigKeyword::parse_int(t.substr(pos + 1, close - pos - 1), limit) ||
          limit < INT32_MIN || limit > INT32_MAX) {
        error = "has class " + name + " whose limit is not an integer in \"(...)\"";
        return nullptr;
      }
      rec->class_names.push_back(name);
      rec->limits.push_back(static_cast<int32_t>(limit));
      pos = close + 1;
    }
    skip_blanks(t, pos);
  }
  return rec;
}
