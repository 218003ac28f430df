// ConfigContext: the named record under every configuration stanza.
#pragma once

#include "core/Context.h"
#include "core/string.h"

class ConfigContext : public Context {
 public:
  ConfigContext() = default;
  explicit ConfigContext(const string& name) : _name(name) {}
  ~ConfigContext() override = default;

  const char* type_name() const override { return "ConfigContext"; }
  string getMyName() const { return _name; }
  const string& name() const { return _name; }
  // The name as a new string element; the caller frees it with deallocate().
  Element* key() const { return Element::allocate_string(_name); }
  virtual void init(const string& name) { _name = name; }

  // A stanza is not routed field by field and takes no fields from a stream.
  int encode(VtStream&) override { return 0; }
  Element* fetch(VT_Specification) override { return nullptr; }
  using Context::fetch;
  int insert(VT_Specification, Element* value) override;
  int do_insert(VT_Specification, Element*) override { return 1; }
  int verify_content() override { return 0; }

 protected:
  string _name;
};
