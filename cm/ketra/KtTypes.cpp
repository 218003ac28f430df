/*
 * Converts the bridge's integer codes into the model's enums, enums and component states into
 * text, and one-letter boot options to and from partition types. The functions keep no state and
 * can be called in any order. The record setters in KtRecords.h pass raw codes through the rm_to_
 * functions, where an unexpected value becomes a fallback instead of an error. The returned texts
 * are literals, which callers must not free.
 */
#include "cm/ketra/KtTypes.h"

#include <cstring>

// The bridge: 0 free, 1 configuring, 2 ready, 3 no state known, 4 deallocating, 5 error,
// 6 rebooting.
kt_partition_state_t rm_to_KtPartitionState_t(int32_t rm_state) {
  // Mapping case by case keeps the result independent of the enum's own numbering. A code such as
  // 7 becomes UNKNOWN, which differs from the bridge's own "no state known", 3.
  switch (rm_state) {
    case 0: return KT_PARTITION_FREE;
    case 1: return KT_PARTITION_CONFIGURING;
    case 2: return KT_PARTITION_READY;
    case 3: return KT_PARTITION_NAV;
    case 4: return KT_PARTITION_DEALLOCATING;
    case 5: return KT_PARTITION_ERROR;
    case 6: return KT_PARTITION_REBOOTING;
    default: return KT_PARTITION_UNKNOWN;
  }
}

kt_connection_t rm_to_KtConnection_t(int32_t rm_connection) {
  // Everything except KT_TORUS ends up as a mesh, KT_PREFER_TORUS included.
  return rm_connection == KT_TORUS ? KT_TORUS : KT_MESH;
}

kt_port_t rm_to_KtPort_t(int32_t rm_port) {
  // KT_PORT_NAV serves as the exclusive upper bound, so it must stay numbered after the last real
  // port.
  if (rm_port < KT_PORT_S0 || rm_port >= KT_PORT_NAV) return KT_PORT_NAV;
  return static_cast<kt_port_t>(rm_port);
}

KtSwitchDimension_t rm_to_KtDimension_t(int32_t rm_dimension) {
  if (rm_dimension < KT_DIM_X || rm_dimension > KT_DIM_Z) return KT_DIM_NONE;
  return static_cast<KtSwitchDimension_t>(rm_dimension);
}

const char* enum_to_string(kt_partition_state_t s) {
  switch (s) {
    case KT_PARTITION_FREE: return "FREE";
    case KT_PARTITION_CONFIGURING: return "CONFIGURING";
    case KT_PARTITION_READY: return "READY";
    case KT_PARTITION_REBOOTING: return "REBOOTING";
    case KT_PARTITION_DEALLOCATING: return "DEALLOCATING";
    case KT_PARTITION_ERROR: return "ERROR";
    case KT_PARTITION_NAV: return "NAV";
    default: return "<unknown>";
  }
}

const char* enum_to_string(kt_connection_t c) {
  switch (c) {
    case KT_MESH: return "MESH";
    case KT_TORUS: return "TORUS";
    case KT_PREFER_TORUS: return "PREFER_TORUS";
    default: return "<unknown>";
  }
}

const char* enum_to_string(kt_node_mode_t m) {
  return m == KT_NODE_VIRTUAL ? "VIRTUAL_NODE" : "COPROCESSOR";
}

const char* enum_to_string(KtSwitchDimension_t d) {
  switch (d) {
    case KT_DIM_X: return "X";
    case KT_DIM_Y: return "Y";
    case KT_DIM_Z: return "Z";
    default: return "NONE";
  }
}

const char* enum_to_string(kt_port_t p) {
  static const char* const names[] = {"S0", "S1", "S2", "S3", "S4", "S5"};
  // This check must precede the lookup: the port is the index into names, so a new port needs an
  // entry there in enum order.
  if (p < KT_PORT_S0 || p >= KT_PORT_NAV) return "NAV";
  return names[p];
}

const char* kt_component_state_string(int32_t state) {
  switch (state) {
    case KT_UP: return "UP";
    case KT_DOWN: return "DOWN";
    case KT_MISSING: return "MISSING";
    case KT_ERROR: return "ERROR";
    default: return "NAV";
  }
}

kt_partition_type_t kt_partition_type_of_boot_option(const char* option) {
  // Only a text of exactly one character counts, so "sv" gives KT_HPC, as do null and empty texts.
  // The order of the tests prevents reading past the terminator.
  if (option == nullptr || option[0] == '\0' || option[1] != '\0') return KT_HPC;
  switch (option[0]) {
    case 's': return KT_HTC_SMP;
    case 'd': return KT_HTC_DUAL;
    case 'v': return KT_HTC_VN;
    case 'l': return KT_HTC_LINUX_SMP;
    default: return KT_HPC;
  }
}

// Inverse of the function above for the four HTC types: "d" becomes KT_HTC_DUAL and comes back as
// "d". Keep both switches in step.
const char* kt_boot_option_of_partition_type(kt_partition_type_t t) {
  switch (t) {
    case KT_HTC_SMP: return "s";
    case KT_HTC_DUAL: return "d";
    case KT_HTC_VN: return "v";
    case KT_HTC_LINUX_SMP: return "l";
    default: return "";
  }
}
