/* The Ketra control-system bridge: the operations a central manager calls, loaded with dlopen by
 * the configured library name and looked up by the names below (docs/ketra.md).
 *
 * Every operation returns an int, 0 on success, a negative code of rm_rc_t on failure. Records are
 * opaque: their fields are read with rm_get_data and written with rm_set_data by field code.
 * What a get, list or new call hands out is released with its free twin; a nested record read
 * from a parent (a BP of the machine, a node card of a list) lives with the parent and is not
 * freed on its own. A string rm_get_data hands out is a copy the caller frees with free().
 * All operations may be called from any thread of any process at once. */
#ifndef VT_KETRA_KTBRIDGE_H
#define VT_KETRA_KTBRIDGE_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results. */
typedef enum rm_rc {
  RM_OK = 0,
  RM_FAILED = -1,           /* an internal failure, or a failure set up with vtktsim */
  RM_NOT_FOUND = -2,        /* no partition, BP or user of that id */
  RM_INVALID_INPUT = -3,    /* a null argument, an unknown field code, a value out of range */
  RM_INCOMPATIBLE_STATE = -4, /* the partition's state or its components forbid the change */
  RM_DATABASE_ERROR = -5,   /* the state file cannot be read, written or locked */
  RM_DUPLICATE = -6,        /* rm_add_partition: the id is already taken */
  RM_NOT_LOADED = -7        /* the machine description did not load */
} rm_rc_t;

/* Records (opaque). */
typedef struct rm_record rm_element_t;
typedef rm_element_t rm_KT_t, rm_BP_t, rm_nodecard_t, rm_nodecard_list_t, rm_ionode_t, rm_switch_t,
    rm_wire_t, rm_port_t, rm_partition_t, rm_partition_list_t, rm_job_t, rm_job_list_t;
typedef rm_KT_t rm_KT;
typedef rm_BP_t rm_BP;
typedef rm_switch_t rm_switch;
typedef rm_wire_t rm_wire;
typedef rm_partition_t rm_partition;
typedef rm_nodecard_t rm_nodecard;
typedef rm_ionode_t rm_ionode;

/* Three ints (x, y, z): BP size in c-nodes, machine size and BP location in BPs. */
typedef struct rm_size3D {
  int x, y, z;
} rm_size3D_t;

/* Component states of BPs, node cards, switches and wires (0 up). A wire in RM_COMPONENT_ERROR is
 * faulty, as a failing link card makes the wires of its midplane. */
typedef enum rm_component_state {
  RM_COMPONENT_UP = 0,
  RM_COMPONENT_DOWN = 1,
  RM_COMPONENT_MISSING = 2,
  RM_COMPONENT_ERROR = 3
} rm_component_state_t;
typedef rm_component_state_t rm_BP_state_t, rm_nodecard_state_t, rm_switch_state_t, rm_wire_state_t;

/* Partition states; a state mask has bit (1 << state) for each state it selects:
 * RM_PARTITION_ALL_MASK (255) every state, RM_PARTITION_IN_USE_MASK (118) every one but FREE, NAV
 * and state 7. */
typedef enum rm_partition_state {
  RM_PARTITION_FREE = 0,
  RM_PARTITION_CONFIGURING = 1, /* booting */
  RM_PARTITION_READY = 2,       /* booted */
  RM_PARTITION_NAV = 3,         /* no state known */
  RM_PARTITION_DEALLOCATING = 4,/* being freed */
  RM_PARTITION_ERROR = 5,
  RM_PARTITION_REBOOTING = 6
} rm_partition_state_t;
typedef int rm_partition_state_flag_t;
#define RM_PARTITION_ALL_MASK 255
#define RM_PARTITION_IN_USE_MASK 118

/* Job states; a job state mask has bit (1 << state) per state, RM_JOB_ALL_MASK (4095) all. Jobs
 * in IDLE, TERMINATED and ERROR hold no partition. */
typedef enum rm_job_state {
  RM_JOB_IDLE = 0,
  RM_JOB_STARTING = 1,
  RM_JOB_RUNNING = 2,
  RM_JOB_TERMINATED = 3,
  RM_JOB_DYING = 4,
  RM_JOB_ERROR = 5
} rm_job_state_t;
typedef int rm_job_state_flag_t;
#define RM_JOB_ALL_MASK 4095

