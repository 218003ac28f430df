#include "client/DisplayRecord.h"

#include <stdio.h>
#include <string.h>

void set_disp_rec(DISPLAY_RECORD* column, const char* header, int set, int id, int width) {
  column->header = header;
  column->set = set;
  column->id = id;
  column->width = width;
}

void resize_disp_rec(DISPLAY_RECORD* column, int n) {
  int sign = column->width < 0 ? -1 : 1;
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
  char conv[48];
  int w = column->width;
  const char* minus = right ? "" : "-";
  if (w > 0)
    snprintf(conv, sizeof conv, "%%%s%d.%ds", minus, w, w);
  else if (w < 0)
    snprintf(conv, sizeof conv, "%%%s%ds", minus, w == -2147483647 - 1 ? 2147483647 : -w);
  else
    snprintf(conv, sizeof conv, "%%%ss", minus);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  dprintfToBuf(out, 3, conv, text ? text : "");
#pragma GCC diagnostic pop
}

void print_separator(string& out, DISPLAY_RECORD* column, const char* piece) {
  int64_t mag = column->width < 0 ? -static_cast<int64_t>(column->width) : column->width;
  out = piece;
  for (int64_t i = 1; i < mag; ++i) out += piece;
}
