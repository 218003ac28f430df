/*
 * Formats log messages and writes them to a file or stderr, with an optional memory buffer and a
 * size limit that renames the full file. The dprintfx forms check that the message is wanted, pick
 * a catalog or default format, and go through vdprintfx to print on the default printer, which
 * filters again and writes under its own _mutex. The default printer, the catalog and the command
 * name each have a separate lock. _enabled_mask and _live mirror the default printer, so changes
 * to its flags, output or buffer end in refresh_mask.
 */
#include "log/Printer.h"

#include <errno.h>
#include <nl_types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

std::mutex g_def_mutex;
Printer* g_def = nullptr;
// Tells a null g_def that was set on purpose, or left by the destructor, from one not made yet.
// Without it defPrinter would create a new printer after logging was taken down.
bool g_def_cleared = false;

std::mutex g_cat_mutex;
std::string g_cat_name = "vantrel.cat";
nl_catd g_catd = (nl_catd)-1;
// Set before the open, so a failed catopen is not repeated for every message; catalog() resets it.
bool g_cat_tried = false;

std::mutex g_cmd_mutex;
std::string g_command;

}  // namespace

std::string vformat_text(const char* fmt, va_list ap) {
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // n leaves out the terminator, so 511 characters fit in small and 512 take the second pass. That
  // pass uses ap itself, which is why the first one worked on a copy.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::vector<char> big(static_cast<size_t>(n) + 1);
  vsnprintf(big.data(), big.size(), fmt, ap);
  return std::string(big.data(), n);
}

Printer::Printer() : _flags(D_ALWAYS | D_ERROR) {}

Printer::~Printer() {
  std::lock_guard<std::mutex> g(g_def_mutex);
  if (_file) fclose(_file);
  if (g_def == this) {
    g_def = nullptr;
    g_def_cleared = true;
    _live = false;
  }
}

Printer* Printer::defPrinter() {
  std::lock_guard<std::mutex> g(g_def_mutex);
  if (!g_def && !g_def_cleared) {
    // The process's own printer lives until exit.
    static Printer* initial = new Printer();
    g_def = initial;
    _enabled_mask = g_def->_flags.load();
    // A disabled printer with a buffer still counts as live, because print stores lines before it
    // looks at _disabled.
    _live = !g_def->_disabled || g_def->_buffer_max > 0;
  }
  return g_def;
}

void Printer::setDefPrinter(Printer* p) {
  std::lock_guard<std::mutex> g(g_def_mutex);
  g_def = p;
  g_def_cleared = (p == nullptr);
  _enabled_mask = p ? p->_flags.load() : 0;
  _live = p && (!p->_disabled || p->_buffer_max > 0);
}

// The two locks are taken one after the other, not nested. A printer that is not the default
// leaves the shared copies alone.
void Printer::refresh_mask() {
  bool live;
  {
    std::lock_guard<std::recursive_mutex> g(_mutex);
    live = !_disabled || _buffer_max > 0;
  }
  std::lock_guard<std::mutex> g(g_def_mutex);
  if (g_def == this) {
    _enabled_mask = _flags.load();
    _live = live;
  }
}

void Printer::set_flags(uint64_t categories) {
  // These two categories are added back each time, so remove_flags cannot switch them off.
  _flags = categories | D_ALWAYS | D_ERROR;
  refresh_mask();
}

void Printer::add_flags(uint64_t categories) { set_flags(_flags.load() | categories); }

void Printer::remove_flags(uint64_t categories) { set_flags(_flags.load() & ~categories); }

int Printer::set_log_file(const char* path) {
  // The new file is opened first, so a failure leaves the current log in use.
  FILE* f = path ? fopen(path, "a") : nullptr;
  if (!f) return -1;
  std::lock_guard<std::recursive_mutex> g(_mutex);
  if (_file) fclose(_file);
  _file = f;
  _path = path;
  setvbuf(_file, nullptr, _IOLBF, 0);
  // Text already in the file counts towards the size limit.
  fseek(_file, 0, SEEK_END);
  long at = ftell(_file);
  _size = at > 0 ? at : 0;
  return 0;
}

void Printer::set_stderr() {
  std::lock_guard<std::recursive_mutex> g(_mutex);
  if (_file) fclose(_file);
  _file = nullptr;
  _path.clear();
  _size = 0;
}

void Printer::set_max_size(int64_t bytes) {
  std::lock_guard<std::recursive_mutex> g(_mutex);
  _max_size = bytes > 0 ? bytes : 0;
}

