/*
 * Keeps this schedd's reservations in memory and in spool files, and carries out the central
 * manager's orders to change, remove and bind. Changes to the table are made under _lock and their
 * file writes are queued before it is released, so writes enter the spool in the order of the
 * changes; the wait for the disk comes after the release. recover has to run before numbers are
 * taken, because it sets the counter from the files. A reservation in the table carries one
 * reference of the store. History lines are written only once a removal is stored.
 */
#include "peers/schedd/ScheddReservations.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "config/VtCluster.h"
#include "core/Context.h"
#include "core/Element.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/HistoryRecord.h"
#include "model/Reservation.h"
#include "model/Step.h"
#include "net/PeerIdentity.h"
#include "peers/schedd/Schedd.h"
#include "peers/schedd/ScheddCommands.h"
#include "peers/schedd/ScheddSpool.h"
#include "process/CommandDriver.h"
#include "process/CommandTable.h"
#include "sync/Clock.h"
#include "sync/Thread.h"
#include "util/Vector.h"

namespace {

// Leads each reservation file. decodeFile refuses any other value, and recover then moves the file
// aside.
constexpr int32_t FILE_FORMAT = 1;
// Largest reservation file read back, largest next-number file.
constexpr size_t MAX_FILE = 16u << 20;
constexpr size_t MAX_NUMBER_FILE = 64;
// The name under which the store takes and releases its references; a reference taken with it is
// released with it.
constexpr const char* const kHolder = "ScheddReservations";

// Uses the strerror_r that returns the text, which need not lie in buf; the returned string is a
// copy, so the local buffer may go.
std::string errtext(int err) {
  char buf[128];
  return strerror_r(err, buf, sizeof buf);
}

// A positive decimal int without sign or leading zero; 0 for anything else.
int32_t positive_decimal(const std::string& text) {
  // Ten digits are the most an int32_t can need, and they cannot overflow the 64-bit sum.
  // "2147483648" has ten but exceeds INT32_MAX and gives 0, as do "007" and "12x".
  if (text.empty() || text.size() > 10 || text[0] < '1' || text[0] > '9') return 0;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v > INT32_MAX ? 0 : static_cast<int32_t>(v);
}

// One path for the whole process, with a lock of its own, so that reading or changing it does not
// involve the store's _lock.
struct HistorySettings {
  Mutex lock;
  std::string path VT_GUARDED_BY(lock);
};
HistorySettings& history_settings() {
  static HistorySettings* s = new HistorySettings();   // never destroyed: orders may come at exit
  return *s;
}

// The commas between entries are added outside escapeHistoryField; an empty list adds nothing.
void escape_list(std::string& out, const SimpleVector<string>& list) {
  for (int i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    escapeHistoryField(out, list[i].c_str());
  }
}

}  // namespace

// ---- settings ----

void ScheddReservations::configure(const VtCluster* c) {
  HistorySettings& s = history_settings();
  MutexGuard g(s.lock);
  // Without a cluster configuration the path is cleared, which turns the history off.
  s.path = c ? c->reservation_history_file() : std::string();
}

void ScheddReservations::setHistoryFile(const std::string& path) {
  HistorySettings& s = history_settings();
  MutexGuard g(s.lock);
  s.path = path;
}

std::string ScheddReservations::historyFile() {
  HistorySettings& s = history_settings();
  MutexGuard g(s.lock);
  return s.path;
}

// ---- the store ----

ScheddReservations::ScheddReservations(ScheddSpool& spool, std::string host)
    : _spool(spool), _host(std::move(host)) {
  // Done at construction, so that the routing is registered before recover decodes the first file.
  register_reservation_routing();
}

ScheddReservations::~ScheddReservations() {
  MutexGuard g(_lock);
  for (auto& [n, h] : _held)
    if (h.r) h.r->rel_ref(kHolder);
  _held.clear();
}

