// The library's worker threads. A node splits its work into tasks that write disjoint parts of
// its output (rows of pixels, blocks of channels); the calling thread and the workers take
// tasks until none are left. Each task computes exactly what it would on one thread, so the
// outputs are the same bytes for every thread count.
//
// The count is OSPRIN_NN_THREADS (1 to kMaxWorkers; default: the processor's cores, at most
// kDefaultWorkers), read when the library first runs a node. One graph's node uses the pool
// at a time; a node of another graph that arrives meanwhile runs its tasks on its own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace osprin {

constexpr uint32_t kMaxWorkers = 64;
constexpr uint32_t kDefaultWorkers = 4;

// A callable passed by reference, without allocating.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F>
  FunctionRef(F&& f)  // NOLINT: implicit, like a function pointer
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// Runs task(index, worker) for every index below `tasks`; `worker` (below `workers`, and below
// workerCount()) tells which worker's scratch the task may use. Returns once every task has
// run. Called from within a task, it runs the tasks on that thread, as that task's worker.
void runTasks(uint32_t tasks, uint32_t workers, FunctionRef<void(uint32_t, uint32_t)> task);

// Tells the workers that jobs follow soon (a graph's run begins): those asleep wake and wait
// spinning, so that the first node's tasks do not wait for them to wake.
void prepareWorkers();

// Threads that run tasks, the caller included.
uint32_t workerCount();
// The count a test sets (1 to kMaxWorkers); 0 goes back to the environment's.
void setWorkerCount(uint32_t count);
// What OSPRIN_NN_THREADS asks for, or the default.
uint32_t requestedWorkerCount();

}  // namespace osprin
