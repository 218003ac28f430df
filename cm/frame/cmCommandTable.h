// The transaction codes the central manager accepts: code, the name its command table
// shows, and the class whose CommandDriver<T>::run handles it. Several codes share one
// class (the remote forms and their plain twins, 31 and 147); 19 and 23 share one name.
#pragma once

#include <cstdint>

struct cmCommandRow {
  int32_t code;
  const char* name;
  const char* handler_class;
};

class cmCommandTable {
 public:
  static constexpr int ROWS = 66;
  static constexpr int32_t LARGEST_CODE = 206;
  static const cmCommandRow rows[ROWS];
  // The row of a code, or null when the central manager does not accept it.
  static const cmCommandRow* find(int32_t code);
};
