/*
 * Creates value elements and carries an element over an XDR stream in either direction. When
 * reading into a null pointer, route_decode takes the type code off the stream, creates a matching
 * object, leaves the code pending on the stream and calls the object's route. route_type_code
 * takes that pending code, or reads one itself when none is pending, and refuses a type that does
 * not match.
 */
#include "core/Element.h"

#include "core/Context.h"
#include "core/ValueElement.h"
#include "log/Printer.h"
#include "core/VtStream.h"

string& Element::to_string(string& s) const {
  s.clear();
  return s;
}

Element* Element::allocate_int(int v) { return new ElementInt(v); }
Element* Element::allocate_int64(int64_t v) { return new ElementInt64(v); }
Element* Element::allocate_float(double v) { return new ElementFloat(v); }
Element* Element::allocate_string(const string& s) { return new ElementString(s); }
Element* Element::allocate_string(const char* s) { return new ElementString(string(s)); }

int Element::route_type_code(VtStream& s) {
  if (s.encoding()) {
    int code = sub_type();
    return xdr_int(s.xdr(), &code);
  }
  if (!s.decoding()) return 0;
  int code = 0;
  // The pending code is tried first: route_decode has already consumed those bytes, so reading
  // again would take the start of the value as a type code.
  if (!s.take_pending_type(code) && !xdr_int(s.xdr(), &code)) return 0;
  if (code == sub_type() || code == type()) return 1;
  dprintfx(D_ROUTE, "%s: element of type %d read into an element of type %d (%s).\n",
           dprintf_command(), code, sub_type(), type_name());
  return 0;
}

int Element::route_decode(VtStream& s, Element*& e) {
  // Writing a null pointer fails with 0; no null code is put on the stream.
  if (!s.decoding()) return e ? e->route(s) : 0;
  if (e) return e->route(s);

  int code = 0;
  if (!xdr_int(s.xdr(), &code)) return 0;
  Element* n = nullptr;
  switch (code) {
    case VT_TYPE_NULL:
      // A null element is a successful read that leaves e null.
      return 1;
    case VT_TYPE_INT:
      n = new ElementInt();
      break;
    case VT_TYPE_INT64:
      n = new ElementInt64();
      break;
    case VT_TYPE_FLOAT:
      n = new ElementFloat();
      break;
    case VT_TYPE_STRING:
      n = new ElementString();
      break;
    case VT_TYPE_END:
      n = new ElementEnd();
      break;
    case VT_TYPE_ARRAY:
      n = new ElementArray();
      break;
    default:
      n = Context::allocate_context(code);
      if (!n) {
        dprintfx(D_ALWAYS, "%s: Unable to create an element of type %d (%s) from a stream.\n",
                 dprintf_command(), code, type_to_string(code));
        return 0;
      }
      break;
  }
  // The new element reads its body; its own type check refuses a factory object of
  // another type.
  s.set_pending_type(code);
  int ok = n->route(s);
  int leftover;
  s.take_pending_type(leftover);   // in case a route did not take it
  if (!ok) {
    delete n;
    return 0;
  }
  // e is set only after the whole body was read, so a failed read leaves it null.
  e = n;
  return 1;
}
