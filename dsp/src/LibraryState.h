// State of the library that belongs to no graph: open handles, the power-save history, the
// log of calls that name no live graph, and the call counts and faults tests arrange.
#pragma once

#include <cstdint>
#include <string>

#include "osprin_nn.h"

namespace osprin {

// True once the library's state is being destroyed: at process exit, or when the library is
// unloaded. A loader's static controller may still close its handle while the process
// destroys its statics, after this library's were destroyed; such late calls are refused
// without touching the destroyed state.
bool libraryFinished();
void markLibraryFinished();

// Handles: open hands out a new one each time; close ends it.
osprin_nn_handle openHandle();
bool closeHandle(osprin_nn_handle handle);
bool isOpenHandle(osprin_nn_handle handle);

// Lines for calls that name no live graph.
void libraryLog(const std::string& line);
std::string libraryLogText();
void clearLibraryLog();

struct PowersaveEvent {
  uint32_t level;
  int64_t timeNs;  // elapsed real time of the change
};
void recordPowersave(uint32_t level);
uint32_t powersaveCount();
bool powersaveEvent(uint32_t index, PowersaveEvent& event);
void clearPowersave();

// Counts a call of osprin_nn_domains_<name> and tells whether a fault replaces it; when it
// does, *status is what the call must report.
bool enterCall(const char* name, int* status);
uint32_t callCount(const char* name);
void resetCallCounts();
void failCall(const char* name, int status, int times, int skip = 0);
// The run status a test forces on the next run, if any (consumes one use).
bool takeForcedRunStatus(uint32_t* status);
void forceRunStatus(uint32_t status, int times);
void setDeserializeZeroId(bool enable);
bool deserializeZeroId();
void clearFaults();

}  // namespace osprin
