// Test helper for programs that link the configuration module: a cluster configuration made
// from text, installed as the configuration in force the way a reread installs it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/ConfigFile.h"
#include "config/StanzaTrees.h"
#include "config/VtConfig.h"
#include "sync/SemaphoreConfig.h"

namespace vt_test {

inline void install_config(const std::string& text) {
  ConfigFile file;
  ASSERT_TRUE(file.parse(text, "test")) << (file.errors().empty() ? "" : file.errors()[0]);
  std::vector<std::string> errors;
  std::unique_ptr<StanzaTrees> trees = StanzaTrees::build(file, errors);
  ASSERT_TRUE(trees) << (errors.empty() ? "" : errors[0]);
  configuration_lock().p("install");
  VtConfig::install(std::move(trees));
  configuration_lock().v("install");
}

// No configuration at all, as before the first reread: no stanza, not even the defaults.
inline void install_empty_config() {
  configuration_lock().p("install");
  VtConfig::install(std::make_unique<StanzaTrees>());
  configuration_lock().v("install");
}

}  // namespace vt_test
