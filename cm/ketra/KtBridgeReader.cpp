#include "cm/ketra/KtBridgeReader.h"

#include <dlfcn.h>

#include <cstdlib>

#include "log/Printer.h"

namespace {

// One failing read adds its code (made non-zero) to the sum.
int codeOf(int rc) { return rc == 0 ? 0 : (rc < 0 ? -rc : rc); }

struct Reader {
  const KtBridgeOps& ops;
  int sum = 0;

  int getInt(rm_element_t* r, rm_specification_t f, int32_t& out) {
    int v = 0;
    int rc = codeOf(ops.rm_get_data_p(r, f, &v));
    if (rc == 0) out = v;
    sum += rc;
    return rc;
  }
  int getByte(rm_element_t* r, rm_specification_t f, int32_t& out) {
    char v = 0;
    int rc = codeOf(ops.rm_get_data_p(r, f, &v));
    if (rc == 0) out = v ? 1 : 0;
    sum += rc;
    return rc;
  }
  int getText(rm_element_t* r, rm_specification_t f, std::string& out) {
    char* v = nullptr;
    int rc = codeOf(ops.rm_get_data_p(r, f, &v));
    if (rc == 0 && v != nullptr) out = v;
    else if (rc == 0) out.clear();
    free(v);
    sum += rc;
    return rc;
  }
  int getSize(rm_element_t* r, rm_specification_t f, Size3D& out) {
    rm_size3D_t v{0, 0, 0};
    int rc = codeOf(ops.rm_get_data_p(r, f, &v));
    if (rc == 0) out = Size3D(v.x, v.y, v.z);
    sum += rc;
    return rc;
  }
  int getRecord(rm_element_t* r, rm_specification_t f, rm_element_t*& out) {
    out = nullptr;
    int rc = codeOf(ops.rm_get_data_p(r, f, &out));
    if (rc == 0 && out == nullptr) rc = 1;
    sum += rc;
    return rc;
  }
};

int readIONode(Reader& rd, rm_ionode_t* rec, KtIONodeValues& out) {
  const int before = rd.sum;
  rd.getText(rec, RM_IONODE_ID, out.id);
  rd.getText(rec, RM_IONODE_IP, out.ip);
  rd.getText(rec, RM_IONODE_PARTITION_ID, out.partitionId);
  rd.getInt(rec, RM_IONODE_PARTITION_STATE, out.partitionState);
  return rd.sum - before;
}

int readNodeCard(Reader& rd, rm_nodecard_t* rec, KtNodeCardValues& out) {
  const int before = rd.sum;
  rd.getText(rec, RM_NODECARD_ID, out.id);
  rd.getInt(rec, RM_NODECARD_QUARTER, out.quarter);
  rd.getInt(rec, RM_NODECARD_IONODE_NUM, out.ioNodeCount);
  rd.getInt(rec, RM_NODECARD_STATE, out.state);
  rd.getByte(rec, RM_NODECARD_SDB, out.sdb);
  rd.getText(rec, RM_NODECARD_PARTITION_ID, out.partitionId);
  rd.getInt(rec, RM_NODECARD_PARTITION_STATE, out.partitionState);
  if (rd.sum != before) return rd.sum - before;
  for (int32_t i = 0; i < out.ioNodeCount; ++i) {
    rm_ionode_t* ion = nullptr;
    if (rd.getRecord(rec, i == 0 ? RM_NODECARD_FIRST_IONODE : RM_NODECARD_NEXT_IONODE, ion) != 0) break;
    KtIONodeValues v;
    if (readIONode(rd, ion, v) != 0) break;
    out.ioNodes.push_back(v);
  }
  return rd.sum - before;
}

}  // namespace

