/*
 * Splits and checks a "host:port:token" destination, checks step ids, and builds the notice line
 * from the stored token. parseDestination works on local copies and fills the members last, so
 * line(), host() and port() are meaningful only after it has returned 1.
 */
#include "peers/schedd/StepNotice.h"

#include <cctype>

int StepNotice::parseDestination(const std::string& argument, std::string& error) {
  size_t last = argument.rfind(':');
  // A colon at position 0 has nothing before it to search: last - 1 would wrap to npos and rfind
  // would find the same colon again.
  size_t prev = last == std::string::npos || last == 0 ? std::string::npos
                                                        : argument.rfind(':', last - 1);
  if (prev == std::string::npos) {
    error = "\"" + argument + "\" is not of the form host:port:token";
    return 0;
  }
  std::string host = argument.substr(0, prev);
  std::string port = argument.substr(prev + 1, last - prev - 1);
  std::string token = argument.substr(last + 1);
  if (host.empty() || host.size() > MAX_HOST) {
    error = "the host of \"" + argument + "\" is empty or longer than 255 characters";
    return 0;
  }
  for (unsigned char c : host) {
    if (!isalnum(c) && c != '.' && c != '-' && c != '_') {
      error = "the host \"" + host + "\" holds a character that no host name has";
      return 0;
    }
  }
  int value = 0;
  // -1 sticks once set, so "12a" ends as -1; the limit of five digits keeps the value at 99999 or
  // less, which cannot overflow.
  if (port.empty() || port.size() > 5) value = -1;
  for (unsigned char c : port) {
    if (!isdigit(c)) value = -1;
    if (value >= 0) value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) {
    error = "the port \"" + port + "\" is not a number from 1 to 65535";
    return 0;
  }
  // Upper-case digits are refused too.
  bool hex = token.size() == TOKEN_LENGTH;
  for (unsigned char c : token) hex = hex && (isdigit(c) || (c >= 'a' && c <= 'f'));
  if (!hex) {
    error = "the token is not 32 hexadecimal characters";
    return 0;
  }
  _host = host;
  _port = value;
  _token = token;
  return 1;
}

int StepNotice::checkStepId(const std::string& id, std::string& error) {
  if (id.empty() || id.size() > MAX_STEP_ID) {
    error = "the step id is empty or longer than 1024 characters";
    return 0;
  }
  for (unsigned char c : id) {
    if (!isgraph(c)) {
      error = "the step id holds a blank or a control character";
      return 0;
    }
  }
  return 1;
}

std::string StepNotice::line(const std::string& step_id, int32_t exit_status,
                             int32_t signal) const {
  return _token + " " + step_id + " " + std::to_string(exit_status) + " " +
         std::to_string(signal) + "\n";
}
