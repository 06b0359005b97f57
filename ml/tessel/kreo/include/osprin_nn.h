/* The DSP graph library: records exchanged with it and its functions. Shared by the plug-in,
 * which resolves the functions by name at run time, and by our CPU implementation of the
 * library in dsp/, which defines them. Field order and widths are part of the contract. */
#ifndef KREO_OSPRIN_NN_H
#define KREO_OSPRIN_NN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t osprin_nn_handle;

typedef struct osprin_nn_input {
  uint32_t src_id;     /* producing node id; 0 = none */
  uint32_t output_idx; /* output index of that node */
} osprin_nn_input;

typedef struct osprin_nn_output {
  uint32_t rank;
  uint32_t max_sizes[8]; /* extents, outermost first, remaining entries 0 */
  uint32_t elementsize;  /* bytes per element */
  int32_t zero_offset;
  float stepsize;
} osprin_nn_output;

typedef struct osprin_nn_tensordef {
  uint32_t batches;
  uint32_t height;
  uint32_t width;
  uint32_t depth;
  unsigned char* data;
  int32_t dataLen;         /* buffer size in bytes */
  uint32_t data_valid_len; /* bytes the library wrote or read */
  uint32_t unused;
} osprin_nn_tensordef;

typedef struct osprin_nn_perfinfo {
  uint32_t node_id;
  uint32_t executions;
  uint32_t counter_lo;
  uint32_t counter_hi;
} osprin_nn_perfinfo;

typedef struct osprin_nn_initinfo {
  int32_t priority; /* 1, 0 or -1 */
  int32_t reserved; /* 0 */
} osprin_nn_initinfo;

typedef struct osprin_nn_execute_info {
  uint32_t result; /* 0 success, 2 an output buffer too small, 9 data refused, 13 deadline */
  uint32_t reserved[5];
} osprin_nn_execute_info;

typedef struct osprin_nn_execute_option {
  uint32_t option_id; /* 0: deadline */
  void* value;        /* deadline: u64 microseconds on the counter's time base */
  uint32_t value_len; /* 8 for the deadline */
} osprin_nn_execute_option;

/* A 32-bit padding type. In C++ it is a type of its own (an enumeration over uint32_t), so
 * that functions overloaded for it and for unsigned int stay apart; it has the same width and
 * is passed the same way. */
