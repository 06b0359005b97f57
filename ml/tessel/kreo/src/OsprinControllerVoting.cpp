// Power voting: models cast up- and down-votes under their tokens; one worker per NnLib turns
// them into the DSP's power-save level, holding full performance while any token is up and
// dropping to the lowest level after the last one goes down (down-votes are delayed so that
// back-to-back requests keep the DSP up).
#define LOG_TAG "OsprinController"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>

#include <android-base/logging.h>

#include "OsprinController.h"

namespace vorn {
namespace tessel {
namespace kreo {

namespace {

// An up-voted token without a new vote, and a released token, are forgotten after this long.
constexpr int64_t kTokenTimeoutUs = 60 * 1000 * 1000;

// Tokens are unique across every NnLib of the process.
std::atomic<uint64_t> gNextVotingToken{10};

struct VoteRule {
  VotingThread::VoteType vote;
  VotingThread::Message::Type message;
  int64_t delayUs;
};

constexpr VoteRule kVoteRules[] = {
    {VotingThread::UP, VotingThread::Message::UP_VOTE, 0},
    {VotingThread::DOWN_AFTER_PREPARE, VotingThread::Message::DOWN_VOTE, 5000},
    {VotingThread::DOWN_AFTER_EXECUTE, VotingThread::Message::DOWN_VOTE, 1000},
    {VotingThread::DOWN, VotingThread::Message::DOWN_VOTE, 5000000},
};

const VoteRule* findVoteRule(VotingThread::VoteType type) {
  for (const VoteRule& rule : kVoteRules) {
    if (rule.vote == type) return &rule;
  }
  return nullptr;
}

class WallVotingClock final : public VotingClock {
 public:
  int64_t nowUs() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  void waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                 int64_t deadlineUs) override {
    if (deadlineUs == kForever) {
      condition.wait(lock);
      return;
    }
    const std::chrono::system_clock::time_point deadline{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::microseconds(deadlineUs))};
    condition.wait_until(lock, deadline);
  }
};

}  // namespace

std::shared_ptr<VotingClock> wallVotingClock() {
  // Never destroyed: a voting thread may still be started or running while the process's
  // statics are torn down at exit, and it must not find its clock gone.
  static const auto* clock = new std::shared_ptr<VotingClock>(std::make_shared<WallVotingClock>());
  return *clock;
}

VotingThread::VotingThread(NnLib* nnLib, std::shared_ptr<VotingClock> clock)
    : nnLib(nnLib), clock(clock ? std::move(clock) : wallVotingClock()) {
  tokens.max_load_factor(1.0f);
  std::lock_guard<std::mutex> guard(mutex);
  startWorkerLocked();
}

VotingThread::~VotingThread() {
  exit();
  if (thread.joinable()) thread.join();
}

void VotingThread::startWorkerLocked() {
  // `running` is set before the worker exists, so an exit() right after construction is
  // always seen by the worker and it cannot wait forever.
  running = true;
  try {
    thread = std::thread(&VotingThread::votingThreadFunc, this);
  } catch (const std::system_error& error) {
    // Votes queue up; the next keepThreadAlive tries again.
    running = false;
    LOG(ERROR) << "Failed to start the voting thread: " << error.what();
  }
}

void VotingThread::keepThreadAlive() {
  std::lock_guard<std::mutex> guard(mutex);
  if (!thread.joinable()) startWorkerLocked();
}

uint64_t VotingThread::generateVotingToken() {
  std::lock_guard<std::mutex> guard(mutex);
  const uint64_t token = gNextVotingToken.fetch_add(1);
  tokens.emplace(token, 0);
  return token;
}

bool VotingThread::enqueueVote(uint64_t token, VoteType type) {
  LOG(DEBUG) << "votePowersaveLevel " << type;
  const VoteRule* rule = findVoteRule(type);
  if (rule == nullptr) {
    LOG(ERROR) << "Invalid vote type: " << type;
    return false;
  }
  std::lock_guard<std::mutex> guard(mutex);
  const int64_t now = clock->nowUs();
  if (rule->message == Message::UP_VOTE && upVoteIsDueAloneLocked(now)) {
    handleUpVoteAtOnceLocked(token, now);
  } else {
    enqueueMessageLocked(token, rule->message, rule->delayUs);
  }
  return true;
}

bool VotingThread::upVoteIsDueAloneLocked(int64_t now) const {
  // While another token holds the DSP up, an up-vote changes no power level: handling it
  // only updates counts and time-outs. When nothing else is due by now, the worker would
  // handle it next and exactly so; doing it here spares a wake-up of the worker and the
  // hand-over of the mutex for every vote a busy host casts.
  return running && thread.joinable() && !idleLocked() &&
         (messages.empty() || messages.begin()->first.deadline > now);
}

void VotingThread::handleUpVoteAtOnceLocked(uint64_t token, int64_t now) {
  refreshReleaseLocked(token, now + kTokenTimeoutUs);
  handleMessageLocked({token, Message::UP_VOTE, now});
}

void VotingThread::releaseVotingToken(uint64_t token) {
  std::lock_guard<std::mutex> guard(mutex);
  if (tokens.count(token) == 0) return;
  enqueueMessageLocked(token, Message::TOKEN_RELEASE, kTokenTimeoutUs);
}

void VotingThread::exit() {
  std::lock_guard<std::mutex> guard(mutex);
  running = false;
  condition.notify_all();
}

bool VotingThread::isRunning() {
  std::lock_guard<std::mutex> guard(mutex);
  return running;
}

void VotingThread::votingThreadFunc() {
  LOG(DEBUG) << "votingThreadFunc starting";
  while (isRunning()) waitForVote();
}

void VotingThread::waitForVote() {
  std::unique_lock<std::mutex> lock(mutex);
  if (!running) return;
  while (true) {
    if (messages.empty()) {
      waitLocked(lock, VotingClock::kForever);
    } else {
      const Queue::iterator next = messages.begin();
      if (clock->nowUs() < next->first.deadline) {
        waitLocked(lock, next->first.deadline);
      } else {
        handleMessageLocked(takeMessageLocked(next));
      }
    }
    if (!running) return;
  }
}

void VotingThread::waitLocked(std::unique_lock<std::mutex>& lock, int64_t deadlineUs) {
  workerWaitsUntil = deadlineUs;
  clock->waitUntil(condition, lock, deadlineUs);
  workerWaitsUntil = kWorkerBusy;
}

void VotingThread::enqueueMessageLocked(uint64_t token, Message::Type type, int64_t delayUs) {
  const int64_t now = clock->nowUs();
  insertMessageLocked({token, type, now + delayUs});
  // A released token that still votes is kept for another full time-out from now.
  if (type != Message::TOKEN_RELEASE) refreshReleaseLocked(token, now + kTokenTimeoutUs);
  wakeWorkerIfDueSoonerLocked();
}

void VotingThread::insertMessageLocked(const Message& message) {
  const QueuePosition key{message.deadline, nextArrival++};
  Queue::iterator position;
  if (spareNodes.empty()) {
    position = messages.emplace(key, message).first;
  } else {
    Queue::node_type node = std::move(spareNodes.back());
    spareNodes.pop_back();
    node.key() = key;
    node.mapped() = message;
    position = messages.insert(std::move(node)).position;
  }
  if (message.type == Message::UP_VOTE_TIMEOUT || message.type == Message::TOKEN_RELEASE) {
    TokenMessages& own = tokenMessages[message.token];
    (message.type == Message::TOKEN_RELEASE ? own.releases : own.timeouts).push_back(position);
  }
}

VotingThread::Message VotingThread::takeMessageLocked(Queue::iterator position) {
  const Message message = position->second;
  if (std::vector<Queue::iterator>* list = tokenListLocked(message.token, message.type)) {
    list->erase(std::find(list->begin(), list->end(), position));
    forgetTokenMessagesIfUnusedLocked(message.token);
  }
  recycleLocked(position);
  return message;
}

void VotingThread::recycleLocked(Queue::iterator position) {
  // Enough spare nodes for the bursts of one request; the rest go back to the heap.
  constexpr size_t kMaxSpareNodes = 64;
  if (spareNodes.size() < kMaxSpareNodes) {
    spareNodes.push_back(messages.extract(position));
  } else {
    messages.erase(position);
  }
}

void VotingThread::forgetTokenMessagesIfUnusedLocked(uint64_t token) {
  const auto own = tokenMessages.find(token);
  if (own == tokenMessages.end() || !own->second.timeouts.empty() ||
      !own->second.releases.empty() || tokens.count(token) != 0) {
    return;
  }
  tokenMessages.erase(own);
}

std::vector<VotingThread::Queue::iterator>* VotingThread::tokenListLocked(uint64_t token,
                                                                          Message::Type type) {
  if (type != Message::UP_VOTE_TIMEOUT && type != Message::TOKEN_RELEASE) return nullptr;
  const auto own = tokenMessages.find(token);
  if (own == tokenMessages.end()) return nullptr;
  return type == Message::TOKEN_RELEASE ? &own->second.releases : &own->second.timeouts;
}

void VotingThread::refreshReleaseLocked(uint64_t token, int64_t deadline) {
  std::vector<Queue::iterator>* releases = tokenListLocked(token, Message::TOKEN_RELEASE);
  if (releases == nullptr || releases->empty()) return;
  // Only the token's first release, as the one a caller would find first in arrival order.
  // Moved without reallocation, keeping its arrival number.
  Queue::node_type node = messages.extract(releases->front());
  node.key().deadline = deadline;
  node.mapped().deadline = deadline;
  releases->front() = messages.insert(std::move(node)).position;
}

void VotingThread::wakeWorkerIfDueSoonerLocked() {
  // A worker that waits for an earlier deadline, or is busy and looks at the queue before it
  // waits again, finds the change by itself; waking it would only contend for the mutex.
  if (!messages.empty() && messages.begin()->first.deadline < workerWaitsUntil) {
    condition.notify_all();
    // Woken, it looks at the whole queue before it waits again: later messages need no
    // further signal.
    workerWaitsUntil = kWorkerBusy;
  }
}

void VotingThread::removeMessagesLocked(uint64_t token, Message::Type type) {
  // Only time-out and release messages are ever removed before they are due; they are the
  // ones listed per token.
  std::vector<Queue::iterator>* list = tokenListLocked(token, type);
  if (list == nullptr) return;
  for (const Queue::iterator position : *list) recycleLocked(position);
  list->clear();
  forgetTokenMessagesIfUnusedLocked(token);
}

bool VotingThread::idleLocked() const { return upTokens == 0; }

void VotingThread::handleMessageLocked(const Message& message) {
  auto entry = tokens.find(message.token);
  if (entry == tokens.end()) {
    switch (message.type) {
      case Message::TOKEN_RELEASE:
        LOG(WARNING) << "Token released but already timed out: " << message.token;
        break;
      case Message::UP_VOTE_TIMEOUT:
        LOG(WARNING) << "Token down vote timedout but already released : " << message.token;
        break;
      default:
        LOG(VERBOSE) << "Voting message not handled: " << message.type;
        break;
    }
    return;
  }
  switch (message.type) {
    case Message::UP_VOTE:
      if (idleLocked()) vote(OSPRIN_NN_POWERSAVE_FULL);
      if (entry->second++ == 0) ++upTokens;
      removeMessagesLocked(message.token, Message::UP_VOTE_TIMEOUT);
      enqueueMessageLocked(message.token, Message::UP_VOTE_TIMEOUT, kTokenTimeoutUs);
      break;
    case Message::DOWN_VOTE:
      if (entry->second == 0) break;
      entry->second -= 1;
      if (entry->second == 0) --upTokens;
      if (idleLocked()) vote(OSPRIN_NN_POWERSAVE_LOWEST);
      if (entry->second == 0) removeMessagesLocked(message.token, Message::UP_VOTE_TIMEOUT);
      break;
    case Message::UP_VOTE_TIMEOUT:
    case Message::TOKEN_RELEASE: {
      const uint64_t openVotes = entry->second;
      tokens.erase(entry);
      forgetTokenMessagesIfUnusedLocked(message.token);
      if (openVotes == 0) break;
      --upTokens;
      if (idleLocked()) vote(OSPRIN_NN_POWERSAVE_LOWEST);
      break;
    }
  }
}

void VotingThread::vote(uint32_t level) {
  LOG(DEBUG) << "Voting " << level << " " << this;
  if (nnLib == nullptr || nnLib->set_powersave_level(level) != 0) {
    LOG(INFO) << "Osprin failed to set power save level";
  }
}

// The NnLib side: every entry finds the voting thread under votingMutex, so a vote on a
// replaced NnLib either reaches a live thread or is dropped, never a destroyed one.

uint64_t NnLib::generateVotingToken() {
  std::lock_guard<std::mutex> guard(votingMutex);
  if (votingThread) return votingThread->generateVotingToken();
  return gNextVotingToken.fetch_add(1);
}

void NnLib::asyncVote(uint64_t token, VotingThread::VoteType type) {
  std::lock_guard<std::mutex> guard(votingMutex);
  if (!votingThread) {
    LOG(VERBOSE) << "Vote dropped, voting thread closed: " << token;
    return;
  }
  votingThread->keepThreadAlive();
  votingThread->enqueueVote(token, type);
}

void NnLib::releaseVotingToken(uint64_t token) {
  std::lock_guard<std::mutex> guard(votingMutex);
  if (votingThread) votingThread->releaseVotingToken(token);
}

void NnLib::destroyVotingThread() {
  // Held while the worker is joined, so no vote can enter the thread being destroyed.
  std::lock_guard<std::mutex> guard(votingMutex);
  votingThread.reset();
}

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
