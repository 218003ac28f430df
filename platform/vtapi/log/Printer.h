// The process's message printer: debug categories, dprintfx, the message catalog.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

// Categories of the 64-bit message flag word.
constexpr uint64_t D_ALWAYS = 0x1;            // always printed
constexpr uint64_t D_ERROR = 0x2;             // error: always printed, also to stderr
constexpr uint64_t D_STDERR = D_ERROR;
constexpr uint64_t D_THREAD = 0x10;
constexpr uint64_t D_LOCKING = 0x20;
constexpr uint64_t D_STREAM = 0x40;
constexpr uint64_t D_CATALOG = 0x80;          // the text is a catalog message (set, number)
constexpr uint64_t D_CKPT = 0x200;            // checkpoint orders and programs
constexpr uint64_t D_ROUTE = 0x400;
constexpr uint64_t D_CONFIG = 0x20000;
constexpr uint64_t D_AFFINITY = 0x20000;      // negotiator detail: grouping, affinity
constexpr uint64_t D_NEGOTIATE = 0x100000;
constexpr uint64_t D_DUMP = 0x400000;
constexpr uint64_t D_TRANSACTION = 0x20000000;
constexpr uint64_t D_RESERVATION = 0x100000000ULL;
constexpr uint64_t D_REFCOUNT = 0x200000000ULL;
constexpr uint64_t D_CONS = 0x400000000ULL;       // consumable resource charges
constexpr uint64_t D_MUSTER = 0x800000000ULL;     // links between the clusters' central managers
constexpr uint64_t D_FAIRSHARE = 0x2000000000ULL;
constexpr uint64_t D_KTVERBOSE = 0x10000000000ULL;
constexpr uint64_t D_TIMER = 0x20000000000ULL;
constexpr uint64_t D_SCHED_TRACE = 0x40000000000ULL;   // entry and exit of the fit tests

// One printer per process. A message is printed when its flag word, less D_CATALOG, is
// empty or shares a bit with the enabled categories; D_ALWAYS and D_ERROR are always on.
class Printer {
 public:
  using CaptureFn = std::function<void(uint64_t flags, const char* line)>;

  Printer();
  virtual ~Printer();

  // The default printer; created on first use, writing to stderr. Null after setDefPrinter(0).
  static Printer* defPrinter();
  static void setDefPrinter(Printer* p);   // the caller keeps ownership of p

  // Cheap test whether a message with these flags would be printed by the default printer.
  static bool enabled(uint64_t flags) {
    uint64_t f = flags & ~D_CATALOG;
    return _live.load(std::memory_order_relaxed) &&
           (f == 0 || (f & _enabled_mask.load(std::memory_order_relaxed)) != 0);
  }

  uint64_t flags() const { return _flags.load(std::memory_order_relaxed); }
  void set_flags(uint64_t categories);      // D_ALWAYS and D_ERROR are added
  void add_flags(uint64_t categories);
  void remove_flags(uint64_t categories);

  // Output: a log file (appended) or stderr. Returns 0, or -1 when the file cannot be opened.
  int set_log_file(const char* path);
  void set_stderr();
  // Most bytes the log file holds; 0: no limit. A line that would take the file past the
  // limit first renames it to "<file>.old" (replacing the one kept before) and starts a new
  // file; only a single line longer than the limit makes a file larger.
  void set_max_size(int64_t bytes);
  int64_t max_size() const { return _max_size; }
  // Test hook: every printed line is handed to fn as well (null removes it).
  void set_capture(CaptureFn fn);

  // The logging buffer: the most recent lines the printer took in, at most bytes of them
  // (with their time stamps), kept in memory also while printing is disabled; 0 (the
  // default) keeps none and empties it.
  void set_buffer_size(int64_t bytes);
  int64_t buffer_size();
  // Results of dumpLogsToFile besides 0 (written, and the buffer emptied).
  static constexpr int BUFFER_DISABLED = -3;
  static constexpr int BUFFER_EMPTY = -4;
  // Writes the buffered lines into the log file between two marker lines, also while
  // printing is disabled, and empties the buffer: 0, BUFFER_DISABLED, BUFFER_EMPTY, or -1
  // when there is no log file or it cannot be written (the lines stay buffered).
  int dumpLogsToFile();

  // Called with the path of the previous log ("<file>.old") each time the size limit
  // started a new log file, on the thread that printed, after the printer's lock was
  // given up (null removes it).
  using RotatedFn = std::function<void(const std::string& old_path)>;
  void set_rotated_hook(RotatedFn fn);

  virtual void disablePrint();              // nothing is printed after this
  virtual void enablePrint();               // printing as before disablePrint
  bool printEnabled();
  virtual void flushPrint();
  // Writes one formatted message (already expanded) if the flags allow.
  virtual void print(uint64_t flags, const char* text);

  // Names the message catalog ("vantrel.cat") and the program name for messages.
  static void catalog(const char* name, const char* program, int flag);
  // Catalog text of (set, number), or null when there is no catalog or no such message.
  static const char* catalog_text(int set, int number);

  // The time of day of the log file's stamps: the sync module installs its clock's (the
  // system's time until then).
  static void set_time_source(time_t (*now)()) { _time_source.store(now); }

 protected:
  virtual void write_text(uint64_t flags, const char* text);

 private:
  void refresh_mask();
  // The time stamp of a log line written now.
  static std::string stamp_now();
  // Keeps one line in the buffer, dropping the oldest ones past its size.
  void buffer_line(const std::string& line);
  // Starts a new log file when text would take the current one past the limit.
  void rotate_for(size_t bytes);

  std::atomic<uint64_t> _flags;
  bool _disabled = false;
  FILE* _file = nullptr;   // null: stderr
  std::string _path;       // of _file
  int64_t _size = 0;       // bytes in _file
  int64_t _max_size = 0;
  CaptureFn _capture;
  RotatedFn _rotated_hook;
  std::string _rotated;    // set by rotate_for, handed to the hook after the lock
  std::deque<std::string> _buffer;
  int64_t _buffer_bytes = 0;
  int64_t _buffer_max = 0;
  std::recursive_mutex _mutex;

  static inline std::atomic<uint64_t> _enabled_mask{D_ALWAYS | D_ERROR};
  static inline std::atomic<bool> _live{true};
  static inline std::atomic<time_t (*)()> _time_source{nullptr};
};

// Program name used in messages ("%s: ..."); set once at start-up.
const char* dprintf_command();
void set_dprintf_command(const char* name);

// Debug and log messages.
void dprintfx(uint64_t flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Catalog form: the text of (set, number) from the catalog, else default_fmt; positional
// arguments ("%1$s") are allowed.
void dprintfx(uint64_t flags, int set, int number, const char* default_fmt, ...);
void vdprintfx(uint64_t flags, const char* fmt, va_list ap);

// Text a peer or a user sent (names, environment items, paths, reasons built from them),
// made safe for one log line: a backslash, every control character (newline, carriage
// return, escape, ...) and DEL are written as \\, \n, \r, \t or \xHH; other bytes stay.
// Print it with "%s" wherever such text reaches dprintfx, so nobody can add a line of their
// own or hide one.
std::string log_escaped(const char* text);
inline std::string log_escaped(const std::string& text) { return log_escaped(text.c_str()); }

// vsnprintf into a std::string of the needed size.
std::string vformat_text(const char* fmt, va_list ap);

// True when a message of these categories is printed.
inline bool dprintf_flag_is_set(uint64_t flags) { return Printer::enabled(flags); }