bool KtBridgeOps::load(const char* library, std::string& error) {
  *this = KtBridgeOps();
  if (library == nullptr || library[0] == '\0') {
    error = "no Ketra bridge library is named";
    return false;
  }
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    error = std::string("cannot load the Ketra bridge library ") + library + ": " + (why ? why : "unknown error");
    return false;
  }
  KtBridgeOps ops;
  bool ok = true;
  auto find = [&](auto& slot, const char* name) {
    if (!ok) return;
    void* sym = dlsym(handle, name);
    if (sym == nullptr) {
      error = std::string("the Ketra bridge library ") + library + " has no operation " + name;
      ok = false;
      return;
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
  };
  find(ops.rm_get_KT_p, "rm_get_KT");
  find(ops.rm_free_KT_p, "rm_free_KT");
  find(ops.rm_get_data_p, "rm_get_data");
  find(ops.rm_set_data_p, "rm_set_data");
  find(ops.rm_get_nodecards_p, "rm_get_nodecards");
  find(ops.rm_free_nodecard_list_p, "rm_free_nodecard_list");
  find(ops.rm_get_partitions_p, "rm_get_partitions");
  find(ops.rm_free_partition_list_p, "rm_free_partition_list");
  find(ops.rm_get_partition_p, "rm_get_partition");
  find(ops.rm_free_partition_p, "rm_free_partition");
  find(ops.rm_get_jobs_p, "rm_get_jobs");
  find(ops.rm_free_job_list_p, "rm_free_job_list");
  find(ops.rm_new_partition_p, "rm_new_partition");
  find(ops.rm_new_BP_p, "rm_new_BP");
  find(ops.rm_free_BP_p, "rm_free_BP");
  find(ops.rm_new_nodecard_p, "rm_new_nodecard");
  find(ops.rm_free_nodecard_p, "rm_free_nodecard");
  find(ops.rm_new_ionode_p, "rm_new_ionode");
  find(ops.rm_free_ionode_p, "rm_free_ionode");
  find(ops.rm_new_switch_p, "rm_new_switch");
  find(ops.rm_free_switch_p, "rm_free_switch");
  find(ops.rm_add_partition_p, "rm_add_partition");
  find(ops.rm_modify_partition_p, "rm_modify_partition");
  find(ops.rm_remove_partition_p, "rm_remove_partition");
  find(ops.rm_add_part_user_p, "rm_add_part_user");
  find(ops.rm_remove_part_user_p, "rm_remove_part_user");
  find(ops.pm_create_partition_p, "pm_create_partition");
  find(ops.pm_destroy_partition_p, "pm_destroy_partition");
  find(ops.setSayMessageParams_p, "setSayMessageParams");
  if (!ok) {
    dlclose(handle);
    return false;
  }
  *this = ops;
  return true;
}

int kt_read_bp_init(const KtBridgeOps& ops, rm_BP_t* rec, KtBPValues& out) {
  Reader rd{ops};
  rd.getText(rec, RM_BP_ID, out.id);
  rd.getSize(rec, RM_BP_LOC, out.loc);
  rd.getByte(rec, RM_BP_SDB, out.sdb);
  rd.getInt(rec, RM_BP_STATE, out.state);
  rd.getInt(rec, RM_BP_AVAIL_NODECARDS, out.field2010);
  if (rd.sum != 0) dprintfx(D_ALWAYS, "KT: ERROR - Failed to get BP info from DB\n");
  return rd.sum;
}

int kt_read_bp_update(const KtBridgeOps& ops, rm_BP_t* rec, KtBPValues& out) {
  Reader rd{ops};
  int32_t diag = 0;
  rd.getInt(rec, RM_BP_STATE, out.state);
  rd.getInt(rec, RM_BP_CNODE_MEMORY, out.cnodeMemory);
  rd.getText(rec, RM_BP_PARTITION_ID, out.partitionId);
  rd.getInt(rec, RM_BP_PARTITION_STATE, out.partitionState);
  rd.getByte(rec, RM_BP_SDB, out.sdb);
  rd.getByte(rec, RM_BP_DIAG, diag);
  rd.getInt(rec, RM_BP_AVAIL_NODECARDS, out.field2010);
  return rd.sum;
}

int kt_read_nodecards(const KtBridgeOps& ops, const char* bpId, std::vector<KtNodeCardValues>& out) {
  rm_nodecard_list_t* list = nullptr;
  int rc = codeOf(ops.rm_get_nodecards_p(bpId, &list));
  if (rc != 0 || list == nullptr) {
    dprintfx(D_ALWAYS, "KT: ERROR - Failed to get the node cards of BP %s from the Bridge API (rc=%d)\n", bpId, rc);
    return rc ? rc : 1;
  }
  Reader rd{ops};
  int32_t count = 0;
  if (rd.getInt(list, RM_NODECARD_LIST_NUM, count) == 0) {
    for (int32_t i = 0; i < count; ++i) {
      rm_nodecard_t* rec = nullptr;
      if (rd.getRecord(list, i == 0 ? RM_NODECARD_LIST_FIRST : RM_NODECARD_LIST_NEXT, rec) != 0) break;
      KtNodeCardValues v;
      if (readNodeCard(rd, rec, v) != 0) break;
      out.push_back(v);
    }
  }
  if (rd.sum != 0)
    dprintfx(D_ALWAYS, "KT: ERROR - Failed to read the node cards of BP %s from the Bridge API (rc=%d)\n", bpId, rd.sum);
  ops.rm_free_nodecard_list_p(list);
  return rd.sum;
}

