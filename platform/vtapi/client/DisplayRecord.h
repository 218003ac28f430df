// DISPLAY_RECORD: one output column of a table: its heading (default text and catalog
// set and id) and its width rule. A positive width pads and cuts to exactly that width, a
// negative one pads to its magnitude and never cuts, 0 prints the text unchanged.
#pragma once

#include "core/string.h"

struct DISPLAY_RECORD {
  const char* header;
  int set;
  int id;
  int width;
};

void set_disp_rec(DISPLAY_RECORD* column, const char* header, int set, int id, int width);
// The width's magnitude becomes the larger of it and |n| (or the text's length); its sign
// is kept, 0 counting as positive.
void resize_disp_rec(DISPLAY_RECORD* column, int n);
void resize_disp_rec(DISPLAY_RECORD* column, const char* text);
// out becomes text placed in the column, left-aligned when right is 0.
void print_with_width(string& out, DISPLAY_RECORD* column, const char* text, int right);
// out becomes piece repeated |width| times (once when that is below 2).
void print_separator(string& out, DISPLAY_RECORD* column, const char* piece);
