/*
 * Turns the reservation objects of an answered query into text, appended to a string that the
 * caller prints. Each object, and its first occurrence if it has one, is read through vt_get_data
 * into a ResData. The table is made in passes chosen by a mode number, with rows and column widths
 * kept between them, while long and raw records are written object by object. Under -R both walks
 * use up the shared list of asked ids through take_match: one object can be shown several times,
 * and the walk ends once the list is empty.
 */
#include "commands/Vtqres_cmd_listing.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "client/ArgList.h"
#include "client/VtCQuery.h"
#include "client/VtQueryReservations.h"
#include "commands/Vtq_cmd_format.h"
#include "core/Element.h"
#include "model/Reservation.h"

namespace {

void say(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into a small buffer first and, if the text is longer, once more into a string of the
// exact size. A text of 511 characters still fits with its terminator; one of 512 takes the second
// way. If formatting fails, nothing is added.
void say(std::string& out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char small[512];
  // The first vsnprintf uses up the argument list it is given, so it gets a copy and ap stays
  // fresh for a second call.
  va_list copy;
  va_copy(copy, ap);
  const int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    out += small;
  } else if (n >= 0) {
    // The extra byte is for the terminator; resize takes it off again.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&big[0], big.size(), fmt, ap);
    big.resize(static_cast<size_t>(n));
    out += big;
  }
  va_end(ap);
}

// dynamic_cast cannot start from void*, so the pointer is first taken as an Element*. That is
// valid only if it was an Element* when it became a void*. Null, and an object that is no
// Reservation, give null.
Reservation* as_reservation(void* object) {
  return object ? dynamic_cast<Reservation*>(static_cast<Element*>(object)) : nullptr;
}

// The data a listing reads of one reservation object (or occurrence); texts and lists are
// the library's copies, freed here.
struct ResData {
  std::string id, owner, group, modified_by, recurrence;
  // An expiration of -1 means there is none, so comparisons with a time have to test for it first.
  long start = 0, creation = 0, modification = 0, expiration = -1;
  int duration = 0, shared = 0, remove_on_idle = 0, status = 0;
  std::vector<std::string> nodes, users, groups, steps;
  std::vector<int> step_oids, canceled;
  // A ktconnection of 2 is the value that prints as empty text.
  int mode = 0, provision = 0, ktcnodes = 0, ktconnection = 2;
  bool has_steps = false;
};

// False means that the call failed. A null text is a success and reads as empty.
bool get_text(void* o, int code, std::string& into) {
  char* s = nullptr;
  if (vt_get_data(o, code, &s) != 0) return false;
  into = s ? s : "";
  free(s);
  return true;
}

// A null list is a success too and gives an empty vector; present lets the caller tell it from a
// list without entries.
bool get_list(void* o, int code, std::vector<std::string>& into, bool* present = nullptr) {
  char** list = nullptr;
  if (vt_get_data(o, code, &list) != 0) return false;
  into.clear();
  if (present) *present = list != nullptr;
  for (char** p = list; p && *p; ++p) into.push_back(*p);
  if (list) free_strings(list);
  return true;
}

// The array has no end mark, so the caller must already know its length and pass it as n.
bool get_int_array(void* o, int code, size_t n, std::vector<int>& into) {
  int* a = nullptr;
  if (vt_get_data(o, code, &a) != 0) return false;
  into.clear();
  for (size_t i = 0; a && i < n; ++i) into.push_back(a[i]);
  free(a);
  return true;
}

// The fields of the standard listing (full false) or of all listings.
bool read_data(void* o, ResData& d, bool full) {
  // The chain stops at the first field that fails and leaves the later ones at their defaults, so
  // callers drop the object when this returns false.
  bool ok = get_text(o, VT_RES_DATA_ID, d.id) && vt_get_data(o, VT_RES_DATA_START_TIME, &d.start) == 0 &&
            vt_get_data(o, VT_RES_DATA_DURATION, &d.duration) == 0 && get_list(o, VT_RES_DATA_NODES, d.nodes) &&
            vt_get_data(o, VT_RES_DATA_STATUS, &d.status) == 0 && get_text(o, VT_RES_DATA_OWNER, d.owner) &&
            vt_get_data(o, VT_RES_DATA_EXPIRATION, &d.expiration) == 0 &&
            vt_get_data(o, VT_RES_DATA_KT_CNODES, &d.ktcnodes) == 0;
  if (!ok || !full) return ok;
  int ncanceled = 0;
  // The order matters here: the steps come before their occurrence ids and the canceled count
  // before the canceled ids, because the first of each pair gives the length of the second. A
  // negative count is taken as 0; converted to size_t it would become a huge length.
  ok = get_list(o, VT_RES_DATA_JOB_STEPS, d.steps, &d.has_steps) &&
       vt_get_data(o, VT_RES_DATA_SHARED, &d.shared) == 0 &&
       vt_get_data(o, VT_RES_DATA_REMOVE_ON_IDLE, &d.remove_on_idle) == 0 &&
       get_text(o, VT_RES_DATA_GROUP, d.group) && vt_get_data(o, VT_RES_DATA_CREATION_TIME, &d.creation) == 0 &&
       get_text(o, VT_RES_DATA_MODIFIED_BY, d.modified_by) &&
       vt_get_data(o, VT_RES_DATA_MODIFICATION_TIME, &d.modification) == 0 &&
       get_list(o, VT_RES_DATA_USERS, d.users) && get_list(o, VT_RES_DATA_GROUPS, d.groups) &&
       vt_get_data(o, VT_RES_DATA_KT_CONNECTION, &d.ktconnection) == 0 &&
       vt_get_data(o, VT_RES_DATA_CANCELED_COUNT, &ncanceled) == 0 &&
       get_int_array(o, VT_RES_DATA_CANCELED_IDS, static_cast<size_t>(std::max(ncanceled, 0)), d.canceled) &&
       get_text(o, VT_RES_DATA_RECURRENCE, d.recurrence) && vt_get_data(o, VT_RES_DATA_MODE, &d.mode) == 0 &&
       get_int_array(o, VT_RES_DATA_STEP_OIDS, d.steps.size(), d.step_oids) &&
       vt_get_data(o, VT_RES_DATA_PROVISION, &d.provision) == 0;
  return ok;
}

std::string std_start(long t) {
  time_t when = static_cast<time_t>(t);
  struct tm tm {};
  localtime_r(&when, &tm);
  char buf[32];
  // The text has 11 characters, the width of the Start Time column. The day is padded on the
  // right, so for 5 March, 09:07 two blanks stand between the day and the hour. tm_mon counts from
  // 0.
  snprintf(buf, sizeof buf, "%2d/%-2d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buf;
}

// The -R entry's occurrence id, -1 when it has none (or there is no entry).
int asked_oid(const std::string& named) {
  if (named.empty()) return -1;
  int oid = -1;
  cut_occurrence_id(string(named.c_str()), oid);
  return oid;
}

// Used on both sides when ids are compared, so that c1.12.r.3 matches the reservation c1.12.r.
std::string without_oid(const std::string& id) { return cut_occurrence_id(string(id.c_str())).c_str(); }

bool among(const std::vector<int>& ids, int id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

const char* yes_no(int v) { return v ? "yes" : "no"; }

// g = indexAtTime(nextOccurrence(t)); the occurrence active at t: 0 for g 0, g - 1 while that
// one has not ended at t, else g; negative when there is none.
int active_at(const Reservation* r, long t) {
  const RecurringSchedule& s = r->schedule;
  const int g = s.indexAtTime(s.nextOccurrence(t));
  if (g <= 0) return g;
  const int64_t prev = s.timeAtIndex(g - 1);
  return prev >= 0 && prev + r->duration >= t ? g - 1 : g;
}

}  // namespace

// Both tables are indexed by the status number and must keep the same order: 2 is ACTIVE in the
// long and raw listings and A in the table. A number outside 0 to 5 gets a text of its own instead
// of reading past the end.
const char* reservation_state_string(int state, int query_mode) {
  static const char* const full[] = {"WAITING", "SETUP", "ACTIVE", "ACTIVE_SHARED", "CANCEL", "COMPLETE"};
  static const char* const abbrev[] = {"W", "S", "A", "AS", "CA", "C"};
  const bool long_form = query_mode == 2 || query_mode == 4;
  if (state < 0 || state > 5) return long_form ? "UNDEFINED" : "U";
  return long_form ? full[state] : abbrev[state];
}

// Type 4, used for nodes, loses everything from the first dot. Type 8, used for job steps, keeps
// the first part and the last two, so n1.a.b.12.0 becomes n1.12.0; three parts or fewer stay as
// they are. Other types, such as the 1 and 2 passed for users and groups, are unchanged.
void chop_domain(std::string& text, int type) {
  if (type == 4) {
    const size_t dot = text.find('.');
    if (dot != std::string::npos) text.erase(dot);
    return;
  }
  if (type != 8) return;
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t dot; (dot = text.find('.', from)) != std::string::npos; from = dot + 1)
    parts.push_back(text.substr(from, dot - from));
  parts.push_back(text.substr(from));
  if (parts.size() <= 3) return;
  text = parts[0] + "." + parts[parts.size() - 2] + "." + parts[parts.size() - 1];
}

std::string enum_to_connection(int connection) {
  switch (connection) {
    case 0: return "MESH";
    case 1: return "TORUS";
    case 2: return "";
    default: return "<unknown>";
  }
}

// The values 8, 8 and 16 give 8x8x16. The array must hold three numbers; a null pointer gives an
// empty text.
std::string numbers_to_shape(const int* xyz) {
  if (!xyz) return "";
  char buf[64];
  snprintf(buf, sizeof buf, "%dx%dx%d", xyz[0], xyz[1], xyz[2]);
  return buf;
}

// Works out which occurrences fall into an optional window and stores the index of the first and
// the last. The return value repeats the first, or is -1 if there is none, and then first and last
// are left untouched. A last of -2 means that the series has no end.
int CalculateOid(const Reservation* r, const long* begin, const long* end, int* first, int* last, time_t now) {
  // A null begin or end leaves that side open. A given time must be positive, and the end may not
  // lie before the begin.
  if (!r || (begin && *begin < 1)) return -1;
  if (end && (*end < 1 || (begin && *end < *begin))) return -1;
  int f = 0, l = 0;
  // A one-time reservation has the single index 0. Its times are not compared with the window
  // here, so that is up to the caller.
  if (!r->isRecurring()) {
    if (first) *first = 0;
    if (last) *last = 0;
    return 0;
  }
  const RecurringSchedule& s = r->schedule;
  const long S = static_cast<long>(r->start_time);
  const long X = static_cast<long>(r->expiration);
  if (!begin && !end) {
    f = active_at(r, now ? now : time(nullptr));
    if (f < 0) return -1;
  } else if (begin && !end) {
    if (*begin <= S) {
      f = 0;
    } else if (X == -1 || X >= *begin) {
      f = active_at(r, *begin);
      if (f < 0) return -1;
    } else {
      return -1;
    }
  } else if (begin && end) {
    // The window closes before the first start. With S at 1000, a window of 500 to 900 gives -1,
    // while 500 to 1000 goes on and begins with occurrence 0.
    if (*begin < S && *end < S) return -1;
    if (*begin <= S) {
      f = 0;
    } else if (X != -1 && X < *begin) {
      return -1;
    } else {
      f = active_at(r, *begin);
      if (f < 0) return -1;
    }
  } else {
    // With an end alone, the range begins at the occurrence the reservation holds as its first, or
    // at 0 if there is none or its id has no number.
    if (*end < S) return -1;
    int oid = -1;
    if (r->first_occurrence) cut_occurrence_id(r->first_occurrence->id, oid);
    f = oid < 0 ? 0 : oid;
  }
  if (end) {
    // The earlier of end and expiration limits the range. The last occurrence is the one before
    // the next start found from that limit: if that start has index 5, l becomes 4.
    const int64_t n = (X == -1 || X > *end) ? s.nextOccurrence(*end) : s.nextOccurrence(X);
    l = s.indexAtTime(s.timeAtIndex(s.indexAtTime(n) - 1));
  } else if (X == -1) {
    l = -2;
  } else {
    // An occurrence that starts exactly at the expiration still counts as the last one; otherwise
    // it is the one before the next start.
    const int64_t n = s.nextOccurrence(X);
    l = n == X ? s.indexAtTime(n) : s.indexAtTime(s.timeAtIndex(s.indexAtTime(n) - 1));
  }
  if (first) *first = f;
  if (last) *last = l;
  return f;
}

// ---- standard listing ----

void QresListing::init_columns() {
  // The columns are built once, so widths that grew in the collecting pass are still there when
  // headings and rows are printed.
  if (!_columns.empty()) return;
  // The order is fixed by the printing pass, which fills the first four columns from texts and the
  // others from numbers. The column added for Ketra has to stay last.
  _columns = {{"ID", 36, 24, false},      {"Owner", 37, 10, false},   {"ST", 38, 2, false},
              {"Start Time", 39, 11, false}, {"Duration", 40, 8, true}, {"#Nodes", 41, 6, true}};
  if (_st.ketra) _columns.push_back({"#KT C-nodes", 42, 11, true});
}

namespace {

// Pads to the width on the left or the right: 120 in a right-aligned width of 8 gets five blanks
// in front. Numbers are passed with cut false, so a long one pushes the line wider and keeps its
// digits.
std::string cell(const std::string& text, int width, bool right, bool cut) {
  std::string t = text;
  if (cut && static_cast<int>(t.size()) > width) t.resize(static_cast<size_t>(width));
  if (static_cast<int>(t.size()) < width) {
    const std::string pad(static_cast<size_t>(width) - t.size(), ' ');
    t = right ? pad + t : t + pad;
  }
  return t;
}

}  // namespace

// Finds the first asked id that belongs to this object, removes it from the list and returns it
// with its occurrence number. With c1.12.r and c1.12.r.3 in the list, three calls for that
// reservation return the first, the second and then an empty text, which is how callers know they
// are done with the object.
std::string QresListing::take_match(void* object) {
  if (!object || _st.reservationlist_with_oid.empty()) return "";
  std::string id;
  if (!get_text(object, VT_RES_DATA_ID, id)) return "";
  string full(id.c_str());
  int oid = -1;
  // The attempt may have changed full, so on failure the comparison goes back to the id as it was
  // read.
  if (formFullRid(full, oid) < 0) full = string(id.c_str());
  const std::string key = without_oid(full.c_str());
  std::vector<std::string>& list = _st.reservationlist_with_oid;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (without_oid(*it) == key) {
      std::string named = *it;
      // The erase invalidates the iterator, so the entry is copied before it and the loop is left
      // right after it.
      list.erase(it);
      return named;
    }
  }
  return "";
}

