// The process's graphs, keyed by id. The store's mutex guards only the map; each graph has its
// own, so a long run of one graph never blocks calls on another.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Graph.h"

namespace osprin {

class GraphStore {
 public:
  static GraphStore& instance();
  ~GraphStore();

  // Adds a graph and returns its id (never 0).
  uint32_t add(std::shared_ptr<Graph> graph);
  // A live graph, or null. The reference keeps the graph alive through a concurrent teardown.
  std::shared_ptr<Graph> find(uint32_t id);
  // A live graph, or one kept after teardown for inspection; null when neither.
  std::shared_ptr<Graph> findForInspection(uint32_t id);
  // Removes a live graph; false when there is none with this id.
  bool remove(uint32_t id);
  std::vector<uint32_t> ids();
  void retainTornDown(bool enable);

 private:
  std::mutex mutex_;
  uint32_t lastId_ = 0;
  bool retain_ = false;
  std::map<uint32_t, std::shared_ptr<Graph>> live_;
  std::map<uint32_t, std::shared_ptr<Graph>> retained_;
};

}  // namespace osprin
