// The save file of the central manager's fair share table: writer and reader.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cm/fairshare/cmFairShareHashtable.h"
#include "log/Printer.h"
#include "model/FairShare.h"
#include "sync/Clock.h"

namespace {

// Arithmetic is done on the unsigned value, so a byte wraps modulo 256. The writer shifts a line
// before adding its newline, which leaves the newline readable as the separator.
void shift(std::string& line) {
  for (char& c : line) c = static_cast<char>(static_cast<unsigned char>(c) + cmFairShareHashtable::SAVE_SHIFT);
}

void unshift(std::string& line) {
  for (char& c : line) c = static_cast<char>(static_cast<unsigned char>(c) - cmFairShareHashtable::SAVE_SHIFT);
}

// 17 significant digits bring the same double back through strtod: 0.1 is written as
// 0.10000000000000001.
std::string number_text(double v) {
  char text[64];
  snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// END means that no character came before the end of the file or a read error; callers tell the
// two apart with ferror.
enum class Line { OK, END, TOO_LONG };

// One line without its newline; a line longer than the bound is not read on.
Line read_line(FILE* stream, std::string& line) {
  line.clear();
  int c;
  while ((c = getc(stream)) != EOF) {
    if (c == '\n') return Line::OK;
    // The newline is tested first, so a line of exactly SAVE_LINE_MAX characters still passes.
    // After TOO_LONG the rest of the line is still in the stream, so the caller must give up.
    if (line.size() == cmFairShareHashtable::SAVE_LINE_MAX) return Line::TOO_LONG;
    line.push_back(static_cast<char>(c));
  }
  // A last line without a newline still counts as a line; the next call then returns END.
  return line.empty() ? Line::END : Line::OK;
}

// A non-negative finite number of strtod at text[at], starting with a digit, a sign or a
// point; end is where it stopped. False when there is none.
bool usage_number(const std::string& text, size_t at, double& value, size_t& end) {
  if (at >= text.size()) return false;
  char first = text[at];
  // strtod alone would skip leading blanks and accept "inf" or "nan". "+inf", "-1" and an
  // overflowing "1e999" still get through here, so callers must check for finite and non-negative
  // values themselves.
  if (!(first == '+' || first == '-' || first == '.' || (first >= '0' && first <= '9'))) return false;
  const char* start = text.c_str() + at;
  char* stop = nullptr;
  value = strtod(start, &stop);
  if (stop == start) return false;
  end = at + static_cast<size_t>(stop - start);
  return true;
}

}  // namespace

// Returns 0, -1 for a null stream, or an errno value. The whole text is built in memory first, so
// no table or record lock is held during the file output.
int cmFairShareHashtable::saveToFile(FILE* stream) {
  static const char* const who = "int cmFairShareHashtable::saveToFile(FILE*)";
  if (!stream) return -1;
  time_t now = Clock::now();
  std::string stamp = std::to_string(static_cast<long long>(now));
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: save_time_stamp=%s\n", who, stamp.c_str());
  std::string buffer = stamp;
  shift(buffer);
  buffer += '\n';
  int saved = 0;
  // A read lock is enough for walking the table, but each record is locked for write because
  // update_shares works on the record. All records get the same time as the header line.
  readLock(who);
  for (auto it = _records.begin(); it != _records.end(); ++it) {
    cmFairShareData* rec = static_cast<cmFairShareData*>(it->value);
    rec->writeLock(who);
    rec->update_shares(now);
    rec->printData(who);
    // Name alice, type 0, cpu 12.5 and ktu 3 give "alice 0 12.5 3".
    std::string line = std::string(rec->fs_name.c_str()) + " " + std::to_string(rec->fs_type) + " " +
                       number_text(rec->fs_cpu) + " " + number_text(rec->fs_ktu);
    rec->unlock(who);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s\n", who, line.c_str());
    shift(line);
    buffer += line;
    buffer += '\n';
    ++saved;
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d records have been saved.\n", who, saved);
  unlock(who);

  errno = 0;
  size_t written = fwrite(buffer.data(), 1, buffer.size(), stream);
  // A short write that leaves errno at 0 is reported as EIO, so a failure can't be returned as 0.
  int result = written == buffer.size() ? 0 : (errno != 0 ? errno : EIO);
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d bytes written, expect to write %d. errno = %d after fwrite.\n", who,
           static_cast<int>(written), static_cast<int>(buffer.size()), result);
  errno = 0;
  // fwrite may only have filled the stdio buffer, so an error can first show up here. An earlier
  // write error is kept.
  if (fflush(stream) != 0 && result == 0) result = errno != 0 ? errno : EIO;
  if (result != 0) dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: errno = %d after fflush\n", who, result);
  return result;
}

// All or nothing: one bad line gives null and the partly filled table is deleted. On success the
// caller owns the new table; this object's own records are not touched.
FairShareHashtable* cmFairShareHashtable::restoreFromFile(FILE* stream, const char* table_name) {
  static const char* const who = "FairShareHashtable* cmFairShareHashtable::restoreFromFile(FILE*, const char*)";
  if (!stream) return nullptr;
  errno = 0;
  std::string line;
  Line got = read_line(stream, line);
  if (got == Line::END) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: errno = %d after first fgets\n", who, ferror(stream) ? errno : 0);
    return nullptr;
  }
  if (got == Line::TOO_LONG) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Line 1 is longer than %d characters. The line format is wrong.\n",
             who, static_cast<int>(SAVE_LINE_MAX));
    return nullptr;
  }
  unshift(line);
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: file_line=%s\n", who, line.c_str());
  // The save time: decimal digits only, after the epoch and not later than now.
  bool digits = !line.empty() && line.size() <= 18 && line.find_first_not_of("0123456789") == std::string::npos;
  // At most 18 digits can't overflow a long long. Any other text becomes 0 and fails the range
  // test below.
  long long stamp = digits ? strtoll(line.c_str(), nullptr, 10) : 0;
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: restore_timestamp=%lld\n", who, stamp);
  // A stamp equal to the current time is accepted; a clock set back to before the save makes the
  // file refused.
  if (stamp < 1 || stamp > static_cast<long long>(Clock::now())) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: restore_timestamp=%lld is too large or too small.\n", who, stamp);
    return nullptr;
  }

  std::unique_ptr<FairShareHashtable> table(new FairShareHashtable(table_name));
  int restored = 0;
  for (int number = 2;; ++number) {
    got = read_line(stream, line);
    if (got == Line::END) break;
    if (got == Line::TOO_LONG) {
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Line %d is longer than %d characters. The line format is wrong.\n",
               who, number, static_cast<int>(SAVE_LINE_MAX));
      return nullptr;
    }
    unshift(line);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: file_line=%s\n", who, line.c_str());
    size_t blank = line.find(' ');
    if (blank == std::string::npos) {
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: No space is found in the line. The line format is wrong.\n", who);
      return nullptr;
    }
    std::string name = line.substr(0, blank);
    // The type must be a single 0 or 1. In "alice 0 12.5 3" blank is 5, the type is at 6 and cpu
    // starts at 8. A line that ends right after the type passes here and is refused by the length
    // test below.
    if (blank + 1 >= line.size() || (line[blank + 1] != '0' && line[blank + 1] != '1') ||
        (blank + 2 < line.size() && line[blank + 2] != ' ')) {
      int type = blank + 1 < line.size() ? atoi(line.c_str() + blank + 1) : -1;
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: fs_type = %d is incorrect. The line format is wrong.\n", who,
               type);
      return nullptr;
    }
    int32_t type = line[blank + 1] - '0';
    if (line.size() <= blank + 3) {
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Cant' go beyond the end of the line. The line format is wrong.\n",
               who);
      return nullptr;
    }
    double cpu = 0, ktu = 0;
    size_t end = 0;
    if (!usage_number(line, blank + 3, cpu, end) || !std::isfinite(cpu) || cpu < 0) {
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: fs_cpu = %lf is incorrect. The line format is wrong.\n", who, cpu);
      return nullptr;
    }
    // ktu is optional and stays 0 when the line ends after cpu, but a trailing blank without a
    // number is refused.
    if (end < line.size()) {
      // The test against line.size() must come last, since usage_number first moves end past ktu;
      // it refuses trailing text.
      if (line[end] != ' ' || !usage_number(line, end + 1, ktu, end) || !std::isfinite(ktu) || ktu < 0 ||
          end != line.size()) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: fs_ktu = %lf is incorrect. The line format is wrong.\n", who,
                 ktu);
        return nullptr;
      }
    }
    bool printable = !name.empty();
    // The unsigned type makes bytes above 127 fail the upper bound instead of turning negative.
    // The name is empty when the line starts with a blank.
    for (unsigned char c : name) printable = printable && c > 32 && c <= 126;
    if (!printable) {
      dprintfx(D_ALWAYS,
               "FAIRSHARE_WARNING: %s: The entry name must be printable characters. The line format is wrong.\n",
               who);
      return nullptr;
    }
    // Each record gets the file's save time, the moment its shares were brought up to when
    // written.
    FairShareData* rec = new FairShareData(string(name.c_str()), cpu, stamp, type, -1, ktu);
    rec->printData(who);
    table->insert(FairShare::formKey(rec->fs_name, type), rec, who);
    ++restored;
  }
  // A read error ends the loop just like the end of the file; without this test a cut-off table
  // would be returned as complete.
  if (ferror(stream)) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: errno = %d while reading the file.\n", who, errno);
    return nullptr;
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d records have been restored. errno = %d.\n", who, restored, errno);
  return table.release();
}
