/*
 * Writes and reads a list of machine and status pairs in three layouts, chosen by the entry point
 * (route or routeFastPath) and by the peer's protocol version. Each writer sends the list mode
 * ahead of the members, because the reader must know whether to clear, merge or only update before
 * the first member arrives. Members travel as key, machine, status, and the key alone decides
 * which existing member is read into. The stream carries two shared settings, _list_mode and
 * _locate_override, which the writers read and the code saves and restores around nested routing.
 */
#include "client/RoutedMachineList.h"

#include <string.h>

#include <memory>

#include "core/Element.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/FieldRouting.h"

namespace {
const SpecificationName names[] = {
    {VT_ATTRLIST_ITEMS, "AttributedListItems"},
    {VT_ATTRLIST_MODE, "AttributedListMode"},
    {VT_ATTRLIST_LOCATE, "AttributedListLocate"},
};
// The comma expression runs the registration during static initialisation and then gives the
// constant its value of 1.
const int registered = (register_specification_names(names, sizeof names / sizeof names[0]), 1);

const char* const kEncode = "virtual int AttributedList<VtMachine, Status>::encode(VtStream&)";
const char* const kDecode = "virtual int AttributedList<VtMachine, Status>::decode(VT_Specification, VtStream&)";
const char* const kFastPath = "virtual int AttributedList<VtMachine, Status>::decodeFastPath(VtStream&)";

int route_int_element(VtStream& s, int value) {
  Element* e = Element::allocate_int(value);
  int r = e->route(s);
  e->deallocate();
  return r;
}

// The end mark is a string element like a machine key, so the reader fetches both with the same
// call and tells them apart by text.
int route_terminator(VtStream& s) {
  Element* t = Element::allocate_string(ENDOFATTRIBUTEDLIST);
  int r = t->route(s);
  t->deallocate();
  return r;
}

// The flag the writer sends: the list's own for an override of 2, else 0 or 1.
int flag_value(int override_value, int own) { return override_value == 2 ? own : (override_value != 0 ? 1 : 0); }

// A member written with its key, its machine and its status (when it has one).
int write_member(VtStream& s, VtMachine& m, Status* status, bool fast) {
  Element* key = RoutedMachineList::machineKey(m);
  int r = key->route(s);
  key->deallocate();
  // The fast layout puts the sub type as a bare int between key and machine; decodeFastPath reads
  // it at that very place.
  if (r && fast) {
    int sub = m.sub_type();
    r = xdr_int(s.xdr(), &sub);
  }
  if (r) r = fast ? m.routeFastPath(s) : s.route(static_cast<Element&>(m));
  if (r && status) r = fast ? status->routeFastPath(s) : s.route(static_cast<Element&>(*status));
  return r;
}
}  // namespace

RoutedMachineList::~RoutedMachineList() { (void)registered; }

AttributedMachineSet::~AttributedMachineSet() = default;

Element* RoutedMachineList::machineKey(VtMachine& m) { return Element::allocate_string(m.name()); }

int RoutedMachineList::machineMatches(VtMachine& m, Element* key) {
  if (key == nullptr || key->type() != VT_TYPE_STRING) return 0;
  string name;
  key->to_string(name);
  return m.nameCompare(name) == 0;
}

VtMachine* RoutedMachineList::locateMachine(Element& key) {
  if (key.type() != VT_TYPE_STRING) return nullptr;
  string name;
  key.to_string(name);
  Machine* m = Machine::find_machine(name.c_str());
  VtMachine* vm = dynamic_cast<VtMachine*>(m);
  // The caller gets null for a machine of another class and could not release it, so the reference
  // from the lookup is given back here.
  if (m && !vm) m->rel_ref("RoutedMachineList::locateMachine");
  return vm;
}

VtMachine* RoutedMachineList::allocateMachine(Element& key) {
  if (key.type() != VT_TYPE_STRING) return nullptr;
  string name;
  key.to_string(name);
  if (!Machine::validName(name.c_str())) return nullptr;
  Machine* m = Machine::allocate();
  VtMachine* vm = dynamic_cast<VtMachine*>(m);
  // Machine::allocate may yield some other kind of machine. That object is dropped and a VtMachine
  // made directly, since the list holds no other type.
  if (!vm) {
    delete m;
    vm = new VtMachine();
  }
  vm->set_name(name);
  return vm;
}

