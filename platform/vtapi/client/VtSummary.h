// The accounting summary: history files read record by record (model/HistoryRecord), the
// records that pass the filters either printed one by one (the long form, through a format
// routine) or added into the summary lists, which display_lists prints by section and
// report. The layout is in docs/accounting.md. One summary per process: vtsummary adds to
// the lists until display_lists prints and empties them.
#pragma once

#include <cstdint>
#include <string>

struct HistoryRecord;

// The interface version a caller of vtsummary states.
constexpr int VT_SUMMARY_VERSION = 210;

// Flags of vtsummary.
enum : int {
  VT_SUMMARY_EXTENDED = 1,  // the long form also prints each record's measured use
  VT_SUMMARY_MESSAGES = 2,  // failures and warnings are printed (else only returned)
};

// Report bits.
enum : int {
  VT_REPORT_NUMERIC = 1,  // times in seconds, not HH:MM:SS
  VT_REPORT_RESOURCE = 2,
  VT_REPORT_AVG_THROUGHPUT = 4,
  VT_REPORT_MAX_THROUGHPUT = 8,
  VT_REPORT_MIN_THROUGHPUT = 16,
  VT_REPORT_ALL = 31,
};

// Section bits, printed in this order.
enum : int {
  VT_SECTION_USER = 1,
  VT_SECTION_GROUP = 2,
  VT_SECTION_CLASS = 4,
  VT_SECTION_ACCOUNT = 8,
  VT_SECTION_UNIXGROUP = 16,
  VT_SECTION_DAY = 32,
  VT_SECTION_WEEK = 64,
  VT_SECTION_MONTH = 128,
  VT_SECTION_JOBID = 256,
  VT_SECTION_JOBNAME = 512,
  VT_SECTION_ALLOCATED = 1024,
  VT_SECTION_ALL = 2047,
};

// The date window: start-date (queue time) range first and last, end-date (completion
// time) range first and last, seconds since the epoch, 0 open.
enum { VT_DATE_START_FIRST, VT_DATE_START_LAST, VT_DATE_END_FIRST, VT_DATE_END_LAST };

using VtSummaryFormatFn = int (*)(HistoryRecord*);

// Summarises one history file: file "" is the local default history file (the
// configuration's HISTORY, read here). Filters that are null (allocated_domain: empty) take
// every record; a job passes the date window when one of its steps of the file does, and
// its other steps that pass the filters come with it. With long_form each passing record
// goes to format (null: the library's format) in file order; otherwise it is added to the
// lists. 0, or -1 when the file cannot be read whole (nothing of it is then added) or the
// version is not VT_SUMMARY_VERSION.
int vtsummary(const char* file, VtSummaryFormatFn format, int flags, const char* group,
              const char* unix_group, const char* user, const char* job_class,
              const char* allocated, const std::string& allocated_domain, const char* job_name,
              int report_bits, int section_bits, const int dates[4], int version,
              int long_form);

// The long form of one record, on the default printer. 0.
int format(HistoryRecord* record);

// Prints the lists gathered since the last call, for the sections and reports of the last
// vtsummary call, and empties them.
void display_lists();

// Date words of the command line. A time text is "YYYYMMDDhhmmss" (a date with a time of
// day) or "@" and the seconds since the epoch.
//   get_start_date reads word (MM/DD/YYYY, MM/DD/YY: 69..99 are 19xx, 00..68 20xx; or a
//   string of digits, seconds since 1970) into text, keeping the time of day already there
//   for a date: 0, or nonzero when the word is neither.
int get_start_date(const char* word, const char* next_word, const char* label,
                   std::string& text, const char* command);
//   time_cvt converts a time text into seconds since the epoch in local time; negative
//   when it names no such time (02/30, before 1970, after 2038).
int64_t time_cvt(const std::string& text, const char* label, const char* command);

// The local domain: what follows the first dot of this host's canonical name, else empty.
std::string getDomain();
