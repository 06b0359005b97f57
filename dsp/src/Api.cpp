// The library's C entry points. Each one counts its call, applies a fault a test arranged,
// checks the handle and every pointer, count and length it is given, and then hands the work
// to the graph it names under that graph's own lock. A refused call returns a non-zero status
// and leaves a line in the graph's log, or in the library log when it names no live graph.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Graph.h"
#include "GraphStore.h"
#include "LibraryState.h"
#include "OperationNames.h"
#include "Serializer.h"
#include "Status.h"
#include "osprin_nn.h"

// C linkage keeps each name unmangled, so a loader can look it up by its plain name, and default
// visibility exports it even when the rest of the library is built with hidden symbols. It also
// means that two entry points cannot share a name and differ only in their parameters.
#define OSPRIN_API extern "C" __attribute__((visibility("default")))

using namespace osprin;

namespace {

// The two DSP-side libraries the plug-in may ask for.
constexpr const char* kSkeletonUris[] = {
    "file:///libosprin_nn_skel.so?osprin_nn_domains_skel_handle_invoke&_modver=1.0&_dom=vexu",
    "file:///libosprin_nn_skel_secondary.so?osprin_nn_domains_skel_handle_invoke&_modver=1.0&_dom=vexu",
};

// Reported by version and GetOsprinBinaryVersion: major in the high half, minor in the low.
constexpr int kLibraryVersion = 0x00010000;
// More options than there are option kinds can only be a wrong count.
constexpr uint32_t kMaxOptions = 16;
// A deadline travels as the raw bytes of one 64-bit count of microseconds. The option loop demands
// exactly this length, so its copy into RunDeadline neither reads past the caller's value nor
// leaves part of the field unset.
constexpr uint32_t kDeadlineValueBytes = sizeof(uint64_t);

// Returning the status it was given lets a caller log and refuse in one return statement. It
// writes to the library log, for refusals made while no graph is locked.
int refuseCall(int status, const std::string& line) {
  libraryLog(line);
  return status;
}

// Status of a call whose handle is not open.
int checkHandle(const char* call, osprin_nn_handle handle) {
  // The log line is written only on failure, so a good handle costs one lookup. Callers test the
  // result as a truth value, which requires kOk to be zero.
  if (isOpenHandle(handle)) return kOk;
  return refuseCall(kBadHandle, std::string(call) + ": handle " + std::to_string(handle) +
                                    " is not open");
}

// A live graph, locked for the duration of the call.
struct LockedGraph {
  // Holding a shared reference keeps the graph alive until the call ends, even if a teardown on
  // another thread takes it out of the store meanwhile.
  std::shared_ptr<Graph> graph;
  // Declared after the graph on purpose: members are destroyed in reverse order, so the mutex is
  // released before the reference that may be the last one keeping that mutex in existence.
  // Swapping the two could unlock a destroyed mutex.
  std::unique_lock<std::mutex> lock;
};

// Checks the handle first, then the graph id, then waits for the graph's mutex. On a non-zero
// status nothing is locked and the caller must not use the graph; on kOk the lock lasts as long as
// the caller's LockedGraph does. The call name only serves the log line.
int lockGraph(const char* call, osprin_nn_handle handle, uint32_t graphId, LockedGraph& out) {
  if (int status = checkHandle(call, handle)) return status;
  out.graph = GraphStore::instance().find(graphId);
  if (!out.graph) {
    return refuseCall(kUnknownGraph, std::string(call) + ": no graph " + std::to_string(graphId));
  }
  // This waits while another call works on the same graph, so calls on one graph run one after the
  // other. The lock is taken after the lookup has returned, and calls on other graphs are not held
  // up by this mutex.
  out.lock = std::unique_lock<std::mutex>(out.graph->mutex());
  return kOk;
}

// The counterpart of refuseCall for a call that has already found its graph. The caller must hold
// the graph's lock, since the line goes into that graph's own log.
int refuseInGraph(Graph& graph, int status, const std::string& line) {
  graph.log(line);
  return status;
}

// Copies text into a caller's buffer, always zero-terminated; keeps the head when `keepTail`
// is false and the most recent part otherwise.
void copyText(const std::string& text, unsigned char* buffer, uint32_t size, bool keepTail) {
  // One byte is set aside for the terminating zero. The size must be at least 1: with 0 the
  // subtraction would wrap to 4294967295 and the copy would overrun the buffer. Both callers
  // refuse 0 before they get here.
  const size_t room = size - 1;
  size_t start = 0;
  size_t count = text.size();
  // With a size of 8 and a text of 10 characters, room is 7: keeping the tail copies characters 3
  // to 9, keeping the head copies 0 to 6, and the zero goes to buffer[7] either way. A text that
  // fits is copied whole from the start.
  if (count > room) {
    start = keepTail ? count - room : 0;
    count = room;
  }
  std::memcpy(buffer, text.data() + start, count);
  buffer[count] = 0;
}

// Runs a graph with the faults a test may have forced on the run status.
int runGraph(const char* call, osprin_nn_handle handle, uint32_t graphId,
             const osprin_nn_tensordef* inputs, uint32_t numInputs, osprin_nn_tensordef* outputs,
             uint32_t numOutputs, const RunDeadline& deadline, uint32_t* runStatus) {
  // Two results leave this function. The return value says whether the call was carried out, and
  // runStatus says how the run itself ended, so a missed deadline is kOk here with the deadline
  // code in runStatus. The graph stays locked until the return, which covers the log lines too.
  LockedGraph locked;
  if (int status = lockGraph(call, handle, graphId, locked)) return status;
  uint32_t forced = 0;
  // Asked only once the graph is found and locked, so a call refused for its handle or its graph
  // id does not get as far as the forced status.
  const bool isForced = takeForcedRunStatus(&forced);
  // A forced deadline skips execute, so the output records keep what the caller put in them. Other
  // forced values let the graph run first and replace the status afterwards.
  if (isForced && forced == OSPRIN_NN_RUN_DEADLINE) {
    locked.graph->log(std::string(call) + ": run status " + std::to_string(forced) + " forced");
    *runStatus = forced;
    return kOk;
  }
  // An execute that returns non-zero ends the call here, so a real refusal wins over a forced
  // status. For kWrongState the run status is not overwritten on this side, because such a call
  // did not get as far as running.
  if (int status = locked.graph->execute(inputs, numInputs, outputs, numOutputs, deadline, runStatus)) {
    // A run the graph refused for its data (records that disagree with the graph, a kernel
    // that cannot use its values) was still carried out by the DSP: the refusal goes into the
    // run status too, so the caller can tell it from a call the DSP never answered.
    if (status != kWrongState) *runStatus = static_cast<uint32_t>(status);
    return status;
  }
  // The run succeeded and its outputs are in place; only the reported status is replaced. The log
  // line lets a reader tell a forced status from a real one.
  if (isForced) {
    locked.graph->log(std::string(call) + ": run status " + std::to_string(forced) + " forced");
    *runStatus = forced;
  }
  return kOk;
}

// Status of a serialize-family call, also written into its error word when there is one.
int reportError(uint32_t* error, int status) {
  // The error word is optional here, so the null checks of the serialize family can report through
  // this function even when the error pointer itself is the null one. The return value carries the
  // same status in either case.
  if (error != nullptr) *error = static_cast<uint32_t>(status);
  return status;
}

// Counts the call and applies a test's fault; a call after the library's state was destroyed
// is refused before anything touches it.
bool faulted(const char* name, int* status) {
  // The test for a finished library has to come first, because enterCall works on state that may
  // already be gone. For the same reason such a call is neither counted nor logged. The status is
  // written here only when the answer is true, and callers read it only then.
  if (libraryFinished()) {
    *status = kFinished;
    return true;
  }
  // The name is the key under which the call is counted and its fault looked up, so it must match
  // the entry point's own.
  return enterCall(name, status);
}

}  // namespace

