// Configuration database rows as the database hands them back (a record of a row count,
// then each row's seq and its five texts), checked and rendered into the cluster
// configuration file's form, then read by the parser. Stanza trees are not built: that
// would resolve the machine names.
#include <vector>

#include "config/ConfigFile.h"
#include "config/VtConfigDB.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr int MAX_ROWS = 256;

bool read_rows(VtStream& s, std::vector<vtdb::ConfigRow>& rows) {
  int count = 0;
  if (!s.route(count) || count < 0 || count > MAX_ROWS) return false;
  for (int i = 0; i < count; ++i) {
    int64_t seq = 0;
    string type, name, sub, key, value;
    if (!s.route(seq) || !s.route(type) || !s.route(name) || !s.route(sub) || !s.route(key) || !s.route(value))
      return false;
    rows.push_back({seq, type.c_str(), name.c_str(), sub.c_str(), key.c_str(), value.c_str()});
  }
  return true;
}

int write_rows(VtStream& s, const std::vector<vtdb::ConfigRow>& rows) {
  int count = static_cast<int>(rows.size());
  if (!s.route(count)) return 0;
  for (const vtdb::ConfigRow& r : rows) {
    int64_t seq = r.seq;
    string type(r.stanza_type.c_str()), name(r.stanza_name.c_str()), sub(r.substanza.c_str()),
        key(r.keyword.c_str()), value(r.value.c_str());
    if (!s.route(seq) || !s.route(type) || !s.route(name) || !s.route(sub) || !s.route(key) || !s.route(value))
      return 0;
  }
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  VtStream s(data + 1, size - 1);
  std::vector<vtdb::ConfigRow> rows;
  if (s.skiprecord() && read_rows(s, rows)) {
    std::string text;
    std::vector<std::string> errors;
    std::vector<int64_t> seqs;
    if (VtConfigDB::renderRows(rows, text, errors, &seqs) == 0) {
      ConfigFile file;
      file.parse(text, "fuzz");
    }
  }
  vtfuzz::check_stream(s);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  std::vector<vtdb::ConfigRow> rows;
  ConfigFile file;
  file.parse("MAX_TOP_DOGS = 3\nmachine n1 {\n    central_manager = true\n}\nclass short {\n    maxjobs = 2\n"
             "    user alice {\n        maxjobs = 1\n    }\n}\n",
             "seed");
  VtConfigDB::rowsFromConfigFile(file, rows);
  seeds.add("configuration", vtfuzz::settings(VT_PROTOCOL_VERSION, 0),
            [&](VtStream& s) { return write_rows(s, rows); });
  std::vector<vtdb::ConfigRow> bad = {{1, "class", "a", "", "maxjobs", "1\nmachine evil {"},
                                      {2, "klass", "b c", "u", "", ""}};
  seeds.add("bad_rows", vtfuzz::settings(VT_PROTOCOL_VERSION, 0), [&](VtStream& s) { return write_rows(s, bad); });
}
