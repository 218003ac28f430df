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

  // A recipient a user names (a job's notify_user): a user name or name@domain, at most
  // MAX_ADDRESS characters; the name of letters, digits, ".", "_", "+" and "-", the domain
  // of letters, digits, "." and "-", neither beginning with "-" or ".". Nothing a mailer
  // could take as an option, a program or a second recipient. False with why in why.
  static constexpr size_t MAX_ADDRESS = 254;
  static bool is_address(const std::string& r, std::string& why);

  // Recipients separated by blanks, the sender (empty: the mailer's default) and the
  // subject (a trailing line end is dropped). 0, or -1 when a recipient is unusable (empty,
  // beginning with "-" or holding a control character): nothing will be sent.
  int initialize(const std::string& recipients, const std::string& from,
                 const std::string& subject);
  // Appends text made from the format to the message body.
  void append_line(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void vappend_line(const char* fmt, va_list ap);
  // Runs the mailer and waits for it: 0 when it exited with 0, else -1 (logged). With
  // wait_ms above 0 a mailer still running after that long is killed (-1, logged).
  int send(int wait_ms = 0);

  const std::vector<std::string>& recipients() const { return _recipients; }
  const std::string& body() const { return _body; }

 private:
  std::vector<std::string> _recipients;
  std::string _from;
  std::string _subject;
  std::string _body;
  bool _usable = false;
};