// The URI must equal one of the known ones to the last character, query part included. The handle
// is written only on success, and a null pointer is refused before either argument is read.
OSPRIN_API int osprin_nn_domains_open(const char* uri, osprin_nn_handle* handle) {
  int status;
  if (faulted("open", &status)) return status;
  if (uri == nullptr || handle == nullptr) {
    return refuseCall(kInvalidArgument, "open: null URI or handle");
  }
  for (const char* known : kSkeletonUris) {
    if (std::strcmp(uri, known) == 0) {
      *handle = openHandle();
      return kOk;
    }
  }
  return refuseCall(kInvalidArgument, std::string("open: unknown skeleton ") + uri);
}

OSPRIN_API int osprin_nn_domains_close(osprin_nn_handle handle) {
  int status;
  if (faulted("close", &status)) return status;
  // When nothing was closed, checkHandle supplies the kBadHandle status and the log line, so a
  // handle that is not open is reported here in the same words as elsewhere.
  if (!closeHandle(handle)) return checkHandle("close", handle);
  return kOk;
}

OSPRIN_API int osprin_nn_domains_config(osprin_nn_handle handle) {
  int status;
  if (faulted("config", &status)) return status;
#if defined(OSPRIN_NN_VARIANT_CONFIG_FAILS)
  // This build stands for a DSP that does not come up; loaders must treat it as absent.
  (void)handle;
  return refuseCall(kInvalidArgument, "config: this library is built to refuse config");
#else
  // There is nothing to configure in this build: the answer is only whether the handle is open.
  return checkHandle("config", handle);
#endif
}

