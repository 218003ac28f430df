/*
 * Moves a node to and from a stream and gives access to its single values by field id. Encoding
 * writes those values from a table, then the tasks, machines and resource requests, each behind
 * its own id; decode uses that id to pick the matching reader. A node read from a stream must also
 * pass verify_content before route reports success. Static initialisation registers the type, so
 * the context factory can create nodes.
 */
#include "model/Node.h"

#include "core/ContextFactory.h"
#include "model/FieldRouting.h"
#include "model/MachineList.h"
#include "core/VtStream.h"

namespace {
const SpecificationName names[] = {
    {VT_NODE_INDEX, "NodeIndex"},
    {VT_NODE_MIN_INSTANCES, "NodeMinInstances"},
    {VT_NODE_MAX_INSTANCES, "NodeMaxInstances"},
    {VT_NODE_INITIATOR_COUNT, "NodeInitiatorCount"},
    {VT_NODE_TASKS, "NodeTasks"},
    {VT_NODE_MACHINES, "NodeMachines"},
    {VT_NODE_RESOURCE_REQS, "NodeResourceReqs"},
    {VT_NODE_REQUIREMENTS, "NodeRequirements"},
    {VT_NODE_TOTAL_TASKS, "NodeTotalTasks"},
    {VT_NODE_PREFERENCES, "NodePreferences"},
    {VT_NODE_NAME, "NodeName"},
    {VT_NODE_NODE_RESOURCE_REQS, "NodeNodeResourceReqs"},
    {VT_NODE_HOSTLIST_INDEX, "NodeHostListIndex"},
};
// Holds single values only. Tasks, machines and both resource request members are left out because
// encode writes them itself after these, so a new single-value field needs an entry here as well
// as in fetch and do_insert.
const VT_Specification fields[] = {VT_NODE_INDEX, VT_NODE_MIN_INSTANCES, VT_NODE_MAX_INSTANCES,
                                   VT_NODE_INITIATOR_COUNT, VT_NODE_REQUIREMENTS,
                                   VT_NODE_TOTAL_TASKS, VT_NODE_PREFERENCES,
                                   VT_NODE_NAME, VT_NODE_HOSTLIST_INDEX};

Context* alloc_node() { return new Node(); }

// The comma expression runs the three registrations during static initialisation; the 1 is merely
// the value left for the constant.
const int registered = (register_specification_names(names, sizeof names / sizeof names[0]),
                        register_type_name(VT_TYPE_NODE, "Node"),
                        context_factory().add_context_allocator(VT_TYPE_NODE, &alloc_node), 1);
}  // namespace

std::atomic<uint64_t> Node::_text_stamps{0};

Node::Node() { (void)registered; }

Node::~Node() {
  // A node that goes away gives back what its resolutions held.
  for (int i = 0; i < _resolved.size(); ++i) {
    // The amount is given back before the reference, since rel_ref may free the resource.
    _resolved[i].resource->decreaseRequirement(_resolved[i].amount);
    _resolved[i].resource->rel_ref("Node::resolved");
  }
}

int Node::encode(VtStream& s) {
  if (!route_fields(*this, s, fields, sizeof fields / sizeof fields[0], "virtual int Node::encode(VtStream&)"))
    return 0;
  // From here each member is written as its id followed by its content. The ids must be the ones
  // decode switches on, and any failed write ends the encoding with 0.
  int code = VT_NODE_TASKS;
  if (!xdr_int(s.xdr(), &code) || !_tasks.route(s)) return 0;
  code = VT_NODE_MACHINES;
  if (!xdr_int(s.xdr(), &code) || !route_machine_list(s, _machines)) return 0;
  code = VT_NODE_RESOURCE_REQS;
  if (!xdr_int(s.xdr(), &code) || !_resource_reqs.route(s)) return 0;
  code = VT_NODE_NODE_RESOURCE_REQS;
  return xdr_int(s.xdr(), &code) && _node_resource_reqs.route(s);
}

int Node::decode(VT_Specification id, VtStream& s) {
  switch (id) {
    case VT_NODE_TASKS:
      return _tasks.route(s);
    case VT_NODE_MACHINES:
      return route_machine_list(s, _machines);
    case VT_NODE_RESOURCE_REQS:
      return _resource_reqs.route(s);
    case VT_NODE_NODE_RESOURCE_REQS:
      return _node_resource_reqs.route(s);
    default:
      return Context::decode(id, s);
  }
}

