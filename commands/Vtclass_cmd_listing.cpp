/*
 * Builds the text that vtclass prints and returns it as strings, leaving the output to the caller.
 * For the table, the column records carry the widths from call to call, so the order counts: set
 * the defaults, fit them to the rows if wide output is wanted, build the headers, which may change
 * the widths again, then build the rows. The long listing bypasses those records and reads each
 * field straight from the query object through small typed readers. The closing notes depend only
 * on the lists of constrained classes and on the classes the user asked for.
 */
#include "commands/Vtclass_cmd_listing.h"

#include <stdlib.h>
#include <strings.h>

#include <cinttypes>
#include <climits>
#include <cstdio>

#include "client/ArgList.h"
#include "client/VtCQuery.h"
#include "commands/Vtq_cmd_format.h"
#include "core/string.h"
#include "log/Printer.h"

namespace {

// print_with_width fills the project's own string type; the return builds a std::string from it
// before out is destroyed.
std::string printed(DISPLAY_RECORD* column, const std::string& text, int right) {
  string out;
  print_with_width(out, column, text.c_str(), right);
  return out.c_str();
}

// Prefers the message catalog, then the heading stored in the record, then an empty text, so the
// result is never built from a null pointer.
std::string header_text(const DISPLAY_RECORD& r) {
  const char* t = r.set ? Printer::catalog_text(r.set, r.id) : nullptr;
  return t ? t : (r.header ? r.header : "");
}

// One string of the object, empty when it has none; the copy is freed.
std::string text(void* o, int code) {
  char* s = nullptr;
  vt_get_data(o, code, &s);
  std::string out = s ? s : "";
  free(s);
  return out;
}

// Gives 0 when the object does not supply the field. The choice between this and number64 must
// match the size vt_get_data stores for the code.
int number(void* o, int code) {
  int v = 0;
  vt_get_data(o, code, &v);
  return v;
}

int64_t number64(void* o, int code) {
  int64_t v = 0;
  vt_get_data(o, code, &v);
  return v;
}

// Each name is followed by a blank, the last one too: a and b give "a b ". The array belongs to
// this function once fetched and is freed here.
std::string names(void* o, int code) {
  char** list = nullptr;
  vt_get_data(o, code, &list);
  std::string out;
  for (char** p = list; p && *p; ++p) out += std::string(*p) + " ";
  if (list) free_strings(list);
  return out;
}

// Walks a list kept inside the object: the first code yields the first entry, and the next code,
// again asked of o and not of the entry, yields the following ones.
std::string resources(void* o, int first, int next) {
  std::string out;
  void* e = nullptr;
  vt_get_data(o, first, &e);
  while (e) {
    std::string name = text(e, 3000);
    int64_t amount = number64(e, 3002);
    std::string value;
    // These three names, in any letter case, are shown as abbreviated byte amounts; other
    // resources show the plain number, so an amount of 4 for "licenses" gives "licenses(4) ".
    if (strcasecmp(name.c_str(), "ConsumableMemory") == 0 || strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0 ||
        strcasecmp(name.c_str(), "ConsumableLargePageMemory") == 0)
      AbbreviatedByteFormat3(value, amount);
    else
      value = std::to_string(amount);
    out += name + "(" + value + ") ";
    // Cleared before each request, so that a call that stores nothing ends the loop instead of
    // repeating the last entry.
    e = nullptr;
    vt_get_data(o, next, &e);
  }
  return out;
}

using LimitFn = std::string& (*)(std::string&, int64_t);
// Relies on the two values of a limit having neighbouring codes: 3716 reads 3716 and 3717 and
// joins them with a comma.
std::string limits(void* o, int hard, LimitFn fn) {
  std::string h, s;
  fn(h, number64(o, hard));
  fn(s, number64(o, hard + 1));
  return h + ", " + s;
}

// The format must contain "%1$s", as find() is not checked. The value is pasted in, not formatted,
// so a percent sign in a class comment stays plain text.
std::string line(const char* format, const std::string& value) {
  std::string label(format);
  size_t at = label.find("%1$s");
  return label.substr(0, at) + value + label.substr(at + 4);
}

std::string quoted(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out;
}

}  // namespace

