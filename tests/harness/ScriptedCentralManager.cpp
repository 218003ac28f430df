/*
 * Acts as a central manager in both directions. Incoming records are answered by a listener with
 * scripted ints, and the query methods later decode snapshots of what it kept. Outgoing orders
 * share one path, the file-local function order, which opens a new connection with its own
 * credential for each transaction, sends the body given to it and turns the outcome into one int.
 * The scripted answers are loaded as each record arrives, so a test can change them between
 * records.
 */
#include "tests/harness/ScriptedCentralManager.h"

#include "model/Reservation.h"

#include <poll.h>
#include <unistd.h>

#include <functional>

#include "tests/harness/Harness.h"
#include "core/VtStream.h"
#include "core/Context.h"
#include "core/Element.h"
#include "model/FairShareData.h"
#include "model/FairShareHashtable.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Step.h"
#include "model/VtMachine.h"
#include "net/PeerCredential.h"
#include "net/TransAction.h"

namespace vt_test {

namespace {

// Codes whose body begins with a step id, which reports() reads straight after the header. A code
// added here is also acknowledged with 1, unless an earlier branch of the reply function takes it.
constexpr int REPORT_CODES[] = {114, 9, 10, 8, 12, 11, 98, 99};

bool is_report(int code) {
  for (int c : REPORT_CODES)
    if (c == code) return true;
  return false;
}

// Installed as Machine::_allocFcn so that machines made through it are VtMachine objects, which
// the dynamic_cast in start_step requires.
Machine* alloc_vt_machine() { return new VtMachine(); }

// A reply record of one int.
std::vector<uint8_t> int_reply(int v) {
  // The bytes go out most significant first: 300 becomes 0, 0, 1, 44, and -1 becomes four bytes of
  // 255. The unsigned copy keeps the shifts well defined for negative values.
  uint32_t u = static_cast<uint32_t>(v);
  return StandInMaster::mark_record({static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
                                     static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)});
}

}  // namespace

ScriptedCentralManager::ScriptedCentralManager(std::string machine, std::string munge_socket)
    : machine_(std::move(machine)), munge_(std::move(munge_socket)) {
  // Each hand-over (7), report and distribution failure (183) is answered 1, as a central
  // manager that took it; an end report (8, 10, 11, 12) with end_answer_.
  listener_.set_reply([this](size_t, const StandInMaster::Record& r) {
    // The credential opening and records under 12 bytes, which are not taken for transactions, get
    // an empty reply.
    if (r.size() < 12 || StandInMaster::word(r, 0) == static_cast<int32_t>(PeerCredential::OPENING_MAGIC))
      return std::vector<uint8_t>();
    // Only the low 24 bits select the transaction, so a route word of 0x32000003 counts as code 3.
    int code = StandInMaster::word(r, 0) & 0xffffff;
    // This test must stay ahead of is_report, which also accepts 8, 10, 11 and 12 and would answer
    // them with a fixed 1. Only the lowest byte of end_answer_ is sent, so its useful range is 0
    // to 255.
    if (code >= 8 && code <= 12 && code != 9)
      return StandInMaster::mark_record({0, 0, 0, static_cast<uint8_t>(end_answer_.load())});
    if (code == 7 || is_report(code)) return StandInMaster::mark_record({0, 0, 0, 1});
    if (code == 19) return int_reply(fair_share_interval_.load());
    if (code == 183) return int_reply(1);   // DistributeFail: 1 whatever the report
    if (code == 153) return int_reply(fair_share_ack_.load());
    // fetch_sub returns the count before the subtraction. With first_makes_ at 2, successive
    // records see 2, 1 and 0, so the first two get first_makes_answer_ and the third gets
    // make_answer_. The count then goes below zero, which keeps selecting make_answer_.
    if (code == 123)
      return int_reply(first_makes_.fetch_sub(1) > 0 ? first_makes_answer_.load() : make_answer_.load());
    return std::vector<uint8_t>();
  });
}

