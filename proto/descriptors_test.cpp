// The protocols as the protobuf runtime registered them: files, packages,
// messages, fields (number, name, JSON name, type, presence), enumerations
// and services, written out and compared with the layout in testdata/.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>

#include "cmd/velmora/help/golden.h"
#include "proto/fn/v1/run_function.pb.h"
#include "proto/render/v1alpha1/render.pb.h"

namespace velmora::proto {
namespace {

namespace gp = google::protobuf;

// Message and enum types come back package-qualified, so a type moved to another package changes
// the text. The other types have neither descriptor and give their proto keyword, such as int64 or
// string.
std::string type_of(const gp::FieldDescriptor* f) {
  if (f->message_type()) return f->message_type()->full_name();
  if (f->enum_type()) return f->enum_type()->full_name();
  return f->type_name();
}

// The order of the checks matters. A map field is also a repeated field, of a generated entry
// message, so it has to be caught first to be written as map<string, string> and not as repeated
// entries.
std::string presence(const gp::FieldDescriptor* f) {
  if (f->is_map()) {
    return "map<" + type_of(f->message_type()->map_key()) + ", " +
           type_of(f->message_type()->map_value()) + ">";
  }
  if (f->is_repeated()) return "repeated " + type_of(f);
  // A proto3 optional field sits in a synthetic oneof of its own; real_containing_oneof returns
  // null for such a oneof, so only declared ones are named below.
  if (f->has_optional_keyword()) return "optional " + type_of(f);
  if (const auto* oneof = f->real_containing_oneof()) {
    return "oneof " + oneof->name() + " " + type_of(f);
  }
  return "singular " + type_of(f);
}

// Everything is listed in declaration order, so reordering a .proto file changes the result even
// when the numbers stay. Only top-level messages and enumerations are walked; nested ones show up
// just where a field's type names them.
std::string describe(const gp::FileDescriptor* file) {
  std::string out = "file " + file->name() + "\npackage " + file->package() + "\n";
  for (int i = 0; i < file->dependency_count(); ++i) {
    out += "import " + file->dependency(i)->name() + "\n";
  }
  for (int i = 0; i < file->message_type_count(); ++i) {
    const gp::Descriptor* m = file->message_type(i);
    out += "message " + m->name() + "\n";
    for (int j = 0; j < m->field_count(); ++j) {
      const gp::FieldDescriptor* f = m->field(j);
      // A field declared as int64 seconds = 1 gives "  1 seconds json=seconds singular int64".
      out += "  " + std::to_string(f->number()) + " " + f->name() + " json=" + f->json_name() +
             " " + presence(f) + (f->options().deprecated() ? " deprecated" : "") + "\n";
    }
  }
  for (int i = 0; i < file->enum_type_count(); ++i) {
    const gp::EnumDescriptor* e = file->enum_type(i);
    out += "enum " + e->name() + "\n";
    for (int j = 0; j < e->value_count(); ++j) {
      out += "  " + e->value(j)->name() + " = " + std::to_string(e->value(j)->number()) + "\n";
    }
  }
  for (int i = 0; i < file->service_count(); ++i) {
    const gp::ServiceDescriptor* s = file->service(i);
    out += "service " + s->full_name() + "\n";
    for (int j = 0; j < s->method_count(); ++j) {
      const gp::MethodDescriptor* m = s->method(j);
      out += "  rpc " + m->name() + "(" + (m->client_streaming() ? "stream " : "") +
             m->input_type()->full_name() + ") returns (" + (m->server_streaming() ? "stream " : "") +
             m->output_type()->full_name() + ")\n";
    }
  }
  return out;
}

TEST(Descriptors, AsRegistered) {
  struct Case {
    std::string path, golden;
  };
  const Case cases[] = {
      {"v1/run_function.proto", "run_function.descriptor.txt"},
      {"proto/render/v1alpha1/render.proto", "render.descriptor.txt"},
  };
  // Generated code registers its file when first used.
  EXPECT_EQ(::apiextensions::fn::proto::v1::RunFunctionRequest::descriptor()->file()->name(),
            cases[0].path);
  EXPECT_EQ(::velmora::render::v1alpha1::RenderRequest::descriptor()->file()->name(),
            cases[1].path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The lookup gives null for a path that is not registered. The assertion then leaves the test
    // before describe dereferences it, and later cases do not run.
    const gp::FileDescriptor* file = gp::DescriptorPool::generated_pool()->FindFileByName(c.path);
    ASSERT_NE(file, nullptr);
    cmd::help::testing::expect_golden(c.golden, describe(file));
  }
}

}  // namespace
}  // namespace velmora::proto
