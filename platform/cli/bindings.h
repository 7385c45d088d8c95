#pragma once

// Values bound by type for injection into hooks and run operations. A binding is
// either borrowed (the caller keeps the object alive for the parse) or shared.

#include <memory>
#include <typeindex>
#include <unordered_map>

namespace velmora::cli {

class Bindings {
 public:
  // Binds `value` under its static type T, replacing an earlier binding of T.
  template <class T>
  void bind(T& value) {
    values_[std::type_index(typeid(T))] = std::shared_ptr<void>(std::shared_ptr<void>{}, &value);
  }
  template <class T>
  void bind_shared(std::shared_ptr<T> value) {
    values_[std::type_index(typeid(T))] = std::static_pointer_cast<void>(std::move(value));
  }
  // The object bound under T, or null.
  template <class T>
  T* find() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace velmora::cli