OSPRIN_API int osprin_nn_domains_version(osprin_nn_handle handle, int* ver) {
  int status;
  if (faulted("version", &status)) return status;
  if (int bad = checkHandle("version", handle)) return bad;
  if (ver == nullptr) return refuseCall(kInvalidArgument, "version: null pointer");
  *ver = kLibraryVersion;
  return kOk;
}

OSPRIN_API int osprin_nn_domains_GetOsprinBinaryVersion(osprin_nn_handle handle, int* ver) {
  int status;
  if (faulted("GetOsprinBinaryVersion", &status)) return status;
  if (int bad = checkHandle("GetOsprinBinaryVersion", handle)) return bad;
  if (ver == nullptr) return refuseCall(kInvalidArgument, "GetOsprinBinaryVersion: null pointer");
  *ver = kLibraryVersion;
  return kOk;
}

OSPRIN_API int osprin_nn_domains_init_with_info(osprin_nn_handle handle, uint32_t* graph_id,
                                                const osprin_nn_initinfo* info) {
  int status;
  if (faulted("init_with_info", &status)) return status;
  if (int bad = checkHandle("init_with_info", handle)) return bad;
  if (graph_id == nullptr || info == nullptr) {
    return refuseCall(kInvalidArgument, "init_with_info: null graph id or info");
  }
  // The range is tested before a Graph is built, so a refused priority leaves no graph in the
  // store and the caller's id untouched.
  if (info->priority < -1 || info->priority > 1) {
    return refuseCall(kInvalidArgument,
                      "init_with_info: priority " + std::to_string(info->priority) + " is not -1, 0 or 1");
  }
  *graph_id = GraphStore::instance().add(std::make_shared<Graph>(info->priority));
  return kOk;
}

OSPRIN_API int osprin_nn_domains_set_debug_level(osprin_nn_handle handle, uint32_t graph_id,
                                                 int level) {
  int status;
  if (faulted("set_debug_level", &status)) return status;
  LockedGraph locked;
  // The pattern for calls on a graph: the LockedGraph is a local of the entry point, so the lock
  // covers the rest of the body and is released on each way out.
  if (int bad = lockGraph("set_debug_level", handle, graph_id, locked)) return bad;
  locked.graph->setDebugLevel(level);
  return kOk;
}

OSPRIN_API int osprin_nn_domains_append_const_node(osprin_nn_handle handle, uint32_t graph_id,
                                                   uint32_t node_id, uint32_t batches,
                                                   uint32_t height, uint32_t width,
                                                   uint32_t depth, const uint8_t* data,
                                                   uint32_t data_len) {
  int status;
  if (faulted("append_const_node", &status)) return status;
  LockedGraph locked;
  if (int bad = lockGraph("append_const_node", handle, graph_id, locked)) return bad;
  Shape4 shape;
  shape.dims[0] = batches;
  shape.dims[1] = height;
  shape.dims[2] = width;
  shape.dims[3] = depth;
  // The four extents become axes 0 to 3 in the order batches, height, width, depth, so depth is
  // the innermost axis. The graph's own status is returned unchanged.
  return locked.graph->appendConst(node_id, shape, data, data_len);
}

