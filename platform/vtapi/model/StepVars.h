// StepVars: the variables of a step that its job command file sets (class, group, limits).
#pragma once

#include <cstdint>

#include "core/Context.h"
#include "core/string.h"

enum : int32_t { VT_TYPE_STEPVARS = 64 };

// Field codes of StepVars.
enum : int32_t {
  VT_STEPVARS_GROUP = 23001,
  VT_STEPVARS_CLASS = 23002,
  VT_STEPVARS_WALL_CLOCK_HARD = 23003,
  VT_STEPVARS_WALL_CLOCK_SOFT = 23004,
  VT_STEPVARS_FLAGS = 23005,
  VT_STEPVARS_START_DATE = 23006,
  VT_STEPVARS_BLOCKING = 23007,
  VT_STEPVARS_USER_PRIORITY = 23008,
  VT_STEPVARS_ACCOUNT = 23009,
  VT_STEPVARS_INPUT = 23010,
  VT_STEPVARS_OUTPUT = 23011,
  VT_STEPVARS_ERROR = 23012,
  VT_STEPVARS_ENVIRONMENT = 23013,
  VT_STEPVARS_EXECUTABLE = 23014,
  VT_STEPVARS_ARGUMENTS = 23015,
  VT_STEPVARS_IMAGE_SIZE = 23016,
  VT_STEPVARS_LARGE_PAGE = 23017,
};

class StepVars : public Context {
 public:
  // Bits of the flag word.
  static constexpr uint32_t RESTART_SAME_NODES = 0x4;   // restart on the same nodes
  static constexpr uint32_t COSCHEDULE = 0x20;      // a coscheduled step
  static constexpr uint32_t DSTG_IN = 0x800;        // data staging steps
  static constexpr uint32_t DSTG_OUT = 0x1000;
  static constexpr uint32_t SCALE_ACROSS = 0x200;   // a scale-across step
  static constexpr uint32_t NO_JOB_KEY = 0x2000;    // the step gets no job key

  StepVars();
  ~StepVars() override;

  int sub_type() const override { return VT_TYPE_STEPVARS; }
  const char* type_name() const override { return "StepVars"; }

  int encode(VtStream& s) override;
  Element* fetch(VT_Specification id) override;
  int do_insert(VT_Specification id, Element* value) override;

  const string& group() const { return _group; }
  void set_group(const string& g) { _group = g; }
  const string& step_class() const { return _class; }
  void set_step_class(const string& c) { _class = c; }
  // Wall clock limits in seconds; -1 when there is none.
  int64_t wallClockHard() const { return _wall_clock_hard; }
  int64_t wallClockSoft() const { return _wall_clock_soft; }
  void set_wallClock(int64_t hard, int64_t soft) {
    _wall_clock_hard = hard;
    _wall_clock_soft = soft;
  }
  uint32_t flags() const { return _flags; }
  void set_flags(uint32_t f) { _flags = f; }
  // Earliest start (seconds since the epoch); 0 when the step may start at once.
  int32_t start_date() const { return _start_date; }
  void set_start_date(int32_t t) { _start_date = t; }
  // Tasks per node block of the blocking setting; 0 when none is given.
  int32_t blocking() const { return _blocking; }
  void set_blocking(int32_t b) { _blocking = b; }
  // The priority the user gave the step (orders the user's own steps).
  int32_t user_priority() const { return _user_priority; }
  void set_user_priority(int32_t p) { _user_priority = p; }
  // Account number the step is charged to (empty: none).
  const string& account() const { return _account; }
  void set_account(const string& a) { _account = a; }
  // Paths of the step's standard input, output and error.
  const string& input() const { return _input; }
  void set_input(const string& p) { _input = p; }
  const string& output() const { return _output; }
  void set_output(const string& p) { _output = p; }
  const string& error() const { return _error; }
  void set_error(const string& p) { _error = p; }
  // The environment items as the job command file writes them ("NAME=value; $NAME; COPY_ALL").
  const string& environment() const { return _environment; }
  void set_environment(const string& e) { _environment = e; }
  // The program of the step (empty: the job command file itself) and its arguments.
  const string& executable() const { return _executable; }
  void set_executable(const string& e) { _executable = e; }
  const string& arguments() const { return _arguments; }
  void set_arguments(const string& a) { _arguments = a; }
  // Virtual memory the step needs, in KB.
  int64_t image_size() const { return _image_size; }
  void set_image_size(int64_t kb) { _image_size = kb; }
  // Large pages: LARGE_PAGE_N not used, _Y used when there are, _M mandatory.
  enum { LARGE_PAGE_N = 0, LARGE_PAGE_Y = 1, LARGE_PAGE_M = 2 };
  int32_t large_page() const { return _large_page; }
  void set_large_page(int32_t v) { _large_page = v; }

 private:
  string _group;
  string _class;
  int64_t _wall_clock_hard = -1;
  int64_t _wall_clock_soft = -1;
  uint32_t _flags = 0;
  int32_t _start_date = 0;
  int32_t _blocking = 0;
  int32_t _user_priority = 0;
  string _account;
  string _input;
  string _output;
  string _error;
  string _environment;
  string _executable;
  string _arguments;
  int64_t _image_size = 0;
  int32_t _large_page = LARGE_PAGE_N;
};
