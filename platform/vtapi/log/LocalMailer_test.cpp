#include "log/LocalMailer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/VtTestSupport.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A mailer that records its arguments and its standard input.
std::string write_mailer(vt_test::TempDir& dir, int exit_code) {
  std::string path = dir.file("mailer");
  std::ofstream out(path);
  out << "#!/bin/sh\necho \"args: $*\" >> \"" << dir.file("box") << "\"\ncat >> \""
      << dir.file("box") << "\"\nexit " << exit_code << "\n";
  out.close();
  chmod(path.c_str(), 0700);
  return path;
}

TEST(LocalMailer, RunsTheMailerDirectlyWithTheMessageOnItsInput) {
  vt_test::TempDir dir;
  LocalMailer::set_program(write_mailer(dir, 0));
  LocalMailer m;
  ASSERT_EQ(m.initialize("alice bob", "", "Vantrel Problem\n"), 0);
  m.append_line("%s\n\n", "line one; $(touch x) `y`");
  EXPECT_EQ(m.send(), 0);
  std::string box = slurp(dir.file("box"));
  EXPECT_NE(box.find("args: alice bob\n"), std::string::npos) << box;
  EXPECT_NE(box.find("To: alice bob\nSubject: Vantrel Problem\n\n"), std::string::npos) << box;
  // The text reaches the mailer as it stands: no shell sees it.
  EXPECT_NE(box.find("line one; $(touch x) `y`"), std::string::npos) << box;
  LocalMailer::set_program("");
}

TEST(LocalMailer, RefusesUnusableRecipientsAndReportsAFailedMailer) {
  vt_test::TempDir dir;
  LocalMailer::set_program(write_mailer(dir, 3));
  LocalMailer m;
  for (const char* bad : {"-oQ/tmp alice", "", "a\x01"}) EXPECT_EQ(m.initialize(bad, "", "s"), -1) << bad;
  EXPECT_EQ(m.send(), -1);
  ASSERT_EQ(m.initialize("alice", "", "s"), 0);
  EXPECT_EQ(m.send(), -1);   // the mailer exits 3
  LocalMailer::set_program("");
  EXPECT_EQ(m.send(), -1);   // no mailer configured
}

// The recipients a user may name: a user name or name@domain; nothing else.
TEST(LocalMailer, AUserNamedRecipientIsANameOrAnAddress) {
  struct Case {
    std::string r;
    bool ok;
  } cases[] = {
      {"alice", true},          {"ops@example.org", true}, {"a.b+tag_1-x@mail-1.example", true},
      {"", false},              {"-oQ/tmp", false},        {".alice", false},
      {"alice@-x", false},      {"alice@", false},         {"|/bin/sh", false},
      {"a b", false},           {"a,b", false},            {"a@b@c", false},
      {"a\nRcpt: b", false},    {"$(id)", false},          {"a;b", false},
      {std::string(255, 'a'), false}, {std::string(254, 'a'), true},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(c.ok, LocalMailer::is_address(c.r, why)) << c.r;
    EXPECT_EQ(c.ok, why.empty()) << c.r << ": " << why;
  }
}

// A mailer that does not end is killed after the bound; the send says it failed.
TEST(LocalMailer, AHungMailerIsKilledAfterTheBound) {
  vt_test::TempDir dir;
  std::string path = dir.file("hung");
  std::ofstream out(path);
  out << "#!/bin/sh\nexec sleep 600\n";
  out.close();
  chmod(path.c_str(), 0700);
  LocalMailer::set_program(path);
  LocalMailer m;
  ASSERT_EQ(m.initialize("alice", "", "s"), 0);
  EXPECT_EQ(m.send(200), -1);
  LocalMailer::set_program("");
}

}  // namespace
