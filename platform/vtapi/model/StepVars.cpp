#include "model/StepVars.h"

#include "model/FieldRouting.h"

namespace {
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
};
const int registered = (register_specification_names(names, sizeof names / sizeof names[0]),
                        register_type_name(VT_TYPE_STEPVARS, "StepVars"), 1);

const VT_Specification fields[] = {VT_STEPVARS_GROUP,           VT_STEPVARS_CLASS,
                                   VT_STEPVARS_WALL_CLOCK_HARD, VT_STEPVARS_WALL_CLOCK_SOFT,
                                   VT_STEPVARS_FLAGS,           VT_STEPVARS_START_DATE,
                                   VT_STEPVARS_BLOCKING,        VT_STEPVARS_USER_PRIORITY,
                                   VT_STEPVARS_ACCOUNT,         VT_STEPVARS_INPUT,
                                   VT_STEPVARS_OUTPUT,          VT_STEPVARS_ERROR,
                                   VT_STEPVARS_ENVIRONMENT,     VT_STEPVARS_EXECUTABLE,
                                   VT_STEPVARS_ARGUMENTS,       VT_STEPVARS_IMAGE_SIZE,
                                   VT_STEPVARS_LARGE_PAGE};
}  // namespace

StepVars::StepVars() { (void)registered; }

StepVars::~StepVars() = default;

int StepVars::encode(VtStream& s) {
  return route_fields(*this, s, fields, sizeof fields / sizeof fields[0],
                      "virtual int StepVars::encode(VtStream&)");
}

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
    default:
      return nullptr;
  }
}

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
      if (!field_int(v, i) || i < LARGE_PAGE_N || i > LARGE_PAGE_M) return 0;
      _large_page = i;
      return 1;
    default:
      return unknown_field(*this, id, "virtual int StepVars::do_insert(VT_Specification, Element*)");
  }
}
