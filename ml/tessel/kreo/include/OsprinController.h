// Access to the DSP graph library: the loaded library with its function table (NnLib), the
// process-wide controller that hands it out, and the power-voting thread each NnLib owns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "osprin_nn.h"

// The parameter list (handle, rest...) of a library function as (rest...).
#define KREO_NN_AFTER_HANDLE(handle, ...) (__VA_ARGS__)

namespace vorn {
namespace tessel {
namespace kreo {

class NnLib;

// The time source of a voting thread: the wall clock in production. Tests replace it so that
// minute-long time-outs can be observed without waiting a minute.
class VotingClock {
 public:
  // Waiting without a deadline.
  static constexpr int64_t kForever = INT64_MAX;

  virtual ~VotingClock() = default;
  // Microseconds since the clock's epoch.
  virtual int64_t nowUs() = 0;
  // Waits on `condition` (whose mutex `lock` holds) until it is signalled or the clock reaches
  // `deadlineUs` (kForever: no deadline). May return early; callers re-check their state.
  virtual void waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                         int64_t deadlineUs) = 0;
};

// The system's wall clock (shared; never null).
std::shared_ptr<VotingClock> wallVotingClock();

// One worker thread per NnLib that applies power votes to the DSP's power-save level.
class VotingThread {
 public:
  enum VoteType : int32_t {
    UP = 0,
    DOWN_AFTER_PREPARE = 1,   // performance preference 0: 5 ms
    DOWN_AFTER_EXECUTE = 2,   // performance preference 0: 1 ms
    DOWN = 0x7fffffff,        // otherwise and on failure paths: 5 s
  };

  struct Message {
    enum Type : uint32_t { UP_VOTE = 0, DOWN_VOTE = 1, UP_VOTE_TIMEOUT = 2, TOKEN_RELEASE = 3 };
    uint64_t token;
    Type type;
    int64_t deadline;  // microseconds of the voting clock (the wall clock unless replaced)
  };

  // A null clock means the wall clock.
  explicit VotingThread(NnLib* nnLib, std::shared_ptr<VotingClock> clock = nullptr);
  ~VotingThread();
  VotingThread(const VotingThread&) = delete;
  VotingThread& operator=(const VotingThread&) = delete;

  uint64_t generateVotingToken();
  void keepThreadAlive();
  bool enqueueVote(uint64_t token, VoteType type);
  void releaseVotingToken(uint64_t token);
  void exit();

 private:
  // Where a message stands in the queue: by deadline, then by arrival number, so that of equal
  // deadlines the one queued first is handled first. A refreshed release message keeps its
  // arrival number, and with it its place among messages of its new deadline.
  struct QueuePosition {
    int64_t deadline;
    uint64_t arrival;
    bool operator<(const QueuePosition& other) const {
      return deadline != other.deadline ? deadline < other.deadline : arrival < other.arrival;
    }
  };
  using Queue = std::map<QueuePosition, Message>;

  // A token's queued time-out and release messages, each list in arrival order. Votes refresh
  // a token's release and up-votes drop its time-outs; with these lists neither walks the
  // queue, which holds every delayed down-vote of every model.
  struct TokenMessages {
    std::vector<Queue::iterator> timeouts;
    std::vector<Queue::iterator> releases;
  };

  // The worker is not waiting: it holds `mutex` and looks at the queue before it waits again.
  static constexpr int64_t kWorkerBusy = INT64_MIN;

  void startWorkerLocked();
  bool isRunning();
  void votingThreadFunc();
  void waitForVote();
  void waitLocked(std::unique_lock<std::mutex>& lock, int64_t deadlineUs);
  void enqueueMessageLocked(uint64_t token, Message::Type type, int64_t delayUs);
  void insertMessageLocked(const Message& message);
  Message takeMessageLocked(Queue::iterator position);
  std::vector<Queue::iterator>* tokenListLocked(uint64_t token, Message::Type type);
  void forgetTokenMessagesIfUnusedLocked(uint64_t token);
  void recycleLocked(Queue::iterator position);
  void refreshReleaseLocked(uint64_t token, int64_t deadline);
  void wakeWorkerIfDueSoonerLocked();
  bool upVoteIsDueAloneLocked(int64_t now) const;
  void handleUpVoteAtOnceLocked(uint64_t token, int64_t now);
  void handleMessageLocked(const Message& message);
  void removeMessagesLocked(uint64_t token, Message::Type type);
  bool idleLocked() const;
  void vote(uint32_t level);

