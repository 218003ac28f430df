/*
 * Keeps a text in the object's own buffer while it fits and in a heap array once it does not. _ptr
 * points to whichever is in use, has room for _cap characters plus a terminator, and holds a zero
 * at _len. Constructors start from the empty inline state and, like assign and the += operators,
 * add text through append, which calls reserve for room. The rest of the code builds on this:
 * searching, trimming, comparing, hashing and formatting.
 */
#include "core/string.h"

#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/SimpleVector.h"
#include "log/Printer.h"

string::string() : _ptr(_buf), _len(0), _cap(INLINE_CAPACITY) { _buf[0] = 0; }

string::string(const char* s) : string() {
  if (s) append(s, static_cast<int>(strlen(s)));
}

string::string(const char* s, int len) : string() {
  if (s && len > 0) append(s, len);
}

string::string(const string& s) : string() { append(s._ptr, s._len); }

void string::take_heap(string& s) {
  _ptr = s._ptr;
  _len = s._len;
  _cap = s._cap;
  // s must point back to its own buffer, or both destructors would free the same block.
  s._ptr = s._buf;
  s._len = 0;
  s._cap = INLINE_CAPACITY;
  s._buf[0] = 0;
}

string::string(string&& s) noexcept : string() {
  if (s.on_heap()) {
    take_heap(s);
  } else {
    // Inline text has to be copied, since a taken pointer would lead into s itself. The extra byte
    // is the terminator.
    memcpy(_buf, s._buf, s._len + 1);
    _len = s._len;
  }
}

string::string(int value) : string() {
  // The longest int, -2147483648, needs 11 characters and a terminator.
  char b[16];
  int n = snprintf(b, sizeof b, "%d", value);
  append(b, n);
}

string::string(int64_t value) : string() {
  char b[24];
  int n = snprintf(b, sizeof b, "%" PRId64, value);
  append(b, n);
}

string::~string() {
  if (on_heap()) delete[] _ptr;
}

string& string::operator=(const string& s) {
  if (this != &s) assign(s._ptr, s._len);
  return *this;
}

string& string::operator=(string&& s) noexcept {
  if (this == &s) return *this;
  if (s.on_heap()) {
    // take_heap overwrites _ptr, so a block held here has to be freed first.
    if (on_heap()) delete[] _ptr;
    take_heap(s);
  } else {
    // At most 23 characters, which fit any capacity, so nothing is allocated and noexcept holds.
    assign(s._ptr, s._len);
  }
  return *this;
}

string& string::operator=(const char* s) {
  if (!s) {
    clear();
    return *this;
  }
  // s may point into this string.
  string tmp(s);
  return *this = static_cast<string&&>(tmp);
}

string& string::assign(const char* s, int len) {
  if (len <= 0 || !s) {
    clear();
    return *this;
  }
  // A source inside this text is copied out first, because the reset below writes into it:
  // assigning the first 2 characters of "abc" to itself would otherwise lose the 'a'.
  if (s >= _ptr && s <= _ptr + _len) {
    string tmp(s, len);
    return *this = static_cast<string&&>(tmp);
  }
  _len = 0;
  _ptr[0] = 0;
  append(s, len);
  return *this;
}

// Keeps a heap block and its capacity for the next text.
void string::clear() {
  _len = 0;
  _ptr[0] = 0;
}

void string::reserve(int cap) {
  if (cap <= _cap) return;
  // At least doubles, so repeated appends copy less often: from 23, a need of 24 gives 46 and a
  // need of 100 gives 100.
  int ncap = _cap * 2 > cap ? _cap * 2 : cap;
  char* p = new char[ncap + 1];
  memcpy(p, _ptr, _len + 1);
  if (on_heap()) delete[] _ptr;
  _ptr = p;
  _cap = ncap;
}

void string::append(const char* s, int len) {
  if (len <= 0) return;
  // Growing may free the block that s points into, so the piece is copied first. Appending a
  // 20-character text to itself needs 40, more than 23, and takes this path; without growth the
  // memmove below is enough.
  if (s >= _ptr && s <= _ptr + _len && _len + len > _cap) {
    string tmp(s, len);
    append(tmp._ptr, tmp._len);
    return;
  }
  reserve(_len + len);
  memmove(_ptr + _len, s, len);
  _len += len;
  _ptr[_len] = 0;
}

string& string::operator+=(const string& s) {
  append(s._ptr, s._len);
  return *this;
}

string& string::operator+=(const char* s) {
  if (s) append(s, static_cast<int>(strlen(s)));
  return *this;
}

string& string::operator+=(char c) {
  append(&c, 1);
  return *this;
}

string& string::operator+=(int value) { return *this += string(value); }

string& string::operator+=(int64_t value) { return *this += string(value); }

int string::find(char c, int from) const {
  for (int i = from < 0 ? 0 : from; i < _len; ++i)
    if (_ptr[i] == c) return i;
  return -1;
}

int string::rfind(char c) const {
  for (int i = _len - 1; i >= 0; --i)
    if (_ptr[i] == c) return i;
  return -1;
}

// A start below 0 counts as 0, one at or past the end gives an empty text, and a negative count
// means the rest. For "abcdef", position 4 and count 10 give "ef".
string string::substr(int pos, int count) const {
  if (pos < 0) pos = 0;
  if (pos >= _len) return string();
  int n = _len - pos;
  if (count >= 0 && count < n) n = count;
  return string(_ptr + pos, n);
}

