// VtClassObject: one class of a class query's answer, as the C query hands it out (kind
// VT_QUERY_JOB_CLASSES): the central manager's numbers for the class (free slots, maximum
// slots, constraint bits) joined with the class stanza of the local configuration (its own
// stanza, else "class default"; without either the built-in defaults: priority 0, empty
// lists and texts, every limit -1, no entries). Entries (resources, user substanzas) are
// elements of their own that the object owns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Element.h"

class VtConfig;

// A name with numbers: a resource entry (3000 name, 3002 amount) or a per-user limit entry
// (5000 name, 5001 maxidle, 5002 maxqueued, 5003 maxjobs, 5004 max_total_tasks).
class VtClassEntry : public Element {
 public:
  enum Kind { RESOURCE, USER_LIMIT };
  VtClassEntry(Kind kind, const std::string& name) : kind(kind), name(name) {}
  int type() const override { return 3700; }
  const char* type_name() const override { return "VtClassEntry"; }
  int route(VtStream&) override { return 0; }
  void clear() override {}

  Kind kind;
  std::string name;
  int64_t amount = 0;
  int32_t maxidle = -1, maxqueued = -1, maxjobs = -1, max_total_tasks = -1;
};

class VtClassObject : public Element {
 public:
  VtClassObject(const std::string& name, int32_t free, int32_t max, int32_t constraints);
  ~VtClassObject() override;
  VtClassObject(const VtClassObject&) = delete;
  VtClassObject& operator=(const VtClassObject&) = delete;

  int type() const override { return 3701; }
  const char* type_name() const override { return "VtClassObject"; }
  int route(VtStream&) override { return 0; }
  void clear() override {}

  // Takes the class's values from its stanza (or "class default"); the caller holds the
  // configuration lock for read. Without a stanza the defaults stay.
  void configure(VtConfig* stanza);

  // Reads a class query's answer (its record mark skipped): the class names (a string
  // array), the maximum slots, the free slots and the constraint words (int arrays of the
  // same count), then the ending integer; appends one object per class, each joined with its
  // class stanza (the configuration lock is taken for read). 1, or 0 (nothing appended) when
  // a part does not read or the lists disagree in length.
  static int readAnswer(VtStream& s, std::vector<VtClassObject*>& out, int32_t& ending);

  // vt_get_data's answer for one code: 0 with *out set, nonzero for a code the class does
  // not answer. Strings and lists are new copies.
  int get(int code, void* out);

  struct Limit {
    int64_t hard = -1, soft = -1;
  };
  // A limit keyword's text "hard[,soft]": numbers, else -1 (no limit); soft defaults to hard.
  static Limit parseLimit(const std::string* text);

  std::string name;
  int32_t free_slots = 0, maximum_slots = 0, constraints = 0;
  int32_t priority = 0, maxjobs = -1, max_total_tasks = -1, max_protocol_instances = -1, max_node = -1;
  int32_t nice = 0, allow_scale_across = 0, stripe_min_networks = 0, provision_job = 0;
  std::vector<std::string> exclude_users, include_users, exclude_groups, include_groups, admin;
  std::vector<std::string> exclude_ketra, include_ketra;
  std::string comment, ckpt_dir, preempt_class, start_class, restart;
  Limit ckpt_time, wall_clock, job_cpu, cpu, data, core, file, stack, rss, default_wall_clock, as, nproc,
      memlock, locks, nofile;
  std::vector<VtClassEntry*> resources, node_resources, max_resources, max_node_resources, users;

 private:
  // A walk over one entry list (first resets it).
  struct Walk {
    std::vector<VtClassEntry*>* list;
    size_t next = 0;
  };
  Walk _walks[5];
};