OSPRIN_API int osprin_nn_domains_append_node(osprin_nn_handle handle, uint32_t graph_id,
                                             uint32_t node_id, uint32_t operation,
                                             osprin_nn_padding_type padding,
                                             const osprin_nn_input* inputs, uint32_t num_inputs,
                                             const osprin_nn_output* outputs,
                                             uint32_t num_outputs) {
  int status;
  if (faulted("append_node", &status)) return status;
  LockedGraph locked;
  if (int bad = lockGraph("append_node", handle, graph_id, locked)) return bad;
  return locked.graph->appendNode(node_id, operation, padding, inputs, num_inputs, outputs,
                                  num_outputs);
}

OSPRIN_API int osprin_nn_domains_prepare(osprin_nn_handle handle, uint32_t graph_id) {
  int status;
  if (faulted("prepare", &status)) return status;
  LockedGraph locked;
  if (int bad = lockGraph("prepare", handle, graph_id, locked)) return bad;
  return locked.graph->prepare();
}

OSPRIN_API int osprin_nn_domains_execute_with_info(osprin_nn_handle handle, uint32_t graph_id,
                                                   const osprin_nn_tensordef* inputs,
                                                   uint32_t num_inputs,
                                                   osprin_nn_tensordef* outputs,
                                                   uint32_t num_outputs,
                                                   osprin_nn_execute_info* info) {
  int status;
  if (faulted("execute_with_info", &status)) return status;
  // This must precede the run, because the address of a field inside info is handed on as the
  // place for the run status. No graph is locked yet, so the refusal goes to the library log.
  if (info == nullptr) return refuseCall(kInvalidArgument, "execute_with_info: null info");
  return runGraph("execute_with_info", handle, graph_id, inputs, num_inputs, outputs,
                  num_outputs, RunDeadline{}, &info->result);
}

OSPRIN_API int osprin_nn_domains_execute_with_option(
    osprin_nn_handle handle, uint32_t graph_id, const osprin_nn_tensordef* inputs,
    uint32_t num_inputs, osprin_nn_tensordef* outputs, uint32_t num_outputs,
    osprin_nn_execute_info* info, const osprin_nn_execute_option* options,
    uint32_t num_options) {
  int status;
  if (faulted("execute_with_option", &status)) return status;
  if (info == nullptr) return refuseCall(kInvalidArgument, "execute_with_option: null info");
  // A null array is fine as long as the count is 0, since the loop below then reads nothing. The
  // limit keeps a wildly wrong count from walking far past the caller's array.
  if ((options == nullptr && num_options != 0) || num_options > kMaxOptions) {
    return refuseCall(kInvalidArgument, "execute_with_option: " + std::to_string(num_options) +
                                            " options at " + (options ? "an array" : "null"));
  }
  RunDeadline deadline;
  for (uint32_t i = 0; i < num_options; ++i) {
    const osprin_nn_execute_option& option = options[i];
    // One bad option refuses the whole call before the graph is looked up, so a run never starts
    // with part of its options applied.
    if (option.option_id != OSPRIN_NN_OPTION_DEADLINE || option.value == nullptr ||
        option.value_len != kDeadlineValueBytes) {
      return refuseCall(kInvalidArgument, "execute_with_option: option " + std::to_string(i) +
                                              " (id " + std::to_string(option.option_id) +
                                              ", " + std::to_string(option.value_len) +
                                              " bytes) is not a deadline");
    }
    // If several deadlines are given, the last one counts. The bytes are copied with memcpy, so
    // the value need not be aligned for a 64-bit read.
    deadline.set = true;
    std::memcpy(&deadline.microseconds, option.value, kDeadlineValueBytes);
  }
  return runGraph("execute_with_option", handle, graph_id, inputs, num_inputs, outputs,
                  num_outputs, deadline, &info->result);
}

// The older run call: the run status is the call's status.
OSPRIN_API int osprin_nn_domains_execute_new(osprin_nn_handle handle, uint32_t graph_id,
                                             const osprin_nn_tensordef* inputs,
                                             uint32_t num_inputs, osprin_nn_tensordef* outputs,
                                             uint32_t num_outputs) {
  int status;
  if (faulted("execute_new", &status)) return status;
  uint32_t runStatus = 0;
  if (int bad = runGraph("execute_new", handle, graph_id, inputs, num_inputs, outputs,
                         num_outputs, RunDeadline{}, &runStatus)) {
    return bad;
  }
  // Only one number can be returned, so a carried-out run reports its run status here: a forced
  // deadline, which runGraph answers with kOk, reaches the caller as the deadline code.
  return static_cast<int>(runStatus);
}

