// vtclass's listings: the standard table (one row per class), the long block of one class
// and the notes on slot values that MAX_STARTERS or MAXJOBS limits constrain. Each builds
// its text; vtclass prints it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/DisplayRecord.h"

// One class as the walk read it for the standard table.
struct CLASS_STD_RECORD {
  std::string name;
  int64_t job_cpu = -1;
  int64_t proc_cpu = -1;
  int free = 0;
  int max = 0;
  std::string comment;   // as the central manager holds it, quotes included
  std::string restart;
};

// The column records of the standard table: 0..5 the row's first six cells and header line
// 1, 6 the restart cell (no header; its width survives vt_class_default_columns), 7..12
// header line 2.
class ClassColumns {
 public:
  ClassColumns() {
    rec[6] = {nullptr, 0, 0, 0};
    defaults();
  }
  // Records 0..5 and 7..12 to their defaults (record 6 keeps its width).
  void defaults();
  // Widens records 0, 3, 4, 5 and 6 to the row's cells (-W).
  void measure(const CLASS_STD_RECORD& r, bool wide);
  // One row, its seven cells joined by one blank.
  std::string row(const CLASS_STD_RECORD& r, bool wide);
  // The two header lines and the separator line, each ending in a newline.
  std::string headers();

  DISPLAY_RECORD rec[13];
};

// The texts of the cells.
std::string class_name_cell(const std::string& name, bool wide);
std::string class_cpu_cell(int64_t seconds);
std::string class_slots_cell(int slots, bool wide);
// "d+hh:mm:ss" (the day part only from one day on).
std::string class_abbreviated_time(int64_t seconds);
// The text without its surrounding double quotes (a text that does not begin with one is
// kept as it is).
std::string RemoveQuotes(const std::string& text);

// The notes: the three lists of names the walk collected, in answer order; selected the
// command line's class list (empty: the global form). The text is empty when no note is due.
struct ClassConstraintLists {
  std::vector<std::string> free_by_starters;   // bit 1
  std::vector<std::string> max_by_starters;    // bit 2
  std::vector<std::string> free_by_maxjobs;    // bit 4
  void clear() {
    free_by_starters.clear();
    max_by_starters.clear();
    free_by_maxjobs.clear();
  }
};
std::string class_constraint_notes(const ClassConstraintLists& lists, const std::vector<std::string>& selected);

// The long block of one class object of the C query (vt_get_data codes); scale_across
// adds the Allow_Scale_Across line.
std::string class_long_block(void* object, bool scale_across);
// "User <name>" right-justified to width, cut to width when the name is too long.
std::string pad_class_user_name(const std::string& name, int width);
