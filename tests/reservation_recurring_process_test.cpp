// Recurring reservations and reservation changes on the whole road's cluster under the
// backfill scheduler: an every-minute reservation runs occurrence by occurrence with its bound
// step following the occurrences; a daily one is changed as a whole and occurrence by
// occurrence; orders to a schedd that does not answer reach it once it answers again.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <string>
#include <vector>

#include "tests/harness/ReservationCluster.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

// Occurrences one minute long, one every minute: no set-up lead, so that they do not overlap.
class RecurringReservations : public Reservations {
 protected:
  RecurringReservations() {
    extra_config_ =
        "SCHEDULER_TYPE = BACKFILL\nRESERVATION_SETUP_TIME = 0\nNEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 3600\n"
        "SCHEDD_DEBUG = D_RESERVATION\n"
        "user default {\n  max_reservations = 5\n}\n";
  }
  Child* daemon(const std::string& name) {
    for (auto& c : children_)
      if (c.first == name) return c.second.get();
    return nullptr;
  }
};

// Occurrence 0 goes ACTIVE and COMPLETE, occurrence 1 becomes the current one and goes ACTIVE;
// the step bound to the reservation is bound to each current occurrence in turn; the schedd
// records the ended occurrence and keeps the reservation.
TEST_F(RecurringReservations, ARecurringReservationRunsOccurrenceByOccurrence) {
  Said made = command("vtmkres", {"-t", "* * * * *", "-d", "1", "-h", "node2", "-e",
                                  time_text(time(nullptr) + 3600)});
  ASSERT_EQ(0, made.status) << made.out << logs();
  const std::string id = made_id(made.out);
  ASSERT_FALSE(id.empty()) << made.out;

  Said l = command("vtqres", {"-l", "-R", id});
  ASSERT_EQ(0, l.status) << l.out;
  EXPECT_EQ(id + ".0", field(l.out, "ID")) << l.out;
  EXPECT_EQ("* * * * *", field(l.out, "Recurrence")) << l.out;
  EXPECT_EQ("1 minutes", field(l.out, "Duration")) << l.out;

  const std::string step = submit("nowhere.cmd", kNowhereJob) + ".0";
  Said bound = command("vtbind", {"-R", id, step});
  ASSERT_EQ(0, bound.status) << bound.out << logs();

  // Each occurrence in turn: ACTIVE in the listing, with the bound step.
  for (int n : {0, 1}) {
    const std::string occ = id + "." + std::to_string(n);
    EXPECT_TRUE(qres_until({"-l", "-R", id}, [&](const std::string& o) {
      return field(o, "ID") == occ && field(o, "Status") == "ACTIVE";
    }, l, 150s)) << occ << "\n" << l.out << logs();
    EXPECT_EQ("1", field(l.out, "Job Steps")) << l.out;
    EXPECT_NE(std::string::npos, l.out.find(step)) << l.out;
  }
  EXPECT_GT(count_in_file(cm_log(), "RES: ReservationEndQueue::process: Reservation " + id + ".0 has reached its end"),
            0) << logs();
  EXPECT_GT(count_in_file(cm_log(), "RES: processRecurringReservation: Create a new occurrence " + id + ".1 ."), 0)
      << logs();
  // The schedd recorded occurrence 0 as ended and still holds the reservation.
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(schedd_log(), "RES: The remove order for reservation " + id + ".0 is stored.") > 0;
  }, 30s)) << logs();

  // The whole moved to node3 while occurrence 1 runs: it keeps node2 to its end, the next
  // occurrences take node3.
  Said moved = command("vtchres", {"-R", id, "-h", "node3"});
  EXPECT_EQ(0, moved.status) << moved.out << logs();
  Said running = command("vtqres", {"-l", "-R", id + ".1"});
  EXPECT_EQ("ACTIVE", field(running.out, "Status")) << running.out;
  EXPECT_NE(std::string::npos, running.out.find("node2")) << running.out;
  EXPECT_TRUE(qres_until({"-l", "-R", id + ".2"}, [](const std::string& o) {
    return o.find("node3") != std::string::npos && o.find("node2") == std::string::npos;
  }, l, 30s)) << l.out << logs();
  EXPECT_EQ(0, count_in_file(cm_log(), "RES: ATTENTION:")) << read_file(cm_log());
}