// Days appear only when there are some: 90061 seconds give "1+01:01:01", and 3661 give "01:01:01".
// Negative input counts as 0.
std::string class_abbreviated_time(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t days = seconds / 86400;
  const int64_t rest = seconds % 86400;
  char buf[64];
  if (days > 0)
    snprintf(buf, sizeof buf, "%" PRId64 "+%02" PRId64 ":%02" PRId64 ":%02" PRId64, days, rest / 3600, rest % 3600 / 60,
             rest % 60);
  else
    snprintf(buf, sizeof buf, "%02" PRId64 ":%02" PRId64 ":%02" PRId64, rest / 3600, rest % 3600 / 60, rest % 60);
  return buf;
}

std::string class_name_cell(const std::string& name, bool wide) {
  // The star is added before the length test, so it counts towards the 15 characters.
  std::string n = name == "data_stage" ? "*" + name : name;
  // A name of 16 characters becomes its first 14 and a dash, which just fills the default column;
  // 15 still fit uncut.
  if (!wide && n.size() > 15) n = n.substr(0, 14) + "-";
  return n;
}

// Negative values and those from INT_MAX up become words. The largest time left, 2147483646
// seconds, prints as "24855+03:14:06", exactly the 14 characters of the CPU columns.
std::string class_cpu_cell(int64_t seconds) {
  if (seconds < 0) return "undefined";
  if (seconds >= INT_MAX) return "unlimited";
  return class_abbreviated_time(seconds);
}

std::string class_slots_cell(int slots, bool wide) {
  if (slots < 0) slots = 0;
  // "9999+" keeps the cell within its default width of 5; in wide mode 10000 is printed in full.
  if (!wide && slots >= 10000) return "9999+";
  return std::to_string(slots);
}

// A closing quote is dropped only if an opening one was there, so a text that merely ends in a
// quote is left alone. A lone quote gives an empty string.
std::string RemoveQuotes(const std::string& text) {
  if (text.empty() || text[0] != '"') return text;
  std::string out = text.substr(1);
  if (!out.empty() && out.back() == '"') out.pop_back();
  return out;
}

// Records 0 to 5 carry the first heading line and 7 to 12 the second; headers() pairs them by
// adding 7, so both groups must keep the same column order.
void ClassColumns::defaults() {
  set_disp_rec(&rec[0], "Name", 7, 64, 15);
  set_disp_rec(&rec[1], "MaxJobCPU", 7, 65, 14);
  set_disp_rec(&rec[2], "MaxProcCPU", 7, 67, 14);
  set_disp_rec(&rec[3], "Free", 7, 69, 5);
  set_disp_rec(&rec[4], "Max", 7, 71, 5);
  set_disp_rec(&rec[5], "Description", 7, 73, -21);
  set_disp_rec(&rec[7], " ", 7, 74, 15);
  set_disp_rec(&rec[8], "d+hh:mm:ss", 7, 66, 14);
  set_disp_rec(&rec[9], "d+hh:mm:ss", 7, 68, 14);
  set_disp_rec(&rec[10], "Slots", 7, 70, 5);
  set_disp_rec(&rec[11], "Slots", 7, 72, 5);
  set_disp_rec(&rec[12], " ", 7, 74, -21);
}

// Uses the same cell functions as row(), so what is measured is what will be printed. The two CPU
// columns are left out, as their longest text already fits.
void ClassColumns::measure(const CLASS_STD_RECORD& r, bool wide) {
  resize_disp_rec(&rec[0], class_name_cell(r.name, wide).c_str());
  resize_disp_rec(&rec[3], class_slots_cell(r.free, wide).c_str());
  resize_disp_rec(&rec[4], class_slots_cell(r.max, wide).c_str());
  resize_disp_rec(&rec[5], RemoveQuotes(r.comment).c_str());
  resize_disp_rec(&rec[6], r.restart.c_str());
}

std::string ClassColumns::row(const CLASS_STD_RECORD& r, bool wide) {
  std::string description = RemoveQuotes(r.comment);
  // Outside wide mode, 257 characters become 255 and a dash, and so 256 in total.
  if (!wide && description.size() > 256) description = description.substr(0, 255) + "-";
  return printed(&rec[0], class_name_cell(r.name, wide), 0) + " " + printed(&rec[1], class_cpu_cell(r.job_cpu), 1) +
         " " + printed(&rec[2], class_cpu_cell(r.proc_cpu), 1) + " " +
         printed(&rec[3], class_slots_cell(r.free, wide), 1) + " " +
         printed(&rec[4], class_slots_cell(r.max, wide), 1) + " " + printed(&rec[5], description, 0) + " " +
         printed(&rec[6], r.restart, 0);
}

