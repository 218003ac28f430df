// LocalMailer: a mail to local recipients through the configured mailer program. The
// program is run directly (no shell) with the recipients as its arguments; the message,
// "To:" and "Subject:" headers then the lines, goes to its standard input.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

class LocalMailer {
 public:
  LocalMailer() = default;
  LocalMailer(const LocalMailer&) = delete;
  LocalMailer& operator=(const LocalMailer&) = delete;

  // The mailer program of the process; empty: mail cannot be sent.
  static void set_program(const std::string& path);
  static std::string program();

  // Recipients separated by blanks, the sender (empty: the mailer's default) and the
  // subject (a trailing line end is dropped). 0, or -1 when a recipient is unusable (empty,
  // beginning with "-" or holding a control character): nothing will be sent.
  int initialize(const std::string& recipients, const std::string& from,
                 const std::string& subject);
  // Appends text made from the format to the message body.
  void append_line(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void vappend_line(const char* fmt, va_list ap);
  // Runs the mailer and waits for it: 0 when it exited with 0, else -1 (logged).
  int send();

  const std::vector<std::string>& recipients() const { return _recipients; }
  const std::string& body() const { return _body; }

 private:
  std::vector<std::string> _recipients;
  std::string _from;
  std::string _subject;
  std::string _body;
  bool _usable = false;
};