// Gives 0 for an id that is not this host's, which works as "not found" because 0 is no key of
// _held. On host "node1", "node1.12.r" gives 12: the head "node1." takes 6 characters and ".r"
// takes 2 of the 10. An id with an occurrence after ".r" gives 0 as well, so callers cut that off
// first.
int32_t ScheddReservations::numberOf(const std::string& id) const {
  const std::string head = _host + ".";
  if (id.size() <= head.size() + 2 || id.compare(0, head.size(), head) != 0 ||
      id.compare(id.size() - 2, 2, ".r") != 0)
    return 0;
  return positive_decimal(id.substr(head.size(), id.size() - head.size() - 2));
}

std::string ScheddReservations::fileName(int32_t number) const {
  return FILE_PREFIX + std::to_string(number);
}

// Writes the format, the reservation, the ended occurrences and the end of the record, in the
// order decodeFile reads them. Returns 1, or 0 with bytes untouched.
int ScheddReservations::encodeFile(Reservation& r, const std::vector<int32_t>& ended,
                                   std::string& bytes) {
  VtStream s;
  s.encode();
  int32_t format = FILE_FORMAT;
  Vector<int32_t> e(0, 5);
  for (int32_t o : ended) e.insert(o);
  // The reservation's read lock covers only its own routing. Callers that hold _lock take it
  // inside that lock, so code holding a reservation's lock must not go on to take _lock.
  r.readLock("ScheddReservations::encodeFile");
  Element* el = &r;
  int ok = s.route(format) && s.route(el);
  r.unlock("ScheddReservations::encodeFile");
  if (!ok || !e.route(s) || !s.endofrecord(1)) return 0;
  bytes.assign(s.buffer().data(), s.buffer().size());
  return 1;
}

// On success the caller owns one kHolder reference to r and must store or release it. On failure r
// is null, why is set and a partly read element has been discarded.
int ScheddReservations::decodeFile(const std::string& bytes, Reservation*& r,
                                   std::vector<int32_t>& ended, std::string& why) {
  r = nullptr;
  ended.clear();
  VtStream s(bytes.data(), bytes.size());
  s.decode();
  int32_t format = 0;
  if (!s.skiprecord() || !s.route(format)) {
    why = "it holds no record";
    return 0;
  }
  if (format != FILE_FORMAT) {
    why = "its form " + std::to_string(format) + " is not known";
    return 0;
  }
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || !e) {
    why = "its reservation cannot be read";
    return 0;
  }
  Reservation* res = dynamic_cast<Reservation*>(e);
  if (!res) {
    Context::discard(e);
    why = "it holds no reservation";
    return 0;
  }
  Vector<int32_t> list(0, 5);
  // A longer list is taken as damage, since removeOrder trims the list to MAX_ENDED before it
  // stores it.
  if (!list.route(s) || list.size() > static_cast<int>(MAX_ENDED)) {
    Context::discard(res);
    why = "its ended occurrences cannot be read";
    return 0;
  }
  for (int i = 0; i < list.size(); ++i) ended.push_back(list[i]);
  res->get_ref(kHolder);
  r = res;
  return 1;
}

