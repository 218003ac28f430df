/*
 * Carries a task's four integer fields between the object and a stream, and refuses a task whose
 * received values are out of range. The field table drives encode(), while fetch() and do_insert()
 * translate between field ids and members. route() adds the range check on top of the base class
 * routing, and key() with matches() identifies a task by its index. Type name, field names and
 * allocator are registered when the file's statics are initialized.
 */
#include "model/Task.h"

#include "core/ContextFactory.h"
#include "model/FieldRouting.h"
#include "model/Node.h"
#include "core/VtStream.h"

namespace {
const SpecificationName names[] = {
    {VT_TASK_INDEX, "TaskIndex"},
    {VT_TASK_INSTANCES, "TaskInstances"},
    {VT_TASK_TYPE, "TaskType"},
    {VT_TASK_DSTG_NODE, "TaskDstgNode"},
};
// The ids encode() hands to route_fields(); a new field needs an entry here besides its cases in
// fetch() and do_insert().
const VT_Specification fields[] = {VT_TASK_INDEX, VT_TASK_INSTANCES, VT_TASK_TYPE, VT_TASK_DSTG_NODE};

Context* alloc_task() { return new Task(); }

const int registered = (register_specification_names(names, sizeof names / sizeof names[0]),
                        register_type_name(VT_TYPE_TASK, "Task"),
                        context_factory().add_context_allocator(VT_TYPE_TASK, &alloc_task), 1);
}  // namespace

Task::Task() { (void)registered; }

Task::~Task() = default;

int Task::encode(VtStream& s) {
  return route_fields(*this, s, fields, sizeof fields / sizeof fields[0],
                      "virtual int Task::encode(VtStream&)");
}

Element* Task::fetch(VT_Specification id) {
  switch (id) {
    case VT_TASK_INDEX:
      return Element::allocate_int(_index);
    case VT_TASK_INSTANCES:
      return Element::allocate_int(_instances);
    case VT_TASK_TYPE:
      return Element::allocate_int(_type);
    case VT_TASK_DSTG_NODE:
      return Element::allocate_int(_dstg_node);
    default:
      return nullptr;
  }
}

int Task::do_insert(VT_Specification id, Element* v) {
  switch (id) {
    case VT_TASK_INDEX:
      return field_int(v, _index);
    case VT_TASK_INSTANCES:
      return field_int(v, _instances);
    case VT_TASK_TYPE:
      return field_int(v, _type);
    case VT_TASK_DSTG_NODE:
      return field_int(v, _dstg_node);
    default:
      return unknown_field(*this, id, "virtual int Task::do_insert(VT_Specification, Element*)");
  }
}

int Task::verify_content() {
  return _index >= 0 && _instances >= 0 && _instances <= Node::MAX_INSTANCES &&
         _dstg_node >= DSTG_NODE_ANY && _dstg_node <= DSTG_NODE_ALL;
}

Element* Task::key() { return Element::allocate_int(_index); }

// The conversion result is tested first: i starts at 0, so a key that is not an integer would
// otherwise match the task with index 0.
int Task::matches(Element* key) {
  int32_t i = 0;
  return field_int(key, i) && i == _index;
}

int Task::route(VtStream& s) {
  int r = Context::route(s);
  // Only decoded values are checked, after the base class has stored them. A refused task
  // therefore still holds the bad values, and the caller has to heed the 0.
  if (r && s.decoding() && !verify_content()) {
    dprintfx(D_ALWAYS, "%s: A task with index %d and %d instances refused.\n", dprintf_command(), _index,
             _instances);
    return 0;
  }
  return r;
}
