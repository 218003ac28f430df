/*
 * Exercises CtlParms from both ends: the record through in-memory streams, and the keyword parser
 * through a table of command lines. The bounds are tested with records written field by field,
 * because route would not produce some of them itself. The parser cases also check that a refusal
 * keeps the old operation.
 */
#include "model/CtlParms.h"

#include <gtest/gtest.h>

#include "core/VtStream.h"
#include "core/string.h"

namespace {

// The control request travels whole in the plain form; a name count out of bounds fails
// the read before any name is made.
TEST(CtlParms, TravelsWholeAndItsNamesAreBounded) {
  CtlParms sent;
  sent.operation = CtlParms::DRAINCLASS;
  sent.user = "root";
  sent.uid = 0;
  sent.names = {"short", "long"};
  VtStream out;
  ASSERT_TRUE(sent.route(out));
  ASSERT_TRUE(out.endofrecord(1));
  // The reader works on the finished bytes of the writer. It moves to the record and is switched
  // to decoding before route is called, since route acts on the stream's direction.
  VtStream in(out.buffer().data(), out.buffer().size());
  ASSERT_TRUE(in.skiprecord());
  in.decode();
  CtlParms got;
  ASSERT_TRUE(got.route(in));
  EXPECT_EQ(got.operation, CtlParms::DRAINCLASS);
  EXPECT_EQ(got.user, "root");
  EXPECT_EQ(got.uid, 0);
  EXPECT_EQ(got.names, sent.names);

  // One value on each side of the accepted range 0 to 1024.
  for (int n : {-1, CtlParms::MAX_NAMES + 1}) {
    VtStream bad;
    int op = CtlParms::RESUMECLASS, uid = 5, count = n;
    string user("u");
    // Written by hand in route's order, operation, user, uid, count, because route takes the count
    // from names.size() and could not send -1.
    ASSERT_TRUE(bad.route(op) && bad.route(user) && bad.route(uid) && bad.route(count));
    bad.endofrecord(1);
    VtStream r(bad.buffer().data(), bad.buffer().size());
    r.skiprecord();
    r.decode();
    CtlParms p;
    EXPECT_FALSE(p.route(r)) << n;
    // This tells an early refusal from a late one: had the count 1025 been accepted, the list
    // would hold 1025 empty entries when the missing names failed the read.
    EXPECT_TRUE(p.names.empty());
  }

  // A name of the longest length is read; one byte more fails the record, and is not
  // written either.
  for (size_t length : {CtlParms::MAX_NAME_LENGTH, CtlParms::MAX_NAME_LENGTH + 1}) {
    VtStream o;
    int op = CtlParms::DRAINCLASS, uid = 0, count = 2;
    // The long name comes second, so the read has already accepted one name when it meets the
    // limit.
    string user("root"), first("short"), second(std::string(length, 'c').c_str());
    ASSERT_TRUE(o.route(op) && o.route(user) && o.route(uid) && o.route(count) && o.route(first) &&
                o.route(second));
    ASSERT_TRUE(o.endofrecord(1));
    VtStream r(o.buffer().data(), o.buffer().size());
    ASSERT_TRUE(r.skiprecord());
    r.decode();
    CtlParms p;
    const bool fits = length <= CtlParms::MAX_NAME_LENGTH;
    EXPECT_EQ(p.route(r), fits ? 1 : 0) << length;
    // The sending side has the same limit: 1024 bytes are written, 1025 make route return 0.
    CtlParms big;
    big.names = {"short", std::string(length, 'c')};
    VtStream w;
    EXPECT_EQ(big.route(w), fits ? 1 : 0) << length;
  }
}

}  // namespace

