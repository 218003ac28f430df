/*
 * Sends the job control records through a VtStream and checks what a reader gets back. One path
 * encodes a filled record and decodes it again, either into a record made from its type code or
 * into one the caller supplies. The other writes fields by hand, so that counts, lengths and kinds
 * a setter would never produce also reach the decoder. The tests compare fields as joined text,
 * which lets one loop cover records of different classes. In both paths the writer has to end the
 * record, and the reader has to skip to it, before anything is decoded.
 */
#include "model/CmdParms.h"

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/ValueElement.h"
#include "core/VtStream.h"

namespace {

// Puts one space between entries, so an empty name still leaves its separator: "node1" and "" give
// "node1 ". A list holding a single empty name reads the same as an empty list, so a case that
// must tell them apart has to compare the size too.
std::string joined(const SimpleVector<string>& l) {
  std::string s;
  for (int i = 0; i < l.size(); ++i) s += (i ? " " : "") + std::string(l[i].c_str());
  return s;
}

// Writes e, then reads it back as a peer does: into a new record made from its type code
// (into == null), or into the empty record given.
std::unique_ptr<Element> round_trip(Element& e, Element* into = nullptr) {
  VtStream out;
  EXPECT_TRUE(out.route(e));
  EXPECT_TRUE(out.endofrecord(1));
  // The reader works from the finished bytes alone and shares no state with the writer, so a field
  // that was not encoded cannot show up in the result.
  VtStream in(out.buffer().data(), out.buffer().size());
  EXPECT_TRUE(in.skiprecord());
  // Left null, this makes route_decode create the record from the type code in the stream;
  // otherwise the given record is filled in place.
  Element* got = into;
  if (!Element::route_decode(in, got)) return nullptr;
  // The result owns the record even when the caller passed it in. A caller that passes a record on
  // the stack must release the pointer before it goes out of scope.
  return std::unique_ptr<Element>(got);
}

// A record written by hand: its type code, the fields write puts, the end marker. Reads it
// into an empty record of that type: 1 when it reads.
int reads(int type, const std::function<void(XDR*)>& write, CmdParms& into) {
  VtStream out;
  XDR* x = out.xdr();
  // The codes sit in locals because xdr_int takes an address. The type code comes first, then the
  // fields, then -1 where the next field code would stand.
  int t = type, end = -1;
  xdr_int(x, &t);
  write(x);
  xdr_int(x, &end);
  out.endofrecord(1);
  VtStream in(out.buffer().data(), out.buffer().size());
  in.skiprecord();
  // A non-null element makes the decoder fill the caller's record, so the caller can still look at
  // it after a failed read.
  Element* e = &into;
  return Element::route_decode(in, e);
}

// Takes the value by copy so that constants and enumerators can be passed, which have no address
// for xdr_int.
void put_int(XDR* x, int v) { xdr_int(x, &v); }
void put_string(XDR* x, const std::string& v) {
  char* p = const_cast<char*>(v.c_str());
  // The largest unsigned value as limit means that the writing side refuses no length, so overlong
  // text gets through to the reader under test. Encoding only reads the text, which is why the
  // cast above does no harm.
  xdr_string(x, &p, ~0u);
}
// A field of the element form of a string array: code, 14, 55, count, then names.
void put_names(XDR* x, int code, int count, const std::string& name = "n") {
  put_int(x, code);
  put_int(x, VT_TYPE_ARRAY);
  put_int(x, VT_TYPE_STRING);
  put_int(x, count);
  // At most 8 names follow whatever count was announced. A count of 65537 or 100 therefore
  // promises more than is sent, and -1 sends no names at all.
  for (int i = 0; i < count && i < 8; ++i) put_string(x, name);
}

char* names_a[] = {const_cast<char*>("alice"), const_cast<char*>("bob"), nullptr};
// The empty second name checks that an empty entry keeps its place in the list instead of being
// dropped.
char* hosts_a[] = {const_cast<char*>("node1"), const_cast<char*>(""), nullptr};
char* steps_a[] = {const_cast<char*>("node1.12.0"), nullptr};
char* jobs_a[] = {const_cast<char*>("node1.12"), const_cast<char*>("node2.3"), nullptr};

// Every record travels whole, read into a record its type code makes and into the empty
// record a receiver makes itself; the base's name and origin travel with each.
TEST(CmdParms, EveryRecordTravelsWhole) {
  VtPrioParms prio;
  ASSERT_EQ(prio.setVtPrioParms(VtPrioParms::PRIO_RELATIVE, -10, steps_a, jobs_a), 0);
  VtCancelParms cancel;
  ASSERT_EQ(cancel.setVtCancelParms(names_a, hosts_a, steps_a, jobs_a), 0);
  cancel.message = "canceled by the external scheduler";
  VtHoldParms hold;
  // A null array means no names, so the step list travels empty.
  ASSERT_EQ(hold.setVtHoldParms(VtHoldParms::HOLD_SYSTEM, names_a, hosts_a, nullptr, jobs_a), 0);
  VtFavorjobParms favorjob;
  ASSERT_EQ(favorjob.setVtFavorjobParms(1, steps_a, nullptr), 0);
  VtFavoruserParms favoruser;
  ASSERT_EQ(favoruser.setVtFavoruserParms(1, names_a), 0);
  VtPreemptParms preempt;
  preempt.step = "node1.12.0";
  preempt.preempt_type = VtPreemptParms::RESUME;
  preempt.method = 3;
  // This record has no setter, so its lists are filled one by one with the shared helper.
  CmdParms::fill_list(preempt.users, names_a);
  CmdParms::fill_list(preempt.hosts, hosts_a);
  CmdParms::fill_list(preempt.jobs, jobs_a);
  CmdParms::fill_list(preempt.steps, steps_a);
  preempt.extra = "x";
  CmdParms plain(134);

  // One row for each record: the filled sender, a maker of an empty record of the same class, and
  // a function that renders the record's own fields as text. The maker must use new, because
  // round_trip hands the record to an owning pointer.
  struct Case {
    CmdParms* sent;
    std::function<CmdParms*()> empty;
    std::function<std::string(const CmdParms&)> fields;
  } cases[] = {
      {&prio, [] { return new VtPrioParms; },
       [](const CmdParms& c) {
         // A cast to a reference throws when the record has another class, so a wrong type cannot
         // pass as equal text. For the record filled above the text is "1/-10/node1.12.0/node1.12
         // node2.3".
         auto& p = dynamic_cast<const VtPrioParms&>(c);
         return std::to_string(p.prio_type) + "/" + std::to_string(p.prio_value) + "/" +
                joined(p.steps) + "/" + joined(p.jobs);
       }},
      {&cancel, [] { return new VtCancelParms; },
       [](const CmdParms& c) {
         auto& p = dynamic_cast<const VtCancelParms&>(c);
         // The size at the end, 2 here, shows that the empty host name was counted as an entry.
         return joined(p.users) + "/" + joined(p.hosts) + "/" + joined(p.steps) + "/" +
                joined(p.jobs) + "/" + p.message.c_str() + "/" + std::to_string(p.hosts.size());
       }},
      {&hold, [] { return new VtHoldParms; },
       [](const CmdParms& c) {
         auto& p = dynamic_cast<const VtHoldParms&>(c);
         return std::to_string(p.hold_type) + "/" + joined(p.users) + "/" + joined(p.hosts) +
                "/" + joined(p.steps) + "/" + joined(p.jobs);
       }},
      {&favorjob, [] { return new VtFavorjobParms; },
       [](const CmdParms& c) {
         auto& p = dynamic_cast<const VtFavorjobParms&>(c);
         return std::to_string(p.flag) + "/" + joined(p.steps) + "/" + joined(p.jobs);
       }},
      {&favoruser, [] { return new VtFavoruserParms; },
       [](const CmdParms& c) {
         auto& p = dynamic_cast<const VtFavoruserParms&>(c);
         return std::to_string(p.flag) + "/" + joined(p.users);
       }},
      {&preempt, [] { return new VtPreemptParms; },
       [](const CmdParms& c) {
         auto& p = dynamic_cast<const VtPreemptParms&>(c);
         return std::string(p.step.c_str()) + "/" + std::to_string(p.preempt_type) + "/" +
                std::to_string(p.method) + "/" + joined(p.users) + "/" + joined(p.hosts) + "/" +
                joined(p.jobs) + "/" + joined(p.steps) + "/" + p.extra.c_str();
       }},
      {&plain, [] { return new CmdParms; }, [](const CmdParms&) { return std::string(); }},
  };
  int origin = 0;
  for (Case& c : cases) {
    c.sent->user_name = "mallory";
    // Gives the seven records the origins 0, 1, 2, 0, 1, 2, 0. The value 1 has no enumerator, so
    // this also shows that the word travels as a plain number.
    c.sent->origin = origin++ % 3;
    const std::string want = c.fields(*c.sent);
    // The parentheses make a std::string first; without them two C strings would be added, which
    // does not compile.
    SCOPED_TRACE(c.sent->type_name() + (" " + want));
    for (bool made : {true, false}) {
      // The first pass lets the type code choose the class, the second supplies the empty record.
      CmdParms* empty = made ? nullptr : c.empty();
      std::unique_ptr<Element> e = round_trip(*c.sent, empty);
      ASSERT_NE(e, nullptr);
      auto* got = dynamic_cast<CmdParms*>(e.get());
      ASSERT_NE(got, nullptr);
      // In the first pass this shows that the type code led to the right class, which the cast to
      // the base alone would not reveal.
      EXPECT_EQ(got->sub_type(), c.sent->sub_type());
      EXPECT_EQ(got->command_type, c.sent->command_type);
      EXPECT_EQ(got->user_name, "mallory");
      EXPECT_EQ(got->origin, c.sent->origin);
      EXPECT_EQ(c.fields(*got), want);
    }
  }
  // The defaults of a record nobody filled: preempt's method is the cluster's default.
  VtPreemptParms fresh;
  EXPECT_EQ(fresh.method, VtPreemptParms::DEFAULT_METHOD);
  EXPECT_EQ(fresh.origin, CmdParms::ORIGIN_USER);
}

// What a peer announces is refused before it is allocated: a list's count, a name's length,
// the cancel's message text, all the text of one record; unknown fields and values of the
// wrong kind fail the record too. A record within the bounds reads.
TEST(CmdParms, ReadsAreBounded) {
  const std::string long_name(CmdParms::MAX_NAME + 1, 'h');
  // Also used for the limit on all text of a record: a list of 8 such names is 8192 bytes, and the
  // loop below writes 513 of them, 4202496 bytes against a limit of 4194304.
  const std::string name_at_bound(CmdParms::MAX_NAME, 'h');
  struct Case {
    const char* what;
    int type;
    std::function<void(XDR*)> write;
    int want;
  } cases[] = {
      {"names at the count bound", VT_TYPE_CANCEL_PARMS,
       [](XDR* x) { put_names(x, VT_CANCEL_USERS, 3); }, 1},
      {"a count above the bound", VT_TYPE_CANCEL_PARMS,
       [](XDR* x) { put_names(x, VT_CANCEL_USERS, CmdParms::MAX_NAMES + 1); }, 0},
      {"a negative count", VT_TYPE_HOLD_PARMS,
       [](XDR* x) { put_names(x, VT_HOLD_JOBS, -1); }, 0},
      {"a name at its bound", VT_TYPE_PRIO_PARMS,
       [&](XDR* x) { put_names(x, VT_PRIO_STEPS, 1, name_at_bound); }, 1},
      {"a name too long", VT_TYPE_PRIO_PARMS,
       [&](XDR* x) { put_names(x, VT_PRIO_STEPS, 1, long_name); }, 0},
      {"a user name too long", VT_TYPE_CMD_PARMS,
       [&](XDR* x) { put_int(x, VT_CMD_USER_NAME); put_int(x, VT_TYPE_STRING); put_string(x, long_name); }, 0},
      {"a message at its bound", VT_TYPE_CANCEL_PARMS,
       [](XDR* x) {
         put_int(x, VT_CANCEL_MESSAGE); put_int(x, VT_TYPE_STRING);
         // 4096 bytes, four times what a name may have, so this reads only if the message is held
         // to its own limit and not to that of names.
         put_string(x, std::string(CmdParms::MAX_MESSAGE, 'm'));
       }, 1},
      {"a message too long", VT_TYPE_CANCEL_PARMS,
       [](XDR* x) {
         put_int(x, VT_CANCEL_MESSAGE); put_int(x, VT_TYPE_STRING);
         put_string(x, std::string(CmdParms::MAX_MESSAGE + 1, 'm'));
       }, 0},
      {"more text than one record may hold", VT_TYPE_FAVORUSER_PARMS,
       [&](XDR* x) {
         // The same list again and again: each read alone is in bounds, all of them are not.
         for (int64_t sent = 0; sent <= CmdParms::MAX_TEXT; sent += 8 * CmdParms::MAX_NAME)
           put_names(x, VT_FAVORUSER_USERS, 8, name_at_bound);
       }, 0},
      {"an array of another element type", VT_TYPE_FAVORJOB_PARMS,
       [](XDR* x) { put_int(x, VT_FAVORJOB_JOBS); put_int(x, VT_TYPE_ARRAY); put_int(x, VT_TYPE_INT); put_int(x, 0); }, 0},
      {"an int sent as a string", VT_TYPE_PREEMPT_PARMS,
       [](XDR* x) { put_int(x, VT_PREEMPT_METHOD); put_int(x, VT_TYPE_STRING); put_string(x, "1"); }, 0},
      {"a field of another record", VT_TYPE_FAVORUSER_PARMS,
       [](XDR* x) { put_int(x, VT_PRIO_VALUE); put_int(x, VT_TYPE_INT); put_int(x, 5); }, 0},
      {"a list cut short", VT_TYPE_HOLD_PARMS,
       [](XDR* x) { put_names(x, VT_HOLD_USERS, 100); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CmdParms> into;
    // The record must be of the class whose type code is written. A row with a new type needs its
    // own branch here, or it is read into the plain base record.
    switch (c.type) {
      case VT_TYPE_PRIO_PARMS: into = std::make_unique<VtPrioParms>(); break;
      case VT_TYPE_CANCEL_PARMS: into = std::make_unique<VtCancelParms>(); break;
      case VT_TYPE_HOLD_PARMS: into = std::make_unique<VtHoldParms>(); break;
      case VT_TYPE_FAVORJOB_PARMS: into = std::make_unique<VtFavorjobParms>(); break;
      case VT_TYPE_FAVORUSER_PARMS: into = std::make_unique<VtFavoruserParms>(); break;
      case VT_TYPE_PREEMPT_PARMS: into = std::make_unique<VtPreemptParms>(); break;
      default: into = std::make_unique<CmdParms>(); break;
    }
    EXPECT_EQ(reads(c.type, c.write, *into), c.want);
  }
  // The setters keep a command from sending what a receiver refuses.
  std::string long_text(CmdParms::MAX_NAME + 1, 'u');
  // The array only points into long_text, which must stay alive and unchanged while the setters
  // run.
  char* too_long[] = {const_cast<char*>(long_text.c_str()), nullptr};
  VtFavoruserParms u;
  EXPECT_NE(u.setVtFavoruserParms(0, too_long), 0);
  // A refused list is left as it was, which here means empty.
  EXPECT_EQ(u.users.size(), 0);
  VtCancelParms c;
  // The null lists count as empty, so the refusal can only come from the hosts.
  EXPECT_NE(c.setVtCancelParms(nullptr, too_long, nullptr, nullptr), 0);
}

}  // namespace

namespace {

std::string ints_text(const SimpleVector<int>& l) {
  std::string s;
  for (int i = 0; i < l.size(); ++i) s += (i ? " " : "") + std::to_string(l[i]);
  return s;
}
// Prints signed values, so an id with all 64 bits set appears as -1.
std::string int64s_text(const SimpleVector<int64_t>& l) {
  std::string s;
  for (int i = 0; i < l.size(); ++i) s += (i ? " " : "") + std::to_string(l[i]);
  return s;
}

}  // namespace

// The modify, start and move requests travel whole: the value list keeps each value's kind,
// the number lists their values (an all-ones network id too).
TEST(CmdParms, ModifyStartAndMoveRequestsTravelWhole) {
  VtModifyParms modify;
  modify.types.insert(VtModifyParms::WALL_CLOCK_LIMIT);
  modify.types.insert(VtModifyParms::SOFT_LIMIT_CHANGED);
  // The value fits in 32 bits but is stored as a 64-bit element; the type check further down shows
  // that the kind is kept and not narrowed to fit.
  modify.values.insert(Element::allocate_int64(4200));
  // Needs more than 32 bits, so a value cut to an int on the way would be noticed.
  modify.values.insert(Element::allocate_int64(int64_t{1} << 40));
  modify.values.insert(Element::allocate_string("ConsumableCpus(2)"));
  modify.values.insert(Element::allocate_int(-3));
  // A null entry has to travel as well, since the position in this list carries meaning.
  modify.values.insert(nullptr);
  modify.steps.insert("node1.12.0");
  modify.user_name = "alice";
  VtModifyParms modify_in;
  auto m = round_trip(modify, &modify_in);
  ASSERT_TRUE(m);
  // The pointer refers to modify_in on the stack and must not delete it. This has to come before
  // the next ASSERT, which could leave the function while the pointer still owns it.
  m.release();
  // 1048576 is the flag 0x100000 in decimal.
  EXPECT_EQ(ints_text(modify_in.types), "21 1048576");
  // Stops the test on a wrong size, because the lines below index the entries directly.
  ASSERT_EQ(modify_in.values.size(), 5);
  int64_t big = 0;
  int small = 0;
  string text;
  EXPECT_EQ(modify_in.values[0]->type(), VT_TYPE_INT64);
  EXPECT_TRUE(modify_in.values[1]->to_int64(big));
  EXPECT_EQ(big, int64_t{1} << 40);
  EXPECT_EQ(modify_in.values[2]->type(), VT_TYPE_STRING);
  EXPECT_STREQ(modify_in.values[2]->to_string(text).c_str(), "ConsumableCpus(2)");
  EXPECT_EQ(modify_in.values[3]->type(), VT_TYPE_INT);
  EXPECT_TRUE(modify_in.values[3]->to_int(small));
  EXPECT_EQ(small, -3);
  EXPECT_EQ(modify_in.values[4], nullptr);
  EXPECT_EQ(joined(modify_in.steps), "node1.12.0");
  EXPECT_STREQ(modify_in.user_name.c_str(), "alice");
  EXPECT_STREQ(VtModifyParms::type_text(21), "WALL_CLOCK_LIMIT");
  // 0 and 22 lie just outside the range of modify types on either side.
  EXPECT_EQ(VtModifyParms::type_text(0), nullptr);
  EXPECT_EQ(VtModifyParms::type_text(22), nullptr);

  StartParms start;
  start.step = "node1.12.0";
  // One entry per task: four tasks, two on each machine, so repeated names must not be merged.
  for (const char* n : {"A", "A", "B", "B"}) start.machines.insert(n);
  start.protocols.insert("MPI");
  start.subsystems.insert("us");
  start.network_ids.insert(-1);
  // Two ids go with a single network type: the lists travel independently, and reading does not
  // require equal lengths.
  start.network_ids.insert(7);
  start.network_types.insert("switch");
  start.windows_per_instance.insert(2);
  start.instances_per_task.insert(1);
  start.exclusive.insert(1);
  auto s = round_trip(start);
  ASSERT_TRUE(s);
  auto* got = dynamic_cast<StartParms*>(s.get());
  ASSERT_TRUE(got);
  EXPECT_STREQ(got->step.c_str(), "node1.12.0");
  EXPECT_EQ(joined(got->machines), "A A B B");
  EXPECT_EQ(int64s_text(got->network_ids), "-1 7");
  // The same 64 bits seen as unsigned, which is how an id is meant.
  EXPECT_EQ(static_cast<uint64_t>(got->network_ids[0]), ~uint64_t{0});
  EXPECT_EQ(ints_text(got->windows_per_instance) + "/" + ints_text(got->instances_per_task) +
                "/" + ints_text(got->exclusive),
            "2/1/1");

  VtMoveJobParms move;
  move.job = "node1.12";
  move.cluster = "c2";
  auto mv = round_trip(move);
  ASSERT_TRUE(mv);
  auto* mgot = dynamic_cast<VtMoveJobParms*>(mv.get());
  ASSERT_TRUE(mgot);
  EXPECT_EQ(std::string(mgot->job.c_str()) + "/" + mgot->cluster.c_str(), "node1.12/c2");
}

// A value list past its bounds, a value of a kind no request carries, or a number list of
// another element type fails the record, and nothing of it is kept.
TEST(CmdParms, ValueAndNumberListsAreBounded) {
  // There is no expected result in these rows, because each of them must fail.
  struct Case {
    const char* what;
    std::function<void(XDR*)> write;
  } cases[] = {
      {"too many values",
       [](XDR* x) {
         // A value list has no array and element type words: the count follows the field code
         // directly, and each value then brings its own kind.
         put_int(x, VT_MODIFY_VALUES);
         put_int(x, CmdParms::MAX_VALUES + 1);
       }},
      {"a negative count",
       [](XDR* x) {
         put_int(x, VT_MODIFY_VALUES);
         put_int(x, -1);
       }},
      {"a float value",
       [](XDR* x) {
         put_int(x, VT_MODIFY_VALUES);
         put_int(x, 1);
         put_int(x, VT_TYPE_FLOAT);
         double d = 1;
         // The number is written after its kind, so the record is not simply cut short at that
         // point.
         xdr_double(x, &d);
       }},
      {"a text past its bound",
       [](XDR* x) {
         put_int(x, VT_MODIFY_VALUES);
         put_int(x, 1);
         put_int(x, VT_TYPE_STRING);
         // 65537 bytes, one more than a text value may have; such values are held to a far larger
         // limit than names.
         put_string(x, std::string(CmdParms::MAX_VALUE_TEXT + 1, 'r'));
       }},
      {"a type list of strings", [](XDR* x) { put_names(x, VT_MODIFY_TYPES, 1); }},
      {"a type list too long",
       [](XDR* x) {
         put_int(x, VT_MODIFY_TYPES);
         put_int(x, VT_TYPE_ARRAY);
         put_int(x, VT_TYPE_INT);
         // Only the count of 65537 is sent, with no numbers after it.
         put_int(x, CmdParms::MAX_NAMES + 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VtModifyParms into;
    EXPECT_FALSE(reads(VT_TYPE_MODIFY_PARMS, c.write, into));
    // The record started out empty, so any entry found here would have been left behind by the
    // failed read.
    EXPECT_EQ(into.values.size(), 0);
    EXPECT_EQ(into.types.size(), 0);
  }
}
