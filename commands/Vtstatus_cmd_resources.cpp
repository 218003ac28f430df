/*
 * Prints the -R and -M tables from short records that are already filled and sorted. Both views
 * first look for a machine with something to show and otherwise end with one message. The -R view
 * then works on the shared column records in dispRecs: widths are settled first, and the header,
 * separator and rows are padded to them. Its footnotes come last, because the rows themselves
 * raise some_startd_is_down; the other three flags must be set before the call.
 */
#include "commands/Vtstatus_cmd_resources.h"

#include "client/CmFile.h"
#include "client/DisplayRecord.h"
#include "commands/Vtstatus_cmd_globals.h"
#include "commands/Vtstatus_cmd_short.h"
#include "log/Printer.h"

namespace {

// The most characters of a name in an -R cell.
constexpr size_t R_NAME_BOUND = 128;

void no_machine_uses(const char* what) {
  dprintfx(0x83, 15, 207, "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n", MyName,
           what);
}

}  // namespace

// A null record counts as an empty name with the startd up. The bound includes the "#": with 128,
// a down machine keeps 127 characters of its name. Without -W the cell ends at 30 characters, so
// 31 become 29 and "-", and a down machine's 30 become 28 and "-#". A bound of 0 keeps the whole
// name.
std::string MachineNameCell(const MACH_STATUS_SHORT* r, int bound) {
  std::string name = r && r->name ? r->name : "";
  const bool up = !r || r->startd_avail;
  const size_t keep = bound > 0 ? static_cast<size_t>(bound) - (up ? 0 : 1) : std::string::npos;
  if (name.size() > keep) name.resize(keep);
  if (!W_option) {
    if (up && name.size() > 30) return name.substr(0, 29) + "-";
    if (!up && name.size() > 29) return name.substr(0, 28) + "-#";
  }
  return up ? name : name + "#";
}

void DisplayMachineResourceFormat(int type, MACH_STATUS_SHORT* r) {
  DISPLAY_RECORD* machine = &dispRecs[COL_R_MACHINE];
  DISPLAY_RECORD* resources = &dispRecs[COL_R_RESOURCES];
  string a, b;
  if (type == VTSTATUS_MEASURE) {
    // Measuring widens the column for this name and prints nothing.
    resize_disp_rec(machine, MachineNameCell(r, R_NAME_BOUND).c_str());
    return;
  }
  if (type == VTSTATUS_HEADER) {
    const char* h1 = vtstatus_header(machine->id, machine->header);
    const char* h2 = vtstatus_header(resources->id, resources->header);
    resize_disp_rec(machine, h1);
    resize_disp_rec(resources, h2);
    print_with_width(a, machine, h1, 0);
    print_with_width(b, resources, h2, 0);
  } else if (type == VTSTATUS_SEPARATOR) {
    const char* piece = vtstatus_header(212, "-");
    print_separator(a, machine, piece);
    print_separator(b, resources, piece);
  } else {
    if (!r) return;
    print_with_width(a, machine, MachineNameCell(r, R_NAME_BOUND).c_str(), 0);
    print_with_width(b, resources, r->resources ? r->resources : "", 0);
  }
  std::string line(a.c_str(), static_cast<size_t>(a.length()));
  line += ' ';
  line.append(b.c_str(), static_cast<size_t>(b.length()));
  vtstatus_line(line.c_str());
}

void DisplayMCMFormat(MACH_STATUS_SHORT* r) {
  if (!r) {
    dprintfx(1, "Machine               MCM details \n");
    dprintfx(1, "--------------------- -------------------------------------------------\n");
    return;
  }
  dprintfx(1, "%s\n", MachineNameCell(r, 0).c_str());
  dprintfx(1, "%s\n", r->mcms ? r->mcms : "");
}

void ShowMachineResources(MACH_STATUS_SHORT** records, int count) {
  init_default_disp_recs();
  bool any = false;
  for (int i = 0; i < count && !any; ++i) any = records[i] && records[i]->resources;
  if (!any) {
    no_machine_uses("consumable resources");
    return;
  }
  // All names are measured before the header is printed; otherwise a longer name further down
  // would no longer line up with the lines above it.
  if (W_option)
    for (int i = 0; i < count; ++i) DisplayMachineResourceFormat(VTSTATUS_MEASURE, records[i]);
  for (int i = 0; i < count; ++i) {
    if (i == 0) {
      DisplayMachineResourceFormat(VTSTATUS_HEADER, nullptr);
      DisplayMachineResourceFormat(VTSTATUS_SEPARATOR, nullptr);
    }
    DisplayMachineResourceFormat(VTSTATUS_ROW, records[i]);
    if (records[i] && !records[i]->startd_avail) some_startd_is_down = 1;
  }
  bool first = true;
  // The blank line is printed before the first footnote that applies, whichever it is, and not at
  // all when none does.
  auto note = [&first](int id, const char* text) {
    if (first) NewLine();
    first = false;
    dprintfx(0x83, 15, id, text);
  };
  if (schedule_by_resources_flag1)
    note(110, "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");
  if (resources_from_startd)
    note(113, "Resources with \"+\" appended to their names have the Total value reported from Startd.\n");
  if (resource_generated) note(153, "Resources with \"<\" appended to their names were created automatically.\n");
  if (some_startd_is_down)
    note(111, "Vantrel_startd daemons of machines with \"#\" appended to their names are down.\n");
}

void ShowMachineMcms(MACH_STATUS_SHORT** records, int count) {
  bool any = false;
  // An empty MCM text counts as none here, while the -R view accepts any resource text that is not
  // null.
  for (int i = 0; i < count && !any; ++i) any = records[i] && records[i]->mcms && *records[i]->mcms;
  if (!any) {
    no_machine_uses("MCMs");
    return;
  }
  DisplayMCMFormat(nullptr);
  // Once one machine has MCMs, the others are listed as well, with an empty line below their
  // names.
  for (int i = 0; i < count; ++i) DisplayMCMFormat(records[i]);
}