string& string::strip() {
  // The range b to e shrinks from both sides and ends up empty for all-blank text. isspace needs
  // the unsigned cast, as negative char values are not valid arguments.
  int b = 0, e = _len;
  while (b < e && isspace(static_cast<unsigned char>(_ptr[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(_ptr[e - 1]))) --e;
  if (b > 0) memmove(_ptr, _ptr + b, e - b);
  _len = e - b;
  _ptr[_len] = 0;
  return *this;
}

// "a/b/c" cut at '/' becomes "a/b".
string& string::strtrunc(char c) {
  int i = rfind(c);
  if (i >= 0) {
    _len = i;
    _ptr[_len] = 0;
  }
  return *this;
}

string& string::margin(int n) {
  if (n < 1 || _len == 0) return *this;
  string out;
  const string pad = string(std::string(static_cast<size_t>(n), ' ').c_str());
  int at = 0;
  while (at < _len) {
    int nl = find('\n', at);
    // The newline stays with its line. With n = 2, "a\nb\n" becomes "  a\n  b\n": after the last
    // newline at equals _len, so no padding follows it.
    int end = nl < 0 ? _len : nl + 1;
    out += pad;
    out.append(_ptr + at, end - at);
    at = end;
  }
  *this = std::move(out);
  return *this;
}

size_t string::hash() const {
  // FNV-1a
  uint64_t h = 1469598103934665603ULL;
  for (int i = 0; i < _len; ++i) {
    h ^= static_cast<unsigned char>(_ptr[i]);
    h *= 1099511628211ULL;
  }
  return static_cast<size_t>(h);
}

string operator+(const string& a, const string& b) {
  string r(a);
  r += b;
  return r;
}

string operator+(const string& a, const char* b) {
  string r(a);
  r += b;
  return r;
}

string operator+(const char* a, const string& b) {
  string r(a);
  r += b;
  return r;
}

string operator+(const string& a, int b) {
  string r(a);
  r += b;
  return r;
}

string operator+(const string& a, int64_t b) {
  string r(a);
  r += b;
  return r;
}

// Compares the common length as unsigned bytes; on a tie the shorter text sorts first, so "ab"
// comes before "abc".
static int compare(const string& a, const string& b) {
  int n = a.length() < b.length() ? a.length() : b.length();
  int c = memcmp(a.data(), b.data(), n);
  if (c != 0) return c;
  return a.length() < b.length() ? -1 : a.length() > b.length() ? 1 : 0;
}

bool operator==(const string& a, const string& b) {
  return a.length() == b.length() && memcmp(a.data(), b.data(), a.length()) == 0;
}
// Compares only up to the first zero byte, unlike the form above, and treats null as the empty
// text.
bool operator==(const string& a, const char* b) { return strcmpx(a.c_str(), b ? b : "") == 0; }
bool operator!=(const string& a, const string& b) { return !(a == b); }
bool operator!=(const string& a, const char* b) { return !(a == b); }
bool operator<(const string& a, const string& b) { return compare(a, b) < 0; }
bool operator>(const string& a, const string& b) { return compare(a, b) > 0; }
bool operator<=(const string& a, const string& b) { return compare(a, b) <= 0; }
bool operator>=(const string& a, const string& b) { return compare(a, b) >= 0; }

int strcmpx(const char* a, const char* b) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  return strcmp(a, b);
}

string& dprintfToBuf(string& out, uint64_t, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Formatted in full before out changes, so the arguments may point into out's own text.
  std::string text = vformat_text(fmt, ap);
  va_end(ap);
  out.assign(text.data(), static_cast<int>(text.size()));
  return out;
}

string& dprintfToBuf(string& out, uint64_t, int set, int number, const char* default_fmt, ...) {
  const char* fmt = Printer::catalog_text(set, number);
  va_list ap;
  // va_start names the last fixed parameter even when the catalog text is used. That text must
  // therefore take the same arguments as default_fmt.
  va_start(ap, default_fmt);
  std::string text = vformat_text(fmt ? fmt : default_fmt, ap);
  va_end(ap);
  out.assign(text.data(), static_cast<int>(text.size()));
  return out;
}

// Joins entries until the next would pass the bound, which leaves out the terminator; a bound of 0
// or less means no limit. With "ab", "cd", "e", separator "," and bound 5 the result is "ab,cd".
// The caller releases it with free(); a null list gives null, an empty one an allocated empty
// text.
char* VectorStringToChar4(const SimpleVector<string>* list, const char* sep, int bound) {
  if (!list) return nullptr;
  const size_t sep_len = sep ? strlen(sep) : 0;
  std::string out;
  for (int i = 0; i < list->size(); ++i) {
    const string& entry = (*list)[i];
    const size_t more = (i > 0 ? sep_len : 0) + static_cast<size_t>(entry.length());
    if (bound > 0 && out.size() + more > static_cast<size_t>(bound)) break;
    if (i > 0 && sep_len) out.append(sep, sep_len);
    out.append(entry.c_str(), static_cast<size_t>(entry.length()));
  }
  return strdup(out.c_str());
}
