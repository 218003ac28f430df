// Threshhold: a pair of bounds with hysteresis on a measured amount (free bytes or free
// inodes of a file system). Falling below the low bound runs the low action once; only a
// rise above the high bound runs the high action and arms the low one again.
#pragma once

#include <cstdint>
#include <string>

class Master;

class Threshhold {
 public:
  // name: "File System Size" or "Available Inodes"; unit: "B" or "".
  Threshhold(const char* name, const char* unit, int64_t low, int64_t high, Master* owner);
  virtual ~Threshhold() = default;

  // What the file system holds; only a suspend threshhold keeps it.
  virtual void setLogs(int) {}
  virtual void setSavelogs(int) {}
  virtual void setSchedd(int) {}
  virtual void setStartd(int) {}
  virtual void setHistory(int) {}
  virtual void setReservationHistory(int) {}
  virtual void lowAction(const std::string&) {}
  virtual void highAction(const std::string&) {}

  // The hysteresis test of one measurement; description names the file system.
  void check(int64_t value, const std::string& description);

  const std::string& name() const { return _name; }
  int state() const { return _state; }
  int64_t low() const { return _low; }
  int64_t high() const { return _high; }
  int64_t current() const { return _current; }

 protected:
  // Mails the administrators (no log lines) when there is an owner.
  void tellAdministrator(const std::string& subject, const std::string& text);
  // A bound or the current value with the unit.
  std::string formatted(int64_t v) const;

  std::string _name;
  std::string _unit;
  int64_t _current = 0;
  int64_t _low;
  int64_t _high;
  Master* _owner;
  int64_t _last;
  int _state = 1;   // 1: armed for the low action, 0: for the high one
};

// Mails the administrators on both crossings.
class NotifyThreshhold : public Threshhold {
 public:
  using Threshhold::Threshhold;
  void lowAction(const std::string& description) override;
  void highAction(const std::string& description) override;
};

// Stops (and later resumes) logging, save logs, accounting and the intake of the daemons
// whose directories lie on the file system.
class SuspendThreshhold : public Threshhold {
 public:
  enum Content : uint8_t {
    LOGS = 0x01, SAVELOGS = 0x02, SCHEDD = 0x04, STARTD = 0x08, HISTORY = 0x10,
    RESERVATION_HISTORY = 0x20
  };
  using Threshhold::Threshhold;
  void setLogs(int on) override { set(LOGS, on); }
  void setSavelogs(int on) override { set(SAVELOGS, on); }
  void setSchedd(int on) override { set(SCHEDD, on); }
  void setStartd(int on) override { set(STARTD, on); }
  void setHistory(int on) override { set(HISTORY, on); }
  void setReservationHistory(int on) override { set(RESERVATION_HISTORY, on); }
  void lowAction(const std::string& description) override;
  void highAction(const std::string& description) override;
  uint8_t content() const { return _content; }

 private:
  // The resume of target (1 schedd, 4 startd) and the line that tells it.
  std::string resumeLine(const char* daemon, int target);
  void set(uint8_t bit, int on) { _content = (on & 1) ? (_content | bit) : (_content & ~bit); }
  uint8_t _content = 0;
};

// Shuts this host's system down when the amount falls below the low bound.
class TerminateThreshhold : public Threshhold {
 public:
  using Threshhold::Threshhold;
  void lowAction(const std::string& description) override;
};
