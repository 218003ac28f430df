/*
 * Turns accounting records into single text lines and back, and appends them to and reads them
 * from a history file. The formatter and the parser rely on one fixed field order, with escaping
 * that keeps separators and newlines out of the field text. Appending first settles an
 * unterminated tail, using the parser to decide between keeping, cutting and refusing it, and then
 * writes the line. Reading from a file or from memory pushes bytes through one line feeder, which
 * joins lines across chunks, parses them and calls the caller's function. The feeder ends the read
 * at the first bad line or when that function returns false.
 */
#include "model/HistoryRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

// The version, 8 texts, 3 times, the hosts, the CPU seconds and the exit status: 1 + 8 + 3 + 1 + 1
// + 1 = 15. Nine rusage values make it 24. A field added to the line moves the fixed indexes in
// parseHistoryLine too.
constexpr int BASE_FIELDS = 15;
constexpr int DETAIL_FIELDS = BASE_FIELDS + 9;
// "1|" for version 1: how appendHistoryRecord recognizes an unfinished tail that it may cut.
const std::string kLineStart = std::to_string(HistoryRecord::VERSION) + "|";

void escape_into(std::string& out, const std::string& v) {
  static const char hex[] = "0123456789abcdef";
  // Unsigned, so that bytes from 0x80 up are not taken for control bytes and the shifts below
  // index hex within 0 to 15. UTF-8 text passes through unchanged.
  for (unsigned char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '|': out += "\\|"; break;
      case ',': out += "\\,"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes escape_into; false on a bad escape.
bool unescape(const std::string& raw, std::string& out) {
  out.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash with nothing after it is a bad escape.
    if (++i >= raw.size()) return false;
    switch (raw[i]) {
      case '\\': out += '\\'; break;
      case '|': out += '|'; break;
      case ',': out += ','; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'x': {
        // Here i stands on the 'x' and both digits must exist: in "x\x4" i is 2 and the size 4, so
        // the escape is refused.
        if (i + 2 >= raw.size()) return false;
        int h = hex_value(raw[i + 1]), l = hex_value(raw[i + 2]);
        if (h < 0 || l < 0) return false;
        out += static_cast<char>(h * 16 + l);
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

// Splits on sep where it is not escaped; the pieces keep their escapes.
std::vector<std::string> split_raw(const std::string& s, char sep) {
  // Starts with one empty piece, so even an empty string gives one piece and f[0] in
  // parseHistoryLine exists. "a,,b" gives three, the middle one empty.
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // The backslash and its follower are taken as a pair, so "\|" does not split while "\\|" does:
    // there the pair is the two backslashes and the bar stands free.
    if (c == '\\' && i + 1 < s.size()) {
      parts.back() += c;
      parts.back() += s[++i];
    } else if (c == sep) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// Takes decimal digits only, with no blanks or plus sign; v is left alone on failure.
bool parse_int64(const std::string& s, int64_t& v, bool allow_negative) {
  size_t i = 0;
  bool neg = false;
  if (allow_negative && !s.empty() && s[0] == '-') {
    neg = true;
    i = 1;
  }
  // This also refuses an empty string and a lone "-".
  if (i >= s.size() || s.size() - i > 18) return false;  // 18 digits: no overflow
  int64_t n = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    n = n * 10 + (s[i] - '0');
  }
  v = neg ? -n : n;
  return true;
}

// Seconds with at most six decimals, written and read without the locale.
void format_seconds(std::string& out, double seconds) {
  // NaN, infinities and negative values are written as 0, since parse_seconds has no form for
  // them.
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  // The cap keeps the product below at 1e18, within long long; parse_seconds takes the same upper
  // limit for the whole part.
  if (seconds > 1e12) seconds = 1e12;
  // Rounding to whole microseconds before the split lets a carry reach the seconds: 1.9999999
  // becomes 2000000 and prints as "2.000000".
  long long micro = std::llround(seconds * 1e6);
  char buf[48];
  snprintf(buf, sizeof buf, "%lld.%06lld", micro / 1000000, micro % 1000000);
  out += buf;
}

bool parse_seconds(const std::string& s, double& v) {
  size_t dot = s.find('.');
  std::string whole = s.substr(0, dot), frac = dot == std::string::npos ? "" : s.substr(dot + 1);
  int64_t w = 0;
  if (!parse_int64(whole, w, false) || w > 1000000000000LL) return false;
  // A point needs one to six digits after it: "12." and "1.1234567" are refused, "12" is read.
  if (dot != std::string::npos && (frac.empty() || frac.size() > 6)) return false;
  int64_t f = 0;
  if (!frac.empty()) {
    if (!parse_int64(frac, f, false)) return false;
    // Scales the decimals to microseconds: for "12.5" the 5 becomes 500000, giving 12.5. Without
    // it "5" would count as 5 microseconds.
    for (size_t k = frac.size(); k < 6; ++k) f *= 10;
  }
  v = static_cast<double>(w) + static_cast<double>(f) / 1e6;
  return true;
}

void add_int(std::string& out, int64_t v) {
  out += '|';
  out += std::to_string(v);
}

void add_text(std::string& out, const std::string& v) {
  out += '|';
  escape_into(out, v);
}

std::string errno_text(int e) { return std::strerror(e); }

// One line at a time out of a byte stream, with the line numbers and the bound.
class LineFeeder {
 public:
  // Name, callback and error are kept as references and must outlive the feeder; warnings may be
  // null.
  LineFeeder(const std::string& name, const HistoryRecordFn& each, std::string& error,
             std::vector<std::string>* warnings)
      : _name(name), _each(each), _error(error), _warnings(warnings) {}

  // false when the read is over (stopped or failed: failed() tells).
  bool feed(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      if (data[i] != '\n') {
        // Allows 65535 bytes besides the newline, 65536 with it. Checking before the byte is
        // stored bounds the memory a line without end can take.
        if (_pending.size() + 1 >= HistoryRecord::MAX_LINE)
          return fail(_line + 1, "line longer than " +
                                     std::to_string(HistoryRecord::MAX_LINE - 1) + " bytes");
        _pending += data[i];
        continue;
      }
      // Counted before parsing, so that an error names this line, counted from 1.
      ++_line;
      if (!take_line()) return false;
      _pending.clear();
    }
    return true;
  }

  // The end of the bytes: a last line without its newline is skipped with a warning.
  void finish() {
    if (_pending.empty() || _stopped || _failed) return;
    if (_warnings)
      _warnings->push_back(_name + ":" + std::to_string(_line + 1) +
                           ": last line has no newline (a cut write), skipped");
  }

  bool failed() const { return _failed; }

 private:
  bool take_line() {
    HistoryRecord r;
    std::string why;
    if (!parseHistoryLine(_pending, r, why)) return fail(_line, why);
    // A stop asked for by the callback ends the feed as a failure does, but leaves _failed unset,
    // so the read still succeeds.
    if (!_each(r)) {
      _stopped = true;
      return false;
    }
    return true;
  }

  bool fail(size_t line, const std::string& why) {
    _error = _name + ":" + std::to_string(line) + ": " + why;
    _failed = true;
    return false;
  }

  const std::string& _name;
  const HistoryRecordFn& _each;
  std::string& _error;
  std::vector<std::string>* _warnings;
  // The line gathered so far; it survives between calls of feed, as a line may span two chunks.
  std::string _pending;
  // Lines completed so far; the one in _pending is therefore _line + 1.
  size_t _line = 0;
  bool _stopped = false;
  bool _failed = false;
};

}  // namespace

void escapeHistoryField(std::string& out, const std::string& v) { escape_into(out, v); }

int32_t HistoryRecord::waitStatus(int32_t exit_code, int32_t signal) {
  // A signal wins over the exit code: signal 9 gives 9, while exit code 3 without a signal gives 3
  // << 8 = 768. Only the low eight bits of the code count, so 256 gives 0.
  if (signal > 0) return signal & 0x7f;
  return (exit_code & 0xff) << 8;
}

bool HistoryRecord::operator==(const HistoryRecord& o) const {
  // CPU seconds are compared within half a microsecond because the line holds six decimals. The
  // rusage values count only when both records have them.
  return job_id == o.job_id && step_id == o.step_id && job_name == o.job_name &&
         owner == o.owner && group == o.group && unix_group == o.unix_group &&
         job_class == o.job_class && account == o.account && queue_time == o.queue_time &&
         dispatch_time == o.dispatch_time && completion_time == o.completion_time &&
         hosts == o.hosts && std::fabs(cpu_seconds - o.cpu_seconds) < 5e-7 &&
         exit_status == o.exit_status && has_rusage == o.has_rusage &&
         (!has_rusage || rusage == o.rusage);
}

// With detail the nine values are written whatever has_rusage says, and a record read from such a
// line has it set.
std::string formatHistoryLine(const HistoryRecord& r, bool detail) {
  std::string out = std::to_string(HistoryRecord::VERSION);
  for (const std::string* t : {&r.job_id, &r.step_id, &r.job_name, &r.owner, &r.group,
                               &r.unix_group, &r.job_class, &r.account})
    add_text(out, *t);
  // Negative times go out as 0, since the reader takes no sign there; the exit status keeps its
  // sign for -1.
  add_int(out, r.queue_time < 0 ? 0 : r.queue_time);
  add_int(out, r.dispatch_time < 0 ? 0 : r.dispatch_time);
  add_int(out, r.completion_time < 0 ? 0 : r.completion_time);
  out += '|';
  // No hosts leave the field empty. A comma inside a name is escaped, so "hosta" and "host,b"
  // become "hosta,host\,b".
  for (size_t i = 0; i < r.hosts.size(); ++i) {
    if (i) out += ',';
    escape_into(out, r.hosts[i]);
  }
  out += '|';
  format_seconds(out, r.cpu_seconds);
  add_int(out, r.exit_status);
  if (detail) {
    const StepRusage& u = r.rusage;
    for (int64_t v : {u.user_usec, u.system_usec, u.maxrss_kb, u.minflt, u.majflt, u.inblock,
                      u.oublock, u.nvcsw, u.nivcsw})
      add_int(out, v < 0 ? 0 : v);
  }
  out += '\n';
  return out;
}

// After a failure r may be partly filled, so it is to be used only on true.
bool parseHistoryLine(const std::string& line, HistoryRecord& r, std::string& why) {
  r = HistoryRecord();
  if (line.empty()) {
    why = "empty line";
    return false;
  }
  if (line.size() >= HistoryRecord::MAX_LINE) {
    why = "line too long";
    return false;
  }
  // Split before unescaping: the pieces keep their escapes, so the hosts field can be split again
  // on its commas.
  std::vector<std::string> f = split_raw(line, '|');
  int64_t version = 0;
  if (!parse_int64(f[0], version, false)) {
    why = "no version field";
    return false;
  }
  // Checked before the field count, so that a line of another version is reported as that and not
  // as a wrong number of fields.
  if (version != HistoryRecord::VERSION) {
    why = "unknown version " + f[0];
    return false;
  }
  if (f.size() != static_cast<size_t>(BASE_FIELDS) &&
      f.size() != static_cast<size_t>(DETAIL_FIELDS)) {
    why = std::to_string(f.size()) + " fields, not " + std::to_string(BASE_FIELDS) + " or " +
          std::to_string(DETAIL_FIELDS);
    return false;
  }
  static const char* names[] = {"job id", "step id", "job name", "owner",
                                "group",  "Unix group", "class", "account"};
  std::string* texts[] = {&r.job_id, &r.step_id,    &r.job_name,  &r.owner,
                          &r.group,  &r.unix_group, &r.job_class, &r.account};
  for (int i = 0; i < 8; ++i) {
    if (!unescape(f[1 + i], *texts[i])) {
      why = std::string("bad escape in the ") + names[i];
      return false;
    }
  }
  if (r.job_id.empty() || r.step_id.empty()) {
    why = "empty job or step id";
    return false;
  }
  static const char* time_names[] = {"queue time", "dispatch time", "completion time"};
  int64_t* times[] = {&r.queue_time, &r.dispatch_time, &r.completion_time};
  for (int i = 0; i < 3; ++i) {
    if (!parse_int64(f[9 + i], *times[i], false)) {
      why = std::string("bad ") + time_names[i] + " \"" + f[9 + i] + "\"";
      return false;
    }
  }
  // An empty field means no hosts; split_raw would turn it into one empty name, which the loop
  // refuses.
  if (!f[12].empty()) {
    for (const std::string& raw : split_raw(f[12], ',')) {
      std::string host;
      if (!unescape(raw, host) || host.empty()) {
        why = "bad allocated host";
        return false;
      }
      r.hosts.push_back(host);
    }
  }
  if (!parse_seconds(f[13], r.cpu_seconds)) {
    why = "bad CPU seconds \"" + f[13] + "\"";
    return false;
  }
  int64_t status = 0;
  // Read as 64 bits and range-checked before narrowing: 99999999999 parses but is refused here
  // instead of wrapping.
  if (!parse_int64(f[14], status, true) || status < INT32_MIN || status > INT32_MAX) {
    why = "bad exit status \"" + f[14] + "\"";
    return false;
  }
  r.exit_status = static_cast<int32_t>(status);
  if (f.size() == static_cast<size_t>(DETAIL_FIELDS)) {
    StepRusage& u = r.rusage;
    int64_t* fields[] = {&u.user_usec, &u.system_usec, &u.maxrss_kb, &u.minflt, &u.majflt,
                         &u.inblock,   &u.oublock,     &u.nvcsw,     &u.nivcsw};
    for (int i = 0; i < 9; ++i) {
      if (!parse_int64(f[15 + i], *fields[i], false) || *fields[i] > StepRusage::MAX_VALUE) {
        // The text counts fields from 1: i = 8 reads f[23] and is named field 24.
        why = "bad rusage field " + std::to_string(16 + i);
        return false;
      }
    }
    r.has_rusage = true;
  }
  return true;
}

int appendHistoryRecord(const std::string& path, const HistoryRecord& r, bool detail,
                        std::string& error) {
  // Formatted and measured before the open, so a record that is too long does not create the file.
  std::string line = formatHistoryLine(r, detail);
  if (line.size() > HistoryRecord::MAX_LINE) {
    error = path + ": record longer than " + std::to_string(HistoryRecord::MAX_LINE) +
            " bytes, not written";
    return -1;
  }
  if (path.empty()) {
    error = "no history file named";
    return -1;
  }
  // Read access is for looking at the tail; O_APPEND puts the write at the file's end even after
  // the cut below. The mode applies only when the file is created.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = path + ": cannot open: " + errno_text(errno);
    return -1;
  }
  // The errno value comes in as an argument, so close cannot change it before it is turned into
  // text; 0 means there is none to add.
  auto fail = [&](const std::string& what, int e) {
    error = path + ": " + what + (e ? ": " + errno_text(e) : std::string());
    ::close(fd);
    return -1;
  };
  struct stat st;
  if (fstat(fd, &st) != 0) return fail("cannot stat", errno);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file", 0);
  off_t end = st.st_size;
  if (end > 0) {
    // A tail without its newline: keep it when it is a whole record, else cut it off.
    char last = 0;
    if (pread(fd, &last, 1, end - 1) != 1) return fail("cannot read its end", errno);
    if (last != '\n') {
      // One MAX_LINE is enough to hold the longest valid last line. If no newline is found in it
      // and the file is longer, the tail is too long to be a record.
      size_t n = static_cast<size_t>(std::min<off_t>(end, HistoryRecord::MAX_LINE));
      std::string tail(n, '\0');
      if (pread(fd, &tail[0], n, end - static_cast<off_t>(n)) != static_cast<ssize_t>(n))
        return fail("cannot read its end", errno);
      size_t nl = tail.rfind('\n');
      std::string fragment = nl == std::string::npos ? tail : tail.substr(nl + 1);
      HistoryRecord whole;
      std::string why;
      if (parseHistoryLine(fragment, whole, why)) {
        // The newline that ends the kept record goes out in the same write as the new one.
        line.insert(0, 1, '\n');
      } else if ((nl == std::string::npos && end > static_cast<off_t>(n)) ||
                 fragment.compare(0, kLineStart.size(), kLineStart) != 0) {
        // Not the start of a record this writer cut short: nothing of it is touched.
        return fail("its last line has no newline and is not a history record", 0);
      } else {
        // Cuts back to just after the last newline, or to an empty file: with 300 bytes ending in
        // the 13 of "1|hosta.8|hos", 287 remain.
        end -= static_cast<off_t>(fragment.size());
        if (ftruncate(fd, end) != 0) return fail("cannot cut its unfinished last line", errno);
      }
    }
  }
  ssize_t w;
  do {
    // EINTR means that nothing was written, so the retry cannot double a part of the line.
    w = ::write(fd, line.data(), line.size());
  } while (w < 0 && errno == EINTR);
  if (w < 0) return fail("cannot write", errno);
  if (static_cast<size_t>(w) != line.size()) {
    // The offset now stands after the bytes written, so now - w is where they began: 10 bytes
    // written from 287 leave 297, and the cut goes back to 287.
    off_t now = lseek(fd, 0, SEEK_CUR);
    if (now >= w && ftruncate(fd, now - w) != 0)
      return fail("short write, and the part written cannot be taken back", errno);
    return fail("short write (" + std::to_string(w) + " of " + std::to_string(line.size()) +
                    " bytes), taken back",
                0);
  }
  // Does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    error = path + ": cannot close: " + errno_text(errno);
    return -1;
  }
  return 0;
}

int readHistoryBuffer(const char* data, size_t size, const std::string& name,
                      const HistoryRecordFn& each, std::string& error,
                      std::vector<std::string>* warnings) {
  LineFeeder feeder(name, each, error, warnings);
  // The last line is looked at only when all bytes were taken; after a stop or a failure the rest
  // does not matter.
  if (feeder.feed(data, size)) feeder.finish();
  return feeder.failed() ? -1 : 0;
}

int readHistoryFile(const std::string& path, const HistoryRecordFn& each, std::string& error,
                    std::vector<std::string>* warnings) {
  // Not blocked by a FIFO: anything but a regular file is refused before it is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": cannot open: " + errno_text(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path + ": not a regular file";
    ::close(fd);
    return -1;
  }
  // O_NONBLOCK was needed only for the open; reads of the regular file go on without it.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  LineFeeder feeder(path, each, error, warnings);
  char buf[65536];
  bool more = true;
  while (more) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is built before close, which may change errno.
      error = path + ": cannot read: " + errno_text(errno);
      ::close(fd);
      return -1;
    }
    // Only the end of the file shows that a pending line has no newline; at the end of a chunk it
    // may still go on.
    if (n == 0) {
      feeder.finish();
      break;
    }
    more = feeder.feed(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return feeder.failed() ? -1 : 0;
}