typedef enum rm_connection_type { RM_MESH = 0, RM_TORUS = 1 } rm_connection_type_t;
typedef enum rm_dimension { RM_DIM_X = 0, RM_DIM_Y = 1, RM_DIM_Z = 2 } rm_dimension_t;
typedef enum rm_quarter { RM_Q1 = 0, RM_Q2 = 1, RM_Q3 = 2, RM_Q4 = 3, RM_QNONE = 4 } rm_quarter_t;

/* Switch ports: S0 in from the switch's BP, S1 out to it, S2 out along the cable ring, S3 in from
 * it, S4 out on a split wire, S5 in from one. A BP's end of its wires names the switch port. */
typedef enum rm_port_id {
  RM_PORT_S0 = 0,
  RM_PORT_S1 = 1,
  RM_PORT_S2 = 2,
  RM_PORT_S3 = 3,
  RM_PORT_S4 = 4,
  RM_PORT_S5 = 5
} rm_port_id_t;

/* One port connection of a switch in a partition: p1 the to port, p2 the from port. Read with
 * RM_SWITCH_FIRST_CONN / NEXT_CONN into a caller's struct, part_id then points into the record
 * and is not freed; written the same way, the record copies it. */
typedef struct rm_connection {
  rm_port_id_t p1;
  rm_port_id_t p2;
  const char* part_id;
  rm_partition_state_t part_state;
} rm_connection_t;

/* Field codes of rm_get_data and rm_set_data. Value kinds: int (int*), size (rm_size3D_t*),
 * byte (char*), text (char** read, a newly allocated copy; const char* written), record (a
 * record handle's address read; the record written, copied). */
