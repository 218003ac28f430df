/*
 * Checks the account lookup against the system's own entries, and the identity change in forked
 * children, because the test process could not undo it. Each child reports through its exit
 * status. One change test needs root, the other needs its absence.
 */
#include "core/Credential.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(Credential, LooksTheAccountUpWithItsGroups) {
  Credential c;
  ASSERT_EQ(c.initialize("root"), 0);
  EXPECT_EQ(c.uid(), 0u);
  EXPECT_EQ(c.groupName(), getgrgid(c.gid())->gr_name);
  // getgrouplist includes the primary group, so a found account has at least one.
  EXPECT_FALSE(c.groups().empty());
  EXPECT_EQ(c.initialize("vt_no_such_user_at_all"), -1);
}

// Root only: a child changes to nobody and cannot come back. Without root the change
// cannot be made and the test is skipped.
TEST(Credential, AChildChangesGroupGroupsAndUserInThatOrder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Credential c;
  ASSERT_EQ(c.initialize("nobody"), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = c.setProcessCredentials();
    // A failed step exits with 11 to 14, for example 13 for SETUID_FAILED, which keeps it distinct
    // from 1, a wrong identity after the change.
    if (rc != Credential::OK) _exit(10 + rc);
    // The supplementary groups are exactly the account's.
    gid_t groups[64];
    int n = getgroups(64, groups);
    bool same = n == static_cast<int>(c.groups().size());
    for (int i = 0; same && i < n; ++i) {
      bool found = false;
      for (gid_t g : c.groups()) found |= g == groups[i];
      // Group 0 among them would mean that a group of root's survived.
      same = found && groups[i] != 0;
    }
    _exit(getuid() == c.uid() && geteuid() == c.uid() && getgid() == c.gid() && same &&
                  setuid(0) != 0
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Credential, AFailedStepIsReported) {
  if (geteuid() == 0) GTEST_SKIP() << "root may change to any user";
  Credential c;
  ASSERT_EQ(c.initialize("root"), 0);
  pid_t pid = fork();
  // The exit status is the bare step code, which the parent passes to errorMsg.
  if (pid == 0) _exit(c.setProcessCredentials());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_NE(WEXITSTATUS(status), Credential::OK);
  EXPECT_STRNE(Credential::errorMsg(WEXITSTATUS(status)), "unknown error");
}

}  // namespace