// The oldest run call: one 4-D input and one output passed as scalars and pointers.
OSPRIN_API int osprin_nn_domains_execute(osprin_nn_handle handle, uint32_t graph_id,
                                         uint32_t batches_in, uint32_t height_in,
                                         uint32_t width_in, uint32_t depth_in,
                                         const uint8_t* data_in, uint32_t data_len_in,
                                         uint32_t* batches_out, uint32_t* height_out,
                                         uint32_t* width_out, uint32_t* depth_out,
                                         uint8_t* data_out, uint32_t data_out_max,
                                         uint32_t* data_out_size) {
  int status;
  if (faulted("execute", &status)) return status;
  // The result pointers are checked before the run, so a graph is not executed only to find that
  // its extents have nowhere to go. data_out is left out of this test and goes into the output
  // record as it came.
  if (!batches_out || !height_out || !width_out || !depth_out || !data_out_size) {
    return refuseCall(kInvalidArgument, "execute: null output extent or size pointer");
  }
  // The record holds the length in a signed 32-bit field as well, so 2147483648 would turn
  // negative there. It is refused instead of clamped, since a shorter length would misstate the
  // data.
  if (data_len_in > INT32_MAX) {
    return refuseCall(kInvalidArgument, "execute: input length " + std::to_string(data_len_in) +
                                            " is too large");
  }
  // The const_cast is there because one record type serves inputs and outputs, so its data pointer
  // is not const. The length is given twice, as the buffer's size and as the number of valid
  // bytes.
  osprin_nn_tensordef input{batches_in, height_in, width_in, depth_in,
                            const_cast<unsigned char*>(data_in), static_cast<int32_t>(data_len_in),
                            data_len_in, 0};
  // A capacity may be clamped where an input length may not: a room of 3000000000 bytes is passed
  // as 2147483647, which only promises less than there is. The extents and the valid length start
  // at 0, and a forced deadline returns them that way.
  osprin_nn_tensordef output{0, 0, 0, 0, data_out,
                             static_cast<int32_t>(data_out_max > INT32_MAX ? INT32_MAX : data_out_max),
                             0, 0};
  uint32_t runStatus = 0;
  if (int bad = runGraph("execute", handle, graph_id, &input, 1, &output, 1, RunDeadline{},
                         &runStatus)) {
    // On a refusal the caller's extents and size are left as they were; they are written only
    // after runGraph has returned kOk.
    return bad;
  }
  *batches_out = output.batches;
  *height_out = output.height;
  *width_out = output.width;
  *depth_out = output.depth;
  *data_out_size = output.data_valid_len;
  return static_cast<int>(runStatus);
}

OSPRIN_API int osprin_nn_domains_teardown(osprin_nn_handle handle, uint32_t graph_id) {
  int status;
  if (faulted("teardown", &status)) return status;
  if (int bad = checkHandle("teardown", handle)) return bad;
  // The graph's lock is not taken here. A call still working on the graph holds its own shared
  // reference and finishes normally, while later lookups of the id fail.
  if (!GraphStore::instance().remove(graph_id)) {
    return refuseCall(kUnknownGraph, "teardown: no graph " + std::to_string(graph_id));
  }
  return kOk;
}

OSPRIN_API int osprin_nn_domains_serialize_size(osprin_nn_handle handle, uint32_t graph_id,
                                                uint32_t* size, uint32_t* error) {
  int status;
  if (faulted("serialize_size", &status)) return reportError(error, status);
  LockedGraph locked;
  if (int bad = lockGraph("serialize_size", handle, graph_id, locked)) return reportError(error, bad);
  if (size == nullptr || error == nullptr) {
    // The status is returned even if the error word is the pointer that was null, because
    // reportError skips the write in that case.
    return reportError(error, refuseInGraph(*locked.graph, kInvalidArgument,
                                            "serialize_size: null size or error word"));
  }
  // Only a prepared graph can be serialized, so both calls of the pair test this. The size is
  // found by building the whole blob and measuring it, which makes asking for the size about as
  // costly as serializing.
  if (!locked.graph->prepared()) {
    return reportError(error, refuseInGraph(*locked.graph, kWrongState,
                                            "serialize_size: the graph is not prepared"));
  }
  *size = static_cast<uint32_t>(serializeGraph(*locked.graph).size());
  return reportError(error, kOk);
}