// A daily reservation changed as a whole and in its first occurrence: each request's exit
// status, and what the long listing of an occurrence shows after it.
TEST_F(RecurringReservations, ChangesOfTheWholeAndOfOneOccurrence) {
  // Daily at a minute at least two hours away, from the first occurrence on.
  time_t first = time(nullptr) + 3 * 3600;
  struct tm at;
  localtime_r(&first, &at);
  const std::string daily = std::to_string(at.tm_min) + " " + std::to_string(at.tm_hour) + " * * *";
  Said made = command("vtmkres", {"-t", daily, "-d", "60", "-h", "node2"});
  ASSERT_EQ(0, made.status) << made.out << logs();
  const std::string id = made_id(made.out);
  ASSERT_FALSE(id.empty()) << made.out;

  struct Check {
    std::string occurrence, label, value;   // the long listing of id.occurrence (id: "")
  };
  struct Row {
    std::vector<std::string> args;
    int status;
    std::vector<Check> checks;
  } rows[] = {
      // The whole: every occurrence from the first one on is longer.
      {{"-R", id, "-d", "+30"}, 0, {{"0", "Duration", "90 minutes"}, {"1", "Duration", "90 minutes"}}},
      // One occurrence (-o, the current one): only it.
      {{"-o", "-R", id, "-d", "+30"}, 0, {{"0", "Duration", "120 minutes"}, {"1", "Duration", "90 minutes"}}},
      // Occurrences that would overlap: refused, nothing changed.
      {{"-R", id, "-d", "+1400"}, 1, {{"1", "Duration", "90 minutes"}}},
      {{"-o", "-R", id, "-d", "+1400"}, 1, {{"0", "Duration", "120 minutes"}}},
      // A relative start of the whole: refused.
      {{"-R", id, "-t", "+", "10"}, 1, {{"0", "Duration", "120 minutes"}}},
      // Machines of the whole: the waiting first occurrence and the later ones.
      {{"-R", id, "-h", "node3"}, 0, {{"0", "Nodes", "1"}, {"1", "Nodes", "1"}}},
      // A new schedule for the whole.
      {{"-R", id, "-t", "30 " + std::to_string((at.tm_hour + 1) % 24) + " * * *"}, 0,
       {{"", "Recurrence", "30 " + std::to_string((at.tm_hour + 1) % 24) + " * * *"},
        {"1", "Duration", "90 minutes"}}},
  };
  for (const Row& row : rows) {
    std::string said;
    for (const std::string& a : row.args) said += a + " ";
    Said s = command("vtchres", row.args);
    said += ": " + s.out;
    EXPECT_EQ(row.status, s.status) << said << logs();
    // A refusal is the central manager's.
    if (row.status != 0) {
      EXPECT_NE(std::string::npos, s.out.find("2512-867")) << said;
    }
    for (const Check& k : row.checks) {
      Said l;
      const std::string shown = k.occurrence.empty() ? id : id + "." + k.occurrence;
      EXPECT_TRUE(qres_until({"-l", "-R", shown}, [&](const std::string& o) {
        return field(o, k.label) == k.value;
      }, l, 30s)) << said << k.occurrence << " " << k.label << "\n" << l.out << logs();
    }
  }
  for (const char* occurrence : {".0", ".1"}) {
    Said l = command("vtqres", {"-l", "-R", id + occurrence});
    EXPECT_NE(std::string::npos, l.out.find("node3")) << l.out;
    EXPECT_EQ(std::string::npos, l.out.find("node2")) << l.out;
  }
}

