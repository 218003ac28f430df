// Routing of a list of machines with an attribute record each (a node's machines with
// their usage, a step's machines with their status): the member count (XDR int, at most
// GenericVector::max_routed_count), then per member the machine's name (XDR string) and
// the attribute in the element form. A reader finds each machine in the machine
// directory: a name the directory does not know, or an attribute of another type,
// fails the read. A read replaces the list.
//
// Two records name machines this directory cannot know (unknown_machines_of):
// - a step record of another cluster's start order (the remote job start, route word code
//   VT_ROUTE_REMOTE_START_CODE) lists that cluster's machines: a valid name is filed in the
//   directory as it is read;
// - a job query answer (transaction code 31 or 147) lists the machines of a scale-across
//   step's other clusters: a valid name it does not know is kept as a name only, a record
//   of that name outside the directory (name_only_machine).
#pragma once

#include <memory>

#include "core/Element.h"
#include "log/Printer.h"
#include "model/VtMachine.h"
#include "core/VtStream.h"
#include "util/AttributedList.h"
#include "core/SimpleVector.h"

inline constexpr int VT_ROUTE_REMOTE_START_CODE = 109;

// What a machine list read from s does with a name the directory does not know.
enum UnknownMachines { UNKNOWN_REFUSED, UNKNOWN_FILED, UNKNOWN_NAME_ONLY };
UnknownMachines unknown_machines_of(const VtStream& s);
// A machine record of a valid name, not filed in the directory, with one reference for the
// caller; null for a name that is no host name.
VtMachine* name_only_machine(const char* name);

template <class Attribute>
int route_machine_list(VtStream& s, AttributedList<VtMachine, Attribute>& list) {
  typedef typename AttributedList<VtMachine, Attribute>::AttributedAssociation assoc_t;
  if (s.encoding()) {
    int32_t n = list.count();
    if (!xdr_int(s.xdr(), &n)) return 0;
    typename AttributedList<VtMachine, Attribute>::cursor_t cur = nullptr;
    while (assoc_t* a = list.list().next(cur)) {
      string name = a->object ? a->object->name() : string("");
      if (!s.route(name) || !s.route(static_cast<Element* const&>(a->attribute))) return 0;
    }
    return 1;
  }
  if (!s.decoding()) return 0;
  int32_t n = 0;
  if (!xdr_int(s.xdr(), &n)) return 0;
  if (n < 0 || n > GenericVector::max_routed_count) {
    dprintfx(D_ALWAYS, "%s: a list of %d machines refused.\n", dprintf_command(), n);
    return 0;
  }
  while (list.count() > 0) list.remove(list.list().head->element->object);
  for (int32_t i = 0; i < n; ++i) {
    string name;
    if (!s.route(name)) return 0;
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    std::unique_ptr<Element> owner(e);
    Attribute* attr = dynamic_cast<Attribute*>(e);
    if (!attr) {
      dprintfx(D_ALWAYS, "%s: machine %s listed with an attribute of type %d.\n", dprintf_command(),
               name.c_str(), e ? e->sub_type() : VT_TYPE_NULL);
      return 0;
    }
    const UnknownMachines unknown = unknown_machines_of(s);
    Machine* m = unknown == UNKNOWN_FILED ? Machine::get_machine(name.c_str()) : Machine::find_machine(name.c_str());
    if (!m && unknown == UNKNOWN_NAME_ONLY) m = name_only_machine(name.c_str());
    VtMachine* vm = dynamic_cast<VtMachine*>(m);
    if (!vm) {
      if (m) m->rel_ref("route_machine_list");
      dprintfx(D_ALWAYS, "%s: machine \"%s\" of a list is not known.\n", dprintf_command(), name.c_str());
      return 0;
    }
    typename AttributedList<VtMachine, Attribute>::cursor_t cur = nullptr;
    owner.release();
    list.insert_last(vm, attr, cur);
    vm->rel_ref("route_machine_list");
  }
  return 1;
}
