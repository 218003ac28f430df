/*
 * Makes a step's variables reachable by numeric field code and applies the rules for changing its
 * Ketra and wall clock requests. encode passes the field codes on in three groups, fetch turns a
 * code into an Element holding the member's value, and do_insert stores an Element back into the
 * member. A new field therefore needs a name, a place in a code list and a case in both switches.
 * The request functions work above that level: they check their input first and keep size, shape
 * and partition mutually exclusive.
 */
#include "model/StepVars.h"

#include <cstdint>
#include <string>
#include <vector>

#include "core/ValueElement.h"
#include "model/FieldRouting.h"
#include "model/KtDimension.h"

namespace {
// Pairs each field code with its printable name. The resource limits have no codes of their own
// beyond a base: an even offset is the hard limit and the odd one after it the soft limit, so
// offsets 4 and 5 are the CPU pair. This order has to match the indexing of _limits in fetch and
// do_insert.
const SpecificationName names[] = {
    {VT_STEPVARS_GROUP, "StepVarsGroup"},
    {VT_STEPVARS_CLASS, "StepVarsClass"},
    {VT_STEPVARS_WALL_CLOCK_HARD, "StepVarsWallClockHard"},
    {VT_STEPVARS_WALL_CLOCK_SOFT, "StepVarsWallClockSoft"},
    {VT_STEPVARS_FLAGS, "StepVarsFlags"},
    {VT_STEPVARS_START_DATE, "StepVarsStartDate"},
    {VT_STEPVARS_BLOCKING, "StepVarsBlocking"},
    {VT_STEPVARS_USER_PRIORITY, "StepVarsUserPriority"},
    {VT_STEPVARS_ACCOUNT, "StepVarsAccount"},
    {VT_STEPVARS_INPUT, "StepVarsInput"},
    {VT_STEPVARS_OUTPUT, "StepVarsOutput"},
    {VT_STEPVARS_ERROR, "StepVarsError"},
    {VT_STEPVARS_ENVIRONMENT, "StepVarsEnvironment"},
    {VT_STEPVARS_EXECUTABLE, "StepVarsExecutable"},
    {VT_STEPVARS_ARGUMENTS, "StepVarsArguments"},
    {VT_STEPVARS_IMAGE_SIZE, "StepVarsImageSize"},
    {VT_STEPVARS_LARGE_PAGE, "StepVarsLargePage"},
    {VT_STEPVARS_DISK, "StepVarsDisk"},
    {VT_STEPVARS_COMMENT, "StepVarsComment"},
    {VT_STEPVARS_SHELL, "StepVarsShell"},
    {VT_STEPVARS_INITIAL_DIR, "StepVarsInitialDir"},
    {VT_STEPVARS_CHECKPOINT, "StepVarsCheckpoint"},
    {VT_STEPVARS_CKPT_DIR, "StepVarsCkptDir"},
    {VT_STEPVARS_CKPT_EXECUTE_DIR, "StepVarsCkptExecuteDir"},
    {VT_STEPVARS_CKPT_EXEC_DIR_SRC, "StepVarsCkptExecDirSrc"},
    {VT_STEPVARS_CKPT_FILE, "StepVarsCkptFile"},
    {VT_STEPVARS_HOLD, "StepVarsHold"},
    {VT_STEPVARS_NOTIFICATION, "StepVarsNotification"},
    {VT_STEPVARS_NOTIFY_USER, "StepVarsNotifyUser"},
    {VT_STEPVARS_CLUSTER_OPTION, "StepVarsClusterOption"},
    {VT_STEPVARS_LIMITS + 0, "StepVarsCkptTimeLimitHard"},
    {VT_STEPVARS_LIMITS + 1, "StepVarsCkptTimeLimitSoft"},
    {VT_STEPVARS_LIMITS + 2, "StepVarsCoreLimitHard"},
    {VT_STEPVARS_LIMITS + 3, "StepVarsCoreLimitSoft"},
    {VT_STEPVARS_LIMITS + 4, "StepVarsCpuLimitHard"},
    {VT_STEPVARS_LIMITS + 5, "StepVarsCpuLimitSoft"},
    {VT_STEPVARS_LIMITS + 6, "StepVarsDataLimitHard"},
    {VT_STEPVARS_LIMITS + 7, "StepVarsDataLimitSoft"},
    {VT_STEPVARS_LIMITS + 8, "StepVarsAsLimitHard"},
    {VT_STEPVARS_LIMITS + 9, "StepVarsAsLimitSoft"},
    {VT_STEPVARS_LIMITS + 10, "StepVarsNprocLimitHard"},
    {VT_STEPVARS_LIMITS + 11, "StepVarsNprocLimitSoft"},
    {VT_STEPVARS_LIMITS + 12, "StepVarsMemlockLimitHard"},
    {VT_STEPVARS_LIMITS + 13, "StepVarsMemlockLimitSoft"},
    {VT_STEPVARS_LIMITS + 14, "StepVarsLocksLimitHard"},
    {VT_STEPVARS_LIMITS + 15, "StepVarsLocksLimitSoft"},
    {VT_STEPVARS_LIMITS + 16, "StepVarsNofileLimitHard"},
    {VT_STEPVARS_LIMITS + 17, "StepVarsNofileLimitSoft"},
    {VT_STEPVARS_LIMITS + 18, "StepVarsFileLimitHard"},
    {VT_STEPVARS_LIMITS + 19, "StepVarsFileLimitSoft"},
    {VT_STEPVARS_LIMITS + 20, "StepVarsRssLimitHard"},
    {VT_STEPVARS_LIMITS + 21, "StepVarsRssLimitSoft"},
    {VT_STEPVARS_LIMITS + 22, "StepVarsStackLimitHard"},
    {VT_STEPVARS_LIMITS + 23, "StepVarsStackLimitSoft"},
    {VT_STEPVARS_LIMITS + 24, "StepVarsStepCpuLimitHard"},
    {VT_STEPVARS_LIMITS + 25, "StepVarsStepCpuLimitSoft"},
    {VT_STEPVARS_MACHINE_ORDER, "StepVarsMachineOrder"},
    {VT_STEPVARS_KT_REQUIREMENTS, "StepVarsKtRequirements"},
    {VT_STEPVARS_KT_SIZE, "StepVarsKtSize"},
    {VT_STEPVARS_KT_SHAPE_X, "StepVarsKtShapeX"},
    {VT_STEPVARS_KT_SHAPE_Y, "StepVarsKtShapeY"},
    {VT_STEPVARS_KT_SHAPE_Z, "StepVarsKtShapeZ"},
    {VT_STEPVARS_KT_CONNECTION, "StepVarsKtConnection"},
    {VT_STEPVARS_KT_PARTITION, "StepVarsKtPartition"},
    {VT_STEPVARS_KT_PARTITION_TYPE, "StepVarsKtPartitionType"},
    {VT_STEPVARS_KT_USER_LIST, "StepVarsKtUserList"},
    {VT_STEPVARS_FIXED_SYSPRIO, "StepVarsFixedSysprio"},
};
// Each limit takes two codes. Changing LIMIT_COUNT without moving the codes behind the block stops
// the build here, before is_limit could claim another field's code or leave a limit out.
static_assert(VT_STEPVARS_LIMITS + 2 * StepVars::LIMIT_COUNT == VT_STEPVARS_MACHINE_ORDER,
              "the limit codes end where the machine order begins");
// The comma operator runs both registrations during static initialisation and then yields 1, which
// gives the calls a constant to hang on.
const int registered = (register_specification_names(names, sizeof names / sizeof names[0]),
                        register_type_name(VT_TYPE_STEPVARS, "StepVars"), 1);

// First group that encode passes on, in this order. The limits follow it as a computed block.
const VT_Specification fields[] = {VT_STEPVARS_GROUP,           VT_STEPVARS_CLASS,
                                   VT_STEPVARS_WALL_CLOCK_HARD, VT_STEPVARS_WALL_CLOCK_SOFT,
                                   VT_STEPVARS_FLAGS,           VT_STEPVARS_START_DATE,
                                   VT_STEPVARS_BLOCKING,        VT_STEPVARS_USER_PRIORITY,
                                   VT_STEPVARS_ACCOUNT,         VT_STEPVARS_INPUT,
                                   VT_STEPVARS_OUTPUT,          VT_STEPVARS_ERROR,
                                   VT_STEPVARS_ENVIRONMENT,     VT_STEPVARS_EXECUTABLE,
                                   VT_STEPVARS_ARGUMENTS,       VT_STEPVARS_IMAGE_SIZE,
                                   VT_STEPVARS_LARGE_PAGE,      VT_STEPVARS_DISK,
                                   VT_STEPVARS_COMMENT,         VT_STEPVARS_SHELL,
                                   VT_STEPVARS_INITIAL_DIR,     VT_STEPVARS_CHECKPOINT,
                                   VT_STEPVARS_CKPT_DIR,        VT_STEPVARS_CKPT_EXECUTE_DIR,
                                   VT_STEPVARS_CKPT_EXEC_DIR_SRC, VT_STEPVARS_CKPT_FILE,
                                   VT_STEPVARS_HOLD,            VT_STEPVARS_NOTIFICATION,
                                   VT_STEPVARS_NOTIFY_USER,     VT_STEPVARS_CLUSTER_OPTION};
// Passed on after the limits, in line with the codes, where the machine order comes directly
// behind the limit block.
const VT_Specification tail_fields[] = {VT_STEPVARS_MACHINE_ORDER,   VT_STEPVARS_KT_REQUIREMENTS,
                                        VT_STEPVARS_KT_SIZE,         VT_STEPVARS_KT_SHAPE_X,
                                        VT_STEPVARS_KT_SHAPE_Y,      VT_STEPVARS_KT_SHAPE_Z,
                                        VT_STEPVARS_KT_CONNECTION,   VT_STEPVARS_KT_PARTITION,
                                        VT_STEPVARS_KT_PARTITION_TYPE, VT_STEPVARS_KT_USER_LIST,
                                        VT_STEPVARS_FIXED_SYSPRIO};

// Most users a step's Ketra user list may name.
constexpr int MAX_KT_USERS = 4096;

// The limits have no case labels, so both switches use this range test in their default branch.
// The upper end is exclusive: it is the code of the machine order.
bool is_limit(VT_Specification id) {
  return id >= VT_STEPVARS_LIMITS && id < VT_STEPVARS_LIMITS + 2 * StepVars::LIMIT_COUNT;
}

// An int field whose value must lie in [lo, hi].
int field_int_in(const Element* v, int32_t lo, int32_t hi, int32_t& out) {
  // Read into a local first, so that a refused value leaves out as it was.
  int32_t i = 0;
  if (!field_int(v, i) || i < lo || i > hi) return 0;
  out = i;
  return 1;
}
}  // namespace