// Builds one table row, or returns false for an object that is not to be shown. o holds the
// reservation itself and occ its first occurrence, or the same object again if there is none.
bool QresListing::collect_row(void* object, const std::string& named, RES_STD_RECORD& row) {
  Reservation* r = as_reservation(object);
  if (!r) return false;
  ResData o, occ;
  // The step through Element* is needed because as_reservation and the readers get a void*, and
  // the cast back has to start from the same type.
  void* shown = r->first_occurrence ? static_cast<void*>(static_cast<Element*>(r->first_occurrence)) : object;
  if (!read_data(object, o, false) || !read_data(shown, occ, false)) return false;
  // A recurring reservation is judged by its expiration, a one-time one by its end. Starting at
  // 1000 with 30 minutes, the latter ends at 2800 and is dropped for a begin time of 2800, but
  // kept for 2799.
  if (_st.b_option) {
    if (r->isRecurring()) {
      if (o.expiration != -1 && o.expiration <= _st.begin_time_int) return false;
    } else if (occ.start + 60L * o.duration <= _st.begin_time_int) {
      return false;
    }
  }
  if (_st.e_option && occ.start >= _st.end_time_int) return false;

  std::string id = occ.id;
  const char* state = reservation_state_string(occ.status, _st.query_mode);
  long start = occ.start;
  int duration = occ.duration;
  if (_st.R_option && r->isRecurring() && r->first_occurrence) {
    const int asked = asked_oid(named);
    int current = -1;
    cut_occurrence_id(r->first_occurrence->id, current);
    if (asked >= 0) {
      // The object carries data only for its current occurrence. For another one the start is
      // calculated from the schedule, and state and duration are taken from the reservation
      // itself.
      if (asked != current) {
        state = reservation_state_string(o.status, _st.query_mode);
        duration = o.duration;
        const int64_t t = r->schedule.timeAtIndex(asked);
        // The asked occurrence has no start time, or would start after the reservation has
        // expired. One starting exactly at the expiration is kept.
        if (t < 0 || (o.expiration != -1 && t > o.expiration)) return false;
        start = static_cast<long>(t);
      }
      id = without_oid(o.id) + "." + std::to_string(asked);
    }
  }
  // 24 is the starting width of the ID column, so a cut id fits it.
  row.id = trunc_reservation_id(string(id.c_str()), _st.W_option ? 0 : 24).c_str();
  row.owner = o.owner;
  row.state = state;
  row.start = std_start(start);
  row.duration = duration;
  row.nodes = static_cast<int>(o.nodes.size());
  row.ktcnodes = o.ktcnodes;
  return true;
}

