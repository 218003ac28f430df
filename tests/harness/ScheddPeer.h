// A scripted schedd: it connects (with its credential) to a central manager's stream port on the loopback and
// sends the schedd's transactions (job intake, step reports) record by record, reading
// each acknowledgement back, as a schedd does.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class VtStream;

namespace vt_test {

class ScheddPeer {
 public:
  using Fields = std::function<bool(VtStream&)>;
  ScheddPeer();
  ~ScheddPeer();

  // Connects to 127.0.0.1:port. false when it cannot.
  bool connect(int port);
  // Connects from the loopback address `from` and opens with a credential that speaks for
  // machine, as that machine's daemon does.
  bool connect_as(const std::string& from, const std::string& machine, int port);
  // One transaction: the header (code, this build's version, the schedd's origin), the
  // fields, then up to reply_ints ints of the reply (fewer when the reply ends early); with
  // reply_ints 0 no reply is waited for.
  std::vector<int> transact(int code, const Fields& fields, int reply_ints);
  // Job intake: one job "<job>" of the schedd host with one idle step "<job>.0".
  static Fields new_job(const std::string& host, const std::string& job);
  // The same job with its step running on machine since dispatch_time.
  static Fields running_job(const std::string& host, const std::string& job, const std::string& machine,
                            int dispatch_time);
  // A report's fields: step id, the ints, then the strings.
  static Fields report(const std::string& step, std::vector<int> ints, std::vector<std::string> strings = {});

 private:
  int fd_ = -1;
  std::unique_ptr<VtStream> stream_;
};

}  // namespace vt_test