// Nothing else reads the constant; naming it here makes it count as used.
StepVars::StepVars() { (void)registered; }

StepVars::~StepVars() = default;

// Under a stream's selection (a query answer's field list) only the fields it names; the
// record has no key field (0).
int StepVars::encode(VtStream& s) {
  const char* who = "virtual int StepVars::encode(VtStream&)";
  if (!route_selected_fields(*this, s, fields, sizeof fields / sizeof fields[0], 0, who)) return 0;
  // The limit codes are consecutive, so the list is computed from the base and follows LIMIT_COUNT
  // by itself.
  VT_Specification limits[2 * LIMIT_COUNT];
  for (int i = 0; i < 2 * LIMIT_COUNT; ++i) limits[i] = VT_STEPVARS_LIMITS + i;
  // The groups go in a fixed sequence and the first failure ends it, so a later group is not
  // attempted after an earlier one failed.
  return route_selected_fields(*this, s, limits, 2 * LIMIT_COUNT, 0, who) &&
         route_selected_fields(*this, s, tail_fields, sizeof tail_fields / sizeof tail_fields[0], 0, who);
}

// Reads one field by its code; do_insert is the counterpart and must treat each code as the same
// type and member. The result is null for a code that is neither listed nor a limit, so a caller
// has to test it.
Element* StepVars::fetch(VT_Specification id) {
  switch (id) {
    case VT_STEPVARS_GROUP:
      return Element::allocate_string(_group);
    case VT_STEPVARS_CLASS:
      return Element::allocate_string(_class);
    case VT_STEPVARS_WALL_CLOCK_HARD:
      return Element::allocate_int64(_wall_clock_hard);
    case VT_STEPVARS_WALL_CLOCK_SOFT:
      return Element::allocate_int64(_wall_clock_soft);
    case VT_STEPVARS_FLAGS:
      // Flags travel as a signed int with the same bits: 0x80000001 goes out as -2147483647, and
      // the cast in do_insert turns it back.
      return Element::allocate_int(static_cast<int>(_flags));
    case VT_STEPVARS_START_DATE:
      return Element::allocate_int(_start_date);
    case VT_STEPVARS_BLOCKING:
      return Element::allocate_int(_blocking);
    case VT_STEPVARS_USER_PRIORITY:
      return Element::allocate_int(_user_priority);
    case VT_STEPVARS_ACCOUNT:
      return Element::allocate_string(_account);
    case VT_STEPVARS_INPUT:
      return Element::allocate_string(_input);
    case VT_STEPVARS_OUTPUT:
      return Element::allocate_string(_output);
    case VT_STEPVARS_ERROR:
      return Element::allocate_string(_error);
    case VT_STEPVARS_ENVIRONMENT:
      return Element::allocate_string(_environment);
    case VT_STEPVARS_EXECUTABLE:
      return Element::allocate_string(_executable);
    case VT_STEPVARS_ARGUMENTS:
      return Element::allocate_string(_arguments);
    case VT_STEPVARS_IMAGE_SIZE:
      return Element::allocate_int64(_image_size);
    case VT_STEPVARS_LARGE_PAGE:
      return Element::allocate_int(_large_page);
    case VT_STEPVARS_DISK:
      return Element::allocate_int64(_disk);
    case VT_STEPVARS_COMMENT:
      return Element::allocate_string(_comment);
    case VT_STEPVARS_SHELL:
      return Element::allocate_string(_shell);
    case VT_STEPVARS_INITIAL_DIR:
      return Element::allocate_string(_initial_dir);
    case VT_STEPVARS_CHECKPOINT:
      return Element::allocate_int(_checkpoint);
    case VT_STEPVARS_CKPT_DIR:
      return Element::allocate_string(_ckpt_dir);
    case VT_STEPVARS_CKPT_EXECUTE_DIR:
      return Element::allocate_string(_ckpt_execute_dir);
    case VT_STEPVARS_CKPT_EXEC_DIR_SRC:
      return Element::allocate_int(_ckpt_exec_dir_src);
    case VT_STEPVARS_CKPT_FILE:
      return Element::allocate_string(_ckpt_file);
    case VT_STEPVARS_HOLD:
      return Element::allocate_int(_hold);
    case VT_STEPVARS_NOTIFICATION:
      return Element::allocate_int(_notification);
    case VT_STEPVARS_NOTIFY_USER:
      return Element::allocate_string(_notify_user);
    case VT_STEPVARS_CLUSTER_OPTION:
      return Element::allocate_string(_cluster_option);
    case VT_STEPVARS_MACHINE_ORDER:
      return Element::allocate_int(_machine_order);
    case VT_STEPVARS_KT_REQUIREMENTS:
      return Element::allocate_string(_kt_requirements);
    case VT_STEPVARS_KT_SIZE:
      return Element::allocate_int(_kt_size);
    case VT_STEPVARS_KT_SHAPE_X:
    case VT_STEPVARS_KT_SHAPE_Y:
    case VT_STEPVARS_KT_SHAPE_Z:
      // Indexing by the distance from the X code needs the three shape codes to be consecutive,
      // giving 0, 1 and 2.
      return Element::allocate_int(_kt_shape[id - VT_STEPVARS_KT_SHAPE_X]);
    case VT_STEPVARS_KT_CONNECTION:
      return Element::allocate_int(_kt_connection);
    case VT_STEPVARS_KT_PARTITION:
      return Element::allocate_string(_kt_partition);
    case VT_STEPVARS_KT_PARTITION_TYPE:
      return Element::allocate_int(_kt_partition_type);
    case VT_STEPVARS_KT_USER_LIST:
      // A freshly created object to which this class keeps no pointer, so releasing it falls to
      // the caller.
      return new ElementArray(_kt_user_list);
    case VT_STEPVARS_FIXED_SYSPRIO:
      return Element::allocate_int(_fixed_sysprio);
    default:
      if (is_limit(id)) {
        // Offset 5 gives _limits[2][1], the soft CPU limit: the half picks the resource, the
        // remainder hard or soft.
        int i = id - VT_STEPVARS_LIMITS;
        return Element::allocate_int64(_limits[i / 2][i % 2]);
      }
      return nullptr;
  }
}

