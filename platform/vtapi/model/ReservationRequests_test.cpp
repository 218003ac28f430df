/*
 * Checks the reservation request records end to end in memory: a record is filled, encoded into
 * one stream, its bytes handed to a second stream and decoded there by
 * receive_reservation_request. The helper written() does the sending half, and the tests compare
 * what arrives with what was set. The refusals covered are a wrong record type, an oversized
 * crontab text and a truncated buffer. The make answer is no CmdParms record and goes through its
 * own send and read pair.
 */
#include "model/ReservationRequests.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/VtStream.h"
#include "model/RecurringSchedule.h"

namespace {

std::string joined(const SimpleVector<string>& l) {
  std::string s;
  for (int i = 0; i < l.size(); ++i) s += (i ? " " : "") + std::string(l[i].c_str());
  return s;
}

// Writes e in one record; the reader's stream, positioned at the record.
std::unique_ptr<VtStream> written(Element& e) {
  auto out = std::make_unique<VtStream>();
  // The record must be closed before its bytes are copied, and the reader must step onto it with
  // skiprecord before anything decodes.
  EXPECT_TRUE(out->route(e));
  EXPECT_TRUE(out->endofrecord(1));
  auto in = std::make_unique<VtStream>(out->buffer().data(), out->buffer().size());
  EXPECT_TRUE(in->skiprecord());
  // The reader copies the bytes: the writer may go.
  return in;
}

// No count goes with these arrays to fill_list; the closing null marks their end.
char* hosts_a[] = {const_cast<char*>("node1"), const_cast<char*>("node2"), nullptr};
char* users_a[] = {const_cast<char*>("alice"), nullptr};

// Every field of each record travels, 64-bit times past 2038 among them, and the receiver
// takes the record of the type it expects.
TEST(ReservationRequests, EveryRecordTravelsWhole) {
  VtMakeReservationParms make;
  make.start_time = 4102444800LL;   // 2100-01-01
  make.duration = 3600;
  make.data_type = RESERVATION_BY_HOSTLIST;
  ASSERT_EQ(0, CmdParms::fill_list(make.node_list, hosts_a));
  ASSERT_EQ(0, CmdParms::fill_list(make.user_list, users_a));
  make.mode = 5;
  make.owner = "alice";
  make.vt_group = "staff";
  make.is_administrator = 1;
  make.schedd_host = "node1";
  make.submit_host = "node9";
  make.reservation_number = 17;
  make.recurrence = "0 10 * * *";
  // One day (86400 s) after start_time, and like it above 2147483647, so a 32-bit field on the way
  // would show.
  make.expiration = 4102531200LL;
  make.provision_flag = 1;
  make.machine_type = "x86";
  make.job_command_file = "/home/alice/job.cmd";
  auto in = written(make);
  // The receiver hands over ownership, hence the unique_ptr.
  std::unique_ptr<VtMakeReservationParms> m(receive_reservation_request<VtMakeReservationParms>(*in));
  ASSERT_TRUE(m);
  EXPECT_EQ(4102444800LL, m->start_time);
  EXPECT_EQ(3600, m->duration);
  EXPECT_EQ(RESERVATION_BY_HOSTLIST, m->data_type);
  EXPECT_EQ("node1 node2", joined(m->node_list));
  EXPECT_EQ("alice", joined(m->user_list));
  EXPECT_EQ(5, m->mode);
  EXPECT_STREQ("staff", m->vt_group.c_str());
  EXPECT_EQ(1, m->is_administrator);
  EXPECT_EQ("node1.17.r", m->reservation_id());
  EXPECT_TRUE(m->recurring());
  EXPECT_EQ(4102531200LL, m->expiration);
  EXPECT_STREQ("x86", m->machine_type.c_str());
  EXPECT_STREQ("/home/alice/job.cmd", m->job_command_file.c_str());

  VtChangeReservationParms change;
  change.reservation_id = "node1.17.r";
  change.start_time_kind = 1;
  // With kind 1 this is an offset, 15 minutes earlier, so the sign has to survive the trip.
  change.start_time = -900;
  change.duration_kind = 3;
  change.duration = 1800;
  change.node_kind = RESERVATION_ADD_HOSTS;
  ASSERT_EQ(0, CmdParms::fill_list(change.node_list_input, hosts_a));
  change.user_list_kind = RESERVATION_DEL_USERS;
  ASSERT_EQ(0, CmdParms::fill_list(change.user_list, users_a));
  change.owner_change = 1;
  change.new_owner = "bob";
  change.binding_method = 8;
  change.single_occurrence = 1;
  in = written(change);
  std::unique_ptr<VtChangeReservationParms> c(receive_reservation_request<VtChangeReservationParms>(*in));
  ASSERT_TRUE(c);
  EXPECT_STREQ("node1.17.r", c->reservation_id.c_str());
  EXPECT_EQ(1, c->start_time_kind);
  EXPECT_EQ(-900, c->start_time);
  EXPECT_EQ(3, c->duration_kind);
  EXPECT_EQ(RESERVATION_ADD_HOSTS, c->node_kind);
  EXPECT_EQ("node1 node2", joined(c->node_list_input));
  EXPECT_EQ(RESERVATION_DEL_USERS, c->user_list_kind);
  EXPECT_EQ(-1, c->shared);             // not asked for
  EXPECT_EQ(-1, c->group_change);
  EXPECT_STREQ("bob", c->new_owner.c_str());
  EXPECT_EQ(8, c->binding_method);
  EXPECT_EQ(1, c->single_occurrence);
  EXPECT_FALSE(c->recurrence_given());

  VtRemoveReservationParms remove;
  ASSERT_EQ(0, CmdParms::fill_list(remove.hosts, hosts_a));
  remove.begin_time = 100;
  remove.end_time = 4102444800LL;
  in = written(remove);
  std::unique_ptr<VtRemoveReservationParms> r(receive_reservation_request<VtRemoveReservationParms>(*in));
  ASSERT_TRUE(r);
  EXPECT_EQ("node1 node2", joined(r->hosts));
  // A list left empty arrives empty; the selection here is by host alone.
  EXPECT_EQ(0, r->reservation_ids.size());
  EXPECT_EQ(100, r->begin_time);
  EXPECT_EQ(4102444800LL, r->end_time);

  VtBindParms bind;
  ASSERT_EQ(0, CmdParms::fill_list(bind.steps, hosts_a));
  bind.reservation_id = "node1.17.r.3";
  bind.binding_method = 4;
  in = written(bind);
  // Read as another record type, it is refused and freed.
  EXPECT_EQ(nullptr, receive_reservation_request<VtMakeReservationParms>(*in));
  in = written(bind);
  // The record was written a second time because the refused read had already consumed the first
  // stream.
  std::unique_ptr<VtBindParms> b(receive_reservation_request<VtBindParms>(*in));
  ASSERT_TRUE(b);
  EXPECT_EQ("node1 node2", joined(b->steps));
  EXPECT_STREQ("node1.17.r.3", b->reservation_id.c_str());
  EXPECT_EQ(0, b->unbind);
  EXPECT_EQ(4, b->binding_method);
}

// A peer's record that is cut short, or whose crontab text is longer than the bound, does
// not read.
TEST(ReservationRequests, OutOfBoundsOrCutRecordsDoNotRead) {
  VtMakeReservationParms make;
  // 1025 characters, one more than the bound allows.
  make.recurrence = string(std::string(VT_RESERVATION_MAX_RECURRENCE + 1, '*').c_str());
  auto in = written(make);
  EXPECT_EQ(nullptr, receive_reservation_request<VtMakeReservationParms>(*in));

  VtChangeReservationParms change;
  change.reservation_id = "node1.1.r";
  VtStream out;
  ASSERT_TRUE(out.route(change));
  ASSERT_TRUE(out.endofrecord(1));
  // Half the bytes end inside the record, whatever its exact encoded size.
  const size_t cut = out.buffer().size() / 2;
  VtStream half(out.buffer().data(), cut);
  // The result is not checked: whichever call meets the missing bytes, the receiver must return
  // null.
  half.skiprecord();
  EXPECT_EQ(nullptr, receive_reservation_request<VtChangeReservationParms>(half));
}

// The schedd's answer to a command: the result and the id in one record.
TEST(ReservationRequests, MakeAnswerTravels) {
  VtStream out;
  ASSERT_TRUE(send_make_reservation_answer(out, 0, "node1.17.r"));
  // Two answers lie back to back in one buffer, so each read below must take exactly one record.
  ASSERT_TRUE(send_make_reservation_answer(out, -13, ""));
  VtStream in(out.buffer().data(), out.buffer().size());
  // Neither answer carries 1 or "x", so a read that left its outputs untouched would fail the
  // checks.
  int32_t rc = 1;
  std::string id = "x";
  ASSERT_TRUE(read_make_reservation_answer(in, rc, id));
  EXPECT_EQ(0, rc);
  EXPECT_EQ("node1.17.r", id);
  ASSERT_TRUE(read_make_reservation_answer(in, rc, id));
  EXPECT_EQ(-13, rc);
  EXPECT_EQ("", id);
  // Both records are used up, and the end of the data is reported as 0.
  EXPECT_FALSE(read_make_reservation_answer(in, rc, id));
}

}  // namespace
