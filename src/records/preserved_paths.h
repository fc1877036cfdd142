// The paths of the app root that an update keeps, and how other paths stand to them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brisvane {

// A manifest's preserve list as a tree of path-key pieces, so that each question below is
// answered by one walk along the asked key's pieces, however long the list. The questions take
// path keys; an entry names one file or a whole folder.
class PreservedPaths {
 public:
  // The path keys of the relative path texts in `entries` (checked by the caller).
  explicit PreservedPaths(const std::vector<std::string>& entries);
  PreservedPaths(const PreservedPaths&) = delete;
  PreservedPaths& operator=(const PreservedPaths&) = delete;

  // True when the list names nothing.
  bool empty() const { return keys_.empty(); }

  // True when `key` equals an entry's key or lies below one: the update keeps that path.
  bool covers(std::string_view key) const;

  // True when some entry's key lies strictly below `key`: removing `key` would remove it.
  bool holds_below(std::string_view key) const;

  // True when `key` is covered or holds an entry below it.
  bool overlaps(std::string_view key) const;

 private:
  struct Edge {
    std::size_t parent;
    std::string_view piece;
    bool operator==(const Edge&) const = default;
  };
  struct EdgeHash {
    std::size_t operator()(const Edge& e) const {
      return std::hash<std::string_view>()(e.piece) ^ (e.parent * 0x9E3779B97F4A7C15ull);
    }
  };
  struct Walk {
    bool covered = false;  // an entry's key ended on the way, or at the key itself
    bool in_tree = false;  // the whole key is a node: some entry's key is or begins with it
    std::size_t node = 0;  // that node, when in_tree
  };

  // Follows `key`'s pieces from the root as far as the tree goes.
  Walk walk(std::string_view key) const;

  std::vector<std::string> keys_;  // the edges refer to their text
  std::unordered_map<Edge, std::size_t, EdgeHash> children_;
  std::vector<bool> ends_;     // per node: an entry's key ends there
  std::vector<bool> parents_;  // per node: some entry's key goes on below it
};

}  // namespace brisvane
