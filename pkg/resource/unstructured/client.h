#pragma once

// WrapperClient: a cluster client that accepts the typed views of generic
// objects (composite, composed, claim) wherever the wrapped client takes a
// generic object, and hands that client the view's own object. A read fills
// the view's object; a write sends its current content and, as the cluster
// answers, leaves the stored object in it. A view's other state (a
// composite's layout) is never touched. Every operation returns the wrapped
// client's error unchanged; thread-safety is the wrapped client's.

#include <concepts>
#include <string>
#include <type_traits>

#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/kube/field.h"
#include "platform/kube/gvk.h"
#include "platform/kube/unstructured.h"
#include "platform/kubeclient/client.h"

namespace velmora::resource::unstructured {

// A value that wraps a generic object and hands out that very object.
template <class T>
concept Wrapper = requires(T& t) {
  { t.get_unstructured() } -> std::same_as<kube::Unstructured&>;
};

// A generic object, or a view over one.
template <class T>
concept Object = Wrapper<T> || std::same_as<std::remove_const_t<T>, kube::Unstructured>;

// The generic object a value stands for: a view's own object, or the object.
template <Object T>
kube::Unstructured& unwrap(T& o) {
  if constexpr (Wrapper<T>) {
    return o.get_unstructured();
  } else {
    return o;
  }
}
template <Object T>
const kube::Unstructured& unwrap(const T& o) {
  if constexpr (Wrapper<T>) {
    return const_cast<T&>(o).get_unstructured();
  } else {
    return o;
  }
}

namespace detail {

inline kubeclient::ObjectKey key_of(const kube::Unstructured& o) {
  return {o.get_namespace(), o.get_name()};
}
// Leaves the cluster's answer in `into`; an error passes unchanged.
inline Result<void> store(kube::Unstructured& into, Result<kube::Unstructured> answer) {
  if (!answer) return std::unexpected(std::move(answer).error());
  into = std::move(*answer);
  return {};
}

}  // namespace detail

// Writes of the status subresource; see WrapperClient::status().
class StatusWriter {
 public:
  explicit StatusWriter(kubeclient::Client& kube) : kube_(kube) {}

  template <Object T>
  Result<void> update(const Ctx& ctx, T& object, kubeclient::WriteOptions options = {}) {
    options.subresource = "status";
    return detail::store(unwrap(object), kube_.update(ctx, unwrap(object), options));
  }
  template <Object T>
  Result<void> patch(const Ctx& ctx, T& object, const kubeclient::Patch& patch,
                     kubeclient::WriteOptions options = {}) {
    options.subresource = "status";
    const kube::Unstructured& o = unwrap(object);
    return detail::store(unwrap(object), kube_.patch(ctx, o.group_version_kind(), detail::key_of(o),
                                                     patch, options));
  }
  // A view is refused: "cannot apply status for unstructured %T; use a typed
  // ApplyConfiguration or Patch with ApplyPatchType"; nothing reaches the
  // cluster. A generic object is applied as given.
  template <Object T>
  Result<void> apply(const Ctx& ctx, const T& configuration, kubeclient::ApplyOptions options) {
    if constexpr (Wrapper<T>) {
      return fail(Code::kInvalidArgument,
                  "cannot apply status for unstructured *" + std::string(kube::go_type_name<T>()) +
                      "; use a typed ApplyConfiguration or Patch with ApplyPatchType");
    } else {
      options.subresource = "status";
      auto r = kube_.apply(ctx, configuration, options);
      if (!r) return std::unexpected(std::move(r).error());
      return {};
    }
  }

 private:
  kubeclient::Client& kube_;
};

class WrapperClient {
 public:
  // Borrows `kube`, which must outlive the wrapper.
  explicit WrapperClient(kubeclient::Client& kube) : kube_(kube) {}

  // Reads the object named by `key`, of the kind `object` names by apiVersion
  // and kind, into `object`.
  template <Object T>
  Result<void> get(const Ctx& ctx, const kubeclient::ObjectKey& key, T& object) {
    kube::Unstructured& o = unwrap(object);
    return detail::store(o, kube_.get(ctx, o.group_version_kind(), key));
  }
  // Lists pass as they are: nothing wraps a list.
  Result<kubeclient::UnstructuredList> list(const Ctx& ctx, const kube::GroupVersionKind& gvk,
                                            const kubeclient::ListOptions& options) {
    return kube_.list(ctx, gvk, options);
  }
  template <Object T>
  Result<void> create(const Ctx& ctx, T& object, const kubeclient::WriteOptions& options = {}) {
    return detail::store(unwrap(object), kube_.create(ctx, unwrap(object), options));
  }
  template <Object T>
  Result<void> update(const Ctx& ctx, T& object, const kubeclient::WriteOptions& options = {}) {
    return detail::store(unwrap(object), kube_.update(ctx, unwrap(object), options));
  }
  // The object names what is patched; the patch passes as given.
  template <Object T>
  Result<void> patch(const Ctx& ctx, T& object, const kubeclient::Patch& patch,
                     const kubeclient::WriteOptions& options = {}) {
    const kube::Unstructured& o = unwrap(object);
    return detail::store(unwrap(object), kube_.patch(ctx, o.group_version_kind(), detail::key_of(o),
                                                     patch, options));
  }
  template <Object T>
  Result<void> remove(const Ctx& ctx, const T& object,
                      const kubeclient::DeleteOptions& options = {}) {
    const kube::Unstructured& o = unwrap(object);
    return kube_.remove(ctx, o.group_version_kind(), detail::key_of(o), options);
  }
  // Removes every object of `object`'s kind that `options` selects.
  template <Object T>
  Result<void> remove_all_of(const Ctx& ctx, const T& object,
                             const kubeclient::ListOptions& options) {
    return kube_.remove_all_of(ctx, unwrap(object).group_version_kind(), options);
  }
  // An apply configuration passes as given.
  Result<kube::Unstructured> apply(const Ctx& ctx, const kube::Unstructured& configuration,
                                   const kubeclient::ApplyOptions& options) {
    return kube_.apply(ctx, configuration, options);
  }
  Result<std::string> watch(const Ctx& ctx, const kube::GroupVersionKind& gvk,
                            const kubeclient::ListOptions& options,
                            const kubeclient::WatchHandler& handler) {
    return kube_.watch(ctx, gvk, options, handler);
  }

  // The kind `object` names by apiVersion and kind.
  template <Object T>
  kube::GroupVersionKind group_version_kind_for(const T& object) const {
    return unwrap(object).group_version_kind();
  }
  // Whether objects of `object`'s kind live in namespaces, by the wrapped
  // client's REST mapper.
  template <Object T>
  Result<bool> is_object_namespaced(const Ctx& ctx, const T& object) {
    return kubeclient::is_namespaced(ctx, kube_, unwrap(object).group_version_kind());
  }

  kubeclient::RESTMapper& rest_mapper() { return kube_.rest_mapper(); }
  kubeclient::Discovery& discovery() { return kube_.discovery(); }
  // A writer of the status subresource over the wrapped client.
  StatusWriter status() { return StatusWriter(kube_); }

 private:
  kubeclient::Client& kube_;
};

// A WrapperClient over `kube` (borrowed).
inline WrapperClient new_client(kubeclient::Client& kube) { return WrapperClient(kube); }

}  // namespace velmora::resource::unstructured