#ifdef __cplusplus
enum osprin_nn_padding_type : uint32_t {
#else
typedef uint32_t osprin_nn_padding_type;
enum {
#endif
  NN_PAD_NA = 0,
  NN_PAD_SAME = 1,
  NN_PAD_VALID = 2,
  NN_PAD_MIRROR_REFLECT = 3,
  NN_PAD_MIRROR_SYMMETRIC = 4,
  NN_PAD_SAME_CAFFE = 5,
};

/* Run statuses in osprin_nn_execute_info.result. */
enum {
  OSPRIN_NN_RUN_OK = 0,
  OSPRIN_NN_RUN_OUTPUT_TOO_SMALL = 2,
  OSPRIN_NN_RUN_REFUSED = 9, /* a node refused the run's data; outputs are not written */
  OSPRIN_NN_RUN_DEADLINE = 13,
};

enum { OSPRIN_NN_OPTION_DEADLINE = 0 };
enum { OSPRIN_NN_PERF_RESET_EVENT = 5 };
enum { OSPRIN_NN_POWERSAVE_FULL = 0, OSPRIN_NN_POWERSAVE_LOWEST = 0x7fffffff };

/* Every library function, in the order a caller resolves them, as
 * X(ret, name, parameters, their names). Every function returns 0 on success. Every function
 * but open takes the library handle first; open, which makes the handle, goes to OPEN. */
#define OSPRIN_NN_FUNCTIONS(X, OPEN)                                                             \
  X(int, init_with_info, (osprin_nn_handle handle, uint32_t* graph_id,                         \
                          const osprin_nn_initinfo* info), (handle, graph_id, info))           \
  X(int, getlog, (osprin_nn_handle handle, uint32_t graph_id, unsigned char* buffer,           \
                  uint32_t size), (handle, graph_id, buffer, size))                            \
  X(int, snpprint, (osprin_nn_handle handle, uint32_t graph_id, unsigned char* buffer,         \
                    uint32_t size), (handle, graph_id, buffer, size))                          \
  X(int, set_debug_level, (osprin_nn_handle handle, uint32_t graph_id, int level),             \
    (handle, graph_id, level))                                                                 \
  X(int, prepare, (osprin_nn_handle handle, uint32_t graph_id), (handle, graph_id))            \
  X(int, append_node, (osprin_nn_handle handle, uint32_t graph_id, uint32_t node_id,           \
                       uint32_t operation, osprin_nn_padding_type padding,                     \
                       const osprin_nn_input* inputs, uint32_t num_inputs,                     \
                       const osprin_nn_output* outputs, uint32_t num_outputs),                 \
    (handle, graph_id, node_id, operation, padding, inputs, num_inputs, outputs, num_outputs)) \
  X(int, append_const_node, (osprin_nn_handle handle, uint32_t graph_id, uint32_t node_id,     \
                             uint32_t batches, uint32_t height, uint32_t width,                \
                             uint32_t depth, const uint8_t* data, uint32_t data_len),          \
    (handle, graph_id, node_id, batches, height, width, depth, data, data_len))                \
  X(int, execute_new, (osprin_nn_handle handle, uint32_t graph_id,                             \
                       const osprin_nn_tensordef* inputs, uint32_t num_inputs,                 \
                       osprin_nn_tensordef* outputs, uint32_t num_outputs),                    \
    (handle, graph_id, inputs, num_inputs, outputs, num_outputs))                              \
  X(int, execute_with_info, (osprin_nn_handle handle, uint32_t graph_id,                       \
                             const osprin_nn_tensordef* inputs, uint32_t num_inputs,           \
                             osprin_nn_tensordef* outputs, uint32_t num_outputs,               \
                             osprin_nn_execute_info* info),                                    \
    (handle, graph_id, inputs, num_inputs, outputs, num_outputs, info))                        \
  X(int, execute_with_option, (osprin_nn_handle handle, uint32_t graph_id,                     \
                               const osprin_nn_tensordef* inputs, uint32_t num_inputs,         \
                               osprin_nn_tensordef* outputs, uint32_t num_outputs,             \
                               osprin_nn_execute_info* info,                                   \
                               const osprin_nn_execute_option* options,                        \
                               uint32_t num_options),                                          \
    (handle, graph_id, inputs, num_inputs, outputs, num_outputs, info, options, num_options))  \
  X(int, execute, (osprin_nn_handle handle, uint32_t graph_id, uint32_t batches_in,            \
                   uint32_t height_in, uint32_t width_in, uint32_t depth_in,                   \
                   const uint8_t* data_in, uint32_t data_len_in, uint32_t* batches_out,        \
                   uint32_t* height_out, uint32_t* width_out, uint32_t* depth_out,             \
                   uint8_t* data_out, uint32_t data_out_max, uint32_t* data_out_size),         \
    (handle, graph_id, batches_in, height_in, width_in, depth_in, data_in, data_len_in,        \
     batches_out, height_out, width_out, depth_out, data_out, data_out_max, data_out_size))    \
  X(int, teardown, (osprin_nn_handle handle, uint32_t graph_id), (handle, graph_id))           \
  X(int, get_perfinfo, (osprin_nn_handle handle, uint32_t graph_id, osprin_nn_perfinfo* info,  \
                        uint32_t capacity, uint32_t* count),                                   \
    (handle, graph_id, info, capacity, count))                                                 \
  X(int, reset_perfinfo, (osprin_nn_handle handle, uint32_t graph_id, uint32_t event),         \
    (handle, graph_id, event))                                                                 \
  X(int, version, (osprin_nn_handle handle, int* ver), (handle, ver))                          \
  X(int, last_execution_cycles, (osprin_nn_handle handle, uint32_t graph_id,                   \
                                 uint32_t* cycles_lo, uint32_t* cycles_hi),                    \
    (handle, graph_id, cycles_lo, cycles_hi))                                                  \
  X(int, GetOsprinBinaryVersion, (osprin_nn_handle handle, int* ver), (handle, ver))           \
  X(int, PrintLog, (osprin_nn_handle handle, const uint8_t* text, uint32_t length),            \
    (handle, text, length))                                                                    \
  X(int, op_name_to_id, (osprin_nn_handle handle, const char* name, uint32_t* operation),      \
    (handle, name, operation))                                                                 \
  X(int, op_id_to_name, (osprin_nn_handle handle, uint32_t operation, char* name,              \
                         uint32_t size), (handle, operation, name, size))                      \
  X(int, disable_dcvs, (osprin_nn_handle handle), (handle))                                    \
  X(int, set_powersave_level, (osprin_nn_handle handle, uint32_t level), (handle, level))      \
  X(int, config, (osprin_nn_handle handle), (handle))                                          \
  X(int, get_nodetype, (osprin_nn_handle handle, uint32_t graph_id, uint32_t node_id,          \
                        uint32_t* operation), (handle, graph_id, node_id, operation))          \
  X(int, get_dsp_offset, (osprin_nn_handle handle, uint32_t* offset_lo, uint32_t* offset_hi),  \
    (handle, offset_lo, offset_hi))                                                            \
  X(int, serialize_size, (osprin_nn_handle handle, uint32_t graph_id, uint32_t* size,          \
                          uint32_t* error), (handle, graph_id, size, error))                   \
  X(int, serialize, (osprin_nn_handle handle, uint32_t graph_id, uint8_t* buffer,              \
                     uint32_t size, uint32_t* error), (handle, graph_id, buffer, size, error)) \
  X(int, deserialize, (osprin_nn_handle handle, const uint8_t* blob, uint32_t length,          \
                       uint32_t* graph_id, uint32_t* error),                                   \
    (handle, blob, length, graph_id, error))                                                   \
  OPEN(int, open, (const char* uri, osprin_nn_handle* handle), (uri, handle))                  \
  X(int, close, (osprin_nn_handle handle), (handle))

/* Declarations: int osprin_nn_domains_<name>(...); and the pointer type
 * osprin_nn_domains_<name>_fn. */
#define OSPRIN_NN_DECLARE(ret, name, parameters, names) \
  ret osprin_nn_domains_##name parameters;              \
  typedef ret(*osprin_nn_domains_##name##_fn) parameters;
OSPRIN_NN_FUNCTIONS(OSPRIN_NN_DECLARE, OSPRIN_NN_DECLARE)
#undef OSPRIN_NN_DECLARE

#ifdef __cplusplus
}
#endif

#endif
