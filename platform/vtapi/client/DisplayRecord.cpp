/*
 * Fits text into table columns by the width rule in each DISPLAY_RECORD. A caller sets a column,
 * may widen it to the longest text it will show, then prints cells and a separator of the same
 * width.
 */
#include "client/DisplayRecord.h"

#include <stdio.h>
#include <string.h>

#include <string>

void set_disp_rec(DISPLAY_RECORD* column, const char* header, int set, int id, int width) {
  column->header = header;
  column->set = set;
  column->id = id;
  column->width = width;
}

void resize_disp_rec(DISPLAY_RECORD* column, int n) {
  int sign = column->width < 0 ? -1 : 1;
  // The magnitude is taken in 64 bits because negating the smallest int would overflow an int.
  int64_t mag = column->width < 0 ? -static_cast<int64_t>(column->width) : column->width;
  int64_t want = n < 0 ? -static_cast<int64_t>(n) : n;
  if (want > mag) mag = want;
  if (mag > 0x7fffffff) mag = 0x7fffffff;
  column->width = sign * static_cast<int>(mag);
}

void resize_disp_rec(DISPLAY_RECORD* column, const char* text) {
  size_t len = text ? strlen(text) : 0;
  resize_disp_rec(column, len > 0x7fffffff ? 0x7fffffff : static_cast<int>(len));
}

void print_with_width(string& out, DISPLAY_RECORD* column, const char* text, int right) {
  // As printf's "%-w.ws" (w > 0: cut and padded), "%-|w|s" (w < 0: padded) and "%s" (w 0);
  // right-justified without the minus.
  const char* t = text ? text : "";
  const int64_t w = column->width;
  size_t len = strlen(t);
  // A positive width alone cuts. At width 8, "0123456789" shrinks to 8 characters with no padding,
  // while "ab" keeps 2 and gets 6 blanks.
  if (w > 0 && len > static_cast<size_t>(w)) len = static_cast<size_t>(w);
  const int64_t mag = w == -2147483647 - 1 ? 2147483647 : (w < 0 ? -w : w);
  const size_t pad = static_cast<size_t>(mag) > len ? static_cast<size_t>(mag) - len : 0;
  std::string cell;
  cell.reserve(len + pad);
  if (right) cell.append(pad, ' ');
  cell.append(t, len);
  if (!right) cell.append(pad, ' ');
  out.assign(cell.data(), static_cast<int>(cell.size()));
}

void print_separator(string& out, DISPLAY_RECORD* column, const char* piece) {
  int64_t mag = column->width < 0 ? -static_cast<int64_t>(column->width) : column->width;
  out = piece;
  // Counting starts at 1 because out already holds one piece.
  for (int64_t i = 1; i < mag; ++i) out += piece;
}
