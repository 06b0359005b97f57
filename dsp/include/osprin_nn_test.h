/* Introspection and fault injection for tests. These symbols live beside the library's own
 * in libosprin_nn_stub.so under their own prefix; the plug-in never calls them. A test links
 * the library directly, so the plug-in's dlopen of the same name reaches the same instance. */
#ifndef KREO_OSPRIN_NN_TEST_H
#define KREO_OSPRIN_NN_TEST_H

#include <stdint.h>

#include "osprin_nn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Graphs and nodes ---------------------------------------------------------------- */

/* Ids of the live graphs, in creation order; returns how many there are (may exceed cap).
 * Graphs kept by osprin_test_retain_graphs are listed too. */
uint32_t osprin_test_graph_ids(uint32_t* ids, uint32_t capacity);

/* While enabled, tearing a graph down keeps its nodes readable through the node calls below
 * (the graph is otherwise gone: it cannot be prepared, run or serialized), so a test can look
 * at what the plug-in built even after the plug-in discarded a graph whose prepare was
 * refused. Disabling drops the graphs kept so far. */
void osprin_test_retain_graphs(int enable);

typedef struct osprin_test_node {
  uint32_t node_id;
  uint32_t operation;   /* operation id; OSPRIN_TEST_CONST_NODE for a constant node */
  uint32_t padding;
  uint32_t num_inputs;
  uint32_t num_outputs;
  uint32_t shape[4];    /* constant nodes: batches, height, width, depth */
  uint32_t data_len;    /* constant nodes: bytes held */
} osprin_test_node;

#define OSPRIN_TEST_CONST_NODE 0xffffffffu

/* Number of nodes of a graph in append order, or -1 for an unknown graph. */
int osprin_test_node_count(uint32_t graph_id);
/* The node at position `index` in append order. 0 on success. */
int osprin_test_node_at(uint32_t graph_id, uint32_t index, osprin_test_node* node);
/* Inputs / output descriptors of the node at `index`; copies at most `capacity`. 0 on success. */
int osprin_test_node_inputs(uint32_t graph_id, uint32_t index, osprin_nn_input* inputs,
                            uint32_t capacity);
int osprin_test_node_outputs(uint32_t graph_id, uint32_t index, osprin_nn_output* outputs,
                             uint32_t capacity);
/* How prepare arranged the node at `index` to run: OSPRIN_TEST_NODE_RUNS (its own kernel),
 * OSPRIN_TEST_NODE_ELIDED (never run: its readers take a constant in place of its output) or
 * OSPRIN_TEST_NODE_FUSED (its work is done by the layer node *layer_node_id, whose kernel
 * writes the output stage it belongs to). Constant nodes and nodes of a graph not prepared
 * read OSPRIN_TEST_NODE_RUNS. 0 on success. */
#define OSPRIN_TEST_NODE_RUNS 0u
#define OSPRIN_TEST_NODE_ELIDED 1u
#define OSPRIN_TEST_NODE_FUSED 2u
int osprin_test_node_execution(uint32_t graph_id, uint32_t index, uint32_t* execution,
                               uint32_t* layer_node_id);
/* Bytes of the constant node with this node id; *length receives the full length. */
int osprin_test_const_data(uint32_t graph_id, uint32_t node_id, uint8_t* buffer,
                           uint32_t capacity, uint32_t* length);
/* Whether the constant node's bytes are held only by the packing of the one node that reads
 * them (*held non-zero: the graph keeps no copy of its own, and osprin_test_const_data gives
 * them back from that packing). 0 on success. */
int osprin_test_const_held(uint32_t graph_id, uint32_t node_id, int* held);
/* The constants' bytes of the graph: those it keeps itself (*kept) and those held only by
 * packings (*held). 0 on success. */
int osprin_test_const_bytes(uint32_t graph_id, uint64_t* kept, uint64_t* held);

/* Lines logged for calls that name no live graph (unknown graph ids, bad handles, refused
 * blobs), zero-terminated and cut to `size`; returns the full length of the text. */
uint32_t osprin_test_library_log(char* buffer, uint32_t size);
void osprin_test_clear_library_log(void);
/* The log of a live or retained graph (what getlog gives, without a handle); returns its
 * length, writes at most size - 1 bytes and a zero. Empty for an unknown graph. */
uint32_t osprin_test_graph_log(uint32_t graph_id, char* buffer, uint32_t size);

/* ---- Power ------------------------------------------------------------------------------ */

/* Power-save level changes in order, with the elapsed real time (ns) of each. */
uint32_t osprin_test_powersave_count(void);
int osprin_test_powersave_event(uint32_t index, uint32_t* level, int64_t* time_ns);
void osprin_test_powersave_clear(void);

/* ---- Calls ------------------------------------------------------------------------------ */

/* Calls made to osprin_nn_domains_<name> ("execute_with_info", ...) since the last reset. */
uint32_t osprin_test_call_count(const char* name);
void osprin_test_reset_call_counts(void);

/* ---- Kernel paths ------------------------------------------------------------------------ */

/* Non-zero when the processor has the vector instructions of the kernels' fast paths. */
int osprin_test_fast_kernels_available(void);
/* While enabled, graphs prepared take the portable loops (the reference the fast loops must
 * match byte for byte); disabled, the best path the processor has. The first value is
 * OSPRIN_NN_PORTABLE_KERNELS=1 in the environment. */
void osprin_test_force_portable_kernels(int enable);
int osprin_test_portable_kernels_forced(void);
/* The kernel paths by name: "portable", "avx2", "avxvnni", "avx512vnni", "neon", "neondot".
 * A graph takes the path in force when it is prepared. */
int osprin_test_kernel_path_available(const char* name); /* non-zero when the processor has it */
/* Puts the named path in force: 0, or 1 (nothing changes) for a name that is unknown or a path
 * the processor lacks. NULL goes back to what the environment asks for (OSPRIN_NN_KERNEL_PATH,
 * OSPRIN_NN_PORTABLE_KERNELS) or the best path. */
int osprin_test_force_kernel_path(const char* name);
const char* osprin_test_kernel_path(void);

/* ---- Worker threads ---------------------------------------------------------------------- */

/* Threads that run a node's work, the caller's included (1 to 64); 0 goes back to
 * OSPRIN_NN_THREADS or the default (the processor's cores, at most 4). */
void osprin_test_set_threads(uint32_t count);
uint32_t osprin_test_threads(void);

/* ---- Faults ----------------------------------------------------------------------------- */

/* Make osprin_nn_domains_<name> return `status` without doing anything, for the next `times`
 * calls (times < 0: until cleared). For the serialize family the error word gets `status`. */
void osprin_test_fail_call(const char* name, int status, int times);
/* The same after the next `skip` calls, which run as usual: fails the call of one step in a
 * sequence (the third node appended, say). */
void osprin_test_fail_call_after(const char* name, int skip, int status, int times);
/* Make the next `times` runs report this run status (2 or 13) in the execute-info record. */
void osprin_test_force_run_status(uint32_t status, int times);
/* Make deserialize succeed but write graph id 0. */
void osprin_test_deserialize_zero_id(int enable);
/* Remove every fault. */
void osprin_test_clear_faults(void);

#ifdef __cplusplus
}
#endif

#endif