namespace {

// vtctl's keywords and the words after them: the operation and its names, or the refusal
// with the word it names.
TEST(CtlParms, SetCtlParmsMapsKeywordsAndRefusesWhatTheyDoNotTake) {
  // One command line and its expected outcome. For a negative result the names are not compared.
  struct Case {
    std::vector<std::string> words;   // from the keyword on
    int result;
    std::vector<std::string> names;
    std::string word;                 // the refused word
  };
  // The rows pair accepted forms with the nearest refused ones. "Stop" shows that keywords are
  // case sensitive, and "node2 node3" that a single argument may hold several names.
  const Case cases[] = {
      {{"start"}, CtlParms::START, {}, ""},
      {{"start", "drained"}, CtlParms::START_DRAINED, {}, ""},
      {{"start", "now"}, CtlParms::BAD_KEYWORD, {}, "now"},
      {{"start", "drained", "x"}, CtlParms::BAD_KEYWORD, {}, "x"},
      {{"stop"}, CtlParms::SHUTDOWN, {}, ""},
      {{"stop", "now"}, CtlParms::BAD_KEYWORD, {}, "now"},
      {{"recycle"}, CtlParms::RECYCLE, {}, ""},
      {{"reconfig"}, CtlParms::RECONFIG, {}, ""},
      {{"flush"}, CtlParms::FLUSH, {}, ""},
      {{"suspend"}, CtlParms::SUSPEND, {}, ""},
      {{"version"}, CtlParms::VERSION, {}, ""},
      {{"ckconfig"}, CtlParms::CKCONFIG, {}, ""},
      {{"rmshm"}, CtlParms::RMSHM, {}, ""},
      {{"dumplogs"}, CtlParms::DUMPLOGS, {}, ""},
      {{"dumplogs", "all"}, CtlParms::BAD_DUMPLOGS, {}, "all"},
      {{"drain"}, CtlParms::DRAIN, {}, ""},
      {{"drain", "schedd"}, CtlParms::DRAINSCHEDD, {}, ""},
      {{"drain", "schedd", "x"}, CtlParms::BAD_KEYWORD, {}, "x"},
      {{"drain", "startd"}, CtlParms::DRAINSTARTD, {}, ""},
      {{"drain", "startd", "short", "long,big"}, CtlParms::DRAINCLASS, {"short", "long", "big"}, ""},
      {{"drain", "startd", "allclasses"}, CtlParms::DRAINCLASS, {"allclasses"}, ""},
      {{"drain", "startd", "allclasses", "short"}, CtlParms::BAD_KEYWORD, {}, "short"},
      {{"drain", "central"}, CtlParms::BAD_KEYWORD, {}, "central"},
      {{"resume"}, CtlParms::RESUME, {}, ""},
      {{"resume", "schedd"}, CtlParms::RESUMESCHEDD, {}, ""},
      {{"resume", "startd"}, CtlParms::RESUMESTARTD, {}, ""},
      {{"resume", "startd", "short"}, CtlParms::RESUMECLASS, {"short"}, ""},
      {{"purge"}, CtlParms::NO_MACHINE_LIST, {}, ""},
      {{"purge", "node1", "node2 node3"}, CtlParms::PURGE, {"node1", "node2", "node3"}, ""},
      {{"capture"}, CtlParms::NO_EVENT_NAME, {}, ""},
      {{"capture", "monthly"}, CtlParms::CAPTURE, {"monthly"}, ""},
      {{"capture", "a", "b"}, CtlParms::BAD_KEYWORD, {}, "b"},
      {{"Stop"}, CtlParms::BAD_KEYWORD, {}, "Stop"},
      {{"halt"}, CtlParms::BAD_KEYWORD, {}, "halt"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = c.words;
    // With two words put in front, the keyword sits at index 2, which checks that the parser
    // counts from index and not from the start of argv.
    words.insert(words.begin(), "-q");
    words.insert(words.begin(), "vtctl");
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so words must not change from here until the
    // parser has returned.
    for (std::string& w : words) argv.push_back(w.data());
    // The closing null is not counted in the argc passed below, as with the argv of main.
    argv.push_back(nullptr);
    CtlParms p;
    // A value that is neither an operation code (0 to 21) nor a refusal (-1 to -4), so an unwanted
    // write to the field shows.
    p.operation = -7;
    // The checks go on after a failure, so each message carries the words of its row.
    const std::string line = ::testing::PrintToString(c.words);
    EXPECT_EQ(c.result, p.setCtlParms(static_cast<int>(words.size()), argv.data(), 2)) << line;
    EXPECT_EQ(c.word, p.word) << line;
    if (c.result >= 0) {
      EXPECT_EQ(c.result, p.operation) << line;
      EXPECT_EQ(c.names, p.names) << line;
    } else {
      EXPECT_EQ(-7, p.operation) << line;   // a refusal leaves the record alone
    }
  }
  // A name longer than a record may carry is refused before it is sent.
  std::string long_name(CtlParms::MAX_NAME_LENGTH + 1, 'c');
  // The casts only satisfy the char** parameter; the parser reads the words and does not write to
  // them.
  char* argv[] = {const_cast<char*>("vtctl"), const_cast<char*>("purge"), long_name.data(), nullptr};
  CtlParms p;
  EXPECT_EQ(CtlParms::BAD_KEYWORD, p.setCtlParms(3, argv, 1));
}

}  // namespace
