// vtclass's cells, its standard table and its constraint notes.
#include "commands/Vtclass_cmd_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the listing texts by comparing whole strings, with no class objects and no central
// manager involved. Single cells come first, from a table of got and wanted strings; then one
// ClassColumns is taken through headers, a row, widening and reset, in that order, because its
// records carry the widths from one call to the next. The last test feeds hand-made name lists to
// the notes and compares the complete text, separator included.
TEST(VtclassCells, EachCellShowsItsValue) {
  // The narrow name cell holds 15 characters: a name of 16 keeps its first 14 and ends in "-".
  // 90061 seconds is 86400 + 3600 + 60 + 1, hence "1+01:01:01". In a user label of width 24, "User
  // " takes 5, which leaves 19 for the name; "ann" makes 8 characters and gets 16 blanks before
  // it.
  const struct {
    const char* what;
    std::string got, want;
  } rows[] = {
      {"data_stage marked", class_name_cell("data_stage", false), "*data_stage"},
      {"15 characters in full", class_name_cell("abcdefghijklmno", false), "abcdefghijklmno"},
      {"16 characters cut", class_name_cell("abcdefghijklmnop", false), "abcdefghijklm" "n-"},
      {"16 characters under -W", class_name_cell("abcdefghijklmnop", true), "abcdefghijklmnop"},
      {"slots capped", class_slots_cell(12345, false), "9999+"},
      {"slots 9999", class_slots_cell(9999, false), "9999"},
      {"slots under -W", class_slots_cell(12345, true), "12345"},
      {"negative slots", class_slots_cell(-3, false), "0"},
      {"cpu undefined", class_cpu_cell(-1), "undefined"},
      {"cpu unlimited", class_cpu_cell(2147483647), "unlimited"},
      {"cpu zero", class_cpu_cell(0), "00:00:00"},
      {"cpu a day and more", class_cpu_cell(90061), "1+01:01:01"},
      {"comment quoted", RemoveQuotes("\"a b\""), "a b"},
      {"comment inner quotes", RemoveQuotes("a \"b\""), "a \"b\""},
      {"comment one quote", RemoveQuotes("\""), ""},
      {"user label padded", pad_class_user_name("ann", 24), std::string(16, ' ') + "User ann"},
      {"user label of 19", pad_class_user_name(std::string(19, 'u'), 24), "User " + std::string(19, 'u')},
      {"user label cut", pad_class_user_name(std::string(30, 'u'), 24), "User " + std::string(19, 'u')},
  };
  // EXPECT lets the loop go on after a mismatch, so the what text is needed to tell which row
  // failed.
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
}

TEST(VtclassTable, HeadersRowsAndWidths) {
  // A fresh object has the default widths and a restart width of 0, which the header text and the
  // first row below rely on.
  ClassColumns cols;
  // job_cpu and proc_cpu stay at their initial -1, which the row shows as "undefined".
  CLASS_STD_RECORD r;
  r.name = "batch";
  r.free = 3;
  r.max = 4;
  r.comment = "\"the batch class\"";
  r.restart = "yes";
  const std::string h = cols.headers();
  // Both helpers need a text no longer than w: the subtraction is unsigned and would wrap to a
  // huge count.
  auto left = [](const std::string& t, size_t w) { return t + std::string(w - t.size(), ' '); };
  auto right = [](const std::string& t, size_t w) { return std::string(w - t.size(), ' ') + t; };
  EXPECT_EQ(h, left("Name", 15) + " " + right("MaxJobCPU", 14) + " " + right("MaxProcCPU", 14) + " " +
                   right("Free", 5) + " " + right("Max", 5) + " " + left("Description", 21) + "\n" +
                   left(" ", 15) + " " + right("d+hh:mm:ss", 14) + " " + right("d+hh:mm:ss", 14) + " " +
                   right("Slots", 5) + " " + right("Slots", 5) + " " + left(" ", 21) + "\n" +
                   std::string(15, '-') + " " + std::string(14, '-') + " " + std::string(14, '-') + " ----- ----- " +
                   std::string(21, '-') + "\n");
  EXPECT_EQ(cols.row(r, false), left("batch", 15) + " " + right("undefined", 14) + " " + right("undefined", 14) +
                                    " " + right("3", 5) + " " + right("4", 5) + " " + left("the batch class", 21) +
                                    " yes");
  // -W widens the name, slot, description and restart columns to their widest entry.
  CLASS_STD_RECORD wide = r;
  // 24 characters, so with the joining blank the first cell takes up the 25 characters compared
  // below.
  wide.name = "a_rather_long_class_name";
  wide.free = 123456;
  wide.restart = "no";
  cols.measure(wide, true);
  EXPECT_EQ(cols.row(wide, true).substr(0, 25), "a_rather_long_class_name ");
  // Under -W the count is not capped to "9999+", and its six digits fill the widened column,
  // leaving one blank on either side.
  EXPECT_NE(cols.row(wide, true).find(" 123456 "), std::string::npos);
  cols.defaults();
  EXPECT_EQ(cols.rec[0].width, 15);
  EXPECT_EQ(cols.rec[6].width, 2);   // the restart column keeps its width ("no")
}

// Pins the order of the notes, which differs from the order of the lists: maximum slots by
// starters, free slots by starters, free slots by MAXJOBS. With a class list given, its order and
// its repetitions win, so "a" named twice gives the plural form, and a marked class outside the
// list gives no text, not even the separator.
TEST(VtclassNotes, OneSeparatorThenTheNotesDue) {
  const std::string sep = std::string(80, '-') + "\n";
  const struct {
    const char* what;
    // Filled by position: free by starters, maximum by starters, free by MAXJOBS.
    ClassConstraintLists lists;
    std::vector<std::string> selected;
    std::string want;
  } rows[] = {
      {"nothing marked", {}, {}, ""},
      {"one class by MAXJOBS", {{}, {}, {"a"}}, {},
       sep + "\"Free Slots\" value of the class \"a\" is constrained by the MAXJOBS limit.\n"},
      {"two by max, one by free", {{"c"}, {"a", "b"}, {}}, {},
       sep + "\"Maximum Slots\" values of the classes \"a\", \"b\" are constrained by the MAX_STARTERS limit(s).\n" +
           "\"Free Slots\" value of the class \"c\" is constrained by the MAX_STARTERS limit(s).\n"},
      {"all three bits", {{"a"}, {"a"}, {"a"}}, {},
       sep + "\"Maximum Slots\" value of the class \"a\" is constrained by the MAX_STARTERS limit(s).\n" +
           "\"Free Slots\" value of the class \"a\" is constrained by the MAX_STARTERS limit(s).\n" +
           "\"Free Slots\" value of the class \"a\" is constrained by the MAXJOBS limit.\n"},
      {"class list order", {{"a", "b"}, {}, {}}, {"b", "a"},
       sep + "\"Free Slots\" values of the classes \"b\", \"a\" are constrained by the MAX_STARTERS limit(s).\n"},
      {"a class named twice", {{"a"}, {}, {}}, {"a", "a"},
       sep + "\"Free Slots\" values of the classes \"a\", \"a\" are constrained by the MAX_STARTERS limit(s).\n"},
      {"listed classes unmarked", {{"a"}, {}, {}}, {"b"}, ""},
  };
  for (const auto& r : rows) EXPECT_EQ(class_constraint_notes(r.lists, r.selected), r.want) << r.what;
}

}  // namespace