std::string ClassColumns::headers() {
  // Hands the widths set by defaults() or measure() to the second heading line, which is never
  // measured itself.
  for (int i = 0; i < 6; ++i) rec[7 + i].width = rec[i].width;
  // These flags must match the last argument row() passes for the same columns, or headings and
  // values would line up differently.
  const int right[6] = {0, 1, 1, 1, 1, 0};
  std::string one, two, sep;
  const char* piece = Printer::catalog_text(7, 75);
  for (int i = 0; i < 6; ++i) {
    const std::string h1 = header_text(rec[i]);
    // Lets the heading text affect the width before the separator is drawn; the rows printed later
    // use the same record.
    resize_disp_rec(&rec[i], h1.c_str());
    one += (i ? " " : "") + printed(&rec[i], h1, right[i]);
    two += (i ? " " : "") + printed(&rec[7 + i], header_text(rec[7 + i]), right[i]);
    string s;
    print_separator(s, &rec[i], piece ? piece : "-");
    sep += (i ? " " : "") + std::string(s.c_str());
  }
  return one + "\n" + two + "\n" + sep + "\n";
}

// Gives an empty string when no note applies. The notes come in the fixed order of the table
// below, each in singular or plural form.
std::string class_constraint_notes(const ClassConstraintLists& lists, const std::vector<std::string>& selected) {
  struct Note {
    const std::vector<std::string>* names;
    const char* plural;
    const char* singular;
  } notes[] = {
      {&lists.max_by_starters,
       "\"Maximum Slots\" values of the classes %1$s are constrained by the MAX_STARTERS limit(s).\n",
       "\"Maximum Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n"},
      {&lists.free_by_starters,
       "\"Free Slots\" values of the classes %1$s are constrained by the MAX_STARTERS limit(s).\n",
       "\"Free Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n"},
      {&lists.free_by_maxjobs, "\"Free Slots\" values of the classes %1$s are constrained by the MAXJOBS limit(s).\n",
       "\"Free Slots\" value of the class %1$s is constrained by the MAXJOBS limit.\n"},
  };
  std::string out;
  for (const Note& n : notes) {
    if (n.names->empty()) continue;
    std::vector<std::string> shown;
    if (selected.empty()) {
      shown = *n.names;
    } else {
      // With a selection, the order is that of the user's list, and the inner break lets each
      // selected word add its name at most once.
      for (const std::string& c : selected)
        for (const std::string& m : *n.names)
          if (m == c) {
            shown.push_back(c);
            break;
          }
    }
    if (shown.empty()) continue;
    // The dashed line is written only ahead of the first note that really appears.
    if (out.empty()) out = std::string(80, '-') + "\n";
    // Counts the names shown, not all constrained ones: if a and b are constrained but only a was
    // asked for, the singular form is used.
    out += line(shown.size() > 1 ? n.plural : n.singular, quoted(shown));
  }
  return out;
}

// Right-aligns the label in width characters, which must not be negative: "bob" at 24 gives 16
// blanks and "User bob". A longer label is cut at the end.
std::string pad_class_user_name(const std::string& name, int width) {
  std::string label = "User " + name;
  if (static_cast<int>(label.size()) >= width) return label.substr(0, static_cast<size_t>(width));
  return std::string(static_cast<size_t>(width) - label.size(), ' ') + label;
}