// The caller passes the type to test, because the full form checks type() and the fast path
// sub_type(). The text must match in length too: the mark has 24 characters, sizeof less the
// closing zero byte, so a longer name that merely begins with it remains a key.
int RoutedMachineList::isTerminator(Element& key, int type) {
  if (type != VT_TYPE_STRING) return 0;
  string text;
  key.to_string(text);
  return text.length() == static_cast<int>(sizeof(ENDOFATTRIBUTEDLIST) - 1) &&
         memcmp(text.c_str(), ENDOFATTRIBUTEDLIST, sizeof(ENDOFATTRIBUTEDLIST) - 1) == 0;
}

// Empties the list from the front. When remove does not take the member, the link is cut by hand,
// so each pass still makes progress and the loop can end.
void RoutedMachineList::removeAll() {
  while (count() > 0) {
    AttributedAssociation* a = list().head ? list().head->element : nullptr;
    if (a == nullptr || !remove(a->object)) {
      // A member without a machine: take the link out and release what it holds.
      AttributedAssociation* first = list().delete_first();
      if (first) {
        if (first->attribute) first->attribute->rel_ref(__PRETTY_FUNCTION__);
        if (first->object) first->object->rel_ref(__PRETTY_FUNCTION__);
        delete first;
      }
    }
  }
}

// A linear walk that returns the first member whose machine has the key's name. Members without a
// machine are passed over.
RoutedMachineList::AttributedAssociation* RoutedMachineList::findMatch(Element* key) {
  cursor_t cur = nullptr;
  while (AttributedAssociation* a = list().next(cur))
    if (a->object && machineMatches(*a->object, key)) return a;
  return nullptr;
}

// The locate flag decides where the machine comes from. With it set, an unknown name fails the
// read; without it, a fresh record is made for a valid name. On return the member is already in
// the list, so a later failure while reading its data leaves it there.
RoutedMachineList::AttributedAssociation* RoutedMachineList::newMember(Element& key, const char* label) {
  VtMachine* m = _locate ? locateMachine(key) : allocateMachine(key);
  if (m == nullptr) {
    string name;
    key.to_string(name);
    dprintfx(D_ALWAYS, "%s: %s: no machine for the key \"%s\".\n", dprintf_command(), label, name.c_str());
    return nullptr;
  }
  cursor_t cur = nullptr;
  insert_last(m, new Status(), cur);
  if (_locate) m->rel_ref(label);   // the list holds its own reference now
  return cur->element;
}

// The list holds a counted reference on a status, which removeAll gives up when it releases a
// member by hand. A status added outside insert_last must therefore take its reference here.
void RoutedMachineList::giveStatus(AttributedAssociation* a) {
  if (a->attribute) return;
  a->attribute = new Status();
  a->attribute->get_ref(__PRETTY_FUNCTION__);
}

// ---- full form ----

int RoutedMachineList::route(VtStream& s) {
  if (!s.decoding()) return Context::route(s);
  // Decoding the mode item overwrites the stream's mode, so the earlier one is put back, even when
  // the read fails. A stream at MERGE that reads a list sent as UPDATE_ONLY is at MERGE again
  // afterwards.
  int mode = s._list_mode;
  int r = Context::route(s);
  s._list_mode = mode;
  return r;
}

// An override of 2 means "use the list's own flag". The incoming override is taken once and set to
// 2 while the members are written, so it applies to this list and not to lists nested inside them,
// and it is restored at the end.
int RoutedMachineList::encode(VtStream& s) {
  int saved = s._locate_override;
  s._locate_override = 2;
  // A peer at 99 or lower gets no locate item, so its fields open with 2002 where a peer at 100
  // sees 2003 first.
  if (peer_protocol_version() > 99) {
    // The outcome of the locate item does not decide the result.
    if (saved == 2) {
      if (route_variable(s, VT_ATTRLIST_LOCATE))
        dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(VT_ATTRLIST_LOCATE),
                 static_cast<long>(VT_ATTRLIST_LOCATE), kEncode);
      else
        dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                 specification_name(VT_ATTRLIST_LOCATE), static_cast<long>(VT_ATTRLIST_LOCATE), kEncode);
    } else {
      int code = VT_ATTRLIST_LOCATE;
      if (xdr_int(s.xdr(), &code)) route_int_element(s, saved != 0 ? 1 : 0);
    }
  }
  // The mode must precede the items, since decode acts on it, clearing the list for REPLACE,
  // before it reads a member.
  int code = VT_ATTRLIST_MODE;
  int r = xdr_int(s.xdr(), &code) && route_int_element(s, s._list_mode);
  code = VT_ATTRLIST_ITEMS;
  xdr_int(s.xdr(), &code);
  cursor_t cur = nullptr;
  while (r && cur != list().tail) {
    AttributedAssociation* a = list().next(cur);
    // A member without a machine ends the walk but is no error: r stays set, so the terminator
    // still follows and the reader can finish.
    if (a == nullptr || a->object == nullptr) break;
    if (machineEnableRoute(*a->object) != 1) continue;
    cursor_t at = cur;
    if (!find(*a->object, at)) break;
    r = write_member(s, *a->object, at->element->attribute, false);
  }
  if (r) r = route_terminator(s);
  s._locate_override = saved;
  return r;
}

