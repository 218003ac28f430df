// VtGetOpt: the commands' option reader. The option string names each letter a command
// takes; a letter alone is a flag, a letter followed by ':' takes one word (the rest of its
// argument or the next argument), a letter followed by '^' takes the arguments after it up
// to the next one that begins with '-'. The command's plain arguments (those of no option;
// "-" alone is one) come as the reserved letter '@', their words in list().
#pragma once

#include <string>
#include <vector>

class VtGetOpt {
 public:
  static constexpr int PLAIN = '@';

  // blank: the character that separates words within one argument of a list option
  // ('\0': none).
  VtGetOpt(int argc, char** argv, const char* optstring, char blank = ' ');
  ~VtGetOpt();
  VtGetOpt(const VtGetOpt&) = delete;
  VtGetOpt& operator=(const VtGetOpt&) = delete;

  // 0 when the option string is well formed: letters (ASCII letters, digits or '?'), each
  // once, each followed by no mark, ':' or '^'. -1 otherwise, with the fault named on
  // standard error: a mark whose meaning is not defined here ('#', '!', '%') is refused.
  int check_valid_optlist();

  // The next option letter (written to *letter as well when it is given), PLAIN for a run
  // of plain arguments, -1 at the end. A letter the option string does not name is given
  // as it is, for the command to refuse.
  int next(char* letter = nullptr);
  // A copy of the words of the last list option or plain run, NULL-terminated, which the
  // caller gives back with freelist; NULL when there are none.
  char** list() const;
  int listsize() const { return static_cast<int>(_words.size()); }
  // The word of the last value option; NULL when the command line ended before it.
  const char* value() const { return _has_value ? _value.c_str() : nullptr; }
  // Frees an array list() gave.
  static void freelist(char** list);

 private:
  enum Kind { NONE, FLAG, VALUE, LIST };
  Kind kind(char c) const;
  void take_list(bool plain);

  int _argc;
  char** _argv;
  std::string _opts;
  char _blank;
  int _index = 1;          // next argument
  size_t _pos = 0;         // within a group of letters ("-lw"), 0 when none is open
  std::vector<std::string> _words;
  std::string _value;
  bool _has_value = false;
};
