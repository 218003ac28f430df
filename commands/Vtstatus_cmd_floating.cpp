/*
 * Produces the floating resource table in separate passes: read the resources into heap rows, sort
 * them, measure the columns, then print heading, separator and rows. schedule_by_resources_list is
 * rebuilt first because the star on a name depends on it. Column widths live in the shared
 * dispRecs table, so the width flag has to be raised before that table is reset, and measuring has
 * to come after the reset.
 */
#include "commands/Vtstatus_cmd_floating.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "client/ArgList.h"
#include "client/CmFile.h"
#include "client/DisplayRecord.h"
#include "client/VtCQuery.h"
#include "commands/Vtstatus_cmd_globals.h"
#include "log/Printer.h"

namespace {

// Totals above this widen the number columns.
constexpr uint64_t LARGE_TOTAL = 10000000000000ULL;
// Names longer than this are cut unless -W is given.
constexpr size_t NAME_WIDTH = 30;

// The cluster's SCHEDULE_BY_RESOURCES names as a new list (empty when it gives none).
SimpleVector<string>* scheduled_names(void* cluster) {
  // The caller owns the returned list. A null cluster or a failed read gives an empty list rather
  // than null, so look-ups need no null check.
  SimpleVector<string>* list = new SimpleVector<string>(0, 5);
  char** names = nullptr;
  if (cluster && vt_get_data(cluster, VT_CLUSTER_SCHEDULED_RESOURCES, &names) == 0 && names) {
    for (char** p = names; *p; ++p) list->insert(string(*p));
    free_strings(names);
  }
  return list;
}

// The displayed name: "*" marks a name not in SCHEDULE_BY_RESOURCES, "-" a cut.
std::string displayed_name(const char* name, bool scheduled, bool wide) {
  const size_t n = strlen(name);
  if (!scheduled) {
    // The star takes a column: 29 characters plus "*" just fill 30, while a name of 30 becomes its
    // first 28 plus "-*", again 30.
    if (n < NAME_WIDTH || wide) return std::string(name) + "*";
    return std::string(name, NAME_WIDTH - 2) + "-*";
  }
  // Without a star 30 characters stay whole; 31 become the first 29 plus "-".
  if (n > NAME_WIDTH && !wide) return std::string(name, NAME_WIDTH - 1) + "-";
  return name;
}

const char* header_text(const DISPLAY_RECORD& column) {
  const char* t = Printer::catalog_text(column.set, column.id);
  return t ? t : column.header;
}

void free_rows(std::vector<CLUSTER_RES*>& rows) {
  // Names come from strdup and rows from calloc, hence free and not delete.
  for (CLUSTER_RES* r : rows) {
    free(r->name);
    free(r);
  }
  rows.clear();
}

// Drops the rows read so far, so one unreadable resource means no table at all, just the message
// and exit code 1.
void data_error(std::vector<CLUSTER_RES*>& rows) {
  free_rows(rows);
  dprintfx(0x83, 15, 109,
           "%1$s: 2512-300 Program encountered an error while processing data received from the central manager.\n",
           MyName);
  set_rc(1);
}

}  // namespace

void GetScheduleByResourcesList(void* cluster) {
  // Deleting null is harmless on the first call; later calls invalidate pointers into the previous
  // list.
  delete schedule_by_resources_list;
  schedule_by_resources_list = scheduled_names(cluster);
}

int CmpNoCase(const string& a, const string& b) { return strcasecmp(a.c_str(), b.c_str()); }

int Comp_CLUSTER_RES(const void* a, const void* b) {
  // qsort passes the addresses of the array's elements, which are themselves pointers, hence the
  // double indirection.
  const CLUSTER_RES* x = *static_cast<CLUSTER_RES* const*>(a);
  const CLUSTER_RES* y = *static_cast<CLUSTER_RES* const*>(b);
  if (!x || !y || !x->name || !y->name) return 0;
  return strcmpx(x->name, y->name);
}

