// Every wrapper of an NnLib, called with harmless arguments, by the library function's name:
// the process-wide scenarios check what each returns when the library is absent or inert.
#pragma once

#include <functional>
#include <vector>

#include "OsprinController.h"

namespace kreo {
namespace testing {

// One row of the table that everyWrapper() builds. The name has to be spelled exactly as the
// library function's, because ConfigFailsTest passes it to osprin_test_call_count to check that
// the call never got as far as the library.
struct WrapperCall {
  const char* name;  // the library function behind the wrapper
  std::function<int(vorn::tessel::kreo::NnLib&)> call;
};

// Builds the table on the first call and hands out the same one afterwards. Callers walk it from
// top to bottom and compare each returned status with -1, so a wrapper left out of the list goes
// unchecked in every scenario that uses it.
inline const std::vector<WrapperCall>& everyWrapper() {
  using vorn::tessel::kreo::NnLib;
  // The arguments are static so that the lambdas can use them without a capture and their
  // addresses stay valid after this function returns. All rows share them, so a call that writes
  // through a pointer changes what later rows pass on, and two threads must not run the rows at
  // once.
  static uint32_t graph = 1, word = 0, other = 0;
  static int number = 0;
  static unsigned char text[64];
  static char name[64];
  static uint8_t bytes[16];
  static osprin_nn_initinfo info{0, 0};
  static osprin_nn_tensordef tensor{};
  static osprin_nn_execute_info runInfo{};
  // Two elements, matching the count of 2 that the get_perfinfo row passes.
  static osprin_nn_perfinfo perf[2];
  static const std::vector<WrapperCall> calls = {
      {"init_with_info", [](NnLib& l) { return l.init_with_info(&graph, &info); }},
      {"getlog", [](NnLib& l) { return l.getlog(graph, text, sizeof text); }},
      {"snpprint", [](NnLib& l) { return l.snpprint(graph, text, sizeof text); }},
      {"set_debug_level", [](NnLib& l) { return l.set_debug_level(graph, 0); }},
      {"prepare", [](NnLib& l) { return l.prepare(graph); }},
      {"append_node", [](NnLib& l) { return l.append_node(graph, 2, 2, NN_PAD_NA, nullptr, 0, nullptr, 0); }},
      {"append_const_node",
       [](NnLib& l) { return l.append_const_node(graph, 3, 1, 1, 1, 1, bytes, 1); }},
      {"execute_new", [](NnLib& l) { return l.execute_new(graph, &tensor, 1, &tensor, 1); }},
      {"execute_with_info",
       [](NnLib& l) { return l.execute_with_info(graph, &tensor, 1, &tensor, 1, &runInfo); }},
      {"execute_with_option",
       [](NnLib& l) {
         return l.execute_with_option(graph, &tensor, 1, &tensor, 1, &runInfo, nullptr, 0);
       }},
      {"execute",
       [](NnLib& l) {
         // The same variable stands behind four pointer arguments, which is fine here because only
         // the returned status is looked at.
         return l.execute(graph, 1, 1, 1, 1, bytes, 1, &word, &word, &word, &word, bytes,
                          sizeof bytes, &other);
       }},
      {"serialize_size", [](NnLib& l) { return l.serialize_size(graph, &word, &other); }},
      {"serialize", [](NnLib& l) { return l.serialize(graph, bytes, sizeof bytes, &other); }},
      {"deserialize", [](NnLib& l) { return l.deserialize(bytes, sizeof bytes, &word, &other); }},
      {"teardown", [](NnLib& l) { return l.teardown(graph); }},
      {"get_perfinfo", [](NnLib& l) { return l.get_perfinfo(graph, perf, 2, &word); }},
      {"reset_perfinfo", [](NnLib& l) { return l.reset_perfinfo(graph, 5); }},
      {"last_execution_cycles", [](NnLib& l) { return l.last_execution_cycles(graph, &word, &other); }},
      {"GetOsprinBinaryVersion", [](NnLib& l) { return l.GetOsprinBinaryVersion(&number); }},
      {"PrintLog", [](NnLib& l) { return l.PrintLog(bytes, 1); }},
      {"op_name_to_id", [](NnLib& l) { return l.op_name_to_id("Identity", &word); }},
      {"op_id_to_name", [](NnLib& l) { return l.op_id_to_name(2, name, sizeof name); }},
      {"disable_dcvs", [](NnLib& l) { return l.disable_dcvs(); }},
      {"get_nodetype", [](NnLib& l) { return l.get_nodetype(graph, 2, &word); }},
      {"get_dsp_offset", [](NnLib& l) { return l.get_dsp_offset(&word, &other); }},
      {"set_powersave_level", [](NnLib& l) { return l.set_powersave_level(0); }},
      {"version", [](NnLib& l) { return l.version(&number); }},
      {"config", [](NnLib& l) { return l.config(); }},
      {"open", [](NnLib& l) { return l.open("file:///nothing"); }},
      {"close", [](NnLib& l) { return l.close(); }},
  };
  // The reference stays valid after the return, since the table is static.
  return calls;
}

}  // namespace testing
}  // namespace kreo
