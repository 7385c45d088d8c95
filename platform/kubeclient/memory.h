#pragma once

// The in-memory client: the Client interface over a Store, for tests and for
// code that works on a fixed set of objects. It answers as a server would
// (status errors, resourceVersions, conflicts, selectors, pages, watches).

#include <memory>
#include <vector>

#include "platform/kube/unstructured.h"
#include "platform/kubeclient/client.h"
#include "platform/kubeclient/store.h"

namespace velmora::kubeclient {

// A client over its own store, seeded with `objects`; each object's apiVersion
// and kind must name one of `resources` (fails with kNotFound otherwise).
Result<std::unique_ptr<Client>> new_memory_client(
    const std::vector<kube::Unstructured>& objects,
    std::vector<APIGroupResources> resources = builtin_resources());

// A client over a store the caller keeps (borrowed).
std::unique_ptr<Client> new_store_client(Store& store);

}  // namespace velmora::kubeclient
