// The system's own string: up to 23 characters inline, longer texts on the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

class string {
 public:
  static constexpr int INLINE_CAPACITY = 23;

  string();
  string(const char* s);                 // null gives the empty string
  string(const char* s, int len);
  string(const string& s);
  string(string&& s) noexcept;
  explicit string(int value);            // decimal text
  explicit string(int64_t value);
  ~string();

  string& operator=(const string& s);
  string& operator=(string&& s) noexcept;
  string& operator=(const char* s);

  string& operator+=(const string& s);
  string& operator+=(const char* s);
  string& operator+=(char c);
  string& operator+=(int value);         // decimal
  string& operator+=(int64_t value);

  const char* c_str() const { return _ptr; }
  const char* data() const { return _ptr; }
  int length() const { return _len; }
  int len() const { return _len; }
  bool empty() const { return _len == 0; }
  char operator[](int i) const { return _ptr[i]; }
  char& operator[](int i) { return _ptr[i]; }

  void clear();
  // Sets the content to len bytes at s.
  string& assign(const char* s, int len);
  // Position of the first (last) c, or -1.
  int find(char c, int from = 0) const;
  int rfind(char c) const;
  string substr(int pos, int count = -1) const;
  // Removes leading and trailing white space.
  string& strip();
  // Cuts the text back to its last c (that c removed); unchanged without a c.
  string& strtrunc(char c);
  // Puts n blanks before every line (the first, and each one after a newline that more
  // text follows); an empty text and n below 1 leave it unchanged.
  string& margin(int n);

  size_t hash() const;

 private:
  void reserve(int cap);
  void append(const char* s, int len);
  bool on_heap() const { return _ptr != _buf; }
  // Takes over s's heap text (this holds none) and leaves s empty and inline.
  void take_heap(string& s);

  char* _ptr;
  int _len;
  int _cap;   // bytes available for characters, not counting the terminator
  char _buf[INLINE_CAPACITY + 1];
};

string operator+(const string& a, const string& b);
string operator+(const string& a, const char* b);
string operator+(const char* a, const string& b);
string operator+(const string& a, int b);
string operator+(const string& a, int64_t b);

bool operator==(const string& a, const string& b);
bool operator==(const string& a, const char* b);
bool operator!=(const string& a, const string& b);
bool operator!=(const string& a, const char* b);
bool operator<(const string& a, const string& b);
bool operator>(const string& a, const string& b);
bool operator<=(const string& a, const string& b);
bool operator>=(const string& a, const string& b);

// strcmp that accepts null pointers (null sorts before every text, equal to null).
int strcmpx(const char* a, const char* b);

template <>
struct std::hash<::string> {
  size_t operator()(const ::string& s) const noexcept { return s.hash(); }
};

// Formats into out (replacing its content); the flags are not tested. The catalog form takes
// the text of (set, number) from the message catalog, else default_fmt.
string& dprintfToBuf(string& out, uint64_t flags, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
string& dprintfToBuf(string& out, uint64_t flags, int set, int number, const char* default_fmt, ...);
