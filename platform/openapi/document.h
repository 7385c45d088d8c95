#pragma once

// An OpenAPI v3 document: its version text, the parts kept as JSON, and the
// component schemas by name, each a JSON schema object that passes over the
// document may change in place. It reads and writes its JSON form through its
// field list (platform/kube/codec.h): `openapi`, `info` and `paths` are
// always written, the other parts only when present; schema names come out
// sorted.

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.h"
#include "platform/kube/field.h"

namespace velmora::openapi {

// The "#/components/schemas/<name>" reference to a component schema, with
// "~" and "/" in the name escaped as a JSON pointer requires.
std::string schema_ref(std::string_view name);

struct Components {
  kube::Map<json::Value> schemas;
  json::Value security_schemes;
  json::Value responses;
  json::Value parameters;
  json::Value examples;
  json::Value request_bodies;
  json::Value headers;
  json::Value links;

  template <class V>
  static void fields(V& v) {
    using C = Components;
    v("schemas", &C::schemas, kube::kOmitEmpty);
    v("securitySchemes", &C::security_schemes, kube::kOmitEmpty);
    v("responses", &C::responses, kube::kOmitEmpty);
    v("parameters", &C::parameters, kube::kOmitEmpty);
    v("examples", &C::examples, kube::kOmitEmpty);
    v("requestBodies", &C::request_bodies, kube::kOmitEmpty);
    v("headers", &C::headers, kube::kOmitEmpty);
    v("links", &C::links, kube::kOmitEmpty);
  }
};

struct Document {
  static constexpr std::string_view kGoName = "spec3.OpenAPI";
  std::string openapi;
  json::Value info;
  json::Value paths;
  json::Value servers;
  std::optional<Components> components;
  json::Value security;
  json::Value external_docs;

  template <class V>
  static void fields(V& v) {
    using D = Document;
    v("openapi", &D::openapi);
    v("info", &D::info);
    v("paths", &D::paths);
    v("servers", &D::servers, kube::kOmitEmpty);
    v("components", &D::components, kube::kOmitEmpty);
    v("security", &D::security, kube::kOmitEmpty);
    v("externalDocs", &D::external_docs, kube::kOmitEmpty);
  }
};

inline std::string schema_ref(std::string_view name) {
  std::string out = "#/components/schemas/";
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace velmora::openapi
