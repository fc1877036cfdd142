// The preserve list's tree of path-key pieces and the walks that answer questions about it.
#include "records/preserved_paths.h"

#include "base/relative_path.h"

namespace brisvane {
namespace {

// Calls `visit` with each "/"-separated piece in order until it returns false.
template <typename Visit>
void for_each_piece(std::string_view key, Visit visit) {
  while (true) {
    const std::size_t slash = key.find('/');
    if (!visit(key.substr(0, slash)) || slash == std::string_view::npos) return;
    key.remove_prefix(slash + 1);
  }
}

}  // namespace

PreservedPaths::PreservedPaths(const std::vector<std::string>& entries) {
  keys_.reserve(entries.size());
  for (const std::string& entry : entries) keys_.push_back(path_key(entry));
  ends_.push_back(false);
  parents_.push_back(false);
  for (const std::string& key : keys_) {
    std::size_t node = 0;
    for_each_piece(key, [&](std::string_view piece) {
      parents_[node] = true;
      auto [it, added] = children_.try_emplace(Edge{node, piece}, ends_.size());
      if (added) {
        ends_.push_back(false);
        parents_.push_back(false);
      }
      node = it->second;
      return true;
    });
    ends_[node] = true;
  }
}

PreservedPaths::Walk PreservedPaths::walk(std::string_view key) const {
  Walk walked;
  if (keys_.empty()) return walked;
  walked.in_tree = true;
  for_each_piece(key, [&](std::string_view piece) {
    auto it = children_.find(Edge{walked.node, piece});
    if (it == children_.end()) {
      walked.in_tree = false;
      return false;
    }
    walked.node = it->second;
    walked.covered = walked.covered || ends_[walked.node];
    return true;
  });
  return walked;
}

bool PreservedPaths::covers(std::string_view key) const { return walk(key).covered; }

bool PreservedPaths::holds_below(std::string_view key) const {
  const Walk walked = walk(key);
  return walked.in_tree && parents_[walked.node];
}

// A node of the tree either ends an entry's key or leads to one, so a key that is a node
// always overlaps.
bool PreservedPaths::overlaps(std::string_view key) const {
  const Walk walked = walk(key);
  return walked.covered || walked.in_tree;
}

}  // namespace brisvane
