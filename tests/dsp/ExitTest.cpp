// A loader keeps its connection in a static object and closes it while the process destroys
// its statics, after the library's own static state was created (and so was destroyed
// first). Such late calls must be refused with the finished status, not touch the destroyed
// state: the destructor below exits with a failure status on any other answer, and touching
// destroyed state crashes.
#include <gtest/gtest.h>

#include <unistd.h>

#include "DspTestSupport.h"

namespace dsptest {
namespace {

struct LateCaller {
  osprin_nn_handle handle = 0;
  uint32_t graph = 0;
  ~LateCaller() {
    constexpr int kFinished = 18;
    uint32_t size = 0, error = 0;
    const bool refused = osprin_nn_domains_set_powersave_level(handle, 0x7fffffff) == kFinished &&
                         osprin_nn_domains_teardown(handle, graph) == kFinished &&
                         osprin_nn_domains_serialize_size(handle, graph, &size, &error) == kFinished &&
                         error == kFinished && osprin_nn_domains_close(handle) == kFinished;
    if (!refused) _exit(3);
  }
};

TEST(ExitTest, CallsFromStaticDestructorsAtExitAreRefusedSafely) {
  static LateCaller caller;  // constructed before the library's state
  ASSERT_EQ(0, osprin_nn_domains_open(kPrimaryUri, &caller.handle));
  osprin_nn_initinfo info{0, 0};
  ASSERT_EQ(0, osprin_nn_domains_init_with_info(caller.handle, &caller.graph, &info));
  ASSERT_EQ(0, osprin_nn_domains_set_powersave_level(caller.handle, 0));
}

}  // namespace
}  // namespace dsptest
