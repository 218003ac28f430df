// The Ketra objects of the start coordinator's tests: a 2x1x1 machine, its manager on the
// in-process bridge (enabled and active) and its partition table, installed as the central
// manager's Ketra objects by install() and taken out by uninstall(). A fixture derives from
// it beside its own base.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "cm/ketra/KtFakeBridge.h"
#include "cm/ketra/KtModelTestSupport.h"
#include "cm/ketra/cmKtManager.h"
#include "cm/ketra/cmKtPartition.h"
#include "cm/model/KtObjects.h"

namespace kttest {

class KetraStartObjects {
 protected:
  // The bridge emptied, then the machine, manager and table made and installed.
  void install() {
    fb.reset();
    ASSERT_EQ(machine.initResources(torus(2, 1, 1, 1), KT_MODE_FULL), 0);
    manager.bridge() = ktfake::ops();
    manager.ketraEnabled = true;
    manager.ketraActive = true;
    table = std::make_unique<cmKtPartitionManager>(&machine);
    kt_objects().manager = &manager;
    kt_objects().machine = &machine;
    kt_objects().partitionTable = table.get();
  }
  void uninstall() {
    kt_objects().manager = nullptr;
    kt_objects().machine = nullptr;
    kt_objects().partitionTable = nullptr;
    table.reset();
  }

  ktfake::Bridge& fb = ktfake::bridge();
  cmKtMachine machine;
  cmKtManager manager;
  std::unique_ptr<cmKtPartitionManager> table;
};

}  // namespace kttest