// Handles one item per call. The mode item leaves its value on the stream, where the later items
// call picks it up; other items go to the base class. Members read before a failure stay in the
// list.
int RoutedMachineList::decode(VT_Specification id, VtStream& s) {
  if (id == VT_ATTRLIST_MODE) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) return 0;
    int mode = 0;
    e->to_int(mode);
    Context::discard(e);
    s._list_mode = mode;
    if (mode == VtStream::REPLACE) removeAll();
    return 1;
  }
  if (id != VT_ATTRLIST_ITEMS) return Context::decode(id, s);
  Element* key = nullptr;
  int r = Element::route_decode(s, key) && key != nullptr;
  // One copy serves the whole loop, so every member is merged by the same rule whatever reading a
  // member does to the stream.
  int mode = s._list_mode;
  while (r) {
    if (isTerminator(*key, key->type())) {
      Context::discard(key);
      return 1;
    }
    AttributedAssociation* a = nullptr;
    // Take a list of n1 and n2 that receives n2 and n3. REPLACE has already emptied it and ends
    // with n2, n3; MERGE ends with n1, n2, n3; UPDATE_ONLY ends with n1, n2.
    if (mode == VtStream::MERGE || mode == VtStream::UPDATE_ONLY) a = findMatch(key);
    if (a == nullptr && mode == VtStream::UPDATE_ONLY) {
      // A machine the list does not hold: its data is read and dropped.
      std::unique_ptr<VtMachine> m(new VtMachine());
      std::unique_ptr<Status> st(new Status());
      Element* tm = m.get();
      Element* ts = st.get();
      r = Element::route_decode(s, tm) && Element::route_decode(s, ts);
    } else {
      if (a == nullptr) a = newMember(*key, kDecode);
      if (a == nullptr) {
        r = 0;
      } else {
        giveStatus(a);
        // Given a non-null pointer, route_decode reads into that object, so a matched member keeps
        // its machine and status objects and only their contents change.
        Element* tm = a->object;
        r = Element::route_decode(s, tm);
        Element* ts = a->attribute;
        if (r) r = Element::route_decode(s, ts);
      }
    }
    Context::discard(key);
    // Cleared so that a failed read of the next key cannot lead to a second discard of this one
    // after the loop.
    key = nullptr;
    if (!r) return 0;
    r = Element::route_decode(s, key) && key != nullptr;
  }
  if (key) Context::discard(key);
  return 0;
}

Element* RoutedMachineList::fetch(VT_Specification id) {
  if (id == VT_ATTRLIST_LOCATE) return Element::allocate_int(_locate);
  const char* sig = "virtual Element* AttributedList<VtMachine, Status>::fetch(VT_Specification)";
  dprintfx(0x81, 31, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n", dprintf_command(), sig,
           specification_name(id), static_cast<long>(id));
  dprintfx(0x81, 31, 4, "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
           dprintf_command(), sig, specification_name(id), static_cast<long>(id));
  return nullptr;
}

// Takes over value and discards it whatever the id. An id other than the locate flag changes
// nothing yet still returns 1.
int RoutedMachineList::insert(VT_Specification id, Element* value) {
  if (id == VT_ATTRLIST_LOCATE && value != nullptr) {
    int v = 0;
    value->to_int(v);
    _locate = v;
  }
  Context::discard(value);
  return 1;
}

// ---- fast path ----

int RoutedMachineList::routeFastPath(VtStream& s) {
  if (s.encoding()) return encodeFastPath(s);
  if (s.decoding()) return decodeFastPath(s);
  return 0;
}

// Sends bare ints, flag first and then mode, in the order decodeFastPath reads them. With _locate
// 1, an override of 2 sends 1 and an override of 0 sends 0.
int RoutedMachineList::writeFlagAndMode(VtStream& s, int locate_override, bool with_locate) {
  int r = 1;
  if (with_locate) {
    int v = flag_value(locate_override, _locate);
    r = xdr_int(s.xdr(), &v);
  }
  if (r) {
    int v = s._list_mode;
    r = xdr_int(s.xdr(), &v);
  }
  return r;
}