// Loads the reservation files, then settles the next number. A file that cannot be read, or that
// holds something other than its name says, is moved aside and does not stop the rest. Returns how
// many reservations were taken in.
int ScheddReservations::recover() {
  int read = 0;
  int32_t highest = 0;
  std::vector<std::string> names = _spool.namesWithPrefix(FILE_PREFIX);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    int32_t number = positive_decimal(name.substr(strlen(FILE_PREFIX)));
    // A name that does not end in a plain number is passed over, neither read nor moved.
    if (number == 0) continue;
    // A file that cannot be read still holds a number that was given out.
    highest = std::max(highest, number);
    std::string bytes, why;
    Reservation* r = nullptr;
    std::vector<int32_t> ended;
    if (ScheddSpool::readWhole(_spool.directory() + "/" + name, MAX_FILE, bytes, why) != 0 ||
        !decodeFile(bytes, r, ended, why)) {
      _spool.moveAside(name, why);
      continue;
    }
    // The file name and the id inside must agree, because the number is the key in _held and names
    // the file of later writes. An occurrence copy never has a file of its own.
    if (numberOf(r->id.c_str()) != number || r->isOccurrence()) {
      why = std::string("it holds reservation ") + log_escaped(r->id.c_str());
      r->rel_ref(kHolder);
      _spool.moveAside(name, why);
      continue;
    }
    MutexGuard g(_lock);
    Held& h = _held[number];
    if (h.r) h.r->rel_ref(kHolder);
    h.r = r;
    h.ended = std::move(ended);
    ++read;
  }
  std::string bytes, why;
  int32_t next = 1;
  int rc = ScheddSpool::readWhole(_spool.directory() + "/" + NEXT_NUMBER_FILE, MAX_NUMBER_FILE,
                                  bytes, why);
  // Of the failures, only -1 is reported below; any other nonzero result leaves next at 1 without
  // a message.
  if (rc == 0) {
    while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == ' ')) bytes.pop_back();
    next = positive_decimal(bytes);
    if (next == 0) {
      dprintfx(D_ALWAYS, "RES: The next reservation number in %s/%s cannot be read; the numbers "
               "go on after the highest reservation file.\n", _spool.directory().c_str(),
               NEXT_NUMBER_FILE);
      next = 1;
    }
  } else if (rc == -1) {
    dprintfx(D_ALWAYS, "RES: %s/%s cannot be read (%s); the numbers go on after the highest "
             "reservation file.\n", _spool.directory().c_str(), NEXT_NUMBER_FILE, why.c_str());
  }
  MutexGuard g(_lock);
  // The larger of the two wins, so neither a lost number file nor an old one gives out a number
  // again. With a stored 40 and a highest file of 41, the next is 42. The test against INT32_MAX
  // keeps the addition from overflowing.
  _next = std::max(next, highest < INT32_MAX ? highest + 1 : highest);
  dprintfx(D_ALWAYS, "RES: %d reservations read from the spool; the next reservation number is "
           "%d.\n", read, _next);
  return read;
}

// Returns a number only after the counter beyond it is stored, or 0 with the reason. A failed
// store uses up its number, since _next has already moved on; gaps in the numbers are therefore
// normal.
int32_t ScheddReservations::takeNumber(std::string& why) {
  int32_t number = 0;
  ScheddSpool::Ticket t = 0;
  {
    MutexGuard g(_lock);
    if (_next >= INT32_MAX) {
      why = "the reservation numbers are used up";
      return 0;
    }
    number = _next++;
    // The file gets the number after the one handed out: giving out 7 stores 8. Queueing under
    // _lock keeps a lower value from being queued after a higher one.
    t = _spool.queueFile(NEXT_NUMBER_FILE, std::to_string(_next) + "\n");
  }
  if (waitStored(t, why) != 0) {
    dprintfx(D_ALWAYS, "RES: The next reservation number cannot be stored: %s.\n", why.c_str());
    return 0;
  }
  return number;
}

int32_t ScheddReservations::nextNumber() {
  MutexGuard g(_lock);
  return _next;
}

// Call with _lock held and held.r set. Returns the spool's ticket, or 0 with why filled, which
// waitStored turns into a failure.
uint64_t ScheddReservations::queueStoreLocked(int32_t number, Held& held, std::string& why) {
  std::string bytes;
  if (!encodeFile(*held.r, held.ended, bytes)) {
    why = "the reservation cannot be encoded";
    return 0;
  }
  return _spool.queueFile(fileName(number), std::move(bytes));
}

// Call without _lock, as this may wait for the disk. Ticket 0 means that nothing was queued; a
// reason already given is kept.
int ScheddReservations::waitStored(uint64_t ticket, std::string& why) {
  if (ticket == 0) {
    if (why.empty()) why = "the store cannot be queued";
    return -1;
  }
  return _spool.waitFor(ticket, why);
}

