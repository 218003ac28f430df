// What the commands' machine query and cluster C query refuse before anything is sent.
#include "client/VtQueryMachines.h"

#include <gtest/gtest.h>

#include "client/VtCQuery.h"
#include "model/QueryParms.h"

namespace {

// Flags are compared as whole values, so QUERY_ALL and QUERY_HOST combine over two calls but are
// refused when joined in one.
TEST(VtQueryMachines, SetRequestTakesTheWholeClusterOrAHostList) {
  char node1[] = "node1", bad[] = "no host!", empty[] = "";
  char* hosts[] = {node1, nullptr};
  char* bad_hosts[] = {node1, bad, nullptr};
  char* empty_host[] = {empty, nullptr};
  using Q = QueryParms;
  const struct Row {
    const char* what;
    int32_t flags;
    char** list;
    int result;
  } rows[] = {
      {"whole cluster", Q::QUERY_ALL, nullptr, 0},
      {"host list", Q::QUERY_HOST, hosts, 0},
      {"host flag without a list", Q::QUERY_HOST, nullptr, VtQueryMachines::VT_QUERY_BAD_REQUEST},
      {"a name that is no host name", Q::QUERY_HOST, bad_hosts, VtQueryMachines::VT_QUERY_BAD_REQUEST},
      {"an empty name", Q::QUERY_HOST, empty_host, VtQueryMachines::VT_QUERY_BAD_REQUEST},
      {"a flag the query does not take", Q::QUERY_USER, hosts, VtQueryMachines::VT_QUERY_BAD_REQUEST},
      {"both flags at once", Q::QUERY_ALL | Q::QUERY_HOST, hosts, VtQueryMachines::VT_QUERY_BAD_REQUEST},
  };
  for (const Row& r : rows) {
    // A new query for each row, because setRequest adds to the request and an earlier row would
    // otherwise carry over.
    VtQueryMachines q;
    EXPECT_EQ(q.setRequest(r.flags, r.list, 0, 0), r.result) << r.what;
  }
}

TEST(VtQueryMachines, GetObjsRefusesWhatCannotBeAsked) {
  // The count starts at -1 so that the zero expected below proves getObjs wrote it on the refusal.
  int count = -1, error = 0;
  VtQueryMachines unset;
  EXPECT_EQ(unset.getObjs(VtQueryMachines::CENTRAL_MANAGER, nullptr, &count, &error), nullptr);
  EXPECT_EQ(error, VtQueryMachines::VT_QUERY_BAD_REQUEST);
  EXPECT_EQ(count, 0);
  VtQueryMachines schedd;
  ASSERT_EQ(schedd.setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0), 0);
  // The request is valid here, so daemon 1 alone causes the refusal, which comes before any
  // connection is tried.
  EXPECT_EQ(schedd.getObjs(1, "node1", &count, &error), nullptr);
  EXPECT_EQ(error, VtQueryMachines::VT_QUERY_BAD_DAEMON);
  // After a refusal the list is empty and the position is 0, so there is nothing to step to.
  EXPECT_EQ(schedd.nextObj(), nullptr);
}

TEST(VtCQuery, OnlyTheClusterKindAndItsRequestAreTaken) {
  EXPECT_EQ(vt_query(99), nullptr);   // a kind the C query does not answer
  void* q = vt_query(VT_QUERY_CLUSTER);
  ASSERT_NE(q, nullptr);
  char name[] = "x";
  char* list[] = {name, nullptr};
  // Flag 2 is refused even with a well-formed list, and the refusal must not count as a set
  // request: the vt_get_objs below still fails for want of one.
  EXPECT_NE(vt_set_request(q, 2, list, 0), 0);
  int count = -1, error = 0;
  EXPECT_EQ(vt_get_objs(q, 2, nullptr, &count, &error), nullptr);   // no request set
  EXPECT_EQ(error, VtQueryMachines::VT_QUERY_BAD_REQUEST);
  EXPECT_EQ(vt_set_request(q, 1, nullptr, 0), 0);
  // With the request now accepted, what remains wrong is the daemon.
  EXPECT_EQ(vt_get_objs(q, 1, "node1", &count, &error), nullptr);
  EXPECT_EQ(error, VtQueryMachines::VT_QUERY_BAD_DAEMON);
  uint64_t out = 0;
  // A null object must give an error code, not a value.
  EXPECT_NE(vt_get_data(nullptr, VT_FLOATING_TOTAL, &out), 0);
  EXPECT_EQ(vt_deallocate(q), 0);
}

}  // namespace
