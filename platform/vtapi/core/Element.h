// Element: the routable value base that every routed object inherits.
#pragma once

#include <cstdint>

#include "core/Specification.h"
#include "core/string.h"

class VtStream;
class GenericVector;
class Context;
class NameRef;
struct ELEM;
template <class T>
class Vector;

enum Operator {
  OP_PLUS,
  OP_MINUS,
  OP_MULTIPLY,
  OP_DIVIDE,
  OP_MODULO,
  OP_LT,
  OP_LE,
  OP_GT,
  OP_GE,
  OP_EQ,
  OP_NE,
  OP_AND,
  OP_OR,
  OP_NOT,
};

class Element {
 public:
  virtual ~Element() = default;
  virtual int type() const = 0;
  virtual int sub_type() const { return type(); }
  virtual const char* type_name() const { return type_to_string(sub_type()); }
  virtual string& to_string(string& s) const;
  // Conversions: 1 with the value stored, 0 (argument untouched) when not convertible.
  virtual int to_int(int&) const { return 0; }
  virtual int to_int64(int64_t&) const { return 0; }
  virtual int to_float(double&) const { return 0; }
  virtual int to_vector(GenericVector&) const { return 0; }
  virtual int to_ELEM(ELEM*&) const { return 0; }
  // Frees a value element; records override it (a shared record is never freed as a value).
  virtual void deallocate() { delete this; }
  // Writes or reads this element in its element form (type code, then value).
  virtual int route(VtStream& s) = 0;
  virtual Element* arithmetic(Element*, Operator) { return nullptr; }
  virtual Element* logical(Element*, Operator) { return nullptr; }
  virtual Element* unary_plus() { return nullptr; }
  virtual Element* unary_minus() { return nullptr; }
  virtual Element* unary_not() { return nullptr; }
  virtual Element* eval(Vector<Context*>&) { return nullptr; }
  virtual Element* copy() { return this; }
  virtual void clear() = 0;

  static Element* allocate_int(int v);
  static Element* allocate_int64(int64_t v);
  static Element* allocate_float(double v);
  static Element* allocate_string(const string& s);
  static Element* allocate_string(const char* s);

  // Reads one element. Into a null pointer: a new element of the type read (records through
  // the ContextFactory); a null element leaves the pointer null. Into an element: its value
  // or fields are read into it. A type that does not match the target, an unknown code or a
  // record the factory cannot make fail the read (0); on failure a new element is freed and
  // the pointer is left null. Returns 1 or 0.
  static int route_decode(VtStream& s, Element*& e);

 protected:
  // Type code of the element form: writes sub_type(); when reading, takes the code (or the
  // one route_decode has already read) and answers 1 only when it is this element's.
  int route_type_code(VtStream& s);
};