int RoutedMachineList::encodeFastPath(VtStream& s) {
  // For two members, a peer at 200 gets flag, mode, the members and a terminator; a peer at 199
  // gets flag, mode, the count 2 and the members, with nothing after them.
  if (peer_protocol_version() <= 199) return encodeFastPathToPreQuorin(s);
  int saved = s._locate_override;
  s._locate_override = 2;
  int r = writeFlagAndMode(s, saved, true);
  cursor_t cur = nullptr;
  while (r && cur != list().tail) {
    AttributedAssociation* a = list().next(cur);
    // Here a member without a machine is skipped and the walk goes on, unlike in the full form.
    if (a == nullptr || a->object == nullptr || machineEnableRoute(*a->object) != 1) continue;
    r = write_member(s, *a->object, a->attribute, true);
  }
  if (r) r = route_terminator(s);
  s._locate_override = saved;
  return r;
}

int RoutedMachineList::encodeFastPathToPreQuorin(VtStream& s) {
  int saved = s._locate_override;
  s._locate_override = 2;
  int r = writeFlagAndMode(s, saved, peer_protocol_version() > 99);
  // The members sent, gathered first so that their count goes before them.
  UiList<VtMachine> machines;
  UiList<Status> statuses;
  UiList<VtMachine>::cursor_t mc = nullptr;
  UiList<Status>::cursor_t sc = nullptr;
  cursor_t cur = nullptr;
  while (cur != list().tail) {
    AttributedAssociation* a = list().next(cur);
    if (a == nullptr || a->object == nullptr || machineEnableRoute(*a->object) != 1) continue;
    // Both lists grow together, a null status included, so that the two cursors below stay paired.
    // Counting the gathered machines rather than the list keeps skipped members out of the count
    // the reader relies on.
    machines.insert_last(a->object, mc);
    statuses.insert_last(a->attribute, sc);
  }
  if (r) {
    int n = machines.count;
    r = xdr_int(s.xdr(), &n);
  }
  mc = nullptr;
  sc = nullptr;
  while (r && mc != machines.tail) {
    VtMachine* m = machines.next(mc);
    Status* st = statuses.next(sc);
    r = write_member(s, *m, st, true);
  }
  machines.destroy();
  statuses.destroy();
  s._locate_override = saved;
  return r;
}

int RoutedMachineList::decodeFastPath(VtStream& s) {
  int peer = peer_protocol_version();
  XDR* x = s.xdr();
  // The writer leaves the flag out for a peer at 99 or lower.
  if (peer > 99 && !xdr_int(x, &_locate)) {
    s._list_mode = VtStream::MERGE;
    return 0;
  }
  int mode = VtStream::MERGE;
  if (!xdr_int(x, &mode)) {
    s._list_mode = VtStream::MERGE;
    return 0;
  }
  s._list_mode = mode;
  if (mode == VtStream::REPLACE) removeAll();
  int total = 0;
  bool counted = peer <= 199;
  if (counted) {
    if (!xdr_int(x, &total) || total < 0) return 0;
    // With a count of 0 nothing follows, not even a terminator, so trying to read a key would run
    // past the list.
    if (total == 0) return 1;
  }
  for (int n = 0;;) {
    Element* key = nullptr;
    if (!Element::route_decode(s, key) || key == nullptr) return 0;
    if (isTerminator(*key, key->sub_type())) {
      Context::discard(key);
      return 1;
    }
    int sub_type = 0;
    // The sub type has to be taken off the stream here, or the machine's data would be read from
    // the wrong place.
    int r = xdr_int(x, &sub_type);
    AttributedAssociation* a = nullptr;
    if (r && (mode == VtStream::MERGE || mode == VtStream::UPDATE_ONLY)) a = findMatch(key);
    if (r && a == nullptr && mode == VtStream::UPDATE_ONLY) {
      std::unique_ptr<VtMachine> m(new VtMachine());
      std::unique_ptr<Status> st(new Status());
      r = m->routeFastPath(s) && st->routeFastPath(s);
    } else if (r) {
      if (a == nullptr) a = newMember(*key, kFastPath);
      if (a) giveStatus(a);
      r = a != nullptr && a->object->routeFastPath(s) && a->attribute->routeFastPath(s);
    }
    Context::discard(key);
    if (!r) return 0;
    // With a total of 2, the first member makes n 1 and the loop goes on; the second makes it 2
    // and the read ends without looking for a terminator.
    if (counted && ++n >= total) return 1;
  }
}