// Takes either a whole reservation or a copy of one occurrence, and returns 0 once the file is
// stored, else -1 with the reason. The caller keeps its own reference; the store adds one for a
// whole reservation.
int ScheddReservations::store(Reservation* r, std::string& why) {
  if (!r) {
    why = "no reservation";
    return -1;
  }
  // What the checks need is copied out first, so this lock is released before _lock is taken.
  r->readLock("ScheddReservations::store");
  const std::string id = r->id.c_str();
  const std::string host = r->schedd_host.c_str();
  const bool copy = r->isOccurrence();
  r->unlock("ScheddReservations::store");
  if (host != _host) {
    why = "reservation " + log_escaped(id) + " belongs to the schedd on " + log_escaped(host);
    return -1;
  }
  int oid = -1;
  const std::string base = cut_occurrence_id(id.c_str(), oid).c_str();
  const int32_t number = numberOf(base);
  // The id and the object must agree: an occurrence copy needs an occurrence id, and a whole
  // reservation must not have one.
  if (number == 0 || (copy && oid < 0) || (!copy && oid >= 0)) {
    why = "the reservation id " + log_escaped(id) + " is not one of this schedd";
    return -1;
  }
  uint64_t t = 0;
  {
    MutexGuard g(_lock);
    auto it = _held.find(number);
    if (copy) {
      // An occurrence copy: the current occurrence of its reservation.
      if (it == _held.end()) {
        why = "occurrence " + log_escaped(id) + " names no reservation held here";
        return -1;
      }
      it->second.r->setFirstOccurrence(r);
    } else {
      if (it == _held.end()) {
        // The limit applies to new numbers only; a reservation already held can still be changed
        // when the store is full.
        if (_held.size() >= MAX_HELD) {
          why = "the schedd holds " + std::to_string(MAX_HELD) + " reservations";
          return -1;
        }
        it = _held.emplace(number, Held()).first;
      }
      // The new reference comes before the old one is released, so r survives when it is the very
      // object already held. The entry's list of ended occurrences is kept across the replacement.
      r->get_ref(kHolder);
      if (it->second.r) it->second.r->rel_ref(kHolder);
      it->second.r = r;
      // A number the central manager gave beside this schedd's (never reused after it).
      if (number >= _next && number < INT32_MAX) _next = number + 1;
    }
    t = queueStoreLocked(number, it->second, why);
  }
  if (waitStored(t, why) != 0) return -1;
  dprintfx(D_RESERVATION, "RES: Reservation %s is stored.\n", log_escaped(id).c_str());
  return 0;
}

// Ends a whole reservation or some of its occurrences. Returns 0 once that is stored or when there
// is nothing to do, else the failure of waitStored.
int ScheddReservations::removeOrder(const std::string& id, int64_t end_time, int32_t type,
                                    const std::vector<int32_t>& occurrences, bool accounting,
                                    std::string& why) {
  int oid = -1;
  const std::string base = cut_occurrence_id(id.c_str(), oid).c_str();
  const int32_t number = numberOf(base);
  uint64_t t = 0;
  std::vector<std::pair<Reservation*, int32_t>> lines;   // each with a reference
  {
    MutexGuard g(_lock);
    auto it = _held.find(number);
    // An order for something not held counts as done and returns 0, so the central manager gets a
    // success.
    if (number == 0 || it == _held.end()) {
      dprintfx(D_ALWAYS, "RES: The remove order for reservation %s is dropped: it is not held "
               "here.\n", log_escaped(id).c_str());
      return 0;
    }
    Held& h = it->second;
    std::vector<int32_t> ended;
    if (oid >= 0) ended.push_back(oid);
    if (oid >= 0 || type != Reservation::ONE_TIME)
      ended.insert(ended.end(), occurrences.begin(), occurrences.end());
    // Three cases: an occurrence in the id ends that one and those listed; a recurring reservation
    // with a list, say 3 and 4, loses just these; anything else ends the reservation whole. For a
    // one-time reservation the list is ignored.
    const bool whole = oid < 0 && (type == Reservation::ONE_TIME || occurrences.empty());
    if (whole) {
      h.r->writeLock("ScheddReservations::removeOrder");
      h.r->actual_end_time = end_time;
      h.r->unlock("ScheddReservations::removeOrder");
      // The pointer moves to lines before the entry is erased, so the reservation is still there
      // for the history after the lock is released.
      lines.emplace_back(h.r, -1);   // the held reference goes with it
      _held.erase(it);
      t = _spool.queueFileRemoval(fileName(number));
    } else {
      bool changed = false;
      for (int32_t o : ended) {
        // Occurrences already ended are skipped, so they get no second history line. With 3 on
        // record, an order for 3 and 4 adds and reports only 4.
        if (o < 0 || std::find(h.ended.begin(), h.ended.end(), o) != h.ended.end()) continue;
        h.ended.push_back(o);
        changed = true;
        h.r->get_ref(kHolder);
        lines.emplace_back(h.r, o);
      }
      // The oldest entries at the front go first. The list must not grow past MAX_ENDED, or
      // decodeFile would refuse the file at the next start.
      if (h.ended.size() > MAX_ENDED)
        h.ended.erase(h.ended.begin(), h.ended.begin() + (h.ended.size() - MAX_ENDED));
      // Nothing new: an order sent again.
      if (!changed) return 0;
      t = queueStoreLocked(number, h, why);
    }
  }
  int rc = waitStored(t, why);
  // The history is written only for a removal that reached the disk, but the references are
  // released either way.
  for (auto& [r, o] : lines) {
    if (rc == 0 && accounting) history(*r, o, end_time);
    r->rel_ref(kHolder);
  }
  if (rc == 0)
    dprintfx(D_RESERVATION, "RES: The remove order for reservation %s is stored.\n",
             log_escaped(id).c_str());
  return rc;
}

