// vtqres's listings over the reservations the central manager returned: the standard table
// (ID, Owner, ST, Start Time, Duration, #Nodes), the long block (-l) and the raw line (-r),
// recurring reservations with their shown occurrence and Future Occurrences. The walk takes
// objects from a cursor (the C query's vt_next_obj in the command, a list in the tests)
// and appends the lines to a text.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

class Reservation;

// The command-wide state the listings read.
struct QresState {
  int query_mode = 0;            // 0 standard, 2 long, 4 raw
  bool b_option = false, e_option = false;
  long begin_time_int = 0, end_time_int = 0;
  bool R_option = false, W_option = false, s_option = false;
  bool ketra = false;            // the cluster has a Ketra machine (the KT columns and lines)
  // -R identifiers completed to their full form, occurrence id kept; sorted, unique. The
  // listings consume it.
  std::vector<std::string> reservationlist_with_oid;
  int res_rec_size = 0;
  int display_record_number = 0;
  time_t now = 0;                // the clock (0: the real one)
};

// One row of the standard listing.
struct RES_STD_RECORD {
  std::string id;
  std::string owner;
  const char* state = "";
  std::string start;
  int duration = 0;
  int nodes = 0;
  int ktcnodes = 0;
};

// The next object of the walk, null after the last.
using QresNext = std::function<void*()>;

// The full state name in the long and raw listings (query_mode 2 or 4), else its
// abbreviation; "UNDEFINED" / "U" outside 0 to 5.
const char* reservation_state_string(int state, int query_mode);
// In place: type 4 cuts a host name at its first point; type 8 keeps of a step id its first,
// next-to-last and last point-separated parts (one of three parts or fewer stays whole).
void chop_domain(std::string& text, int type);
std::string enum_to_connection(int connection);
std::string numbers_to_shape(const int* xyz);

// The first occurrence id of the window (also in *first) and the last in *last (-2
// unbounded), or -1; begin and end null when not given.
int CalculateOid(const Reservation* r, const long* begin, const long* end, int* first, int* last,
                 time_t now = 0);

class QresListing {
 public:
  explicit QresListing(QresState& state) : _st(state) {}

  // The standard listing: mode 1 header, 2 separator, 8 collect, 4 rows (with -W or -R the
  // rows mode 8 collected, else collected from first). Lines are appended to out.
  void DisplayStandardList(int mode, void* first, const QresNext& next, std::string& out);
  // The long (query_mode 2) or raw (4) listing of every object from first on.
  void DisplayLongList(void* first, const QresNext& next, std::string& out);

 private:
  struct Column {
    const char* header;
    int id;
    int width;
    bool right;
  };
  void init_columns();
  bool collect_row(void* object, const std::string& named, RES_STD_RECORD& row);
  // The remaining -R entry that names object (compared without occurrence id); it leaves
  // the list. Empty when none does.
  std::string take_match(void* object);
  // One long block or raw line; false when the object is not shown.
  bool show_long(void* object, const std::string& named, std::string& out);
  time_t now() const { return _st.now ? _st.now : time(nullptr); }

  QresState& _st;
  std::vector<Column> _columns;
  std::vector<RES_STD_RECORD> _rows;
};
