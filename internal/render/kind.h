#pragma once

// One kind of render, composite or operation, as the driver runs it.

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "internal/render/contextfn/contextfn.h"
#include "internal/render/engine.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/kube/unstructured.h"
#include "proto/render/v1alpha1/render.h"

namespace velmora::render {

// The error of `r` wrapped "<context>: <error>".
template <class T>
std::unexpected<Error> wrapped(Result<T>&& r, std::string context) {
  return wrap(std::move(r).error(), std::move(context));
}

// The inputs a kind reads before and after the functions are obtained, the
// request it sends, and what it makes and prints of the engine's answer.
class RenderKind {
 public:
  virtual ~RenderKind() = default;
  virtual Result<void> load_before_functions(const fs::FileSystem& fs) = 0;
  virtual Result<void> load_after_functions(const fs::FileSystem& fs) = 0;
  // Adds the context function's steps to the pipeline: the seed step first
  // when `seed`, the capture step last when context is to be printed.
  virtual void add_context_steps(const contextfn::Handle& h, bool seed) = 0;
  virtual Result<proto::render::v1alpha1::RenderRequest> build_request(
      const std::map<std::string, std::string>& functions) = 0;
  // The engine's answer: its error wrapped in the kind's words, else its
  // output parsed and kept.
  virtual Result<void> take(RenderResult rendered) = 0;
  // Of the parsed output: its Result documents, and its Context document.
  virtual const std::vector<kube::Unstructured>& results() const = 0;
  virtual std::optional<kube::Unstructured>& context() = 0;
  // Finishes the parsed output and prints what comes before the Result and
  // Context documents.
  virtual Result<void> print(std::ostream& out) = 0;
};

// A kind of render that keeps its parsed output, an `Outputs` record with
// `results` and `context`.
template <class Outputs>
class KeptOutput : public RenderKind {
 public:
  const std::vector<kube::Unstructured>& results() const override { return outputs_.results; }
  std::optional<kube::Unstructured>& context() override { return outputs_.context; }

 protected:
  // Keeps `parse(*output)` ("cannot parse render response"); no output at
  // all fails with `missing`.
  template <class Output, class Parse>
  Result<void> keep(Output* output, const char* missing, Parse parse) {
    if (!output) return fail(missing);
    auto outputs = parse(std::move(*output));
    if (!outputs) return wrapped(std::move(outputs), "cannot parse render response");
    outputs_ = std::move(*outputs);
    return {};
  }

  Outputs outputs_;
};

}  // namespace velmora::render