void Node::addTask(Task* t) {
  if (!t) return;
  // The index is the count before insertion, so numbering starts at 0: with three tasks present,
  // the new one gets 3.
  t->set_index(_tasks.count());
  ContextList<Task>::cursor_t cur = nullptr;
  _tasks.insert_last(t, cur);
}

void Node::addMachine(VtMachine* m, int32_t instances) {
  NodeMachineUsage* u = new NodeMachineUsage();
  u->set_machineCount(instances);
  machine_list_t::cursor_t cur = nullptr;
  // The list takes over the usage record, as in route_machine_list, which releases its own hold on
  // the attribute before the same call.
  _machines.insert_last(m, u, cur);
}

int Node::removeMachine(VtMachine* m) { return _machines.remove(m); }

// Returns a newly allocated element that the caller has to deallocate, or null for an id that is
// not a single value, such as VT_NODE_TASKS.
Element* Node::fetch(VT_Specification id) {
  switch (id) {
    case VT_NODE_INDEX:
      return Element::allocate_int(_index);
    case VT_NODE_MIN_INSTANCES:
      return Element::allocate_int(_min_instances);
    case VT_NODE_MAX_INSTANCES:
      return Element::allocate_int(_max_instances);
    case VT_NODE_INITIATOR_COUNT:
      return Element::allocate_int(_initiator_count);
    case VT_NODE_REQUIREMENTS:
      return Element::allocate_string(_requirements);
    case VT_NODE_TOTAL_TASKS:
      return Element::allocate_int(_total_tasks);
    case VT_NODE_PREFERENCES:
      return Element::allocate_string(_preferences);
    case VT_NODE_NAME:
      return Element::allocate_string(_name);
    case VT_NODE_HOSTLIST_INDEX:
      return Element::allocate_int(_hostlist_index);
    default:
      return nullptr;
  }
}

int Node::do_insert(VT_Specification id, Element* v) {
  switch (id) {
    case VT_NODE_INDEX:
      return field_int(v, _index);
    case VT_NODE_MIN_INSTANCES:
      return field_int(v, _min_instances);
    case VT_NODE_MAX_INSTANCES:
      return field_int(v, _max_instances);
    case VT_NODE_INITIATOR_COUNT:
      return field_int(v, _initiator_count);
    case VT_NODE_REQUIREMENTS: {
      const int written = field_string(v, _requirements);
      // A new stamp is drawn whatever field_string returns, so a changed stamp means an insert was
      // tried, not that the text differs. Preferences work the same way.
      _requirements_stamp = new_text_stamp();
      return written;
    }
    case VT_NODE_TOTAL_TASKS:
      return field_int(v, _total_tasks);
    case VT_NODE_PREFERENCES: {
      const int written = field_string(v, _preferences);
      _preferences_stamp = new_text_stamp();
      return written;
    }
    case VT_NODE_NAME:
      return field_string(v, _name);
    case VT_NODE_HOSTLIST_INDEX:
      return field_int(v, _hostlist_index);
    default:
      return unknown_field(*this, id, "virtual int Node::do_insert(VT_Specification, Element*)");
  }
}

int Node::verify_content() {
  // A maximum below zero is caught by the first tests together: the minimum must be at least 0 and
  // no larger than the maximum. Instances 2..4 pass and 5..4 fail. MAX_INSTANCES itself is
  // allowed, MAX_HOST_LIST_INDEX is not, and a host list index of -1 is accepted.
  return _index >= 0 && _min_instances >= 0 && _min_instances <= _max_instances &&
         _max_instances <= MAX_INSTANCES && _initiator_count >= 0 &&
         _initiator_count <= MAX_INSTANCES && _total_tasks >= 0 && _total_tasks <= MAX_INSTANCES &&
         _hostlist_index >= -1 && _hostlist_index < MAX_HOST_LIST_INDEX;
}

int Node::route(VtStream& s) {
  int r = Context::route(s);
  // The check has to follow Context::route, which fills the fields in when decoding. Encoding
  // skips it, so a node built in this process is written without a range test.
  if (r && s.decoding() && !verify_content()) {
    dprintfx(D_ALWAYS, "%s: A node with index %d and instances %d..%d, %d tasks each, refused.\n",
             dprintf_command(), _index, _min_instances, _max_instances, _initiator_count);
    return 0;
  }
  return r;
}

Element* Node::key() { return Element::allocate_int(_index); }

int Node::matches(Element* key) {
  int32_t i = 0;
  // The result of field_int is tested first, so a key that yields no integer matches nothing, not
  // even the node with index 0, the value i starts with.
  return field_int(key, i) && i == _index;
}