// Sends the held reservations, then an int element 0 that marks the end of the list. Returns 0
// when a send fails; count then tells how many went out before it.
int ScheddReservations::routeAll(VtStream& s, int& count) {
  std::vector<Reservation*> list;
  {
    MutexGuard g(_lock);
    for (auto& [n, h] : _held) {
      // A reference for each lets the sending run without _lock: a slow peer does not hold up the
      // store, and a reservation removed meanwhile stays valid.
      h.r->get_ref(kHolder);
      list.push_back(h.r);
    }
  }
  count = 0;
  int ok = 1;
  for (Reservation* r : list) {
    // After a failure nothing more is sent, but the loop runs on to release the remaining
    // references.
    if (ok) {
      r->readLock("ScheddReservations::routeAll");
      Element* e = r;
      ok = s.route(e);
      r->unlock("ScheddReservations::routeAll");
      if (ok) ++count;
    }
    r->rel_ref(kHolder);
  }
  if (!ok) return 0;
  Element* marker = Element::allocate_int(0);
  ok = s.route(marker) && s.endofrecord(1);
  marker->deallocate();
  return ok;
}

Reservation* ScheddReservations::find(const std::string& id) {
  MutexGuard g(_lock);
  auto it = _held.find(numberOf(id));
  if (it == _held.end()) return nullptr;
  // Taken while _lock is held, so a removal cannot free the reservation in between. The caller
  // must release it under this same name.
  it->second.r->get_ref("ScheddReservations::find");
  return it->second.r;
}

std::vector<std::string> ScheddReservations::ids() {
  std::vector<std::string> out;
  MutexGuard g(_lock);
  for (auto& [n, h] : _held) out.push_back(h.r->id.c_str());
  return out;
}

std::vector<int32_t> ScheddReservations::ended(const std::string& id) {
  MutexGuard g(_lock);
  auto it = _held.find(numberOf(id));
  return it == _held.end() ? std::vector<int32_t>() : it->second.ended;
}

size_t ScheddReservations::count() {
  MutexGuard g(_lock);
  return _held.size();
}

// ---- the history ----