// Stores one value under its code and returns 0 when it is refused. The fields with a checked
// range or list are tested before the member is assigned, so a refused value leaves the earlier
// one in place.
int StepVars::do_insert(VT_Specification id, Element* v) {
  int32_t i = 0;
  switch (id) {
    case VT_STEPVARS_GROUP:
      return field_string(v, _group);
    case VT_STEPVARS_CLASS:
      return field_string(v, _class);
    case VT_STEPVARS_WALL_CLOCK_HARD:
      return field_int64(v, _wall_clock_hard);
    case VT_STEPVARS_WALL_CLOCK_SOFT:
      return field_int64(v, _wall_clock_soft);
    case VT_STEPVARS_FLAGS:
      // A plain field_int into _flags would not match its unsigned type, hence the detour through
      // i.
      if (!field_int(v, i)) return 0;
      _flags = static_cast<uint32_t>(i);
      return 1;
    case VT_STEPVARS_START_DATE:
      return field_int(v, _start_date);
    case VT_STEPVARS_BLOCKING:
      return field_int(v, _blocking);
    case VT_STEPVARS_USER_PRIORITY:
      return field_int(v, _user_priority);
    case VT_STEPVARS_ACCOUNT:
      return field_string(v, _account);
    case VT_STEPVARS_INPUT:
      return field_string(v, _input);
    case VT_STEPVARS_OUTPUT:
      return field_string(v, _output);
    case VT_STEPVARS_ERROR:
      return field_string(v, _error);
    case VT_STEPVARS_ENVIRONMENT:
      return field_string(v, _environment);
    case VT_STEPVARS_EXECUTABLE:
      return field_string(v, _executable);
    case VT_STEPVARS_ARGUMENTS:
      return field_string(v, _arguments);
    case VT_STEPVARS_IMAGE_SIZE:
      return field_int64(v, _image_size);
    case VT_STEPVARS_LARGE_PAGE:
      // Both ends of the range are accepted, and _large_page changes only after the test.
      if (!field_int(v, i) || i < LARGE_PAGE_N || i > LARGE_PAGE_M) return 0;
      _large_page = i;
      return 1;
    case VT_STEPVARS_DISK:
      return field_int64(v, _disk);
    case VT_STEPVARS_COMMENT:
      return field_string(v, _comment);
    case VT_STEPVARS_SHELL:
      return field_string(v, _shell);
    case VT_STEPVARS_INITIAL_DIR:
      return field_string(v, _initial_dir);
    case VT_STEPVARS_CHECKPOINT:
      // The two constants serve as the lowest and highest accepted value, so a new checkpoint kind
      // outside them needs the bounds moved as well. The hold and notification cases below work
      // the same way.
      return field_int_in(v, CKPT_USER_INITIATED, CKPT_INTERVAL, _checkpoint);
    case VT_STEPVARS_CKPT_DIR:
      return field_string(v, _ckpt_dir);
    case VT_STEPVARS_CKPT_EXECUTE_DIR:
      return field_string(v, _ckpt_execute_dir);
    case VT_STEPVARS_CKPT_EXEC_DIR_SRC:
      return field_int(v, _ckpt_exec_dir_src);
    case VT_STEPVARS_CKPT_FILE:
      return field_string(v, _ckpt_file);
    case VT_STEPVARS_HOLD:
      return field_int_in(v, NO_HOLD, REF_HOLD, _hold);
    case VT_STEPVARS_NOTIFICATION:
      return field_int_in(v, NOTIFY_ALWAYS, NOTIFY_REF, _notification);
    case VT_STEPVARS_NOTIFY_USER:
      return field_string(v, _notify_user);
    case VT_STEPVARS_CLUSTER_OPTION:
      return field_string(v, _cluster_option);
    case VT_STEPVARS_MACHINE_ORDER:
      return field_int(v, _machine_order);
    case VT_STEPVARS_KT_REQUIREMENTS:
      return field_string(v, _kt_requirements);
    case VT_STEPVARS_KT_SIZE:
      return field_int(v, _kt_size);
    case VT_STEPVARS_KT_SHAPE_X:
    case VT_STEPVARS_KT_SHAPE_Y:
    case VT_STEPVARS_KT_SHAPE_Z:
      return field_int(v, _kt_shape[id - VT_STEPVARS_KT_SHAPE_X]);
    case VT_STEPVARS_KT_CONNECTION:
      return field_int(v, _kt_connection);
    case VT_STEPVARS_KT_PARTITION:
      return field_string(v, _kt_partition);
    case VT_STEPVARS_KT_PARTITION_TYPE:
      return field_int(v, _kt_partition_type);
    case VT_STEPVARS_KT_USER_LIST: {
      // A dynamic_cast of null gives null, so a missing value and one that is not an array are
      // refused by the same test. The element type and the count are checked before the strings
      // are taken, and exactly MAX_KT_USERS entries still pass.
      const ElementArray* a = dynamic_cast<const ElementArray*>(v);
      if (!a || a->element_type() != VT_TYPE_STRING || a->count() > MAX_KT_USERS) return 0;
      _kt_user_list = a->strings();
      return 1;
    }
    case VT_STEPVARS_FIXED_SYSPRIO:
      return field_int(v, _fixed_sysprio);
    default:
      if (is_limit(id)) {
        // Must stay the same mapping as in fetch. Offset 24 gives _limits[12][0], the hard step
        // CPU limit.
        int n = id - VT_STEPVARS_LIMITS;
        return field_int64(v, _limits[n / 2][n % 2]);
      }
      return unknown_field(*this, id, "virtual int StepVars::do_insert(VT_Specification, Element*)");
  }
}

