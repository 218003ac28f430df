#include "model/CtlParms.h"

#include "core/NetStream.h"
#include "core/string.h"

namespace {

int route_std(NetStream& s, std::string& v) {
  string t(v.c_str());
  if (!s.route(t)) return 0;
  v = t.c_str();
  return 1;
}

}  // namespace

int CtlParms::route(NetStream& s) {
  if (!s.route(operation) || !route_std(s, user) || !s.route(uid)) return 0;
  int32_t n = static_cast<int32_t>(names.size());
  if (!s.route(n) || n < 0 || n > MAX_NAMES) return 0;
  if (s.xdr() && s.xdr()->x_op == XDR_DECODE) names.assign(static_cast<size_t>(n), std::string());
  for (int32_t i = 0; i < n; ++i) {
    std::string& name = names[static_cast<size_t>(i)];
    if (!route_std(s, name) || name.size() > MAX_NAME_LENGTH) return 0;
  }
  return 1;
}