std::string ScheddReservations::historyLine(const Reservation& r, int32_t occurrence,
                                            int64_t end_time) {
  // The occurrence's own start: the schedule's time when it is known, else the first
  // occurrence's when it is that one.
  int64_t start = r.start_time;
  // An occurrence of -1 stands for the whole reservation and keeps its own start time.
  if (occurrence >= 0) {
    if (r.first_occurrence && r.first_occurrence->current_occurrence_id == occurrence)
      start = r.first_occurrence->start_time;
    else
      start = const_cast<RecurringSchedule&>(r.schedule).timeAtIndex(occurrence);
  }
  // The fields in order: 1, id, occurrence, owner, group, recurring, start, duration, end, mode,
  // nodes, users, groups. The whole of "node1.12.r" thus begins "1|node1.12.r|-1|". A reader
  // splits by position, so a field must not be moved.
  std::string line = "1|";
  escapeHistoryField(line, r.id.c_str());
  line += "|" + std::to_string(occurrence) + "|";
  escapeHistoryField(line, r.owner.c_str());
  line += "|";
  escapeHistoryField(line, r.group.c_str());
  line += "|" + std::to_string(r.recurring) + "|" + std::to_string(start) + "|" +
          std::to_string(r.duration) + "|" + std::to_string(end_time) + "|" +
          std::to_string(r.mode) + "|";
  escape_list(line, r.reserved_nodes);
  line += "|";
  escape_list(line, r.users);
  line += "|";
  escape_list(line, r.groups);
  line += "\n";
  return line;
}

int ScheddReservations::appendHistory(const std::string& path, const std::string& line,
                                      std::string& why) {
  if (path.empty()) {
    why = "no reservation history file is configured";
    return -1;
  }
  // O_APPEND puts the line at the end of the file as it is at the time of the write, and
  // O_NOFOLLOW refuses a path whose last part is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = path + ": cannot open: " + errtext(errno);
    return -1;
  }
  struct stat st;
  // Besides the type check, this yields the size before the write, which a short write is cut back
  // to: if 80 of 200 bytes reach a file of 1000, it returns to 1000.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = path + ": not a regular file";
    ::close(fd);
    return -1;
  }
  ssize_t w;
  do {
    w = ::write(fd, line.data(), line.size());
  } while (w < 0 && errno == EINTR);
  // Kept now, because close may change errno before the message is made.
  int err = errno;
  if (w >= 0 && static_cast<size_t>(w) != line.size()) {
    // A short write (a full file system) is taken back.
    if (ftruncate(fd, st.st_size) != 0) err = errno;
    why = path + ": short write";
    ::close(fd);
    return -1;
  }
  ::close(fd);
  if (w < 0) {
    why = path + ": cannot write: " + errtext(err);
    return -1;
  }
  return 0;
}

// A failure here is only logged: the removal is already stored, and its result does not change.
// Without a configured path nothing is written or logged.
void ScheddReservations::history(const Reservation& r, int32_t occurrence, int64_t end_time) {
  const std::string path = historyFile();
  if (path.empty()) return;
  // Taking the lock needs a non-const object; the reservation's contents are not changed.
  Reservation& m = const_cast<Reservation&>(r);
  m.readLock("ScheddReservations::history");
  std::string line = historyLine(r, occurrence, end_time);
  m.unlock("ScheddReservations::history");
  std::string why;
  if (appendHistory(path, line, why) != 0)
    dprintfx(D_ALWAYS, "RES: The reservation history line of %s cannot be written: %s.\n",
             log_escaped(r.id.c_str()).c_str(), why.c_str());
}

// ---- the central manager's orders ----

void ScheddReservationCommands::fill(CommandTable& t) {
  // These entries name no role; each of the three handlers checks for itself that the order comes
  // from the central manager, before it reads the order.
  t.set(CHANGE_RESERVATION, "ChangeReservation", CommandDriver<ChangeReservationInboundCommand>::run);
  t.set(REMOVE_RESERVATION, "RemoveReservation", CommandDriver<RemoveReservationInboundCommand>::run);
  t.set(JOB_BIND, "JobBind", CommandDriver<JobBindInboundCommand>::run);
}