OSPRIN_API int osprin_nn_domains_serialize(osprin_nn_handle handle, uint32_t graph_id,
                                           uint8_t* buffer, uint32_t size, uint32_t* error) {
  int status;
  if (faulted("serialize", &status)) return reportError(error, status);
  LockedGraph locked;
  if (int bad = lockGraph("serialize", handle, graph_id, locked)) return reportError(error, bad);
  if (buffer == nullptr || error == nullptr) {
    return reportError(error, refuseInGraph(*locked.graph, kInvalidArgument,
                                            "serialize: null buffer or error word"));
  }
  if (!locked.graph->prepared()) {
    return reportError(error, refuseInGraph(*locked.graph, kWrongState,
                                            "serialize: the graph is not prepared"));
  }
  const std::vector<uint8_t> blob = serializeGraph(*locked.graph);
  // The size is compared again because the lock was released between the size call and this one.
  // The log line gives both numbers; nothing is copied into a buffer that is too small, while a
  // larger one keeps its remaining bytes unchanged.
  if (blob.size() > size) {
    return reportError(error, refuseInGraph(*locked.graph, kBufferTooSmall,
                                            "serialize: " + std::to_string(size) +
                                                " bytes given, the graph needs " +
                                                std::to_string(blob.size())));
  }
  std::memcpy(buffer, blob.data(), blob.size());
  return reportError(error, kOk);
}

OSPRIN_API int osprin_nn_domains_deserialize(osprin_nn_handle handle, const uint8_t* blob,
                                             uint32_t length, uint32_t* graph_id,
                                             uint32_t* error) {
  int status;
  if (faulted("deserialize", &status)) return reportError(error, status);
  // There is no graph to lock yet, so only the handle is checked and refusals go to the library
  // log.
  if (int bad = checkHandle("deserialize", handle)) return reportError(error, bad);
  if (graph_id == nullptr || error == nullptr) {
    return reportError(error, refuseCall(kInvalidArgument, "deserialize: null graph id or error word"));
  }
  std::string why;
  // The status variable is reused: faulted left it unset, and deserializeGraph fills it together
  // with the reason. Both are read only when no graph comes back.
  std::shared_ptr<Graph> graph = deserializeGraph(blob, length, &status, &why);
  if (!graph) return reportError(error, refuseCall(status, "deserialize: " + why));
  // The blob has been read successfully by now, but the graph is not added to the store: it is
  // dropped when this function returns, and the caller sees success with an id of 0.
  if (deserializeZeroId()) {
    libraryLog("deserialize: graph id 0 written, as a test asked");
    *graph_id = 0;
    return reportError(error, kOk);
  }
  *graph_id = GraphStore::instance().add(std::move(graph));
  return reportError(error, kOk);
}

OSPRIN_API int osprin_nn_domains_get_perfinfo(osprin_nn_handle handle, uint32_t graph_id,
                                              osprin_nn_perfinfo* info, uint32_t capacity,
                                              uint32_t* count) {
  int status;
  if (faulted("get_perfinfo", &status)) return status;
  LockedGraph locked;
  if (int bad = lockGraph("get_perfinfo", handle, graph_id, locked)) return bad;
  // A null array is allowed with a capacity of 0; the loop then stops before its first write and
  // the count comes back as 0.
  if (count == nullptr || (info == nullptr && capacity != 0)) {
    return refuseInGraph(*locked.graph, kInvalidArgument, "get_perfinfo: null records or count");
  }
  uint32_t written = 0;
  for (const GraphNode& node : locked.graph->nodes()) {
    // Constants do no work in a run and get no record, so the number of records can be smaller
    // than the number of nodes.
    if (node.isConst) continue;
    // A short array is not an error: the first records in node order are kept. The count tells how
    // many were written, not how many there are, so a count equal to the capacity may mean that
    // more nodes follow.
    if (written == capacity) break;
    // The 64-bit tick count is split with its low word first: 0x100000005 is stored as 5 and 1.
    info[written++] = osprin_nn_perfinfo{node.id, node.executions,
                                         static_cast<uint32_t>(node.ticks),
                                         static_cast<uint32_t>(node.ticks >> 32)};
  }
  *count = written;
  return kOk;
}