int kt_read_switch(const KtBridgeOps& ops, rm_switch_t* rec, KtSwitchValues& out, bool connections) {
  Reader rd{ops};
  rd.getText(rec, RM_SWITCH_ID, out.id);
  rd.getText(rec, RM_SWITCH_BP_ID, out.bpId);
  rd.getInt(rec, RM_SWITCH_DIM, out.dim);
  if (rd.sum != 0) {
    dprintfx(D_ALWAYS, "KT: ERROR - Failed to get Switch info from DB\n");
    return rd.sum;
  }
  if (!connections) return 0;
  int32_t count = 0;
  rd.getInt(rec, RM_SWITCH_STATE, out.state);
  rd.getInt(rec, RM_SWITCH_CONN_NUM, count);
  if (rd.sum != 0) {
    dprintfx(D_ALWAYS, "KT: ERROR - could not get switch state from the Bridge API.\n");
    return rd.sum;
  }
  for (int32_t i = 0; i < count; ++i) {
    rm_connection_t c{};
    int rc = codeOf(ops.rm_get_data_p(rec, i == 0 ? RM_SWITCH_FIRST_CONN : RM_SWITCH_NEXT_CONN, &c));
    if (rc != 0) {
      dprintfx(D_ALWAYS, "KT: ERROR - Failed to get the next Switch Connection from DB\n");
      return rc;
    }
    out.connections.push_back({c.p1, c.p2, c.part_id ? c.part_id : "", c.part_state});
  }
  return 0;
}

int kt_read_wire(const KtBridgeOps& ops, rm_wire_t* rec, KtWireValues& out) {
  Reader rd{ops};
  rm_port_t* from = nullptr;
  rm_port_t* to = nullptr;
  rd.getText(rec, RM_WIRE_ID, out.id);
  rd.getRecord(rec, RM_WIRE_FROM_PORT, from);
  rd.getRecord(rec, RM_WIRE_TO_PORT, to);
  if (rd.sum == 0) {
    rd.getText(from, RM_PORT_COMPONENT_ID, out.fromComponentId);
    rd.getInt(from, RM_PORT_ID, out.fromPort);
    rd.getText(to, RM_PORT_COMPONENT_ID, out.toComponentId);
    rd.getInt(to, RM_PORT_ID, out.toPort);
  }
  rd.getInt(rec, RM_WIRE_STATE, out.state);
  rd.getText(rec, RM_WIRE_PARTITION_ID, out.partitionId);
  rd.getInt(rec, RM_WIRE_PARTITION_STATE, out.partitionState);
  if (rd.sum != 0) dprintfx(D_ALWAYS, "KT: ERROR - Failed to get Wire info from DB\n");
  return rd.sum;
}

int kt_read_machine(const KtBridgeOps& ops, rm_KT_t* kt, KtMachineValues& out) {
  return kt_read_machine(ops, kt, out, [](const KtBPValues&) { return true; });
}

