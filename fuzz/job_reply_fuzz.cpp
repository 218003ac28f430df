// A job query answer as vtq reads it: the input is the answer's records, each the jobs in
// the element form and the ending integer, read on a stream of the query's code (so the
// query-only fields are taken), each job then made into vtq's records and released. A job
// that does not decode fails its record; the next record still reads.
#include "fuzz/FuzzSupport.h"
#include "commands/Vtq_cmd_records.h"
#include "core/ValueElement.h"
#include "model/Job.h"
#include "model/MachineList.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/VtMachine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  vtfuzz::set_peer(vtfuzz::peer_version(data[0]));
  {
    VtStream s(data + 1, size - 1);
    s.set_route_flag((data[0] & 4) ? 0x30000093 : 0x3000001f);
    for (int records = 0; records < 8 && s.skiprecord(); ++records) {
      for (int n = 0; n < 64; ++n) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) break;
        if (Job* job = dynamic_cast<Job*>(e)) {
          job->get_ref("fuzz");
          VTQ_JOB* rec = Create_VTQ_JOB(job);
          Free_VTQ_JOB(rec);
          delete rec;
          job->rel_ref("fuzz");
          continue;
        }
        const bool ending = e->type() == VT_TYPE_INT;
        Context::discard(e);
        if (ending) break;
      }
      vtfuzz::check_stream(s);
    }
  }
  vtfuzz::set_peer(0);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  for (int peer : {0, 99, 150, VT_PROTOCOL_VERSION}) {
    seeds.add("answer-" + std::to_string(peer), vtfuzz::settings(peer, 0), [](VtStream& s) {
      s.set_route_flag(VT_ROUTE_QUERY_ANSWER);
      Job* job = vtfuzz::sample_job("schedd.example.1", 2);
      job->set_ownerIds(string("staff"), 1001, 50);
      JobStepList::cursor_t cur = nullptr;
      for (Step* st = job->getFirstStep(cur); st; st = job->getNextStep(cur)) {
        st->setMessages(string("Not enough free machines."));
        st->consideredAt(1700000100);
        st->set_queueInfo(1, 2);
        st->set_holdType(Step::HOLD_USER);
        st->set_userHoldTime(30);
        VtRusage u;
        u.utime_sec = 5;
        st->set_rusage(u, u);
      }
      // A Ketra step on its booted partition.
      cur = nullptr;
      Step* kt = job->getFirstStep(cur);
      kt->set_jobType(4);
      kt->set_ktPartitionId(string("VT26122900000001"));
      kt->set_ktPartitionState(Step::KT_PARTITION_READY);
      kt->set_ktJobState(Step::KT_JOB_RUNNING);
      kt->set_ktSize(1024);
      kt->set_ktShape(1, 1, 2);
      SimpleVector<string> bps(0, 5);
      bps.insert(string("R000"));
      bps.insert(string("R001"));
      kt->set_ktBPList(bps);
      int ok = job->route(s);
      delete job;
      ElementInt ending(1);
      return ok && s.route(ending);
    });
  }
  // A local cluster's copy of a scale-across step on a machine of another cluster, which the
  // reader keeps as a name only.
  seeds.add("copy-naming-another-cluster", vtfuzz::settings(VT_PROTOCOL_VERSION, 0), [](VtStream& s) {
    s.set_route_flag(VT_ROUTE_QUERY_ANSWER);
    Job* job = vtfuzz::sample_job("main1.4", 1);
    JobStepList::cursor_t cur = nullptr;
    Step* st = job->getFirstStep(cur);
    st->stepVars().set_flags(StepVars::SCALE_ACROSS);
    st->stepVars().set_cluster_option(string("scale_across"));
    VtMachine* far = name_only_machine("main1");
    st->addMachine(far);
    ContextList<Node>::cursor_t nc = nullptr;
    if (Node* n = st->nodes().list().next(nc)) n->addMachine(far, 1);
    far->rel_ref("name_only_machine");
    int ok = job->route(s);
    delete job;
    ElementInt ending(0);
    return ok && s.route(ending);
  });
  seeds.add("schedd-all", vtfuzz::settings(VT_PROTOCOL_VERSION, 4), [](VtStream& s) {
    s.set_route_flag(VT_ROUTE_QUERY_SCHEDD_ALL);
    Job* job = vtfuzz::sample_job("schedd.example.2", 1);
    int ok = job->route(s);
    delete job;
    ElementInt ending(0);
    return ok && s.route(ending);
  });
}