// Codes are grouped by connection and ordered within each one, so the list is not the order of
// arrival when several connections overlap.
std::vector<int> ScriptedCentralManager::codes() {
  std::vector<int> out;
  for (const auto& conn : listener_.snapshot())
    for (const auto& r : conn.records)
      if (r.size() >= 12 && StandInMaster::word(r, 0) != static_cast<int32_t>(PeerCredential::OPENING_MAGIC))
        out.push_back(StandInMaster::word(r, 0) & 0xffffff);
  return out;
}

std::vector<ScriptedCentralManager::Report> ScriptedCentralManager::reports() {
  std::vector<Report> out;
  for (const auto& conn : listener_.snapshot())
    for (const auto& r : conn.records) {
      if (r.size() < 12) continue;
      int code = StandInMaster::word(r, 0) & 0xffffff;
      if (!is_report(code)) continue;
      // The kept record has no record mark. Putting it back lets VtStream read the bytes as it
      // would from a connection.
      std::vector<uint8_t> marked = StandInMaster::mark_record(r);
      VtStream in(marked.data(), marked.size());
      TransActionHeader h;
      Report rep;
      rep.code = code;
      string id;
      // A record whose header or step id cannot be decoded is left out altogether.
      if (!in.skiprecord() || !h.route(in) || !in.route(id)) continue;
      rep.step = id.c_str();
      int v = 0;
      // The optional fields are read in wire order, so these conditions must keep their sequence.
      // Code 12 reads a dispatch time and then a value, code 11 a dispatch time and then a
      // machine, and code 114 nothing beyond the step id. A field that cannot be read keeps the
      // default of Report, and the report is still returned.
      if (code != 114 && code != 98 && code != 99 && in.route(v)) rep.dispatch = v;
      if ((code == 10 || code == 12) && in.route(v)) rep.value = v;
      string m;
      if (code == 11 && in.route(m)) rep.machine = m.c_str();
      out.push_back(rep);
    }
  return out;
}

// The records come back with their record mark, so a test can build a VtStream on one and decode
// it itself.
std::vector<std::vector<uint8_t>> ScriptedCentralManager::records_of(int code) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& conn : listener_.snapshot())
    for (const auto& r : conn.records)
      if (r.size() >= 12 && (StandInMaster::word(r, 0) & 0xffffff) == code)
        out.push_back(StandInMaster::mark_record(r));
  return out;
}

std::vector<ScriptedCentralManager::FairShareTable> ScriptedCentralManager::fair_share_tables() {
  std::vector<FairShareTable> out;
  for (const auto& conn : listener_.snapshot())
    for (const auto& r : conn.records) {
      if (r.size() < 12 || (StandInMaster::word(r, 0) & 0xffffff) != 153) continue;
      std::vector<uint8_t> marked = StandInMaster::mark_record(r);
      VtStream in(marked.data(), marked.size());
      TransActionHeader h;
      string name;
      FairShareHashtable table("ScriptedCentralManager");
      // The table's name precedes its entries in the body. A table that fails to decode is skipped
      // rather than returned in part.
      if (!in.skiprecord() || !h.route(in) || !in.route(name) || !table.routeFastPath(in)) continue;
      FairShareTable t;
      t.name = name.c_str();
      // The figures are copied out because the decoded table lasts only for this pass of the loop.
      for (auto it = table.records().begin(); it != table.records().end(); ++it)
        t.cpu[it->key.c_str()] = it->value->fs_cpu;
      out.push_back(t);
    }
  return out;
}

std::vector<ScriptedCentralManager::Report> ScriptedCentralManager::reports_of(const std::string& step) {
  std::vector<Report> out;
  for (const Report& r : reports())
    if (r.step == step) out.push_back(r);
  return out;
}