OSPRIN_API int osprin_nn_domains_reset_perfinfo(osprin_nn_handle handle, uint32_t graph_id,
                                                uint32_t event) {
  int status;
  if (faulted("reset_perfinfo", &status)) return status;
  LockedGraph locked;
  if (int bad = lockGraph("reset_perfinfo", handle, graph_id, locked)) return bad;
  // The event is tested under the graph's lock so that the refusal can go into that graph's log;
  // the counters are left alone.
  if (event != OSPRIN_NN_PERF_RESET_EVENT) {
    return refuseInGraph(*locked.graph, kInvalidArgument,
                         "reset_perfinfo: unknown event " + std::to_string(event));
  }
  locked.graph->resetPerformance();
  return kOk;
}

OSPRIN_API int osprin_nn_domains_last_execution_cycles(osprin_nn_handle handle,
                                                       uint32_t graph_id, uint32_t* cycles_lo,
                                                       uint32_t* cycles_hi) {
  int status;
  if (faulted("last_execution_cycles", &status)) return status;
  LockedGraph locked;
  if (int bad = lockGraph("last_execution_cycles", handle, graph_id, locked)) return bad;
  if (cycles_lo == nullptr || cycles_hi == nullptr) {
    return refuseInGraph(*locked.graph, kInvalidArgument, "last_execution_cycles: null pointer");
  }
  // The count is read once into a local, so both halves come from the same value.
  const uint64_t ticks = locked.graph->lastRunTicks();
  *cycles_lo = static_cast<uint32_t>(ticks);
  *cycles_hi = static_cast<uint32_t>(ticks >> 32);
  return kOk;
}

OSPRIN_API int osprin_nn_domains_get_nodetype(osprin_nn_handle handle, uint32_t graph_id,
                                              uint32_t node_id, uint32_t* operation) {
  int status;
  if (faulted("get_nodetype", &status)) return status;
  LockedGraph locked;
  if (int bad = lockGraph("get_nodetype", handle, graph_id, locked)) return bad;
  if (operation == nullptr) {
    return refuseInGraph(*locked.graph, kInvalidArgument, "get_nodetype: null pointer");
  }
  const GraphNode* node = locked.graph->findNode(node_id);
  // An unknown node id is reported as an invalid argument; kUnknownGraph is kept for the graph id.
  if (node == nullptr) {
    return refuseInGraph(*locked.graph, kInvalidArgument,
                         "get_nodetype: no node " + std::to_string(node_id));
  }
  *operation = node->isConst ? kConstNodeType : node->operation;
  return kOk;
}

OSPRIN_API int osprin_nn_domains_op_id_to_name(osprin_nn_handle handle, uint32_t operation,
                                               char* name, uint32_t size) {
  int status;
  if (faulted("op_id_to_name", &status)) return status;
  if (int bad = checkHandle("op_id_to_name", handle)) return bad;
  if (name == nullptr || size == 0) return refuseCall(kInvalidArgument, "op_id_to_name: no buffer");
  // The name is made an empty string before the lookup, so a caller that ignores the status after
  // a refusal below still finds a terminated string.
  name[0] = 0;
  const char* known = operationName(operation);
  if (known == nullptr) {
    return refuseCall(kUnknownOperation, "op_id_to_name: unknown operation " + std::to_string(operation));
  }
  // The terminating zero needs a byte too, hence the test for equality: a name of 5 characters
  // needs a size of at least 6. The strcpy below relies on this test.
  if (std::strlen(known) >= size) {
    return refuseCall(kBufferTooSmall, "op_id_to_name: " + std::to_string(size) +
                                           " bytes cannot hold " + known);
  }
  std::strcpy(name, known);
  return kOk;
}

