/*
 * Turns successive measurements into single low and high crossings and carries out what each kind
 * of threshhold does at them. check() compares a new value with the bounds and with the previous
 * value, then calls the virtual lowAction or highAction. Those actions build one text from the
 * description, the bound and the current value, log it and hand it to the owner for mailing. The
 * suspend kind also orders drains and switches from the owner, naming itself as the holder so that
 * its recovery gives back its own hold. With a null owner the texts are still logged, but nothing
 * is mailed or switched.
 */
#include "master/Threshhold.h"

#include "core/ScaledNumber.h"
#include "log/Printer.h"
#include "master/Master.h"

// _last starts just above the low bound so that the first check can already fire: with low 100 it
// is 101, and a first value of 99 counts as a fall. INT64_MAX is kept as it is because adding 1
// would overflow, and _last >= _low holds there too.
Threshhold::Threshhold(const char* name, const char* unit, int64_t low, int64_t high,
                       Master* owner)
    : _name(name), _unit(unit ? unit : ""), _low(low), _high(high), _owner(owner),
      _last(low == INT64_MAX ? low : low + 1) {}

void Threshhold::check(int64_t value, const std::string& description) {
  // Stored before any action runs, because the actions print _current.
  _current = value;
  if (_state == 1) {
    // Both tests are strict: with bounds 100 and 200, a value of 100 or 200 fires nothing.
    if (_last >= _low && value < _low) {
      lowAction(description);
      _state = 0;
    }
  } else if (_last <= _high && value > _high) {
    highAction(description);
    _state = 1;
  }
  _last = value;
}

void Threshhold::tellAdministrator(const std::string& subject, const std::string& text) {
  if (_owner) _owner->mail_to_admin(subject.c_str(), text.c_str(), 0);
}

std::string Threshhold::formatted(int64_t v) const {
  ScaledNumber n(v);
  n.createUnitLabels(_unit.c_str());
  return n.format();
}

void NotifyThreshhold::lowAction(const std::string& description) {
  std::string text = description + "\n" + _name +
                     " has fallen below the specified lower Notify threshhold of " +
                     formatted(_low) + "\nit is currently at " + formatted(_current);
  dprintfx(D_ALWAYS, "%s\n", text.c_str());
  tellAdministrator(_name + " Low", text);
}

void NotifyThreshhold::highAction(const std::string& description) {
  std::string text = description + "\n" + _name +
                     " has recovered and is now above specified upper Notify threshhold of " +
                     formatted(_high) + "\nit is currently at " + formatted(_current);
  dprintfx(D_ALWAYS, "%s\n", text.c_str());
  tellAdministrator("Filesystem Space recovered", text);
}

void SuspendThreshhold::lowAction(const std::string& description) {
  std::string text = description + "\n" + _name +
                     " has fallen below the specified lower Suspend threshhold of " +
                     formatted(_low) + "\nit is currently at " + formatted(_current);
  if (_content & LOGS) text += "\nVantrel logs are being stopped";
  if (_content & SAVELOGS) text += "\nVantrel savelogs are being stopped";
  if (_content & SCHEDD) {
    text += "\nSchedd is being drained";
    if (_owner) _owner->drainFor(1, this);
  }
  if (_content & STARTD) {
    text += "\nStartd is being drained";
    if (_owner) _owner->drainFor(4, this);
  }
  if (_content & HISTORY) {
    text += "\nAccounting is being turned off";
    if (_owner) _owner->accountingOffFor(this);
  }
  if (_content & RESERVATION_HISTORY) text += "\nReservation accounting is being turned off";
  dprintfx(D_ALWAYS, "%s\n", text.c_str());
  tellAdministrator("Vantrel suspended", text);
  if (!_owner) return;
  // The switches are turned off after the text above has been logged, so the notice of the stop
  // comes before the stop itself.
  if (_content & LOGS) _owner->enableLogs(0);
  if (_content & SAVELOGS) _owner->enableSavelogs(0);
  if (_content & RESERVATION_HISTORY) _owner->enableReservationAccounting(0);
}

// The resume is tried first, and the holders are asked about after it fails. If two threshholds
// drained the schedd, the first to recover gets false and a holder count above 0, so its line
// names the other file system.
std::string SuspendThreshhold::resumeLine(const char* daemon, int target) {
  std::string line = std::string("\n") + daemon;
  if (!_owner || _owner->resumeFor(target, this)) return line + " is being resumed";
  if (_owner->drainHolders(target) == 0) return line + " is resumed already";
  return line + (_owner->drainHeldByAdministrator(target)
                     ? " stays drained: the administrator drained it"
                     : " stays drained: it is drained for another file system");
}

void SuspendThreshhold::highAction(const std::string& description) {
  std::string text = description + "\n" + _name + " has risen above the upper Suspend "
                     "threshhold of " + formatted(_high) + "\nit is currently at " +
                     formatted(_current);
  if (_content & LOGS) text += "\nVantrel logs are being resumed";
  if (_content & SAVELOGS) text += "\nVantrel savelogs are being resumed";
  // Only this threshhold's own drain is given back; another holder keeps the daemon drained.
  if (_content & SCHEDD) text += resumeLine("Schedd", 1);
  if (_content & STARTD) text += resumeLine("Startd", 4);
  // Accounting comes back once no other monitor of the history directory holds it off.
  if (_content & HISTORY)
    text += !_owner || _owner->accountingOnFor(this)
                ? "\nAccounting is being turned on"
                : "\nAccounting stays off: another monitor of the history directory holds it off";
  if (_content & RESERVATION_HISTORY) text += "\nReservation accounting is being turned on";
  dprintfx(D_ALWAYS, "%s\n", text.c_str());
  tellAdministrator("Vantrel resumed", text);
  if (!_owner) return;
  if (_content & LOGS) _owner->enableLogs(1);
  if (_content & SAVELOGS) _owner->enableSavelogs(1);
  if (_content & RESERVATION_HISTORY) _owner->enableReservationAccounting(1);
}

void TerminateThreshhold::lowAction(const std::string& description) {
  std::string text = "Vantrel is being terminated because " + description + "\n" + _name +
                     " has fallen below the specified lower Terminate threshhold of " +
                     formatted(_low) + "\nit is currently at " + formatted(_current);
  if (!_owner) {
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    return;
  }
  // A suspend threshhold may have stopped the logs, so they are switched on for this one message
  // and then set back to the value enableLogs returned.
  int previous = _owner->enableLogs(1);
  dprintfx(D_ALWAYS, "%s\n", text.c_str());
  _owner->enableLogs(previous);
  tellAdministrator("Vantrel terminated", text);
  // Comes last, so that the reason is logged and mailed before the shutdown is ordered.
  _owner->sigShutdown(0);
}