// Mode 1 adds the headings, 2 the dashes, 8 collects rows and 4 prints them. The modes are
// separate calls, because collecting first lets the headings follow the widths. The objects can be
// walked once, so mode 4 collects by itself only when no pass 8 came before, that is without -W
// and -R.
void QresListing::DisplayStandardList(int mode, void* first, const QresNext& next, std::string& out) {
  init_columns();
  if (mode == 1) {
    std::string line;
    for (size_t i = 0; i < _columns.size(); ++i) {
      Column& c = _columns[i];
      // The width is never less than the heading, so cell has nothing to cut from it.
      c.width = std::max(c.width, static_cast<int>(std::string(c.header).size()));
      if (i) line += ' ';
      line += cell(c.header, c.width, false, true);
    }
    say(out, "%s\n", line.c_str());
  } else if (mode == 2) {
    std::string line;
    for (size_t i = 0; i < _columns.size(); ++i) {
      if (i) line += ' ';
      line += std::string(static_cast<size_t>(std::max(_columns[i].width, 1)), '-');
    }
    say(out, "%s\n", line.c_str());
  } else if (mode == 8 || (mode == 4 && !_st.W_option && !_st.R_option)) {
    void* object = first;
    std::string named = _st.R_option ? take_match(object) : "";
    while (object) {
      RES_STD_RECORD row;
      if (collect_row(object, named, row)) {
        if (_st.W_option) {
          _columns[0].width = std::max(_columns[0].width, static_cast<int>(row.id.size()));
          _columns[1].width = std::max(_columns[1].width, static_cast<int>(row.owner.size()));
        }
        _rows.push_back(row);
      }
      // The same object is tried again for the next asked id that belongs to it, without moving
      // on. Once the list is empty, the remaining objects need not be fetched.
      if (_st.R_option) {
        std::string again = take_match(object);
        if (!again.empty()) {
          named = again;
          continue;
        }
        if (_st.reservationlist_with_oid.empty()) break;
      }
      object = next();
      named = _st.R_option ? take_match(object) : "";
    }
  }
  if (mode == 4) {
    for (const RES_STD_RECORD& r : _rows) {
      // The third number is printed only if the Ketra column exists, since the loop below runs
      // over the columns.
      const std::string numbers[] = {std::to_string(r.duration), std::to_string(r.nodes), std::to_string(r.ktcnodes)};
      const std::string texts[] = {r.id, r.owner, r.state, r.start};
      std::string line;
      for (size_t i = 0; i < _columns.size(); ++i) {
        if (i) line += ' ';
        const Column& c = _columns[i];
        line += i < 4 ? cell(texts[i], c.width, false, true) : cell(numbers[i - 4], c.width, true, false);
      }
      say(out, "%s\n", line.c_str());
    }
    _rows.clear();
  }
  // Holds the rows still waiting to be printed. After pass 8 it tells the caller whether there is
  // anything to show; after pass 4 it is 0.
  _st.res_rec_size = static_cast<int>(_rows.size());
}

