// Heartbeats while resets really unload and reload the DSP library (this process does not
// link it, so a reset drops its last reference): the whole reload path, from a fresh load to
// config, runs against concurrent heartbeats, and the thread sanitizer reports a heartbeat
// that reads the controller's reference outside its mutex.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ControllerTestSupport.h"
#include "OsprinController.h"

namespace {

using kreo::testing::eventually;
using vorn::tessel::kreo::Controller;
using vorn::tessel::kreo::NnLib;

constexpr int kPollers = 3;
constexpr int kResets = 40;

bool libraryIsLoaded() {
  void* handle = dlopen("libosprin_nn_stub.so", RTLD_LAZY | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

TEST(ControllerReloadTest, HeartbeatsDuringResetsThatUnloadTheLibrary) {
  Controller& controller = Controller::getInstance();
  ASSERT_TRUE(controller.heartBeat());
  // The scenario is real only if closing unloads the library.
  ASSERT_TRUE(controller.closeNnLib());
  ASSERT_FALSE(libraryIsLoaded());
  ASSERT_TRUE(controller.openNnLib());
  ASSERT_TRUE(libraryIsLoaded());

  std::atomic<bool> stop{false};
  std::atomic<int> polls{0};
  std::atomic<int> beats{0};
  std::vector<std::thread> pollers;
  for (int i = 0; i < kPollers; ++i) {
    pollers.emplace_back([&] {
      while (!stop.load()) {
        if (controller.heartBeat()) beats.fetch_add(1);
        polls.fetch_add(1);
      }
    });
  }
  int resetsDone = 0;
  for (int i = 0; i < kResets; ++i) {
    const int before = polls.load();
    ASSERT_TRUE(eventually([&] { return polls.load() > before + kPollers; }));
    if (controller.resetNnLib()) ++resetsDone;
  }
  stop = true;
  for (auto& poller : pollers) poller.join();

  EXPECT_EQ(resetsDone, kResets);
  EXPECT_GT(beats.load(), 0);
  EXPECT_TRUE(controller.heartBeat());
}

TEST(ControllerReloadTest, LoadingAgainKeepsOneReferenceToTheLibrary) {
  ASSERT_TRUE(Controller::getInstance().closeNnLib());
  ASSERT_FALSE(libraryIsLoaded());
  {
    std::shared_ptr<NnLib> nnLib = NnLib::makeNnLib();
    ASSERT_TRUE(nnLib);
    nnLib->load();
    int ver = 0;
    EXPECT_EQ(nnLib->version(&ver), 0);
  }
  EXPECT_FALSE(libraryIsLoaded()) << "the first load's handle was kept";
}

}  // namespace
