/*
 * Checks the two record readers and the splitting of step ids, with no schedd or connection. Each
 * reader case encodes a record into a memory stream, reads it back through a second stream over
 * the same bytes, and compares the result, the outputs and the exact reason text. The limits are
 * tried one past their end.
 */
#include "peers/schedd/ScheddRefetch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/VtStream.h"
#include "core/string.h"
#include "util/Vector.h"

namespace {

// A reading stream over what s wrote, at its record's start.
struct Reading {
  // bytes must stay declared before in: members are built in that order, and in reads from the
  // storage of bytes. The copy also makes the reading independent of s.
  explicit Reading(const VtStream& s)
      : bytes(reinterpret_cast<const char*>(s.buffer().data()), s.buffer().size()), in(bytes.data(), bytes.size()) {
    ok = in.skiprecord();
  }
  std::string bytes;
  VtStream in;
  bool ok = false;
};

Vector<string> strings(const std::vector<std::string>& v) {
  Vector<string> out(0, 5);
  for (const std::string& x : v) out.insert(string(x.c_str()));
  return out;
}

// The refetch order reads back as the central manager writes it (a flag, then the counted
// names when 1); a name that is no cluster name, too many names or a bad flag refuse it.
TEST(ScheddRefetch, TheRefetchOrderIsReadWithinItsBounds) {
  std::vector<std::string> many;
  // Runs up to and including MAX_NAMES, which makes 1025 names, one too many. The expected reason
  // spells out 1024 and has to change along with the constant.
  for (int i = 0; i <= ScheddRefetch::MAX_NAMES; ++i) many.push_back("c" + std::to_string(i));
  struct Case {
    const char* what;
    int32_t flag;
    std::vector<std::string> names;   // written when flag is 1
    int ok;
    std::vector<std::string> read;
    const char* why;
  } cases[] = {
      {"no names", 0, {}, 1, {}, ""},
      {"two names, one twice", 1, {"east", "west", "east"}, 1, {"east", "west"}, ""},
      {"a blank in a name", 1, {"east", "we st"}, 0, {}, "it names a cluster \"we st\" that is no cluster name"},
      {"an empty name", 1, {""}, 0, {}, "it names a cluster \"\" that is no cluster name"},
      {"too many", 1, many, 0, {}, "it names more than 1024 clusters"},
      {"a flag of 2", 2, {}, 0, {}, "its flag cannot be read"},
  };
  for (const Case& c : cases) {
    VtStream s;
    s.encode();
    int32_t flag = c.flag;
    Vector<string> names = strings(c.names);
    // The names are written only after a flag of 1, so the record with flag 2 holds nothing else.
    ASSERT_TRUE(s.route(flag) && (flag != 1 || names.route(s)) && s.endofrecord(1)) << c.what;
    // Starts filled, to show that the reader empties its output, on refusal as on success.
    std::vector<std::string> read{"left over"};
    std::string why;
    Reading r(s);
    ASSERT_TRUE(r.ok) << c.what;
    EXPECT_EQ(c.ok, ScheddRefetch::readRefetch(r.in, read, why)) << c.what;
    EXPECT_EQ(c.read, read) << c.what;
    EXPECT_EQ(c.why, why) << c.what;
  }
  // A record that ends before its names.
  VtStream s;
  // The flag promises names, but the record ends there: this has to fail as unreadable names, not
  // pass as an empty list.
  s.encode();
  int32_t one = 1;
  ASSERT_TRUE(s.route(one) && s.endofrecord(1));
  std::vector<std::string> read;
  std::string why;
  Reading r(s);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(0, ScheddRefetch::readRefetch(r.in, read, why));
  EXPECT_EQ("its cluster names cannot be read", why);
}

// The cluster-down notice: the cluster's name, then the counted step ids.
TEST(ScheddRefetch, TheClusterDownNoticeIsReadWithinItsBounds) {
  // In the empty id case a good id comes first, so the reader has already stored one step when it
  // refuses.
  struct Case {
    const char* what;
    std::string cluster;
    std::vector<std::string> steps;
    int ok;
    const char* why;
  } cases[] = {
      {"two steps", "east", {"main1.1.0", "main1.2.0"}, 1, ""},
      {"none", "east", {}, 1, ""},
      {"no cluster name", "", {"main1.1.0"}, 0, "the cluster name cannot be read"},
      {"an empty step id", "east", {"main1.1.0", ""}, 0, "it names a step id of 0 bytes"},
      {"a long step id", "east", {std::string(ScheddRefetch::MAX_STEP_ID + 1, 'x')}, 0,
       "it names a step id of 1025 bytes"},
  };
  for (const Case& c : cases) {
    VtStream s;
    s.encode();
    string name(c.cluster.c_str());
    Vector<string> ids = strings(c.steps);
    ASSERT_TRUE(s.route(name) && ids.route(s) && s.endofrecord(1)) << c.what;
    std::string cluster, why;
    std::vector<std::string> steps;
    Reading r(s);
    ASSERT_TRUE(r.ok) << c.what;
    EXPECT_EQ(c.ok, ScheddRefetch::readClusterDown(r.in, cluster, steps, why)) << c.what;
    // A refusal must leave the cluster empty even where the name itself was read well.
    EXPECT_EQ(c.ok ? c.cluster : "", cluster) << c.what;
    EXPECT_EQ(c.ok ? c.steps : std::vector<std::string>{}, steps) << c.what;
    EXPECT_EQ(c.why, why) << c.what;
  }
}

// Covers a host with dots (a.b.c.12.3), ids with too few parts (main1.1, main1), a last part that
// is no number or is missing, and a string with nothing before its only dot.
TEST(ScheddRefetch, AStepIdNamesItsJob) {
  const std::pair<const char*, const char*> cases[] = {
      {"main1.1.0", "main1.1"}, {"a.b.c.12.3", "a.b.c.12"}, {"main1.1", ""},
      {"main1", ""},            {"main1.1.x", ""},          {"main1.1.", ""},
      {".1", ""},               {"", ""},
  };
  for (const auto& [step, job] : cases) EXPECT_EQ(job, ScheddRefetch::jobOfStep(step)) << step;
}

}  // namespace
