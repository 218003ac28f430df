// RoutedMachineList: the machines of a step, each with the step's status there, in the
// routed form the commands read (docs/wire.md, "Routed machine lists"): a full form inside
// the record's framing, a fast path, and a counted fast path for peers below 200. Decoding
// merges into the members the list already has as the stream's list mode says.
#pragma once

#include <cstdint>

#include "core/Context.h"
#include "model/Status.h"
#include "model/VtMachine.h"
#include "util/AttributedList.h"

enum : int32_t {
  VT_ATTRLIST_ITEMS = 2001,
  VT_ATTRLIST_MODE = 2002,
  VT_ATTRLIST_LOCATE = 2003,
};

// Ends the members of the full form and of the fast path.
inline constexpr char ENDOFATTRIBUTEDLIST[] = ".end of attributed list.";

class RoutedMachineList : public AttributedList<VtMachine, Status> {
 public:
  // locate nonzero: decoded members name machines of the machine directory; 0: each
  // decoded member gets a machine record of its own.
  explicit RoutedMachineList(int32_t locate = 0) : _locate(locate) {}
  ~RoutedMachineList() override;

  const char* type_name() const override { return "AttributedList<VtMachine, Status>"; }
  int route(VtStream& s) override;
  int encode(VtStream& s) override;
  int decode(VT_Specification id, VtStream& s) override;
  Element* fetch(VT_Specification id) override;
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int insert(VT_Specification id, Element* value) override;
  int routeFastPath(VtStream& s) override;

  virtual int encodeFastPath(VtStream& s);
  virtual int decodeFastPath(VtStream& s);
  virtual int encodeFastPathToPreQuorin(VtStream& s);

  int32_t locate() const { return _locate; }
  void set_locate(int32_t l) { _locate = l; }

  // The member contract the routing asks of a machine: its key (a string element of its
  // name, which the caller frees), whether a key names it, whether it is sent.
  static Element* machineKey(VtMachine& m);
  static int machineMatches(VtMachine& m, Element* key);
  static int machineEnableRoute(VtMachine&) { return 1; }
  // The directory's machine a key names, with one reference for the caller, or null.
  static VtMachine* locateMachine(Element& key);
  // A new machine record (not filed) named by the key, or null for a key without a name.
  static VtMachine* allocateMachine(Element& key);

 private:
  void removeAll();
  AttributedAssociation* findMatch(Element* key);
  // The member for a key that matches none: from the directory or new. Null on failure.
  AttributedAssociation* newMember(Element& key, const char* label);
  // A member read into needs a status to read into.
  static void giveStatus(AttributedAssociation* a);
  int writeFlagAndMode(VtStream& s, int locate_override, bool with_locate);
  static int isTerminator(Element& key, int type);

  int32_t _locate;
};

// The same list under its own class name: the machines of a cluster attribute.
class AttributedMachineSet : public RoutedMachineList {
 public:
  explicit AttributedMachineSet(int32_t locate = 0) : RoutedMachineList(locate) {}
  ~AttributedMachineSet() override;
  const char* type_name() const override { return "AttributedSet<VtMachine, Status>"; }
};