typedef enum rm_specification {
  /* machine record (rm_get_KT) */
  RM_KT_BP_SIZE = 1000,        /* size: c-nodes of one BP */
  RM_KT_SIZE = 1001,           /* size: BPs */
  RM_KT_BP_NUM = 1002,         /* int */
  RM_KT_FIRST_BP = 1003,       /* record */
  RM_KT_NEXT_BP = 1004,        /* record */
  RM_KT_SWITCH_NUM = 1005,     /* int */
  RM_KT_FIRST_SWITCH = 1006,   /* record */
  RM_KT_NEXT_SWITCH = 1007,    /* record */
  RM_KT_WIRE_NUM = 1008,       /* int */
  RM_KT_FIRST_WIRE = 1009,     /* record */
  RM_KT_NEXT_WIRE = 1010,      /* record */
  RM_KT_MACHINE_ID = 1011,     /* text */
  /* text: the nine default boot images, in this order */
  RM_KT_MLOADER_IMG = 1012,
  RM_KT_DAXIM_IMG = 1013,
  RM_KT_LINUX_IMG = 1014,
  RM_KT_RAMDISK_IMG = 1015,
  RM_KT_CNLOAD_IMG = 1016,
  RM_KT_IOLOAD_IMG = 1017,
  RM_KT_LSMP_MLOADER_IMG = 1018,
  RM_KT_LSMP_CNLOAD_IMG = 1019,
  RM_KT_LSMP_IOLOAD_IMG = 1020,

  /* BP record */
  RM_BP_ID = 2000,             /* text */
  RM_BP_STATE = 2001,          /* int, rm_BP_state_t */
  RM_BP_LOC = 2003,            /* size: location in BPs */
  RM_BP_PARTITION_ID = 2004,   /* text: the partition on the BP, empty for none */
  RM_BP_PARTITION_STATE = 2005,/* int, rm_partition_state_t (FREE for none) */
  RM_BP_SDB = 2007,            /* byte: 1 while small partitions use node cards of the BP */
  RM_BP_DIAG = 2008,           /* byte: 1 while a diagnostic holds the BP; always 0 here */
  RM_BP_CNODE_MEMORY = 2009,   /* int: MB per c-node */
  RM_BP_AVAIL_NODECARDS = 2010,/* int: node cards up (16 on a whole BP) */

  /* node-card list (rm_get_nodecards) */
  RM_NODECARD_LIST_NUM = 3000, /* int */
  RM_NODECARD_LIST_FIRST = 3001, /* record */
  RM_NODECARD_LIST_NEXT = 3002,  /* record */

  /* node card */
  RM_NODECARD_ID = 4000,       /* text: "N00" to "N15" */
  RM_NODECARD_QUARTER = 4001,  /* int, rm_quarter_t */
  RM_NODECARD_STATE = 4002,    /* int, rm_nodecard_state_t */
  RM_NODECARD_IONODE_NUM = 4004, /* int: the card's own I/O nodes */
  RM_NODECARD_PARTITION_ID = 4005,    /* text */
  RM_NODECARD_PARTITION_STATE = 4006, /* int */
  RM_NODECARD_SDB = 4008,      /* byte: 1 while a small partition uses the card */
  RM_NODECARD_PART_IONODE_NUM = 4009, /* int: in a partition record, its I/O nodes there */
  RM_NODECARD_FIRST_IONODE = 4010,    /* record */
  RM_NODECARD_NEXT_IONODE = 4011,     /* record */

  /* I/O node */
  RM_IONODE_ID = 5000,         /* text: "J00", "J01" */
  RM_IONODE_IP = 5002,         /* text */
  RM_IONODE_PARTITION_ID = 5004,    /* text */
  RM_IONODE_PARTITION_STATE = 5005, /* int */

  /* switch */
  RM_SWITCH_ID = 6000,         /* text: dimension letter, "_", BP id */
  RM_SWITCH_BP_ID = 6001,      /* text */
  RM_SWITCH_STATE = 6002,      /* int, rm_switch_state_t */
  RM_SWITCH_DIM = 6004,        /* int, rm_dimension_t */
  RM_SWITCH_CONN_NUM = 6005,   /* int */
  RM_SWITCH_FIRST_CONN = 6006, /* rm_connection_t* */
  RM_SWITCH_NEXT_CONN = 6007,  /* rm_connection_t* */

  /* wire */
  RM_WIRE_ID = 7000,           /* text */
  RM_WIRE_STATE = 7001,        /* int, rm_wire_state_t */
  RM_WIRE_FROM_PORT = 7002,    /* record (port) */
  RM_WIRE_TO_PORT = 7003,      /* record (port) */
  RM_WIRE_PARTITION_ID = 7004, /* text */
  RM_WIRE_PARTITION_STATE = 7005, /* int */

  /* port */
  RM_PORT_COMPONENT_ID = 8000, /* text: a BP or a switch id */
  RM_PORT_ID = 8001,           /* int, rm_port_id_t */

  /* partition list (rm_get_partitions) */
  RM_PARTITION_LIST_NUM = 9000,   /* int */
  RM_PARTITION_LIST_FIRST = 9001, /* record */
  RM_PARTITION_LIST_NEXT = 9002,  /* record */

  /* partition */
  RM_PARTITION_ID = 10000,          /* text */
  RM_PARTITION_STATE = 10001,       /* int, rm_partition_state_t */
  RM_PARTITION_CONNECTION = 10003,  /* int, rm_connection_type_t */
  RM_PARTITION_DESCRIPTION = 10004, /* text */
  RM_PARTITION_SMALL = 10005,       /* byte */
  RM_PARTITION_PSETS_PER_BP = 10006,/* int: I/O nodes per BP of the machine */
  RM_PARTITION_OWNER = 10008,       /* text */
  RM_PARTITION_OPTIONS = 10009,     /* text: boot letter "s", "d", "v", "l" or empty */
  RM_PARTITION_MLOADER_IMG = 10010, /* text */
  RM_PARTITION_CNLOAD_IMG = 10011,  /* text */
  RM_PARTITION_IOLOAD_IMG = 10012,  /* text */
  RM_PARTITION_BP_NUM = 10013,      /* int */
  RM_PARTITION_FIRST_BP = 10014,    /* record: BP (2000, 2001) */
  RM_PARTITION_NEXT_BP = 10015,
  RM_PARTITION_SWITCH_NUM = 10016,  /* int */
  RM_PARTITION_FIRST_SWITCH = 10017,/* record: switch with its connections */
  RM_PARTITION_NEXT_SWITCH = 10018,
  RM_PARTITION_NODECARD_NUM = 10019,/* int */
  RM_PARTITION_FIRST_NODECARD = 10020, /* record: node card (4000, 4004, 4009, 4010, 4011) */
  RM_PARTITION_NEXT_NODECARD = 10021,
  RM_PARTITION_USER_NUM = 10022,    /* int */
  RM_PARTITION_FIRST_USER = 10023,  /* text */
  RM_PARTITION_NEXT_USER = 10024,   /* text */

  /* job list (rm_get_jobs) */
  RM_JOB_LIST_NUM = 11000,     /* int */
  RM_JOB_LIST_FIRST = 11001,   /* record */
  RM_JOB_LIST_NEXT = 11002,    /* record */

  /* job */
  RM_JOB_ID = 12000,           /* text */
  RM_JOB_PARTITION_ID = 12001, /* text, empty for none */
  RM_JOB_STATE = 12002,        /* int, rm_job_state_t */
  RM_JOB_DB_ID = 12006         /* int */
} rm_specification_t;

