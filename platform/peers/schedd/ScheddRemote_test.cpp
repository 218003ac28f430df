/*
 * Exercises the three steps by which a schedd deals with jobs from another cluster: the usage
 * lists that admit or refuse a job, the mapping of a connected peer to a cluster name, and the
 * decoding of the submit request itself. The tests share no objects, and each walks a table of
 * cases. A refusal is checked by its exact message as well as its return value, so rewording a
 * message in ScheddRemote means changing the tables here. The request test encodes into a VtStream
 * in memory and decodes the same bytes, so it needs no connection.
 */
#include "peers/schedd/ScheddRemote.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "client/JobFile.h"
#include "core/VtStream.h"
#include "log/VtError.h"
#include "model/Job.h"
#include "model/VtMCluster.h"
#include "net/PeerCredential.h"
#include "net/PeerIdentity.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/PeerSupport.h"

namespace {

// Lists left empty restrict nothing: u sets no include_users, so alice passes, and only_short sets
// no group lists, so group "any" passes. Exclusion wins over inclusion: lab is in both group lists
// of u, and a user in staff and lab is refused under exclude_groups.
TEST(ScheddRemote, TheStanzasListsDecideAndTheRefusalNamesTheRule) {
  VtMClusterUsage u;
  u.exclude_users = {"mallory"};
  u.include_groups = {"staff", "lab"};
  u.exclude_groups = {"lab"};
  u.exclude_classes = {"long"};
  VtMClusterUsage only_short;
  only_short.include_users = {"alice"};
  only_short.include_classes = {"short"};
  // One unacceptable class is enough to refuse the job: with only_short, {"short", "other"} fails
  // on other although short is listed.
  struct Case {
    const VtMClusterUsage* usage;
    std::string user;
    std::vector<std::string> groups, classes;
    std::string why;   // empty: taken
  } cases[] = {
      {&u, "alice", {"staff"}, {"short"}, ""},
      {&u, "mallory", {"staff"}, {}, "cluster east does not take jobs of user mallory from other clusters (exclude_users)"},
      {&u, "alice", {"guests"}, {}, "cluster east does not take jobs of group guests from other clusters (include_groups)"},
      {&u, "alice", {"staff", "lab"}, {}, "cluster east does not take jobs of group lab from other clusters (exclude_groups)"},
      {&u, "alice", {"staff"}, {"short", "long"}, "cluster east does not take jobs of class long from other clusters (exclude_classes)"},
      {&only_short, "alice", {"any"}, {"short"}, ""},
      {&only_short, "bob", {"any"}, {"short"}, "cluster east does not take jobs of user bob from other clusters (include_users)"},
      {&only_short, "alice", {"any"}, {"short", "other"}, "cluster east does not take jobs of class other from other clusters (include_classes)"},
  };
  for (const Case& c : cases) {
    std::string why;
    // An empty expected message doubles as the expected verdict, so a row cannot ask for admission
    // and a reason at once.
    EXPECT_EQ(c.why.empty(), ScheddRemote::admits(*c.usage, "east", c.user, c.groups, c.classes, why)) << c.user;
    EXPECT_EQ(c.why, why) << c.user;
  }
}

// Only a daemon's credential of a host another cluster names as an outbound schedd, from an
// address of that host, is taken as that cluster.
TEST(ScheddRemote, TheSenderIsAnOutboundScheddOfAnotherCluster) {
  vt_test::install_config(
      "CLUSTER_NAME = east\n"
      "machine vm {\n  address = 127.0.0.1\n  schedd_runs_here = true\n}\n"
      "multicluster east {\n  inbound_hosts = vm\n  outbound_hosts = vm\n}\n"
      "multicluster main {\n  outbound_hosts = localhost\n  inbound_hosts = 127.0.0.1\n}\n"
      "multicluster west {\n  inbound_hosts = localhost\n}\n");
  // Rows two and three each change one thing in the accepted first row: the uid from 0 to 65534,
  // then the address to 127.0.0.9.
  struct Case {
    const char* what;
    std::string machine;
    uid_t uid;
    const char* address;
    const char* cluster;   // empty: refused
    std::string why;
  } cases[] = {
      {"main's outbound schedd", "localhost", 0, "127.0.0.1", "main", ""},
      {"a user's credential", "localhost", 65534, "127.0.0.1", "",
       "it speaks for machine localhost but its credential is no daemon's"},
      {"another address", "localhost", 0, "127.0.0.9", "",
       "it speaks for machine localhost of cluster main, whose addresses do not include 127.0.0.9"},
      {"an inbound host only", "127.0.0.1", 0, "127.0.0.1", "",
       "it speaks for machine 127.0.0.1, which no other cluster names among its outbound_hosts"},
      {"this cluster's own host", "vm", 0, "127.0.0.1", "",
       "it speaks for machine vm, which no other cluster names among its outbound_hosts"},
      {"no machine", "", 0, "127.0.0.1", "", "its credential speaks for no machine"},
  };
  // Held across the loop, so the configuration passed to each call is read under the guard.
  ConfigReadGuard g("test");
  for (const Case& c : cases) {
    PeerIdentity peer;
    vt_test::set_tcp_peer(peer, c.address, c.uid, c.machine);
    std::string cluster, why;
    EXPECT_EQ(*c.cluster ? 1 : 0, ScheddRemote::remoteClusterOfPeer(peer, VtConfig::current(), cluster, why)) << c.what;
    // Compares text, not pointers; a refused peer must leave the cluster name empty.
    EXPECT_EQ(c.cluster, cluster) << c.what;
    EXPECT_EQ(c.why, why) << c.what;
  }
}

// The request reads back as written; a name or credential past its bound and a record that
// is no job are refused, nothing held.
TEST(ScheddRemote, TheRequestIsReadWithinItsBounds) {
  JobFile f;
  VtError* errors = nullptr;
  ASSERT_EQ(0, f.parse("a.cmd", "# @ class = short\n# @ queue\n# @ queue\n", errors));
  // Returns one encoded request as raw bytes. Without a job, the sender string is written a second
  // time where the job record belongs, so the first two fields still decode and only the job
  // fails.
  auto written = [&](const std::string& sender, const std::string& credential, bool with_job) {
    ScheddRemote::RemoteSubmit r;
    r.sender_cluster = sender;
    r.credential = credential;
    r.submit.job = f.buildJob("user");
    r.submit.file_name = "a.cmd";
    r.submit.file_text = "text";
    r.submit.cluster_option = "scale_across";
    VtStream out;
    out.encode();
    std::string s = sender, c = credential;
    string ss(s.c_str()), cc(c.c_str());
    bool ok = with_job ? ScheddRemote::writeRemoteSubmit(out, r)
                       : out.route(ss) && out.route(cc) && out.route(ss);
    // The job from buildJob() is freed here once it has been encoded; the bytes returned below no
    // longer depend on it.
    delete r.submit.job;
    EXPECT_TRUE(ok && out.endofrecord(1));
    const auto& b = out.buffer();
    // The explicit size keeps any zero bytes in the binary record.
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  {
    std::string bytes = written("main", "MUNGE:abc", true);
    VtStream in(bytes.data(), bytes.size());
    // Steps into the record that endofrecord() closed in the writer, before any field is read.
    ASSERT_TRUE(in.skiprecord());
    ScheddRemote::RemoteSubmit r;
    std::string why;
    ASSERT_EQ(1, ScheddRemote::readRemoteSubmit(in, r, why)) << why;
    EXPECT_EQ("main", r.sender_cluster);
    EXPECT_EQ("MUNGE:abc", r.credential);
    ASSERT_TRUE(r.submit.job);
    // Two queue statements in the parsed text give two steps.
    EXPECT_EQ(2, r.submit.job->stepCount());
    EXPECT_EQ("text", r.submit.file_text);
    EXPECT_EQ("scale_across", r.submit.cluster_option);
    // After a successful read the decoded job belongs to the caller, who gives it up here.
    ScheddRemote::releaseRemoteSubmit(r);
  }
  // The first two rows carry a valid job, so only the overlong field can cause the refusal; the
  // credential is exactly one character past MAX_CREDENTIAL.
  struct Case {
    std::string sender, credential;
    bool with_job;
    const char* why;
  } cases[] = {
      {std::string(256, 'n'), "MUNGE:abc", true, "the sending cluster's name cannot be read"},
      {"main", std::string(PeerCredential::MAX_CREDENTIAL + 1, 'c'), true, "the requester's credential cannot be read"},
      {"main", "MUNGE:abc", false, "the job record cannot be read"},
  };
  for (const Case& c : cases) {
    std::string bytes = written(c.sender, c.credential, c.with_job);
    VtStream in(bytes.data(), bytes.size());
    ASSERT_TRUE(in.skiprecord());
    ScheddRemote::RemoteSubmit r;
    std::string why;
    EXPECT_EQ(0, ScheddRemote::readRemoteSubmit(in, r, why)) << c.why;
    EXPECT_EQ(c.why, why);
    // A refused read leaves no job behind, which is why this loop has no release call.
    EXPECT_EQ(nullptr, r.submit.job);
  }
}

}  // namespace
