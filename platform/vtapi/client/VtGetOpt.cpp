/*
 * Splits a command line into option letters, their values and runs of words. next moves two
 * cursors, the argument index and the position inside a group of letters, and leaves the value or
 * words of the latest event for value and list to return. Each call to next discards those of the
 * call before, so they must be fetched in between. check_valid_optlist is separate and has to be
 * called by the command itself.
 */
#include "client/VtGetOpt.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

VtGetOpt::VtGetOpt(int argc, char** argv, const char* optstring, char blank)
    : _argc(argc), _argv(argv), _opts(optstring ? optstring : ""), _blank(blank) {}

VtGetOpt::~VtGetOpt() = default;

int VtGetOpt::check_valid_optlist() {
  std::string seen;
  for (size_t i = 0; i < _opts.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(_opts[i]);
    if (c == ':' || c == '^') {
      // A mark needs a letter directly before it, so ":a" and the second mark of "a^^" are
      // refused.
      if (i == 0 || _opts[i - 1] == ':' || _opts[i - 1] == '^') {
        fprintf(stderr, "VtGetOpt: option string \"%s\": \"%c\" at %zu follows no letter.\n", _opts.c_str(), c, i);
        return -1;
      }
      continue;
    }
    if (!(isascii(c) && (isalnum(c) || c == '?'))) {
      fprintf(stderr, "VtGetOpt: option string \"%s\": \"%c\" at %zu is not an option letter or a known mark.\n",
              _opts.c_str(), c, i);
      return -1;
    }
    // kind looks up the first occurrence only, so a second naming with another mark would have no
    // effect.
    if (seen.find(static_cast<char>(c)) != std::string::npos) {
      fprintf(stderr, "VtGetOpt: option string \"%s\": the letter \"%c\" is named twice.\n", _opts.c_str(), c);
      return -1;
    }
    seen += static_cast<char>(c);
  }
  return 0;
}

VtGetOpt::Kind VtGetOpt::kind(char c) const {
  // The marks occur in the option string themselves, so "-:" would otherwise be found there and
  // pass for an option.
  if (c == ':' || c == '^') return NONE;
  size_t at = _opts.find(c);
  if (at == std::string::npos) return NONE;
  if (at + 1 < _opts.size() && _opts[at + 1] == ':') return VALUE;
  if (at + 1 < _opts.size() && _opts[at + 1] == '^') return LIST;
  return FLAG;
}

// Gathers words from the current argument on. plain matters only for "-": a plain run takes it as
// a word, while an option's list ends there, so "-h a - b" gives h with "a" and then a plain run
// of "-" and "b".
void VtGetOpt::take_list(bool plain) {
  _words.clear();
  while (_index < _argc) {
    const char* a = _argv[_index];
    // A list ends at an argument that begins with '-'; "-" alone is a plain argument.
    if (a[0] == '-' && (!plain || a[1] != '\0')) break;
    ++_index;
    std::string arg(a);
    if (_blank == '\0') {
      _words.push_back(arg);
      continue;
    }
    size_t at = 0;
    while (at < arg.size()) {
      size_t end = arg.find(_blank, at);
      if (end == std::string::npos) end = arg.size();
      // Skips the empty pieces that leading, trailing or doubled blanks produce.
      if (end > at) _words.push_back(arg.substr(at, end - at));
      at = end + 1;
    }
  }
}

int VtGetOpt::next(char* letter) {
  // _value keeps its old text; clearing the flag is what hides it from value().
  _has_value = false;
  _words.clear();
  if (_pos == 0) {
    if (_index >= _argc) return -1;
    const char* a = _argv[_index];
    if (a[0] != '-' || a[1] == '\0') {
      take_list(true);
      if (letter) *letter = PLAIN;
      return PLAIN;
    }
    // Steps over the '-' and opens a letter group, which stays open across calls until its last
    // letter or an option that takes words.
    _pos = 1;
  }
  const char* a = _argv[_index];
  char c = a[_pos++];
  bool last = a[_pos] == '\0';
  if (letter) *letter = c;
  switch (kind(c)) {
    case VALUE:
      // Letters left in the argument are the value, as in "-ofile"; otherwise the next argument is
      // taken whole, even one that begins with '-'.
      if (!last) {
        _value = a + _pos;
        _has_value = true;
        ++_index;
      } else if (++_index < _argc) {
        _value = _argv[_index++];
        _has_value = true;
      }
      _pos = 0;
      break;
    case LIST:
      ++_index;
      _pos = 0;
      take_list(false);
      break;
    default:
      if (last) {
        ++_index;
        _pos = 0;
      }
      break;
  }
  return static_cast<unsigned char>(c);
}

// Allocated with new[], so it must go back through freelist and not free.
char** VtGetOpt::list() const {
  if (_words.empty()) return nullptr;
  char** l = new char*[_words.size() + 1];
  for (size_t i = 0; i < _words.size(); ++i) {
    l[i] = new char[_words[i].size() + 1];
    memcpy(l[i], _words[i].c_str(), _words[i].size() + 1);
  }
  l[_words.size()] = nullptr;
  return l;
}

void VtGetOpt::freelist(char** list) {
  if (!list) return;
  for (char** w = list; *w; ++w) delete[] *w;
  delete[] list;
}