namespace {

// The companions of a named partition back to their defaults, when one was named.
void reset_partition_companions(StepVars& v) {
  // An empty name means that no partition is set. Connection, rotation and requirements chosen
  // without a partition then survive a later size or shape request.
  if (v.kt_partition().length() == 0) return;
  v.set_kt_connection(StepVars::KT_MESH);
  v.set_flags(v.flags() | StepVars::KT_ROTATE);
  v.set_kt_requirements(string());
}

}  // namespace

// Size, shape and partition are three ways to ask for the same thing, so the latest accepted
// request clears the other two. A count of 0 or less is refused before anything changes, because 0
// is the stored mark for no size.
bool StepVars::request_kt_size(int32_t n) {
  if (n <= 0) return false;
  set_kt_size(n);
  set_kt_shape(0, 0, 0);
  // Has to come before the partition name is cleared, since the reset looks at that name to decide
  // whether there is anything to undo.
  reset_partition_companions(*this);
  set_kt_partition(string());
  return true;
}

bool StepVars::request_kt_shape(const char* text) {
  std::vector<int32_t> dims;
  // The count is tested first, so dims is indexed only when three values were reported. Each must
  // be at least 1, as 0, 0, 0 stands for no shape.
  if (parseDimension(text, dims) != 3 || dims[0] < 1 || dims[1] < 1 || dims[2] < 1) return false;
  set_kt_shape(dims[0], dims[1], dims[2]);
  // Drops an earlier size request; the partition and its companions go next, in the same order as
  // in request_kt_size.
  set_kt_size(0);
  reset_partition_companions(*this);
  set_kt_partition(string());
  return true;
}

