/*
 * Shares ownership of graphs under numeric ids, in one map for live graphs and one for those kept
 * after removal while retention is on. The mutex covers only the map work; callers leave with
 * their own reference and use the graph without the store's lock.
 */
#include "GraphStore.h"

#include "LibraryState.h"

#include <algorithm>

namespace osprin {

GraphStore& GraphStore::instance() {
  static GraphStore store;
  return store;
}

GraphStore::~GraphStore() { markLibraryFinished(); }

uint32_t GraphStore::add(std::shared_ptr<Graph> graph) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ids are not reused while a graph holds them, even after the counter wraps.
  do {
    // Unsigned overflow takes 0xffffffff to 0, which the loop skips, so numbering goes on from the
    // lowest free id.
    ++lastId_;
  } while (lastId_ == 0 || live_.count(lastId_) || retained_.count(lastId_));
  live_[lastId_] = std::move(graph);
  return lastId_;
}

std::shared_ptr<Graph> GraphStore::find(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = live_.find(id);
  return it == live_.end() ? nullptr : it->second;
}

std::shared_ptr<Graph> GraphStore::findForInspection(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = live_.find(id);
  if (it != live_.end()) return it->second;
  auto kept = retained_.find(id);
  return kept == retained_.end() ? nullptr : kept->second;
}

bool GraphStore::remove(uint32_t id) {
  std::shared_ptr<Graph> graph;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = live_.find(id);
    if (it == live_.end()) return false;
    graph = std::move(it->second);
    live_.erase(it);
    if (retain_) retained_[id] = graph;
  }
  // The last reference may be dropped here, outside the store's lock.
  return true;
}

std::vector<uint32_t> GraphStore::ids() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint32_t> all;
  for (const auto& entry : live_) all.push_back(entry.first);
  for (const auto& entry : retained_) all.push_back(entry.first);
  // Each map is in order, but the two joined need not be: live 2, 5 and retained 1, 3 arrive as 2,
  // 5, 1, 3.
  std::sort(all.begin(), all.end());
  return all;
}

void GraphStore::retainTornDown(bool enable) {
  // Outlives the locked block, so graphs whose last reference is here are destroyed after the
  // mutex is released.
  std::map<uint32_t, std::shared_ptr<Graph>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    retain_ = enable;
    if (!enable) dropped.swap(retained_);
  }
}

}  // namespace osprin