  Queue messages;
  uint64_t nextArrival = 0;
  // Nodes of handled messages, reused by the next ones so that a vote does not allocate.
  std::vector<Queue::node_type> spareNodes;
  // Kept while the token is known or has messages queued; a live token's lists keep their
  // storage from one vote to the next.
  std::unordered_map<uint64_t, TokenMessages> tokenMessages;
  // Tokens whose count of open up-votes is not 0: the map is idle when there are none.
  size_t upTokens = 0;
  // The deadline the worker waits for (VotingClock::kForever: none), or kWorkerBusy. A new
  // message wakes the worker only when it is due sooner.
  int64_t workerWaitsUntil = kWorkerBusy;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable condition;
  NnLib* nnLib;
  bool running = false;
  std::unordered_map<uint64_t, uint64_t> tokens;
  std::shared_ptr<VotingClock> clock;
};

// The DSP library's stub loaded with the dynamic loader, one pointer per library function,
// and one thin wrapper per function (each returns -1 when its function is missing).
class NnLib {
 public:
  // The voting thread runs on `clock` (null: the wall clock).
  explicit NnLib(std::shared_ptr<VotingClock> clock = nullptr);
  ~NnLib();
  NnLib(const NnLib&) = delete;
  NnLib& operator=(const NnLib&) = delete;

  static std::shared_ptr<NnLib> makeNnLib(std::shared_ptr<VotingClock> clock = nullptr);
  void load();
  void openSkel();
  void resetFunctors();

  // One wrapper per library function, generated from the library's own list: its parameters
  // after the handle (the wrapper passes the process-wide handle); open takes the URI alone
  // and publishes the handle the library writes.
#define KREO_NN_WRAPPER(ret, name, parameters, names) ret name KREO_NN_AFTER_HANDLE parameters;
#define KREO_NN_OPEN_WRAPPER(ret, name, parameters, names) ret name(const char* uri);
  OSPRIN_NN_FUNCTIONS(KREO_NN_WRAPPER, KREO_NN_OPEN_WRAPPER)
#undef KREO_NN_OPEN_WRAPPER
#undef KREO_NN_WRAPPER

  // True when the library function behind the wrapper of that name was resolved.
  bool hasVersion() const;
  bool hasSetPowersaveLevel() const;
  bool hasClose() const;
  bool hasConfig() const;

  // Power voting (forwarded to the voting thread). Once the voting thread is destroyed, votes
  // and releases are dropped and new tokens are still unique but count nowhere.
  uint64_t generateVotingToken();
  void asyncVote(uint64_t token, VotingThread::VoteType type);
  void releaseVotingToken(uint64_t token);

  // Destroys the voting thread (the controller does this before closing the library).
  void destroyVotingThread();

 private:
  struct Functions;
  void* library = nullptr;  // the dynamic loader's handle of the stub
  std::recursive_mutex mutex;
  std::unique_ptr<Functions> functions;
  // Guards votingThread itself: a model may vote on a replaced NnLib at the moment the
  // controller destroys that NnLib's thread, and must find either the thread or nothing.
  std::mutex votingMutex;
  std::unique_ptr<VotingThread> votingThread;
};

// Process-wide owner of the current NnLib.
class Controller {
 public:
  static Controller& getInstance();
  // True once the process-wide controller has been destroyed at exit. A host that releases
  // its accelerator from a static destructor of its own must not bring the library back then:
  // what a new connection needs (the voting clock, the library's own statics) may be gone.
  static bool isShutDown();

  std::shared_ptr<NnLib> getNnLib();
  bool heartBeat();
  bool resetNnLib();
  bool openNnLib();
  bool closeNnLib();

 private:
  Controller();
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // The two halves of resetNnLib; the caller holds `mutex`.
  bool openNnLibLocked();
  bool closeNnLibLocked();

  std::shared_ptr<NnLib> nnLib;
  std::mutex mutex;
};

// The process-wide library handle written by the library's open (read from any thread).
osprin_nn_handle processLibraryHandle();

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
