// SavedObjects: the saved values of objects whose addresses are handed out as handles (protocol handles,
// events, registrations), for platform snapshots. The objects themselves are held, so after a restore a
// handle a driver stored still names the same object, with its saved value.
//
//   SavedObjects<Event> saved(events);     // a range of std::shared_ptr<Event>, at the snapshot
//   saved.Restore([&](const std::shared_ptr<Event>& e) { events_.emplace(e.get(), e); });
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace sim {

template <class T>
class SavedObjects {
 public:
  template <class Range>
  explicit SavedObjects(const Range& objects) {
    for (const std::shared_ptr<T>& object : objects) {
      saved_.emplace_back(object, *object);
    }
  }

  // Puts every saved value back into its object, then hands the object to `keep`, in saved order.
  template <class Keep>
  void Restore(Keep keep) const {
    for (const auto& [object, value] : saved_) {
      *object = value;
      keep(object);
    }
  }

 private:
  std::vector<std::pair<std::shared_ptr<T>, T>> saved_;
};

}  // namespace sim