/* Fields of rm_modify_partition; every value is a text. */
typedef enum rm_modify_op {
  RM_MODIFY_OWNER = 0,
  RM_MODIFY_MLOADER_IMG = 2,
  RM_MODIFY_CNLOAD_IMG = 3,
  RM_MODIFY_IOLOAD_IMG = 4,
  RM_MODIFY_OPTIONS = 5
} rm_modify_op_t;

typedef const char* pm_partition_id_t;

/* Loads the machine description (docs/ketra.md): the file named, or with NULL the one the
 * environment variable VT_KT_DESCRIPTION names. 0 when it loaded; otherwise RM_NOT_LOADED and,
 * when error is not NULL, the reason ("<file>:<line>: <field>: <what>") in error. Every other
 * operation loads the description from the environment on its first call when none is loaded. */
int kt_bridge_load(const char* description, char* error, int error_len);

int rm_get_KT(rm_KT_t** kt);
int rm_free_KT(rm_KT_t* kt);

int rm_get_data(rm_element_t* record, rm_specification_t field, void* out);
int rm_set_data(rm_element_t* record, rm_specification_t field, const void* value);

int rm_get_partitions(rm_partition_state_flag_t mask, rm_partition_list_t** list);
int rm_free_partition_list(rm_partition_list_t* list);
int rm_get_partition(pm_partition_id_t id, rm_partition_t** partition);
int rm_free_partition(rm_partition_t* partition);

int rm_new_partition(rm_partition_t** partition);
int rm_new_BP(rm_BP_t** bp);
int rm_free_BP(rm_BP_t* bp);
int rm_new_nodecard(rm_nodecard_t** nodecard);
int rm_free_nodecard(rm_nodecard_t* nodecard);
int rm_new_ionode(rm_ionode_t** ionode);
int rm_free_ionode(rm_ionode_t* ionode);
int rm_new_switch(rm_switch_t** sw);
int rm_free_switch(rm_switch_t* sw);

/* Stores a new partition (free); RM_DUPLICATE when the id is taken. */
int rm_add_partition(rm_partition_t* partition);
int rm_modify_partition(pm_partition_id_t id, rm_modify_op_t field, const void* value);
/* Deletes a partition that is FREE, NAV or in ERROR; RM_INCOMPATIBLE_STATE otherwise. */
int rm_remove_partition(pm_partition_id_t id);
int rm_add_part_user(pm_partition_id_t id, const char* user);
int rm_remove_part_user(pm_partition_id_t id, const char* user);

int rm_get_nodecards(const char* bp_id, rm_nodecard_list_t** list);
int rm_free_nodecard_list(rm_nodecard_list_t* list);

int rm_get_jobs(rm_job_state_flag_t mask, rm_job_list_t** list);
int rm_free_job_list(rm_job_list_t* list);

/* Boots a FREE partition: CONFIGURING at once, READY after the boot delay. RM_INCOMPATIBLE_STATE
 * when it is not free or a component it needs is not up or is held by another partition. */
int pm_create_partition(pm_partition_id_t id);
/* Frees a partition: DEALLOCATING at once, FREE after the free delay. */
int pm_destroy_partition(pm_partition_id_t id);

/* The bridge writes its messages to the stream (NULL: none) at the level: 0 errors only, 3 the
 * operations that change the database, 4 also the reads of the machine, partitions and jobs. */
int setSayMessageParams(FILE* stream, int level);

#ifdef __cplusplus
}
#endif

#endif