namespace {

// One order on a new connection opened with a credential for machine: the header of
// route_word, the body, then the answer's int (-100 without one).
int order(int port, const std::string& munge, const std::string& machine, int route_word,
          const std::function<bool(VtStream&)>& body, bool answered = true,
          const std::function<bool(VtStream&)>& reply = nullptr) {
  // The result is -100 when the connection, the credential or the sending fails, and also when a
  // plain reply holds no readable int.
  int fd = connect_loopback(port);
  if (fd < 0) return -100;
  std::string cred, err;
  if (PeerCredential::make(munge, machine, cred, err) != 0) {
    close(fd);
    return -100;
  }
  std::string opening = PeerCredential::openingRecord(cred);
  if (write(fd, opening.data(), opening.size()) != static_cast<ssize_t>(opening.size())) {
    close(fd);
    return -100;
  }
  int answer = -100;
  {
    // The inner block destroys the stream before its descriptor is closed below.
    VtStream s(fd);
    s.encode();
    TransActionHeader h;
    h.route_word = route_word;
    h.version = VT_PROTOCOL_VERSION;
    h.origin = 3;
    int v = 0;
    if (h.route(s) && body(s) && s.endofrecord(1)) {
      // The wait is limited to ten seconds so that a silent peer cannot hang a test. A peer that
      // closes the connection also wakes poll, so that case goes on to the read below and does not
      // count as NO_ANSWER.
      struct pollfd p = {fd, POLLIN, 0};
      if (!answered) {
        answer = ScriptedCentralManager::NOT_READ;
      } else if (poll(&p, 1, 10000) != 1) {
        answer = ScriptedCentralManager::NO_ANSWER;
      } else {
        s.decode();
        // With a reply function the result no longer carries an int from the peer: it is 1 when
        // the function accepts the reply and CLOSED otherwise. The function starts inside the
        // reply record with the stream decoding.
        if (reply) answer = s.skiprecord() && reply(s) ? 1 : ScriptedCentralManager::CLOSED;
        else if (s.skiprecord() && s.route(v)) answer = v;
      }
    }
  }
  close(fd);
  return answer;
}

bool route_text(VtStream& s, const std::string& t) {
  string v(t.c_str());
  return s.route(v);
}

}  // namespace

// With answered false the call returns NOT_READ as soon as the record is sent, without waiting for
// the peer.
int ScriptedCentralManager::send(int port, int route_word,
                                 const std::function<bool(VtStream&)>& body, bool answered) {
  return order(port, munge_, machine_, route_word, body, answered);
}

bool ScriptedCentralManager::exchange_reservations(int port, const std::vector<Element*>& answer,
                                                   std::vector<std::string>& ids) {
  // Reservation routing must be registered before route_decode meets a reservation in the stream.
  register_reservation_routing();
  ids.clear();
  // The request has an empty body. The peer then sends its own reservations, and the answer goes
  // back on the same connection from inside the reply function.
  int rc = order(port, munge_, machine_, 131, [](VtStream&) { return true; }, true,
                 [&](VtStream& s) {
                   for (;;) {
                     Element* e = nullptr;
                     if (!Element::route_decode(s, e) || !e) return false;
                     // An int element ends the peer's list, whatever its value.
                     if (e->type() == VT_TYPE_INT) {
                       Context::discard(e);
                       break;
                     }
                     Reservation* r = dynamic_cast<Reservation*>(e);
                     // The id is copied before the element is discarded. Afterwards r serves only
                     // as a flag for whether the element was a reservation.
                     if (r) ids.push_back(r->id.c_str());
                     Context::discard(e);
                     if (!r) return false;
                   }
                   // The stream turns round only once the peer's list has been read to its end.
                   // The elements of answer remain the caller's, while the closing int of -1 is
                   // made and released here.
                   s.encode();
                   for (Element* e : answer)
                     if (!s.route(e)) return false;
                   Element* end = Element::allocate_int(-1);
                   bool ok = s.route(end) && s.endofrecord(1);
                   end->deallocate();
                   return ok;
                 });
  // On false, ids may still hold the reservations read before the exchange broke off.
  return rc == 1;
}