bool StepVars::request_kt_connection(int32_t c) {
  // Only these three values pass; with another one the connection stays as it was.
  if (c != KT_TORUS && c != KT_MESH && c != KT_PREFER_TORUS) return false;
  set_kt_connection(c);
  return true;
}

bool StepVars::request_kt_partition(const string& name) {
  // An empty name would read as no partition at all, so it is refused and the current request is
  // kept.
  if (name.length() == 0) return false;
  set_kt_partition(name);
  set_kt_size(0);
  set_kt_shape(0, 0, 0);
  // Here the companions are set to their defaults unconditionally, even if no partition was named
  // before. Order matters to a caller: a connection, rotation or requirement requested before the
  // partition is overwritten, while one requested after it holds.
  set_kt_connection(KT_MESH);
  set_flags(flags() | KT_ROTATE);
  set_kt_requirements(string());
  return true;
}

void StepVars::request_kt_rotate(bool allowed) {
  // Changes the one rotation bit and carries the other flags over unchanged.
  set_flags(allowed ? flags() | KT_ROTATE : flags() & ~KT_ROTATE);
}

bool StepVars::request_kt_requirements(const string& r) {
  // Empty text does not clear the requirements; it is refused and the earlier text remains.
  // Clearing happens through the size, shape and partition requests.
  if (r.length() == 0) return false;
  set_kt_requirements(r);
  return true;
}

