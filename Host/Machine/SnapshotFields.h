// SnapshotFields: the short form of snapshot state for an object whose state is a set of its own copyable
// fields. The object names them, and FieldSnapshot copies them out and assigns them back:
//
//   class Timer {
//     friend class FieldSnapshot;                 // the member may stay private
//     auto SnapshotFields() { return std::tie(count_, armed_); }
//   };
//   auto saved = FieldSnapshot::Capture(timer);   // std::tuple<int, bool>
//   FieldSnapshot::Restore(timer, saved);
//
// Platform components use it through the platform; a device behind the I/O bus implements its std::any
// CaptureState/RestoreState in one line each with CaptureAny/RestoreAny. Only fields whose plain copy
// puts the object back belong in the list: pointers into other objects and registrations held elsewhere
// must still name the same thing after a restore.
#pragma once

#include <any>
#include <tuple>
#include <type_traits>
#include <utility>

namespace sim {

class FieldSnapshot {
  template <class Tuple>
  struct Decayed;
  template <class... Fields>
  struct Decayed<std::tuple<Fields...>> {
    using type = std::tuple<std::remove_cvref_t<Fields>...>;
  };

 public:
  // Whether T names its fields (checked here, where a private SnapshotFields is reachable).
  template <class T>
  static constexpr bool kNamesFields = requires(T& object) {
    object.SnapshotFields();
  };

  // A copy of the fields T names: std::tuple<A&, B&> becomes std::tuple<A, B>. A member class, not an
  // alias, so that a private SnapshotFields is named from here wherever the type is used.
  template <class T>
  struct SavedOf {
    using type = typename Decayed<decltype(std::declval<T&>().SnapshotFields())>::type;
  };
  template <class T>
  using Saved = typename SavedOf<T>::type;

  // The fields of a part, for an owner that names them among its own:
  //   return std::tuple_cat(std::tie(interface_), FieldSnapshot::Fields(controller_));
  template <class T>
  static auto Fields(T& object) {
    return object.SnapshotFields();
  }

  template <class T>
  static Saved<T> Capture(const T& object) {
    // The fields are only read here; SnapshotFields is not const so that Restore can assign through it.
    return const_cast<T&>(object).SnapshotFields();
  }
  template <class T>
  static void Restore(T& object, const Saved<T>& saved) {
    object.SnapshotFields() = saved;
  }

  template <class T>
  static std::any CaptureAny(const T& object) {
    return Capture(object);
  }
  // Throws std::bad_any_cast for state that another type saved.
  template <class T>
  static void RestoreAny(T& object, const std::any& saved) {
    Restore(object, std::any_cast<const Saved<T>&>(saved));
  }
};

}  // namespace sim