OSPRIN_API int osprin_nn_domains_op_name_to_id(osprin_nn_handle handle, const char* name,
                                               uint32_t* operation) {
  int status;
  if (faulted("op_name_to_id", &status)) return status;
  if (int bad = checkHandle("op_name_to_id", handle)) return bad;
  if (name == nullptr || operation == nullptr) {
    return refuseCall(kInvalidArgument, "op_name_to_id: null pointer");
  }
  // The lookup writes the id straight through the caller's pointer, so the null check has to come
  // before it.
  if (!operationId(name, *operation)) {
    return refuseCall(kUnknownOperation, std::string("op_name_to_id: unknown operation ") + name);
  }
  return kOk;
}

OSPRIN_API int osprin_nn_domains_getlog(osprin_nn_handle handle, uint32_t graph_id,
                                        unsigned char* buffer, uint32_t size) {
  int status;
  if (faulted("getlog", &status)) return status;
  LockedGraph locked;
  if (int bad = lockGraph("getlog", handle, graph_id, locked)) return bad;
  if (buffer == nullptr || size == 0) {
    // The refusal is itself a line in the graph's log, so a later getlog that succeeds can show
    // it.
    return refuseInGraph(*locked.graph, kInvalidArgument, "getlog: no buffer");
  }
  // The latest lines matter most, so a short buffer gets the end of the log.
  copyText(locked.graph->logText(), buffer, size, true);
  return kOk;
}

#if !defined(OSPRIN_NN_VARIANT_MISSING_SNPPRINT)
OSPRIN_API int osprin_nn_domains_snpprint(osprin_nn_handle handle, uint32_t graph_id,
                                          unsigned char* buffer, uint32_t size) {
  int status;
  if (faulted("snpprint", &status)) return status;
  LockedGraph locked;
  if (int bad = lockGraph("snpprint", handle, graph_id, locked)) return bad;
  if (buffer == nullptr || size == 0) {
    return refuseInGraph(*locked.graph, kInvalidArgument, "snpprint: no buffer");
  }
  // The print is read from the top, so a short buffer keeps its beginning, the opposite of getlog.
  // Truncation is not reported: the status is kOk either way.
  copyText(locked.graph->print(), buffer, size, false);
  return kOk;
}
#endif

OSPRIN_API int osprin_nn_domains_set_powersave_level(osprin_nn_handle handle, uint32_t level) {
  int status;
  if (faulted("set_powersave_level", &status)) return status;
  if (int bad = checkHandle("set_powersave_level", handle)) return bad;
  // Only the two named levels are accepted, and a refused level is not recorded.
  if (level != OSPRIN_NN_POWERSAVE_FULL && level != OSPRIN_NN_POWERSAVE_LOWEST) {
    return refuseCall(kInvalidArgument, "set_powersave_level: unknown level " + std::to_string(level));
  }
  recordPowersave(level);
  return kOk;
}

OSPRIN_API int osprin_nn_domains_PrintLog(osprin_nn_handle handle, const uint8_t* text,
                                          uint32_t length) {
  int status;
  if (faulted("PrintLog", &status)) return status;
  if (int bad = checkHandle("PrintLog", handle)) return bad;
  if (text == nullptr && length != 0) return refuseCall(kInvalidArgument, "PrintLog: null text");
  const char* chars = reinterpret_cast<const char*>(text);
  // The text need not be zero-terminated: strnlen stops at the first zero or at the given length,
  // whichever comes first. A length of 0 skips strnlen, so a null text is not read, and an empty
  // line is logged.
  libraryLog(std::string(chars, length ? strnlen(chars, length) : 0));
  return kOk;
}

OSPRIN_API int osprin_nn_domains_disable_dcvs(osprin_nn_handle handle) {
  int status;
  if (faulted("disable_dcvs", &status)) return status;
  // Nothing is switched here; the call succeeds for an open handle and is refused for one that is
  // not.
  return checkHandle("disable_dcvs", handle);
}

// The DSP counter and the host counter are one clock here, so they are 0 apart.
OSPRIN_API int osprin_nn_domains_get_dsp_offset(osprin_nn_handle handle, uint32_t* offset_lo,
                                                uint32_t* offset_hi) {
  int status;
  if (faulted("get_dsp_offset", &status)) return status;
  if (int bad = checkHandle("get_dsp_offset", handle)) return bad;
  if (offset_lo == nullptr || offset_hi == nullptr) {
    return refuseCall(kInvalidArgument, "get_dsp_offset: null pointer");
  }
  *offset_lo = 0;
  *offset_hi = 0;
  return kOk;
}