std::string class_long_block(void* o, bool scale_across) {
  const std::string name = text(o, 3700);
  std::string out = "=============== Class " + name + " ===============\n";
  // Appends to out by reference, so the order of the add calls is the order of the listing.
  auto add = [&out](const char* format, const std::string& value) { out += line(format, value); };
  auto yes = [](int v) { return std::string(v ? "True" : "False"); };
  add("                    Name: %1$s\n", name);
  add("                Priority: %1$s\n", std::to_string(number(o, 3701)));
  add("           Exclude_Users: %1$s\n", names(o, 3702));
  add("           Include_Users: %1$s\n", names(o, 3703));
  add("          Exclude_Groups: %1$s\n", names(o, 3704));
  add("          Include_Groups: %1$s\n", names(o, 3705));
  add("              Exclude_Kt: %1$s\n", names(o, 3759));
  add("              Include_Kt: %1$s\n", names(o, 3760));
  add("                   Admin: %1$s\n", names(o, 3706));
  if (scale_across) add("      Allow_Scale_Across: %1$s\n", yes(number(o, 3761)));
  add("                Max_node: %1$s\n", std::to_string(number(o, 3767)));
  add("                 Maxjobs: %1$s\n", std::to_string(number(o, 3711)));
  add("    Resource_requirement: %1$s\n", resources(o, 3712, 3713));
  add("       Node Resource Req: %1$s\n", resources(o, 3747, 3748));
  add("           Max Resources: %1$s\n", resources(o, 3762, 3763));
  add("      Max Node Resources: %1$s\n", resources(o, 3764, 3765));
  add("           Class_comment: %1$s\n", RemoveQuotes(text(o, 3714)));
  add("          Class_ckpt_dir: %1$s\n", text(o, 3715));
  add("              Ckpt_limit: %1$s\n", limits(o, 3716, FormatTimeLimit));
  add("        Wall_clock_limit: %1$s\n", limits(o, 3718, FormatTimeLimit));
  add("Default_wall_clock_limit: %1$s\n", limits(o, 3745, FormatTimeLimit));
  add("           Job_cpu_limit: %1$s\n", limits(o, 3720, FormatTimeLimit));
  add("               Cpu_limit: %1$s\n", limits(o, 3722, FormatTimeLimit));
  add("              Data_limit: %1$s\n", limits(o, 3724, FormatByteLimit));
  add("                As_limit: %1$s\n", limits(o, 3749, FormatByteLimit));
  add("             Nproc_limit: %1$s\n", limits(o, 3751, FormatUnitLimit));
  add("           Memlock_limit: %1$s\n", limits(o, 3753, FormatByteLimit));
  add("             Locks_limit: %1$s\n", limits(o, 3755, FormatUnitLimit));
  add("            Nofile_limit: %1$s\n", limits(o, 3757, FormatUnitLimit));
  add("              Core_limit: %1$s\n", limits(o, 3726, FormatByteLimit));
  add("              File_limit: %1$s\n", limits(o, 3728, FormatByteLimit));
  add("             Stack_limit: %1$s\n", limits(o, 3730, FormatByteLimit));
  add("               Rss_limit: %1$s\n", limits(o, 3732, FormatByteLimit));
  add("                    Nice: %1$s\n", std::to_string(number(o, 3734)));
  add("              Free_slots: %1$s\n", std::to_string(number(o, 3735)));
  add("           Maximum_slots: %1$s\n", std::to_string(number(o, 3736)));
  add("         Max_total_tasks: %1$s\n", std::to_string(number(o, 3739)));
  add("     Max_proto_instances: %1$s\n", std::to_string(number(o, 3742)));
  add("     Stripe_min_networks: %1$s\n", yes(number(o, 3766)));
  add("       Provision_job: %1$s\n", yes(number(o, 3768)));
  add("           Preempt_class: %1$s\n", text(o, 3740));
  add("             Start_class: %1$s\n", text(o, 3741));
  void* e = nullptr;
  vt_get_data(o, 3743, &e);
  while (e) {
    const std::string user = text(e, 5000);
    // An entry without a user name prints nothing, but the walk goes on to the next one.
    if (!user.empty()) {
      char buf[512];
      // The label is held to 24 characters and the four numbers are ints, so the line stays well
      // below the buffer size.
      snprintf(buf, sizeof buf, "%s: maxidle(%d) maxqueued(%d) maxjobs(%d) max_total_tasks(%d)\n",
               pad_class_user_name(user, 24).c_str(), number(e, 5001), number(e, 5002), number(e, 5003),
               number(e, 5004));
      out += buf;
    }
    e = nullptr;
    // The next entry is asked of the class object, as in resources(), with e cleared first so that
    // the end of the list stops the loop.
    vt_get_data(o, 3744, &e);
  }
  add("         Restart: %1$s\n", text(o, 3769));
  return out;
}
