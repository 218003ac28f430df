// The crontab text of a recurring reservation and the command's time words (one string in a
// record): the conversion, its text form, and a schedule built from it answering its searches.
#include <cstring>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "model/RecurringSchedule.h"

namespace {

void run(const std::string& text) {
  int error = 0;
  VT_crontab_time* c = cvt_string_to_crontab(text.c_str(), error);
  if ((c == nullptr) == (error == 0)) abort();
  if (c) {
    // The text form converts back to the same schedule.
    string again = crontab_to_string(c);
    int e2 = 0;
    VT_crontab_time* d = cvt_string_to_crontab(again.c_str(), e2);
    if (!d || strcmpx(crontab_to_string(d).c_str(), again.c_str()) != 0) abort();
    free_crontab(d);
    free_crontab(c);
    RecurringSchedule s(string(text.c_str()), 1893456000);
    int64_t t = s.timeAtIndex(5);
    if (t >= 0 && s.indexAtTime(t) != 5) abort();
    int64_t n = s.nextOccurrence(1893456000 + 12345);
    if (n >= 0 && s.indexAtTime(n) < 0) abort();
    s.period();
    s.timesOfTheDay();
    s.daysOfTheWeek();
    checkHourOverlap(s, 600, 3600, s, 0, 60);
  }
  string schedule, first;
  parseCmdTimeInput(schedule, first, text.c_str());
  isRecurringReservation(text.c_str());
  cvt_time_text(text.c_str(), 1893456000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  VtStream s(data + 1, size - 1);
  string text;
  if (s.skiprecord() && s.route(text) && text.length() <= 512) run(text.c_str());
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  int n = 0;
  for (const char* t : {"0 10 * * *", "*/15 9-17 1,15 * 1-5", "0 0 13 * 5", "0 0 31 2 *", "59 23 * 12 7",
                        "0 10 * * 1-5 12/31/2030 10:00", "12/31 23:00", "10:00"})
    seeds.add("text-" + std::to_string(n++), vtfuzz::settings(VT_PROTOCOL_VERSION, 0), [t](VtStream& s) {
      string text(t);
      return s.route(text);
    });
}
