// ScheddReservations: the advance reservations this schedd stores (docs/wire.md, "The
// schedd's reservations"). The central manager keeps no file of them: after its restart the
// exchange (131) brings them back from here.
//
// One spool file a reservation ("reservation.<number>"), written through ScheddSpool (a
// temporary, synced, renamed, the directory synced), and the next reservation number
// ("next_reservation_number"), stored before a number is given out, so that a restart never
// gives a number twice. A file that cannot be read back goes to "bad".
//
// The central manager's orders: 124 stores the whole reservation (an occurrence copy "R.n"
// becomes R's first occurrence); 125 ends the reservation (one-time, or recurring without
// occurrence ids) or records the occurrences it names as ended. Each is acknowledged once it
// is on disk. With reservation accounting on, every ended reservation and occurrence adds one
// line to the reservation history file (docs/accounting.md).
//
// Lock: _lock is a leaf but for the spool's queue lock and the reservations' own locks,
// taken inside it; nothing waits for the disk while holding it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "net/InboundTransAction.h"
#include "sync/Mutex.h"

class CommandTable;
class Reservation;
class ScheddSpool;
class VtCluster;
class VtStream;

class ScheddReservations {
 public:
  static constexpr const char* FILE_PREFIX = "reservation.";
  static constexpr const char* NEXT_NUMBER_FILE = "next_reservation_number";
  // Most ended occurrence ids kept with one reservation (the oldest go first).
  static constexpr size_t MAX_ENDED = 4096;
  // Most reservations held; a store past it is refused.
  static constexpr size_t MAX_HELD = 100000;

  ScheddReservations(ScheddSpool& spool, std::string host);
  ~ScheddReservations();
  ScheddReservations(const ScheddReservations&) = delete;
  ScheddReservations& operator=(const ScheddReservations&) = delete;

  // The reservation history file of the configuration in force (under its lock).
  static void configure(const VtCluster* c);
  static std::string historyFile();
  static void setHistoryFile(const std::string& path);

  // The number of a reservation id of this schedd ("<host>.<n>.r", n from 1); 0 for any
  // other id.
  int32_t numberOf(const std::string& id) const;

  // Start-up: reads every reservation file and the next number. The count read.
  int recover();
  // A new reservation number, on disk before it is returned; 0 when it cannot be stored
  // (why). A number given out is never given again, stored or not.
  int32_t takeNumber(std::string& why);
  int32_t nextNumber();

  // Stores the reservation (124, the exchange's answer): 0 on disk, -1 refused or not stored
  // (why). A reservation of another schedd or an unknown occurrence's parent is refused.
  int store(Reservation* r, std::string& why);
  // The remove order (125): 0 done and on disk (an unknown reservation is logged and
  // counts as done), -1 not stored (why). accounting: reservation accounting is on.
  int removeOrder(const std::string& id, int64_t end_time, int32_t type,
                  const std::vector<int32_t>& occurrences, bool accounting, std::string& why);

  // The exchange (131): every held reservation routed, then the end marker (an integer
  // element), then the end of the record. 1, or 0 when the stream failed.
  int routeAll(VtStream& s, int& count);

  // Test and query helpers: a held reservation with one reference for the caller (null
  // when none), the ids held, the ended occurrences recorded.
  Reservation* find(const std::string& id);
  std::vector<std::string> ids();
  std::vector<int32_t> ended(const std::string& id);
  size_t count();

  // A reservation file's bytes and their reading (1, or 0 with why).
  static int encodeFile(Reservation& r, const std::vector<int32_t>& ended, std::string& bytes);
  static int decodeFile(const std::string& bytes, Reservation*& r, std::vector<int32_t>& ended,
                        std::string& why);

  // The history line of an ended reservation (occurrence -1) or occurrence, newline
  // included.
  static std::string historyLine(const Reservation& r, int32_t occurrence, int64_t end_time);
  // Appends one line to the history file in one O_APPEND write: 0, or -1 (why).
  static int appendHistory(const std::string& path, const std::string& line, std::string& why);

 private:
  struct Held {
    Reservation* r = nullptr;   // one reference
    std::vector<int32_t> ended;
  };
  std::string fileName(int32_t number) const;
  // Queues the store of held; 0 when it cannot be encoded.
  uint64_t queueStoreLocked(int32_t number, Held& held, std::string& why) VT_REQUIRES(_lock);
  int waitStored(uint64_t ticket, std::string& why);
  void history(const Reservation& r, int32_t occurrence, int64_t end_time);

  ScheddSpool& _spool;
  std::string _host;
  Mutex _lock;
  std::map<int32_t, Held> _held VT_GUARDED_BY(_lock);
  int32_t _next VT_GUARDED_BY(_lock) = 1;
};

namespace ScheddReservationCommands {
enum : int { CHANGE_RESERVATION = 124, REMOVE_RESERVATION = 125, JOB_BIND = 126 };
// Writes the entries of 124, 125 and 126 (from the central manager alone).
void fill(CommandTable& table);
// Reads a remove order after its header: 1, or 0 (why).
int readRemoveOrder(VtStream& s, std::string& id, int64_t& end_time, int32_t& type,
                    std::vector<int32_t>& occurrences, const char*& why);
// Reads a bind order after its header: 1, or 0 (why; method_bad: the method is not known).
int readBindOrder(VtStream& s, std::string& step, std::string& reservation, int32_t& method,
                  const char*& why, bool& method_bad);
}   // namespace ScheddReservationCommands

// 124: the whole reservation (routed, sub-type 100). Answered 0 once stored, -5 for a
// record that cannot be read, -1 for a reservation this schedd does not store or one that
// cannot be stored. Another peer: -1, nothing read.
class ChangeReservationInboundCommand : public InboundTransAction {
 public:
  ChangeReservationInboundCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 125: reservation id, actual end time, type (0 one-time, 1 recurring), the ended
// occurrence ids (a vector of int). Answered 0 once stored, -5 unreadable, -1 not stored.
class RemoveReservationInboundCommand : public InboundTransAction {
 public:
  RemoveReservationInboundCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 126: step id, reservation id (empty: unbound), binding method (0, 4, 8). The reservation
// id is kept with the step in its job's spool file; answered 0 once stored, -5 unreadable, -18 bad method,
// -1 step not held or not stored.
class JobBindInboundCommand : public InboundTransAction {
 public:
  JobBindInboundCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};
