// ReturnData: what a daemon sent back for one request of a command. The command's process
// object keeps every one it is given and deletes them when it ends; the commands that read
// answers derive their own kinds.
#pragma once

#include <cstdint>

#include "core/string.h"

class ReturnData {
 public:
  ReturnData() = default;
  ReturnData(int32_t rc, const string& daemon, const string& text)
      : _rc(rc), _daemon(daemon), _text(text) {}
  virtual ~ReturnData() = default;
  ReturnData(const ReturnData&) = delete;
  ReturnData& operator=(const ReturnData&) = delete;

  int32_t rc() const { return _rc; }
  const string& daemon() const { return _daemon; }
  const string& text() const { return _text; }

 private:
  int32_t _rc = 0;
  string _daemon;
  string _text;
};