void ProcessClusterResourceInfo(void* cluster) {
  GetScheduleByResourcesList(cluster);
  const bool wide = W_option != 0;
  bool footnote = false;
  std::vector<CLUSTER_RES*> rows;
  void* resource = nullptr;
  if (vt_get_data(cluster, VT_CLUSTER_FIRST_FLOATING, &resource) != 0) resource = nullptr;
  while (resource) {
    CLUSTER_RES* row = static_cast<CLUSTER_RES*>(calloc(1, sizeof(CLUSTER_RES)));
    if (!row) OutOfMemory();
    char* name = nullptr;
    // The row is not in rows yet, so it is freed here; after the push_back below, data_error frees
    // it.
    if (vt_get_data(resource, VT_FLOATING_NAME, &name) != 0 || !name) {
      free(row);
      return data_error(rows);
    }
    // Looked up by the full name, before any cut or star changes it.
    const bool scheduled = schedule_by_resources_list->find(string(name), &CmpNoCase) != 0;
    if (!scheduled) footnote = true;
    row->name = strdup(displayed_name(name, scheduled, wide).c_str());
    free(name);
    if (!row->name) OutOfMemory();
    rows.push_back(row);
    if (vt_get_data(resource, VT_FLOATING_TOTAL, &row->total) != 0 ||
        vt_get_data(resource, VT_FLOATING_AVAILABLE, &row->available) != 0)
      return data_error(rows);
    if (vt_get_data(cluster, VT_CLUSTER_NEXT_FLOATING, &resource) != 0) resource = nullptr;
  }
  // Has to run before init_default_disp_recs, which turns the flag into width 20.
  for (const CLUSTER_RES* r : rows)
    if (r->total > LARGE_TOTAL) F_resource_larger = 1;
  if (rows.empty()) {
    dprintfx(0x83, 15, 106, "%1$s: No floating consumable resource is defined in this Vantrel cluster.\n", MyName);
    return;
  }

  // Holds the same pointers as rows, which keeps the ownership, plus a closing null that is left
  // out of the count given to qsort.
  std::vector<CLUSTER_RES*> sorted(rows);
  sorted.push_back(nullptr);
  qsort(sorted.data(), rows.size(), sizeof(CLUSTER_RES*), &Comp_CLUSTER_RES);
  init_default_disp_recs();
  DISPLAY_RECORD* columns[] = {&dispRecs[COL_F_RESOURCE], &dispRecs[COL_F_AVAILABLE], &dispRecs[COL_F_TOTAL]};
  if (wide)
    for (const CLUSTER_RES* r : rows) resize_disp_rec(columns[0], r->name);
  // A number is never cut: a total of 10^13 has 14 digits and widens its columns to 14.
  std::vector<std::pair<std::string, std::string>> numbers;
  // Walks the sorted order, so numbers[i] belongs to sorted[i] when the rows are printed.
  for (const CLUSTER_RES* r : sorted) {
    if (!r) break;
    numbers.emplace_back(std::to_string(r->available), std::to_string(r->total));
    resize_disp_rec(columns[1], numbers.back().first.c_str());
    resize_disp_rec(columns[2], numbers.back().second.c_str());
  }

  auto line = [&](const char* const cells[3]) {
    std::string out;
    string cell;
    for (int i = 0; i < 3; ++i) {
      print_with_width(cell, columns[i], cells[i], 0);
      if (i) out += ' ';
      out += cell.c_str();
    }
    dprintfx(0x83, 15, 6, "%1$s\n", out.c_str());
  };
  const char* headers[3];
  // Catalog headings can be wider than the defaults, so they are measured too, before the first
  // line fixes the layout.
  for (int i = 0; i < 3; ++i) {
    headers[i] = header_text(*columns[i]);
    resize_disp_rec(columns[i], headers[i]);
  }
  line(headers);
  {
    const char* piece = Printer::catalog_text(15, 212);
    if (!piece) piece = "-";
    std::string out;
    string cell;
    for (int i = 0; i < 3; ++i) {
      print_separator(cell, columns[i], piece);
      if (i) out += ' ';
      out += cell.c_str();
    }
    dprintfx(0x83, 15, 6, "%1$s\n", out.c_str());
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const char* cells[3] = {sorted[i]->name ? sorted[i]->name : "", numbers[i].first.c_str(),
                            numbers[i].second.c_str()};
    line(cells);
  }
  if (footnote) {
    NewLine();
    dprintfx(0x83, 15, 110, "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");
  }
  free_rows(rows);
}