// ---- long and raw listing ----

namespace {

void print_list_long(std::string& out, const std::vector<std::string>& list, int type, bool shorten) {
  // The loop takes each entry by value, so shortening it leaves the caller's list as it was.
  for (std::string e : list) {
    if (shorten && (type == 4 || type == 8)) chop_domain(e, type);
    say(out, "                   %s\n", e.c_str());
  }
}

// Joins with commas and no blank, so the list stays one field of the raw line; an empty list gives
// an empty field.
std::string raw_list(const std::vector<std::string>& list, int type, bool shorten) {
  std::string text;
  for (size_t i = 0; i < list.size(); ++i) {
    std::string e = list[i];
    if (shorten && (type == 4 || type == 8)) chop_domain(e, type);
    if (i) text += ",";
    text += e;
  }
  return text;
}

std::string when(long t) { return NLS_Time_r(static_cast<time_t>(t)); }

}  // namespace

// Writes one long block or raw line. It returns false before adding any text if the object cannot
// be read or has nothing in the window. The shown values start as those of the occurrence and are
// replaced below when another occurrence is wanted.
bool QresListing::show_long(void* object, const std::string& named, std::string& out) {
  Reservation* r = as_reservation(object);
  if (!r) return false;
  ResData o, occ;
  void* occ_object = r->first_occurrence ? static_cast<void*>(static_cast<Element*>(r->first_occurrence)) : object;
  if (!read_data(object, o, true) || !read_data(occ_object, occ, true)) return false;

  std::string id = occ.id;
  long start = occ.start;
  int duration = occ.duration, shared = occ.shared, remove_on_idle = occ.remove_on_idle, status = occ.status;
  std::vector<std::string> users = occ.users, groups = occ.groups, nodes = occ.nodes;
  bool future = false;
  int first = 0, count = 0;
  const bool recurring = r->isRecurring();

  if (recurring) {
    int current = -1;
    cut_occurrence_id(string(occ.id.c_str()), current);
    bool window = true;
    // With -R and no time window, the asked id decides. A bare id gets the current occurrence and
    // the future ones. The number of the current occurrence gets that one alone, and any other
    // number is worked out from the schedule and the reservation's own values.
    if (_st.R_option && !_st.b_option && !_st.e_option) {
      const int asked = asked_oid(named);
      if (asked == -1 && current != -1) {
        window = true;
      } else if (asked == current) {
        window = false;
      } else {
        window = false;
        id = without_oid(occ.id) + "." + std::to_string(asked);
        const int64_t t = r->schedule.timeAtIndex(asked);
        if (t < 0 || (o.expiration != -1 && t > o.expiration)) return false;
        start = static_cast<long>(t);
        duration = o.duration;
        shared = o.shared;
        remove_on_idle = o.remove_on_idle;
        // An occurrence other than the current one has no status of its own here, so the list of
        // canceled ids is asked first.
        status = among(o.canceled, asked) ? Reservation::CANCEL : o.status;
        users = o.users;
        groups = o.groups;
        nodes = o.nodes;
      }
    }
    if (window) {
      int last = 0;
      // An option that was not given is passed as null, which CalculateOid takes as an open side.
      const long* b = _st.b_option ? &_st.begin_time_int : nullptr;
      const long* e = _st.e_option ? &_st.end_time_int : nullptr;
      if (CalculateOid(r, b, e, &first, &last, now()) == -1) return false;
      // Without a begin time, occurrences before the current one are passed over.
      if (!_st.b_option && first < current) first = current;
      if (among(o.canceled, first))
        status = Reservation::CANCEL;
      else if (first < current)
        status = Reservation::COMPLETE;
      // A series without end is listed for as many occurrences as one period holds. Otherwise both
      // ends count: first 3 and last 6 make 4, and a last before first makes 0.
      if (last == -2)
        count = r->schedule.calcOccurrenceNumInOnePeriod();
      else
        count = std::max(0, last + 1 - first);
      // The begin time may select an occurrence other than the one the object carries, so id and
      // start are set to match first.
      if (_st.b_option) {
        id = without_oid(occ.id) + "." + std::to_string(first);
        const int64_t t = r->schedule.timeAtIndex(first);
        if (t >= 0) start = static_cast<long>(t);
      }
      future = true;
    }
    // An occurrence can have hosts of its own, looked up by its start time, so start must be final
    // by now. A negative index, or one past the list, keeps the nodes read above.
    const int at = r->alternateAt(start);
    if (at >= 0 && static_cast<size_t>(at) < r->alternate_hosts.size()) {
      nodes.clear();
      const SimpleVector<string>& hosts = r->alternate_hosts[static_cast<size_t>(at)];
      for (int i = 0; i < hosts.size(); ++i) nodes.push_back(hosts[i].c_str());
    }
  } else {
    if (_st.b_option && start + 60L * duration <= _st.begin_time_int) return false;
    if (_st.e_option && start >= _st.end_time_int) return false;
  }

  // The bound steps up to the shown occurrence (all of them for a one-time reservation).
  std::vector<std::string> steps;
  {
    // For occurrence 3, steps bound to 2 and 3 are kept and one bound to 5 is left out. A step
    // without a known occurrence counts as -1 and is therefore kept.
    const int shown_oid = asked_oid(id);
    for (size_t i = 0; i < o.steps.size(); ++i) {
      const int step_oid = i < o.step_oids.size() ? o.step_oids[i] : -1;
      if (!recurring || step_oid <= shown_oid) steps.push_back(o.steps[i]);
    }
  }

  const char* binding = (o.mode & 4) ? "firm" : (o.mode & 8) ? "soft" : "firm (by default)";
  // The occurrence number is taken off before the id is shortened and put back afterwards, so the
  // shortening sees only the reservation id.
  if (_st.s_option) {
    int oid = -1;
    const std::string base = cut_occurrence_id(string(id.c_str()), oid).c_str();
    id = trunc_reservation_id(string(base.c_str()), static_cast<int>(base.size())).c_str();
    if (oid >= 0) id += "." + std::to_string(oid);
  }
  // Durations are in minutes and times in seconds.
  const long end = start + 60L * duration;
  // Counted after the tests above, so the caller can tell that no object passed them.
  ++_st.display_record_number;
  const char* state = reservation_state_string(status, _st.query_mode);

  if (_st.query_mode == 4) {
    // Readers of the raw line depend on the order of these fields. Each list has its length in
    // front of it, and the Ketra fields come at the end so that the others keep their places.
    std::string line = id + "!" + when(o.creation) + "!" + o.owner + "!" + o.group + "!" + when(start) + "!" +
                       std::to_string(o.duration) + "!" + when(end) + "!" + yes_no(remove_on_idle) + "!" +
                       yes_no(o.shared) + "!" + state + "!" + occ.modified_by + "!" + when(occ.modification) +
                       "!" + std::to_string(users.size()) + "!" + raw_list(users, 1, _st.s_option) + "!" +
                       std::to_string(groups.size()) + "!" + raw_list(groups, 2, _st.s_option) + "!" +
                       std::to_string(nodes.size()) + "!" + raw_list(nodes, 4, _st.s_option) + "!" +
                       std::to_string(steps.size()) + "!" + raw_list(steps, 8, _st.s_option);
    if (_st.ketra)
      line += "!" + std::to_string(occ.ktcnodes) + "!" + enum_to_connection(occ.ktconnection) + "!" + "" + "!0!" +
              "" + "!" + "";
    say(out, "%s\n", line.c_str());
    return true;
  }

  say(out, "=============== Reservation %s ===============\n", id.c_str());
  say(out, "               ID: %s\n", id.c_str());
  say(out, "    Creation Time: %s\n", when(o.creation).c_str());
  say(out, "            Owner: %s\n", o.owner.c_str());
  say(out, "            Group: %s\n", o.group.c_str());
  say(out, "       Start Time: %s\n", when(start).c_str());
  say(out, "         Duration: %d minutes\n", duration);
  say(out, "Expected End Time: %s\n", when(end).c_str());
  say(out, "           SHARED: %s\n", yes_no(shared));
  say(out, "   REMOVE_ON_IDLE: %s\n", yes_no(remove_on_idle));
  say(out, "   Binding Method: %s\n", binding);
  say(out, "           Status: %s\n", state);
  say(out, "      Modified By: %s\n", occ.modified_by.c_str());
  say(out, "Modification Time: %s\n", when(occ.modification).c_str());
  say(out, "            Users: %zu\n", users.size());
  print_list_long(out, users, 1, _st.s_option);
  say(out, "           Groups: %zu\n", groups.size());
  print_list_long(out, groups, 2, _st.s_option);
  if (o.provision) say(out, "   Provision Flag: %s\n", "yes");
  say(out, "            Nodes: %zu\n", nodes.size());
  print_list_long(out, nodes, 4, _st.s_option);
  say(out, "        Job Steps: %zu\n", steps.size());
  print_list_long(out, steps, 8, _st.s_option);
  if (_st.ketra) {
    say(out, "       KT C-nodes: %d\n", occ.ktcnodes);
    say(out, "    KT Connection: %s\n", enum_to_connection(occ.ktconnection).c_str());
    say(out, "         KT Shape: %s\n", "");
    say(out, "           KT BPs: %d\n", 0);
    say(out, "     KT Partition: %s\n", "");
  }
  // One-time reservations and single occurrences asked for by number end here.
  if (!future) return true;

  say(out, "--------------------------- Future Occurrences ---------------------------\n");
  say(out, "       Expiration: %s\n", o.expiration == -1 ? "none" : when(o.expiration).c_str());
  say(out, "       Recurrence: %s\n", o.recurrence.c_str());
  {
    // The recurrence is put into words on up to four lines, and empty ones are skipped. Period 2
    // with Monday and day 15 gives: Monday of each week, And day 15 of, every month.
    const RecurringSchedule& s = r->schedule;
    std::string lines[4];
    const std::string times = s.timesOfTheDay().c_str();
    const std::string week = s.daysOfTheWeek().c_str();
    const std::string dom = s.daysOfTheMonth().c_str();
    const int period = s.period();
    lines[0] = times;
    if (period == 0) {
      if (!lines[0].empty()) lines[0] += " of";
      lines[1] = "every day";
    } else if (period >= 1 && period <= 3) {
      lines[1] = week.empty() ? "" : week + " of each week";
      if (period == 1) {
        lines[2] = "Every month";
      } else {
        lines[2] = dom.empty() ? "" : (lines[1].empty() ? "day " : "And day ") + dom + " of";
        lines[3] = period == 2 ? std::string("every month") : std::string(s.months().c_str());
      }
    }
    for (const std::string& l : lines)
      if (!l.empty()) say(out, "                   %s\n", l.c_str());
  }
  bool printed = false;
  if (count > 0) {
    // Canceled occurrences are skipped, so the label is printed with the first one that is left,
    // and the flag also tells whether to write (none).
    for (int oid = first; oid < first + count; ++oid) {
      if (among(o.canceled, oid)) continue;
      const int64_t t = oid == first ? start : r->schedule.timeAtIndex(oid);
      if (!printed) say(out, "       Start Time:");
      say(out, printed ? "                   (%d) (%s)\n" : " (%d) (%s)\n", oid, when(static_cast<long>(t)).c_str());
      printed = true;
    }
  }
  if (!printed) say(out, "       Start Time: (none)\n");
  std::string canceled;
  for (int c : o.canceled) canceled += std::to_string(c) + " ";
  say(out, "    Canceled OIDs: %s\n", o.canceled.empty() ? "(none)" : canceled.c_str());
  // From here on the values are those of the reservation itself, which can differ from those of
  // the occurrence shown above.
  say(out, "         Duration: %d minutes\n", o.duration);
  say(out, "           SHARED: %s\n", yes_no(o.shared));
  say(out, "   REMOVE_ON_IDLE: %s\n", yes_no(o.remove_on_idle));
  say(out, "            Users: %zu\n", o.users.size());
  print_list_long(out, o.users, 1, _st.s_option);
  say(out, "           Groups: %zu\n", o.groups.size());
  print_list_long(out, o.groups, 2, _st.s_option);
  say(out, "        Job Steps: %zu\n", o.steps.size());
  for (std::string step : o.steps) {
    chop_domain(step, 8);
    say(out, "                   %s\n", step.c_str());
  }
  return true;
}

// Walks the objects as the collecting pass of the table does. Under -R an object without a
// matching id is passed over, and one with several is shown once for each before the walk moves
// on.
void QresListing::DisplayLongList(void* first, const QresNext& next, std::string& out) {
  void* object = first;
  std::string named = _st.R_option ? take_match(object) : "";
  while (object) {
    if (!_st.R_option || !named.empty()) show_long(object, named, out);
    if (_st.R_option) {
      std::string again = take_match(object);
      if (!again.empty()) {
        named = again;
        continue;
      }
      if (_st.reservationlist_with_oid.empty()) break;
    }
    object = next();
    named = _st.R_option ? take_match(object) : "";
  }
}