// Called with _mutex held, before bytes are written. With a limit of 1000 and a size of 950, 50
// more bytes stay and 51 rotate. An empty file is not rotated, so a line longer than the limit is
// still written. The rename replaces an earlier ".old", so one old file is kept.
void Printer::rotate_for(size_t bytes) {
  if (!_file || _max_size <= 0 || _size == 0 ||
      _size + static_cast<int64_t>(bytes) <= _max_size)
    return;
  std::string old = _path + ".old";
  fflush(_file);
  _rotated.clear();
  if (rename(_path.c_str(), old.c_str()) != 0) {
    // The file stays in use; the limit is given up rather than the log.
    fprintf(stderr, "cannot rename the log %s to %s: %s; the log size is no longer limited.\n",
            _path.c_str(), old.c_str(), strerror(errno));
    _max_size = 0;
    return;
  }
  FILE* f = fopen(_path.c_str(), "a");
  if (!f) {
    // Go on in the renamed file rather than lose the lines.
    fprintf(stderr, "cannot open a new log %s: %s; writing on in %s.\n", _path.c_str(),
            strerror(errno), old.c_str());
    _path = old;
    _max_size = 0;
    return;
  }
  fclose(_file);
  _file = f;
  setvbuf(_file, nullptr, _IOLBF, 0);
  _size = 0;
  _rotated = old;
}

void Printer::set_capture(CaptureFn fn) {
  std::lock_guard<std::recursive_mutex> g(_mutex);
  _capture = std::move(fn);
}

void Printer::enablePrint() {
  {
    std::lock_guard<std::recursive_mutex> g(_mutex);
    _disabled = false;
  }
  refresh_mask();
}

bool Printer::printEnabled() {
  std::lock_guard<std::recursive_mutex> g(_mutex);
  return !_disabled;
}

void Printer::disablePrint() {
  {
    std::lock_guard<std::recursive_mutex> g(_mutex);
    _disabled = true;
    if (_file) fflush(_file);
  }
  refresh_mask();
}

void Printer::flushPrint() {
  std::lock_guard<std::recursive_mutex> g(_mutex);
  fflush(_file ? _file : stderr);
}

void Printer::print(uint64_t flags, const char* text) {
  // D_CATALOG only marks where the text came from. A message with no category left after removing
  // it passes the filter.
  uint64_t f = flags & ~D_CATALOG;
  if (f != 0 && (f & _flags.load(std::memory_order_relaxed)) == 0) return;
  std::string rotated;
  RotatedFn hook;
  {
    std::lock_guard<std::recursive_mutex> g(_mutex);
    if (_buffer_max > 0) buffer_line(stamp_now() + text);
    if (_disabled) return;
    write_text(flags, text);
    if (_rotated.empty()) return;
    // The swap empties _rotated, so the hook runs once per rotation. It is copied here and called
    // after the lock is released, so a slow hook does not hold up other threads.
    rotated.swap(_rotated);
    hook = _rotated_hook;
  }
  if (hook) hook(rotated);
}

std::string Printer::stamp_now() {
  char stamp[32];
  time_t (*source)() = _time_source.load();
  time_t now = source ? source() : time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  size_t n = strftime(stamp, sizeof stamp, "%m/%d %H:%M:%S ", &tmv);
  return std::string(stamp, n);
}

void Printer::buffer_line(const std::string& line) {
  _buffer.push_back(line);
  _buffer_bytes += static_cast<int64_t>(line.size());
  // The oldest lines go first. With a limit of 100 and 90 bytes held, a line of 30 makes 120, and
  // lines are dropped until at most 100 remain; a line above the limit empties the buffer.
  while (_buffer_bytes > _buffer_max && !_buffer.empty()) {
    _buffer_bytes -= static_cast<int64_t>(_buffer.front().size());
    _buffer.pop_front();
  }
}

void Printer::set_buffer_size(int64_t bytes) {
  {
    std::lock_guard<std::recursive_mutex> g(_mutex);
    _buffer_max = bytes > 0 ? bytes : 0;
    while (_buffer_bytes > _buffer_max && !_buffer.empty()) {
      _buffer_bytes -= static_cast<int64_t>(_buffer.front().size());
      _buffer.pop_front();
    }
  }
  refresh_mask();
}

int64_t Printer::buffer_size() {
  std::lock_guard<std::recursive_mutex> g(_mutex);
  return _buffer_max;
}