int kt_read_machine(const KtBridgeOps& ops, rm_KT_t* kt, KtMachineValues& out,
                    const std::function<bool(const KtBPValues&)>& needNodeCards) {
  Reader rd{ops};
  int32_t bps = 0, switches = 0, wires = 0;
  if (rd.getSize(kt, RM_KT_SIZE, out.machineSize) != 0) {
    dprintfx(D_ALWAYS, "KT: ERROR - failed to read machine size from bridge (rc=%d)\n", rd.sum);
    return rd.sum;
  }
  if (rd.getSize(kt, RM_KT_BP_SIZE, out.bpSize) != 0) {
    dprintfx(D_ALWAYS, "KT: ERROR - failed to read BP size from bridge (rc=%d)\n", rd.sum);
    return rd.sum;
  }
  if (rd.getInt(kt, RM_KT_BP_NUM, bps) != 0) {
    dprintfx(D_ALWAYS, "KT: ERROR - failed to read BPCount from bridge (rc=%d)\n", rd.sum);
    return rd.sum;
  }
  if (rd.getInt(kt, RM_KT_SWITCH_NUM, switches) != 0) {
    dprintfx(D_ALWAYS, "KT: ERROR - failed to read SwitchCount from bridge (rc=%d)\n", rd.sum);
    return rd.sum;
  }
  if (rd.getInt(kt, RM_KT_WIRE_NUM, wires) != 0) {
    dprintfx(D_ALWAYS, "KT: ERROR - failed to read WireCount from bridge (rc=%d)\n", rd.sum);
    return rd.sum;
  }
  for (int32_t i = 0; i < bps; ++i) {
    rm_BP_t* rec = nullptr;
    if (rd.getRecord(kt, i == 0 ? RM_KT_FIRST_BP : RM_KT_NEXT_BP, rec) != 0) {
      dprintfx(D_ALWAYS, "KT: ERROR - Failed to get the next BP from DB\n");
      return rd.sum;
    }
    KtMachineValues::BP b;
    int rc = kt_read_bp_init(ops, rec, b.values);
    if (rc == 0) rc = kt_read_bp_update(ops, rec, b.values);
    if (rc == 0 && needNodeCards(b.values)) rc = kt_read_nodecards(ops, b.values.id.c_str(), b.nodeCards);
    if (rc != 0) {
      dprintfx(D_ALWAYS, "KT: ERROR - Failed to initialize BP\n");
      return rc;
    }
    out.bps.push_back(std::move(b));
  }
  for (int32_t i = 0; i < switches; ++i) {
    rm_switch_t* rec = nullptr;
    if (rd.getRecord(kt, i == 0 ? RM_KT_FIRST_SWITCH : RM_KT_NEXT_SWITCH, rec) != 0) {
      dprintfx(D_ALWAYS, "KT: ERROR - Failed to get the next Switch from DB\n");
      return rd.sum;
    }
    KtSwitchValues s;
    if (int rc = kt_read_switch(ops, rec, s, true)) {
      dprintfx(D_ALWAYS, "KT: ERROR - Failed to initialize Switch\n");
      return rc;
    }
    out.switches.push_back(std::move(s));
  }
  for (int32_t i = 0; i < wires; ++i) {
    rm_wire_t* rec = nullptr;
    if (rd.getRecord(kt, i == 0 ? RM_KT_FIRST_WIRE : RM_KT_NEXT_WIRE, rec) != 0) {
      dprintfx(D_ALWAYS, "KT: ERROR - Failed to get the next Wire from DB\n");
      return rd.sum;
    }
    KtWireValues w;
    if (int rc = kt_read_wire(ops, rec, w)) {
      dprintfx(D_ALWAYS, "KT: ERROR - Failed to initialize Wire\n");
      return rc;
    }
    out.wires.push_back(std::move(w));
  }
  return 0;
}

int kt_read_identity(const KtBridgeOps& ops, rm_KT_t* kt, KtMachine& machine) {
  Reader rd{ops};
  std::string id, images[9];
  rd.getText(kt, RM_KT_MACHINE_ID, id);
  for (int i = 0; i < 9; ++i) rd.getText(kt, static_cast<rm_specification_t>(RM_KT_MLOADER_IMG + i), images[i]);
  if (rd.sum != 0) {
    dprintfx(D_ALWAYS, "KT: ERROR - failed to read the machine id and boot images from bridge (rc=%d)\n", rd.sum);
    return rd.sum;
  }
  machine.machineId(string(id.c_str()));
  for (int i = 0; i < 9; ++i) machine.bootImages[i] = images[i].c_str();
  return 0;
}

int kt_init_machine(const KtBridgeOps& ops, rm_KT_t* kt, cmKtMachine& machine, int mode) {
  KtMachineValues v;
  if (kt_read_machine(ops, kt, v) != 0) return 1;
  return machine.initResources(v, mode);
}

int kt_load_machine(const KtBridgeOps& ops, rm_KT_t* kt, cmKtMachine& machine, int mode) {
  KtMachineValues v;
  auto need = [&](const KtBPValues& b) {
    if (!machine.initialized || b.loc.x < 0 || b.loc.y < 0 || b.loc.z < 0) return true;
    cmKtBP* bp = machine.findBP(b.id.c_str());
    return bp == nullptr || bp->rereadsNodeCards(b, mode);
  };
  if (kt_read_machine(ops, kt, v, need) != 0) return 1;
  if (machine.initialized) {
    const int rc = machine.updateResources(v, mode);
    if (rc != KT_RC_CHANGED) return rc;
    // Another machine: read again in full and build it anew.
    v = KtMachineValues();
    if (kt_read_machine(ops, kt, v) != 0) return 1;
  }
  return machine.load(v, mode);
}

int kt_update_bp(const KtBridgeOps& ops, rm_BP_t* rec, cmKtBP& bp, int mode) {
  KtBPValues v;
  v.id = bp.id().c_str();
  int rc = kt_read_bp_update(ops, rec, v);
  if (rc != 0) return rc;
  std::vector<KtNodeCardValues> cards;
  if (bp.rereadsNodeCards(v, mode)) {
    rc = kt_read_nodecards(ops, bp.id().c_str(), cards);
    if (rc != 0) return rc;
  }
  return bp.updateResources(v, cards, mode);
}
