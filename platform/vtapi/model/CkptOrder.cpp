/*
 * Moves a checkpoint order over a stream field by field, and finds a job's current checkpoint file
 * by comparing the modification times of its two candidates.
 */
#include "model/CkptOrder.h"

#include <sys/stat.h>

#include "core/VtStream.h"

int QuindleCkptParms::route(NetStream& s) {
  // This order is the wire order, and the first failure ends the chain.
  return s.route(step_id) && s.route(machine) && s.route(job_id) && s.route(action) &&
         s.route(argument) && s.route(user) && s.route(uid) && s.route(limit_exceeded) &&
         s.route(limit_name) && s.route(soft_limit) && s.route(hard_limit);
}

int CkptOrderInboundTransaction::receiveData(QuindleCkptParms& parms) {
  VtStream& s = inbound_stream();
  // Sets the direction first, because route reads or writes according to it.
  s.decode();
  return parms.route(s) ? 0 : -1;
}

int getQuindleCkptTag(const std::string& job_id) {
  struct stat st[2];
  bool have[2];
  for (int tag = 0; tag < 2; ++tag) {
    std::string path = job_id + "/ckpt_" + std::to_string(tag);
    have[tag] = ::stat(path.c_str(), &st[tag]) == 0;
  }
  if (!have[0] && !have[1]) return -1;
  // Only one stat buffer is filled here, so the times must not be compared.
  if (have[0] != have[1]) return have[0] ? 0 : 1;
  const timespec& a = st[0].st_mtim;
  const timespec& b = st[1].st_mtim;
  if (a.tv_sec != b.tv_sec) return a.tv_sec > b.tv_sec ? 0 : 1;
  // Equal times give 1.
  return a.tv_nsec > b.tv_nsec ? 0 : 1;
}