int Printer::dumpLogsToFile() {
  std::string rotated;
  RotatedFn hook;
  int rc = 0;
  {
    std::lock_guard<std::recursive_mutex> g(_mutex);
    if (_buffer_max <= 0) return BUFFER_DISABLED;
    if (_buffer.empty()) return BUFFER_EMPTY;
    if (!_file) return -1;
    std::string text = stamp_now() + "======== The logging buffer: " +
                       std::to_string(_buffer.size()) + " lines ========\n";
    for (const std::string& line : _buffer) text += line;
    text += stamp_now() + "======== End of the logging buffer ========\n";
    // Makes room for the whole dump at once, so it is not split over two files. The buffer is
    // cleared only after a successful write and flush; on failure the lines stay for another try.
    rotate_for(text.size());
    if (fputs(text.c_str(), _file) < 0 || fflush(_file) != 0) {
      rc = -1;
    } else {
      _size += static_cast<int64_t>(text.size());
      _buffer.clear();
      _buffer_bytes = 0;
    }
    rotated.swap(_rotated);
    hook = _rotated_hook;
  }
  if (hook && !rotated.empty()) hook(rotated);
  return rc;
}

void Printer::set_rotated_hook(RotatedFn fn) {
  std::lock_guard<std::recursive_mutex> g(_mutex);
  _rotated_hook = std::move(fn);
}

// The caller holds _mutex. The time stamp goes into the file only; stderr and the capture function
// get the bare text.
void Printer::write_text(uint64_t flags, const char* text) {
  if (_capture) _capture(flags, text);
  FILE* out = _file ? _file : stderr;
  if (_file) {
    char stamp[32];
    time_t (*source)() = _time_source.load();
    time_t now = source ? source() : time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    size_t n = strftime(stamp, sizeof stamp, "%m/%d %H:%M:%S ", &tmv);
    size_t len = n + strlen(text);
    rotate_for(len);
    // rotate_for may have closed the old stream and opened another, so out is taken again.
    out = _file;
    fputs(stamp, out);
    _size += static_cast<int64_t>(len);
  }
  fputs(text, out);
  // Errors also reach stderr when the log is a file.
  if (_file && (flags & D_ERROR)) fputs(text, stderr);
}

void Printer::catalog(const char* name, const char* program, int) {
  {
    std::lock_guard<std::mutex> g(g_cat_mutex);
    if (g_catd != (nl_catd)-1) catclose(g_catd);
    g_catd = (nl_catd)-1;
    g_cat_tried = false;
    g_cat_name = name ? name : "vantrel.cat";
  }
  if (program) set_dprintf_command(program);
}

const char* Printer::catalog_text(int set, int number) {
  std::lock_guard<std::mutex> g(g_cat_mutex);
  if (!g_cat_tried) {
    g_cat_tried = true;
    g_catd = catopen(g_cat_name.c_str(), NL_CAT_LOCALE);
  }
  if (g_catd == (nl_catd)-1) return nullptr;
  static const char missing[] = "";
  // catgets returns the given default when it finds nothing, so comparing the address detects a
  // missing message. An empty message counts as missing too, and the caller uses its default
  // format.
  const char* t = catgets(g_catd, set, number, missing);
  return (t == missing || !t || !*t) ? nullptr : t;
}

const char* dprintf_command() {
  std::lock_guard<std::mutex> g(g_cmd_mutex);
  // After set_dprintf_command(nullptr) the name is empty, and the next call takes the program's
  // own name again.
  if (g_command.empty()) g_command = program_invocation_short_name;
  // The text stays valid while the name is not changed; it is set once at start-up.
  return g_command.c_str();
}

void set_dprintf_command(const char* name) {
  std::lock_guard<std::mutex> g(g_cmd_mutex);
  g_command = name ? name : "";
}

void vdprintfx(uint64_t flags, const char* fmt, va_list ap) {
  Printer* p = Printer::defPrinter();
  if (!p || !Printer::enabled(flags)) return;
  std::string text = vformat_text(fmt, ap);
  p->print(flags, text.c_str());
}

void dprintfx(uint64_t flags, const char* fmt, ...) {
  if (!Printer::enabled(flags) || !Printer::defPrinter()) return;
  va_list ap;
  va_start(ap, fmt);
  vdprintfx(flags, fmt, ap);
  va_end(ap);
}

void dprintfx(uint64_t flags, int set, int number, const char* default_fmt, ...) {
  if (!Printer::enabled(flags) || !Printer::defPrinter()) return;
  const char* fmt = Printer::catalog_text(set, number);
  va_list ap;
  va_start(ap, default_fmt);
  // The catalog format is applied to the same arguments as default_fmt, so it must expect the same
  // types; positions such as %2$s let it change their order.
  vdprintfx(flags | D_CATALOG, fmt ? fmt : default_fmt, ap);
  va_end(ap);
}

// Keeps text on one log line. The backslash is doubled so that a real one differs from an escape.
// Other control bytes become two hex digits, 0x1b giving "\x1b", and bytes from 0x80 up pass
// unchanged. Null gives an empty string.
std::string log_escaped(const char* text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  if (!text) return out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    unsigned char c = *p;
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