// Reads id, end time, type and occurrence ids in wire order. Returns 1, or 0 with why pointing to
// a literal that nobody frees. Only a fully checked order fills end_time and the whole of
// occurrences.
int ScheddReservationCommands::readRemoveOrder(VtStream& s, std::string& id, int64_t& end_time,
                                               int32_t& type, std::vector<int32_t>& occurrences,
                                               const char*& why) {
  int32_t end = 0;
  Vector<int32_t> list(0, 5);
  occurrences.clear();
  if (!ScheddCommands::route_text(s, id) || !s.route(end) || !s.route(type)) {
    why = "the order cannot be read";
    return 0;
  }
  if (!list.route(s) || list.size() > static_cast<int>(ScheddReservations::MAX_ENDED)) {
    why = "the occurrence ids cannot be read";
    return 0;
  }
  if (id.empty() || id.size() > static_cast<size_t>(Reservation::MAX_TEXT)) {
    why = "the reservation id is empty or too long";
    return 0;
  }
  // removeOrder treats any type but ONE_TIME as recurring, so an unknown one has to be stopped
  // here.
  if (type != Reservation::ONE_TIME && type != Reservation::RECURRING) {
    why = "the reservation type is not known";
    return 0;
  }
  for (int i = 0; i < list.size(); ++i) {
    if (list[i] < 0) {
      why = "an occurrence id is negative";
      return 0;
    }
    occurrences.push_back(list[i]);
  }
  // The time travels as 32 bits and is widened only here.
  end_time = end;
  return 1;
}

// Reads step, reservation and method in wire order. The step id must not be empty, whereas an
// empty reservation id is let through. method_bad is true only for an unknown method, so that the
// caller can answer with a code of its own.
int ScheddReservationCommands::readBindOrder(VtStream& s, std::string& step,
                                             std::string& reservation, int32_t& method,
                                             const char*& why, bool& method_bad) {
  method_bad = false;
  if (!ScheddCommands::route_text(s, step) || !ScheddCommands::route_text(s, reservation) ||
      !s.route(method)) {
    why = "the order cannot be read";
    return 0;
  }
  if (step.empty() || step.size() > static_cast<size_t>(Reservation::MAX_TEXT) ||
      reservation.size() > static_cast<size_t>(Reservation::MAX_TEXT)) {
    why = "the step id is empty or an id is too long";
    return 0;
  }
  if (method != RESERVATION_BIND_NONE && method != RESERVATION_BIND_FIRM &&
      method != RESERVATION_BIND_SOFT) {
    why = "the binding method is not known";
    method_bad = true;
    return 0;
  }
  return 1;
}

void ChangeReservationInboundCommand::set_thread_control() { Thread::loseControl(); }

void ChangeReservationInboundCommand::do_command() {
  VtStream& s = *_stream;
  if (!ScheddCommands::from_central_manager(*this, "ChangeReservation")) {
    _status = ScheddCommands::answer_int(s, -1);
    return;
  }
  Schedd* sd = Schedd::theSchedd;
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || !e) {
    dprintfx(D_ALWAYS, "RES: ChangeReservation: the reservation cannot be read.\n");
    _status = ScheddCommands::answer_int(s, -5);
    return;
  }
  Reservation* r = dynamic_cast<Reservation*>(e);
  if (!r) {
    Context::discard(e);
    dprintfx(D_ALWAYS, "RES: ChangeReservation: the order holds no reservation.\n");
    _status = ScheddCommands::answer_int(s, -5);
    return;
  }
  // Held until the message below is done, since that still reads r->id. When the store refuses the
  // reservation, this is the reference whose release lets it go.
  r->get_ref("ChangeReservationInboundCommand");
  std::string why;
  // Without a schedd or a store rc is -1 and why stays empty, which the message reports as not
  // ready.
  int rc = sd && sd->reservations() ? sd->reservations()->store(r, why) : -1;
  if (rc != 0)
    dprintfx(D_ALWAYS, "RES: ChangeReservation: reservation %s is not stored: %s.\n",
             log_escaped(r->id.c_str()).c_str(), why.empty() ? "the schedd is not ready" : why.c_str());
  r->rel_ref("ChangeReservationInboundCommand");
  // The answers differ: -5 for an order that cannot be read, -1 for a refused sender or an order
  // that was not stored.
  _status = ScheddCommands::answer_int(s, rc == 0 ? 0 : -1);
}