bool StepVars::request_kt_partition_type(int32_t t) {
  // The cast lets one comparison cover both ends: -1 becomes 4294967295 and fails just like a
  // value above the last type.
  if (static_cast<uint32_t>(t) > KT_HTC_LINUX_SMP) return false;
  set_kt_partition_type(t);
  return true;
}

// Splits the words at spaces and tabs and replaces the whole list instead of adding to it. Names
// are taken as written, with duplicates kept and the order preserved.
bool StepVars::request_kt_user_list(const char* words) {
  SimpleVector<string> users(0, 5);
  // A null pointer is treated as empty text, which ends in the refusal below.
  const std::string list(words ? words : "");
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t')) ++i;
    size_t e = i;
    while (e < list.size() && list[e] != ' ' && list[e] != '\t') ++e;
    // After trailing blanks e equals i, so no empty name is added. A text of blank, u1, tab, u2,
    // blank gives exactly the two names u1 and u2.
    if (e > i) users.insert(string(list.substr(i, e - i).c_str()));
    i = e;
  }
  // The member is replaced only once at least one name was found, so a blank text leaves the
  // previous list alone.
  if (users.size() == 0) return false;
  _kt_user_list = users;
  return true;
}

// Adds an increment to a wall clock limit and caps the result at the value for unlimited: 3600
// plus 600 gives 4200, while 2147483000 plus 1000 gives 2147483647. A limit already above that
// value is answered with -1. A limit equal to it stays unlimited whatever the increment.
int64_t StepVars::extend_wall_clock_limit(int64_t limit, int64_t increment) {
  constexpr int64_t unlimited = 2147483647;
  if (limit > unlimited) return -1;
  // A negative increment yields unlimited and does not shorten the limit. Testing it first also
  // keeps INT64_MAX - increment from overflowing, and the second test catches a sum too large for
  // int64_t before it is formed.
  if (increment < 0 || limit > INT64_MAX - increment) return unlimited;
  const int64_t sum = limit + increment;
  // Reached only with a negative limit that the increment does not lift to 0: -100 plus 40 returns
  // -60. So -1 can also be an ordinary sum, for example from -1 plus 0.
  if (sum < 0) return sum;
  return sum > unlimited ? unlimited : sum;
}
