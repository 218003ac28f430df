/*
 * Checks VtGetOpt by turning whole command lines into one line of text and comparing it with the
 * expected events. A second test feeds malformed option strings to check_valid_optlist.
 */
#include "client/VtGetOpt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Reads a command line through the option string: one text per event, "x", "x=value",
// "x[a,b]" for a list option, "@[a,b]" for plain arguments.
std::string events(const char* opts, std::vector<std::string> args) {
  // Holds pointers into name and args, which both live until the function returns; a reader must
  // not outlast them.
  std::vector<char*> argv;
  std::string name = "vtcmd";
  argv.push_back(name.data());
  for (std::string& a : args) argv.push_back(a.data());
  VtGetOpt g(static_cast<int>(argv.size()), argv.data(), opts);
  EXPECT_EQ(0, g.check_valid_optlist()) << opts;
  std::string out;
  char letter = 0;
  for (int c; (c = g.next(&letter)) != -1;) {
    EXPECT_EQ(c, static_cast<unsigned char>(letter));
    if (!out.empty()) out += " ";
    out += static_cast<char>(c);
    if (g.value()) out += std::string("=") + g.value();
    // list hands out a new copy on each call, so it is called once per event and freed here.
    if (char** l = g.list()) {
      out += "[";
      for (char** w = l; *w; ++w) out += std::string(w == l ? "" : ",") + *w;
      out += "]";
      VtGetOpt::freelist(l);
    }
  }
  return out;
}

TEST(VtGetOpt, OptionsValuesListsAndPlainArguments) {
  struct Case {
    const char* opts;
    std::vector<std::string> args;
    const char* expect;
  };
  // The rows cover grouped flags, both places for a value, a value missing at the end, lists split
  // at blanks and by the next option, and "-" ending a list but joining a plain run.
  const std::vector<Case> cases = {
      {"?Hv", {"-x", "-v"}, "x v"},
      {"lw", {"-lw"}, "l w"},
      {"qo:X:", {"-o", "file", "-Xc1"}, "o=file X=c1"},
      {"qo:", {"-qofile"}, "q o=file"},
      {"o:", {"-o"}, "o"},
      {"h^u^", {"-h", "a", "b", "-u", "joe"}, "h[a,b] u[joe]"},
      {"h^", {"-h", "a b", "c"}, "h[a,b,c]"},
      {"h^", {"-h", "-q"}, "h q"},
      {"q", {"job.cmd", "-q", "-", "more"}, "@[job.cmd] q @[-,more]"},
      {"h^", {"-h", "a", "-", "b"}, "h[a] @[-,b]"},
      {"q", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expect, events(c.opts, c.args)) << c.opts;
}

TEST(VtGetOpt, OptionStringsWithUndefinedMarksAreRefused) {
  char name[] = "vtcmd";
  char* argv[] = {name};
  // In turn: undefined marks twice, a mark with no letter, a doubled mark, a repeated letter and a
  // character that is no option letter.
  for (const char* bad : {"qt#d#", "r!%f!%", ":a", "a^^", "aa", "a-"}) {
    VtGetOpt g(1, argv, bad);
    EXPECT_EQ(-1, g.check_valid_optlist()) << bad;
  }
  VtGetOpt good(1, argv, "DX^j^h^xdspbl?");
  EXPECT_EQ(0, good.check_valid_optlist());
}

}  // namespace
