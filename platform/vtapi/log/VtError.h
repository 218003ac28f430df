// VtError: the core library's account of a failure, as a chain of messages. A call that
// fails hands its caller the chain; the caller prints it with explain and deletes it.
// Severity 0 is information (what was done), 1 an error.
#pragma once

#include <cstdarg>
#include <string>

class VtError {
 public:
  enum { INFO = 0, ERROR = 1 };

  // A catalog message (set, number) with its built-in text, formatted now.
  VtError(int severity, int set, int number, const char* default_fmt, ...);
  // A message without a catalog entry, taken as it is.
  VtError(int severity, const std::string& text);
  ~VtError();   // deletes the rest of the chain
  VtError(const VtError&) = delete;
  VtError& operator=(const VtError&) = delete;

  // Puts e at the end of the chain (the chain owns it).
  void append(VtError* e);
  VtError* next() const { return _next; }
  int severity() const { return _severity; }
  const std::string& text() const { return _text; }
  // Messages in the chain.
  int count() const;

  // Prints every message of the chain on the default printer; flag 1 prints them as user
  // messages (always shown).
  void explain(int flag) const;
  // The same for the messages of one severity only.
  void explain(int severity, int flag) const;

 private:
  int _severity;
  std::string _text;
  VtError* _next = nullptr;
};
