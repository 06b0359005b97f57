// A loader keeps its connection in a static object and closes it while the process destroys
// its statics, after the library's own static state was created (and so would be destroyed
// first). The library must still answer then: the destructor below exits with a failure
// status when any of its calls is refused, and a library whose state was destroyed crashes.
#include <gtest/gtest.h>

#include <unistd.h>

#include "DspTestSupport.h"

namespace dsptest {
namespace {

struct LateCaller {
  osprin_nn_handle handle = 0;
  uint32_t graph = 0;
  ~LateCaller() {
    const bool answered = osprin_nn_domains_set_powersave_level(handle, 0x7fffffff) == 0 &&
                          osprin_nn_domains_teardown(handle, graph) == 0 &&
                          osprin_nn_domains_close(handle) == 0;
    if (!answered) _exit(3);
  }
};

TEST(ExitTest, CallsFromStaticDestructorsAtExitStillWork) {
  static LateCaller caller;  // constructed before the library's state
  ASSERT_EQ(0, osprin_nn_domains_open(kPrimaryUri, &caller.handle));
  osprin_nn_initinfo info{0, 0};
  ASSERT_EQ(0, osprin_nn_domains_init_with_info(caller.handle, &caller.graph, &info));
  ASSERT_EQ(0, osprin_nn_domains_set_powersave_level(caller.handle, 0));
}

}  // namespace
}  // namespace dsptest
