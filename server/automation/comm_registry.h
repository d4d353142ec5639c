#pragma once
// The process-wide registry of the VekIoComm objects that OpenComm opened,
// keyed by the address text byte for byte. An entry exists from the first
// OpenComm for its text until its object's final release has finished, so a
// later OpenComm for the same text either shares the object (live), or waits
// for the open or the close in progress and then goes on as if it had come
// after it. The registry holds no reference that keeps an object alive: the
// entry is only how OpenComm finds the object. Guarded by the server's lock.
#include <deque>
#include <map>
#include <memory>
#include <string>

namespace tembrel {

template <typename Object, typename Request>
class CommRegistry {
 public:
  enum class State {
    kOpening,  // a new object is being made and opened for the text
    kLive,     // the object serves the text; OpenComm shares it
    kClosing,  // the object's final release runs (its gateway is told Stop)
  };

  struct Entry {
    State state = State::kOpening;
    std::shared_ptr<Object> object;  // none until the new object exists
    std::deque<Request> waiting;     // OpenComm calls that came during opening or closing
  };

  Entry* Find(const std::string& key) {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }
  Entry& Add(const std::string& key) { return entries_[key]; }
  void Remove(const std::string& key) { entries_.erase(key); }
  std::size_t Size() const { return entries_.size(); }

 private:
  std::map<std::string, Entry> entries_;  // std::string compares bytes: case and length count
};

}  // namespace tembrel