std::vector<ScriptedCentralManager::HeldStep> ScriptedCentralManager::send_all(int port) {
  // An allocator that is already installed is left in place.
  if (!Machine::_allocFcn) Machine::_allocFcn = alloc_vt_machine;
  std::vector<HeldStep> out;
  // The outcome of order is not passed on, so a transfer that breaks off yields the steps
  // collected up to that point.
  order(port, munge_, machine_, 0x32000019, [](VtStream&) { return true; }, true,
        [&](VtStream& s) {
          for (;;) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e) || !e) return false;
            // This list ends with an end element, unlike the reservation list, which ends with an
            // int.
            if (e->type() == VT_TYPE_END) {
              e->deallocate();
              return true;
            }
            Job* job = dynamic_cast<Job*>(e);
            if (!job) {
              Context::discard(e);
              return false;
            }
            // A null cursor starts the walk at the job's first step, and getNextStep advances it.
            JobStepList::cursor_t cur = nullptr;
            for (Step* st = job->getFirstStep(cur); st; st = job->getNextStep(cur))
              out.push_back({st->id().c_str(), st->state(), st->flag_word(),
                             st->stepVars().user_priority(), st->stepVars().wallClockHard(),
                             st->stepVars().wallClockSoft(), st->stepVars().step_class().c_str(),
                             st->stepVars().account().c_str()});
            // The job is discarded only after its steps have been read into out.
            Context::discard(e);
          }
        });
  return out;
}

int ScriptedCentralManager::start_step(int port, const std::string& step, int dispatch,
                                       const std::vector<std::string>& machines) {
  return start_step(port, step, dispatch, machines, {});
}

int ScriptedCentralManager::start_step(int port, const std::string& step, int dispatch,
                                       const std::vector<std::string>& machines,
                                       const Placement& placement) {
  return start_step(port, step, dispatch, machines, placement, std::string());
}

int ScriptedCentralManager::start_ketra_step(int port, const std::string& step, int dispatch,
                                             const std::vector<std::string>& machines,
                                             const std::string& partition) {
  // An empty partition here gives the same order as the plain start_step, because the job type is
  // set only along with a partition.
  return start_step(port, step, dispatch, machines, {}, partition);
}

int ScriptedCentralManager::start_step(int port, const std::string& step, int dispatch,
                                       const std::vector<std::string>& machines,
                                       const Placement& placement, const std::string& partition) {
  if (!Machine::_allocFcn) Machine::_allocFcn = alloc_vt_machine;
  return order(port, munge_, machine_, 0x32000003, [&](VtStream& s) {
    Step* st = Step::allocate();
    st->set_id(step.c_str());
    if (!partition.empty()) {
      st->set_jobType(4);
      st->set_ktPartitionId(partition.c_str());
    }
    st->set_state(Step::PENDING);
    st->set_dispatchTime(dispatch);
    for (const std::string& name : machines) {
      VtMachine* m = dynamic_cast<VtMachine*>(Machine::get_machine(name.c_str()));
      // Returning false from the body leaves the record unfinished, and order then reports -100.
      if (!m) return false;
      st->addMachine(m, 0);
      // Gives back the reference that get_machine handed out, now that the machine has been added
      // to the step.
      m->rel_ref("ScriptedCentralManager::start_step");
    }
    for (const auto& node_machines : placement) {
      // Each entry of placement becomes one Node. An entry with node2 at 2 and node3 at 1 yields a
      // single node with two machines, holding 2 and 1 instances.
      Node* n = new Node();
      for (const auto& [name, instances] : node_machines) {
        VtMachine* m = dynamic_cast<VtMachine*>(Machine::get_machine(name.c_str()));
        if (!m) return false;
        n->addMachine(m, instances);
        m->rel_ref("ScriptedCentralManager::start_step");
      }
      st->addNode(n);
    }
    // The step travels as the central manager routes it to a schedd.
    bool ok = route_text(s, step);
    // The route flag matches the order's route word and is set only around the step. The plain id
    // goes out before it, and the flag returns to 0 before the record is ended.
    s.set_route_flag(0x32000003);
    ok = ok && s.route(*st);
    s.set_route_flag(0);
    delete st;
    return ok;
  });
}

int ScriptedCentralManager::terminate(int port, const std::string& step,
                                      const std::string& requester, int mode) {
  // The body is the step id, the requester and then the mode, in that order. The mode is copied
  // because route takes a variable it could also decode into.
  return order(port, munge_, machine_, 133, [&](VtStream& s) {
    int m = mode;
    return route_text(s, step) && route_text(s, requester) && s.route(m);
  });
}

int ScriptedCentralManager::step_limit(int port, const std::string& step, int type) {
  // The body is the step id followed by the limit type.
  return order(port, munge_, machine_, 90, [&](VtStream& s) {
    int t = type;
    return route_text(s, step) && s.route(t);
  });
}

}  // namespace vt_test