// An occurrence whose machine another reservation holds runs on an alternate: made so, and
// kept so by a change of the whole that selects again.
TEST_F(RecurringReservations, AnOccurrenceOnATakenMachineRunsOnAnAlternate) {
  time_t first = time(nullptr) + 3 * 3600;
  first -= first % 60;
  struct tm at;
  localtime_r(&first, &at);
  // node2 is taken at occurrence 1, the other machines at occurrence 0: occurrence 0 runs on
  // node2, occurrence 1 elsewhere.
  Said other = command("vtmkres", {"-t", time_text(first + 86400), "-d", "60", "-h", "node2"});
  ASSERT_EQ(0, other.status) << other.out << logs();
  other = command("vtmkres", {"-t", time_text(first), "-d", "60", "-h", "localhost", "node3"});
  ASSERT_EQ(0, other.status) << other.out << logs();
  const std::string daily = std::to_string(at.tm_min) + " " + std::to_string(at.tm_hour) + " * * *";
  Said made = command("vtmkres", {"-t", daily, "-d", "60", "-n", "1"});
  ASSERT_EQ(0, made.status) << made.out << logs();
  const std::string id = made_id(made.out);
  auto on_node2 = [&](const std::string& occurrence) {
    Said l = command("vtqres", {"-l", "-R", id + "." + occurrence});
    EXPECT_EQ("1", field(l.out, "Nodes")) << l.out;
    return l.out.find("node2") != std::string::npos;
  };
  for (int change = 0; change < 2; ++change) {
    SCOPED_TRACE(change ? "after the change" : "as made");
    EXPECT_TRUE(on_node2("0"));
    EXPECT_FALSE(on_node2("1"));
    EXPECT_TRUE(on_node2("2"));
    if (change) break;
    Said changed = command("vtchres", {"-R", id, "-d", "+30"});
    ASSERT_EQ(0, changed.status) << changed.out << logs();
    Said l;
    ASSERT_TRUE(qres_until({"-l", "-R", id + ".1"}, [](const std::string& o) {
      return field(o, "Duration") == "90 minutes";
    }, l, 30s)) << l.out << logs();
  }
}

// A change and a remove order to a schedd that does not answer: the central manager goes on,
// and both orders are delivered once the schedd answers again.
TEST_F(RecurringReservations, OrdersToASilentScheddArriveLater) {
  Said made = command("vtmkres", {"-t", time_text(time(nullptr) + 3 * 3600), "-d", "60", "-n", "1"});
  ASSERT_EQ(0, made.status) << made.out << logs();
  const std::string id = made_id(made.out);
  ASSERT_TRUE(poll_until([&] { return count_in_file(schedd_log(), "RES: Reservation " + id + " is stored.") > 0; }))
      << logs();
  const int stored = count_in_file(schedd_log(), "RES: Reservation " + id + " is stored.");
  Child* schedd = daemon("schedd");
  ASSERT_NE(nullptr, schedd);
  ASSERT_TRUE(schedd->signal(SIGSTOP));
  Said changed = command("vtchres", {"-R", id, "-d", "+30"});
  EXPECT_EQ(0, changed.status) << changed.out << logs();
  Said removed = command("vtrmres", {"-R", id});
  EXPECT_EQ(0, removed.status) << removed.out << logs();
  Said l;
  EXPECT_TRUE(qres_until({"-l", "-R", id}, [](const std::string& o) { return field(o, "Status") == "CANCEL"; }, l))
      << l.out << logs();
  EXPECT_EQ("90 minutes", field(l.out, "Duration")) << l.out;
  ASSERT_TRUE(schedd->signal(SIGCONT));
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(schedd_log(), "RES: Reservation " + id + " is stored.") > stored &&
           count_in_file(schedd_log(), "RES: The remove order for reservation " + id + " is stored.") > 0;
  }, 120s)) << logs();
}

}  // namespace
