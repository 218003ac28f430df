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
  // One transaction: the header (code, this build's version, the schedd's origin), the
  // fields, then up to reply_ints ints of the reply (fewer when the reply ends early).
  std::vector<int> transact(int code, const Fields& fields, int reply_ints);
  // Job intake: one job "<job>" of the schedd host with one idle step "<job>.0".
  static Fields new_job(const std::string& host, const std::string& job);
  // A report's fields: step id, the ints, then the strings.
  static Fields report(const std::string& step, std::vector<int> ints, std::vector<std::string> strings = {});

 private:
  int fd_ = -1;
  std::unique_ptr<VtStream> stream_;
};

}  // namespace vt_test
