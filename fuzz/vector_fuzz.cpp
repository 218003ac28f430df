// Counted forms read from a peer: Vector of ints, unsigned ints, 64-bit values, strings and
// bit arrays, the routable standard containers of values and of records, and the plain
// values (string, opaque buffer, bit vector). Settings bits 2 to 4 choose the form.
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "core/BitArray.h"
#include "model/Node.h"
#include "util/RoutableContainer.h"
#include "util/Vector.h"

namespace {

// Decodes one object of a form picked by three bits of the input's first byte, then encodes
// whatever was read into a fresh stream. The enumerators are the values of those bits: a first
// byte of 0x18 gives (24 >> 2) & 7 = 6, RECORD_CONTAINER. The eight forms use up the three bits,
// and the seeds pass the same names, so a new order changes what saved inputs mean.
enum Form { INTS, UINTS, INT64S, STRINGS, BITARRAYS, VALUE_CONTAINER, RECORD_CONTAINER, PLAIN };

using NodePtrs = RoutablePtrContainer<std::vector<Node*>, Node>;

// Drops the reference on each node the read left in the container; slots may be null. Clearing
// afterwards leaves no pointers to released nodes.
void release(NodePtrs& nodes) {
  for (Node* n : nodes)
    if (n) n->rel_ref("fuzz");
  nodes.clear();
}

// Reads one object of the form from the record, then writes what was read.
template <class T>
void read_write(VtStream& s, T& v) {
  // The result is ignored on purpose of coverage: an object left partly filled by a failed read is
  // written too.
  v.route(s);
  VtStream w;
  v.route(w);
}

void read_plain(VtStream& s) {
  string text;
  datum d;
  BitVector bits;
  // Reading stops at the first value that fails, yet all three are written below, the unread ones
  // as constructed.
  if (s.route(text) && s.route(d)) bits.route(s);
  VtStream w;
  w.route(text);
  w.route(d);
  bits.route(w);
  // Comes last because the write above still uses the buffer.
  datum_free(d);
}

void read_form(int form, VtStream& s) {
  switch (form) {
    case INTS: {
      Vector<int> v;
      read_write(s, v);
      break;
    }
    case UINTS: {
      Vector<unsigned int> v;
      read_write(s, v);
      break;
    }
    case INT64S: {
      Vector<unsigned long long> v;
      read_write(s, v);
      break;
    }
    case STRINGS: {
      Vector<string> v;
      read_write(s, v);
      break;
    }
    case BITARRAYS: {
      Vector<BitArray> v;
      read_write(s, v);
      break;
    }
    case VALUE_CONTAINER: {
      RoutableContainer<std::vector<int>, int> v;
      read_write(s, v);
      break;
    }
    case RECORD_CONTAINER: {
      NodePtrs v;
      read_write(s, v);
      // Only this form holds pointers, so only it needs a release, after the write has used the
      // nodes.
      release(v);
      break;
    }
    default:
      read_plain(s);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  vtfuzz::set_peer(vtfuzz::peer_version(data[0]));
  VtStream s(data + 1, size - 1);
  // The form is read only if the record opens; the stream check runs either way.
  if (s.skiprecord()) read_form((data[0] >> 2) & 7, s);
  vtfuzz::check_stream(s);
  // Keeps this input's peer version from carrying over to the next run in the process.
  vtfuzz::set_peer(0);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  const int v = VT_PROTOCOL_VERSION;
  using vtfuzz::settings;
  seeds.add("ints", settings(v, INTS), [](VtStream& s) {
    Vector<int> x(4, 5);
    for (int i : {3, -1, 0, 1 << 30}) x.insert(i);
    return x.route(s);
  });
  seeds.add("uints", settings(v, UINTS), [](VtStream& s) {
    Vector<unsigned int> x;
    x.insert(7u);
    x.insert(0xFFFFFFFFu);
    return x.route(s);
  });
  seeds.add("int64s", settings(v, INT64S), [](VtStream& s) {
    Vector<unsigned long long> x;
    x.insert(1ull << 40);
    x.insert(3);
    return x.route(s);
  });
  seeds.add("strings", settings(v, STRINGS), [](VtStream& s) {
    Vector<string> x;
    x.insert(string("alpha"));
    x.insert(string(""));
    x.insert(string("a longer text of a few words"));
    return x.route(s);
  });
  seeds.add("bitarrays", settings(v, BITARRAYS), [](VtStream& s) {
    Vector<BitArray> x;
    BitArray a(40);
    // Bit 33 lies beyond the first 32, and 40 is no multiple of 32.
    a.set(0);
    a.set(33);
    x.insert(a);
    x.insert(BitArray(3));
    return x.route(s);
  });
  seeds.add("value-container", settings(v, VALUE_CONTAINER), [](VtStream& s) {
    RoutableContainer<std::vector<int>, int> x;
    x.push_back(5);
    x.push_back(-5);
    return x.route(s);
  });
  seeds.add("record-container", settings(v, RECORD_CONTAINER), [](VtStream& s) {
    // These nodes live on the stack, so the container is not passed to release.
    Node a, b;
    b.set_index(1);
    NodePtrs x;
    x.push_back(&a);
    x.push_back(nullptr);
    x.push_back(&b);
    return x.route(s);
  });
  seeds.add("plain", settings(v, PLAIN), [](VtStream& s) {
    string text("host.example");
    char bytes[] = "opaque\1\2\3";
    datum d;
    d.dptr = bytes;
    // Counts the terminating zero as well: 6 letters, 3 control bytes and 1 make 10.
    d.dsize = sizeof bytes;
    BitVector bits(70);
    // The last valid index of 70 bits.
    bits.set(69);
    return s.route(text) && s.route(d) && bits.route(s);
  });
}