void RemoveReservationInboundCommand::set_thread_control() { Thread::loseControl(); }

void RemoveReservationInboundCommand::do_command() {
  VtStream& s = *_stream;
  if (!ScheddCommands::from_central_manager(*this, "RemoveReservation")) {
    _status = ScheddCommands::answer_int(s, -1);
    return;
  }
  std::string id;
  int64_t end = 0;
  int32_t type = -1;
  std::vector<int32_t> occurrences;
  const char* bad = nullptr;
  if (!ScheddReservationCommands::readRemoveOrder(s, id, end, type, occurrences, bad)) {
    dprintfx(D_ALWAYS, "RES: RemoveReservation: %s; nothing is removed.\n", bad);
    _status = ScheddCommands::answer_int(s, -5);
    return;
  }
  Schedd* sd = Schedd::theSchedd;
  std::string why;
  int rc = -1;
  if (sd && sd->reservations())
    rc = sd->reservations()->removeOrder(
        id, end, type, occurrences,
        (sd->accountingFlags() & Schedd::RESERVATION_ACCOUNTING) != 0, why);
  if (rc != 0)
    dprintfx(D_ALWAYS, "RES: RemoveReservation: the order for %s is not stored: %s.\n",
             log_escaped(id).c_str(), why.empty() ? "the schedd is not ready" : why.c_str());
  _status = ScheddCommands::answer_int(s, rc == 0 ? 0 : -1);
}

void JobBindInboundCommand::set_thread_control() { Thread::loseControl(); }

void JobBindInboundCommand::do_command() {
  VtStream& s = *_stream;
  if (!ScheddCommands::from_central_manager(*this, "JobBind")) {
    _status = ScheddCommands::answer_int(s, -1);
    return;
  }
  std::string step, reservation;
  int32_t method = -1;
  const char* bad = nullptr;
  bool method_bad = false;
  if (!ScheddReservationCommands::readBindOrder(s, step, reservation, method, bad, method_bad)) {
    dprintfx(D_ALWAYS, "RES: JobBind: %s; nothing changed.\n", bad);
    // An unknown binding method answers -18, any other unreadable order -5.
    _status = ScheddCommands::answer_int(s, method_bad ? -18 : -5);
    return;
  }
  Schedd* sd = Schedd::theSchedd;
  std::string why;
  // bindStep returns 1 for success, unlike store and removeOrder, where 0 is success.
  int ok = sd ? sd->bindStep(step, reservation, method, why) : 0;
  if (!ok)
    dprintfx(D_ALWAYS, "RES: JobBind: the binding of step %s is not kept: %s.\n",
             log_escaped(step).c_str(), why.c_str());
  _status = ScheddCommands::answer_int(s, ok ? 0 : -1);
}

// ---- the binding kept with the step ----

int Schedd::bindStep(const std::string& id, const std::string& reservation, int32_t method,
                     std::string& why) {
  ScheddSpool::Ticket t = 0;
  {
    // The lock covers the search, both changes and the queueing, so the queued job carries the id
    // and the method together. It is released before the wait for the disk.
    MutexGuard g(_jobs_lock);
    Step* step = nullptr;
    SpooledJob* job = findStepLocked(id, step, why);
    if (!job) return 0;
    // Only the binding changes; the reservation the step asked for is passed back in as it was.
    step->set_reservationIds(reservation.c_str(), step->requestedResId());
    step->set_reservationBindingMethod(method);
    // The job is queued as a whole, not the single step. Ticket 0 means that nothing was queued,
    // and there is nothing to wait for.
    t = _spool->queueUpdate(*job, why);
    if (t == 0) return 0;
  }
  if (_spool->waitFor(t, why) != 0) return 0;
  dprintfx(D_RESERVATION, "RES: Step %s: its reservation id \"%s\" (method %d) is stored.\n",
           log_escaped(id).c_str(), log_escaped(reservation).c_str(), method);
  return 1;
}
