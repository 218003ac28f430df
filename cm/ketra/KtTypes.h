// The Ketra geometry and the states the model keeps: sizes and shapes (Size3D), dimensions,
// connections, component and partition states, partition types and ports, with their names
// and the conversions from the bridge's values.
#pragma once

#include <cstdint>

// A size in three dimensions: c-nodes for a base partition, base partitions for a machine or
// a shape.
struct Size3D {
  int32_t x = 0, y = 0, z = 0;
  Size3D() = default;
  Size3D(int32_t a, int32_t b, int32_t c) : x(a), y(b), z(c) {}
  int64_t volume() const { return static_cast<int64_t>(x) * y * z; }
  bool operator==(const Size3D& o) const { return x == o.x && y == o.y && z == o.z; }
  bool operator!=(const Size3D& o) const { return !(*this == o); }
};

enum KtSwitchDimension_t : int32_t { KT_DIM_X = 0, KT_DIM_Y = 1, KT_DIM_Z = 2, KT_DIM_NONE = 3 };
enum kt_connection_t : int32_t { KT_MESH = 0, KT_TORUS = 1, KT_PREFER_TORUS = 3 };

// Partition states: 0 free, 2 booted and ready, 1, 3, 4 in transition, 5, 6 not usable.
enum kt_partition_state_t : int32_t {
  KT_PARTITION_FREE = 0,
  KT_PARTITION_CONFIGURING = 1,
  KT_PARTITION_READY = 2,
  KT_PARTITION_REBOOTING = 3,
  KT_PARTITION_DEALLOCATING = 4,
  KT_PARTITION_ERROR = 5,
  KT_PARTITION_NAV = 6,
  KT_PARTITION_UNKNOWN = 7,
};

enum kt_partition_type_t : int32_t {
  KT_HPC = 0,
  KT_HTC_SMP = 1,
  KT_HTC_DUAL = 2,
  KT_HTC_VN = 3,
  KT_HTC_LINUX_SMP = 4,
};

enum kt_node_mode_t : int32_t { KT_NODE_COPROCESSOR = 0, KT_NODE_VIRTUAL = 1 };

// Base partition, node card, switch and wire states: 0 is up; a wire in state 3 is faulty.
enum kt_component_state_t : int32_t {
  KT_UP = 0,
  KT_DOWN = 1,
  KT_MISSING = 2,
  KT_ERROR = 3,
  KT_STATE_NAV = 4,
};

// Quarters of a base partition; 4: a node card in none.
enum kt_quarter_t : int32_t { KT_Q1 = 0, KT_Q2 = 1, KT_Q3 = 2, KT_Q4 = 3, KT_NO_QUARTER = 4 };

// Switch ports: S0 in from the switch's BP, S1 out to it, S2 out along the ring, S3 in from
// it, S4 out on a split wire, S5 in from one.
enum kt_port_t : int32_t { KT_PORT_S0 = 0, KT_PORT_S1, KT_PORT_S2, KT_PORT_S3, KT_PORT_S4, KT_PORT_S5, KT_PORT_NAV };

// The bridge's values to the model's; a value out of range reads as unknown (partition
// state) or not available (port).
kt_partition_state_t rm_to_KtPartitionState_t(int32_t rm_state);
kt_connection_t rm_to_KtConnection_t(int32_t rm_connection);
kt_port_t rm_to_KtPort_t(int32_t rm_port);
KtSwitchDimension_t rm_to_KtDimension_t(int32_t rm_dimension);

const char* enum_to_string(kt_partition_state_t s);
const char* enum_to_string(kt_connection_t c);
const char* enum_to_string(kt_node_mode_t m);
const char* enum_to_string(KtSwitchDimension_t d);
const char* enum_to_string(kt_port_t p);
const char* kt_component_state_string(int32_t state);

// The partition type of a boot option letter: "s", "d", "v", "l" are the HTC types, any other
// text (or none) is HPC; and the letter of a type ("" for HPC).
kt_partition_type_t kt_partition_type_of_boot_option(const char* option);
const char* kt_boot_option_of_partition_type(kt_partition_type_t t);
