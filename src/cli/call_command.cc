// call <Method>: one unary call of the contract with a JSON request (the
// protobuf JSON mapping) and the JSON response on standard output. Methods
// and their messages come from the contract's descriptors, so every unary
// method the contract has can be called by its name.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/generic_stub.h>
#include <simdjson.h>

#include <cstdio>
#include <future>
#include <memory>

#include "cli/command_runner.h"
#include "cli/connection.h"
#include "cli/files.h"
#include "cli/session_file.h"
#include "grpcclient/status.h"
#include "proto/grpc/crypto_engine_service.grpc.pb.h"

namespace cryptoengine::cli {
namespace {

namespace pb = google::protobuf;

// The contract's service, from the descriptor of the file that declares it
// (the same as its request messages').
const pb::ServiceDescriptor& Contract() {
  // The lookup result is dereferenced unchecked, so the name must match the service in the .proto
  // file. Generated descriptors live as long as the process, which makes returning a reference
  // valid.
  return *qm_crypto_engine::CreateSessionRequest::descriptor()
              ->file()
              ->FindServiceByName("CryptoEngineService");
}

CommandSpec CallSpec() {
  std::string methods;
  for (int i = 0; i < Contract().method_count(); ++i) {
    const pb::MethodDescriptor* m = Contract().method(i);
    // The same test as in Call, so the help text lists exactly the methods that Call accepts.
    if (m->client_streaming() || m->server_streaming()) continue;
    methods += "\n  " + m->name();
  }
  CommandSpec spec{
      .name = "call",
      .arguments = "<Method> [JSON]",
      .summary = "Calls one unary method of " + Contract().full_name() +
                 " with the JSON request JSON (standard input when absent or "
                 "\"-\"), in the protobuf JSON mapping (bytes as base64), and "
                 "prints the JSON response. Methods:" +
                 methods,
      .flags = ConnectionFlags(),
  };
  spec.flags.push_back({"session", "FILE",
                        "put the session saved by \"session new\" into the "
                        "request's session field"});
  spec.flags.push_back({"field", "NAME",
                        "print only this field of the response: bytes as "
                        "they are, text with a line end"});
  return spec;
}

// Joins the buffer's slices into one string, since a response may arrive in several pieces and the
// protobuf parser below wants contiguous bytes.
std::string ToString(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& s : slices) {
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return out;
}

}  // namespace

// Checks everything it can locally (method, JSON, session, field name) before it connects, so a
// bad command line costs no call. Usage errors end with 2, other failures with 1.
int Call(Args args) {
  // Static, so the lambda can use it without a capture and the method list is built once.
  static const CommandSpec spec = CallSpec();
  return RunCommand(spec, args, [](const Flags& flags) -> Result<int> {
    const auto& positional = flags.positional();
    if (positional.empty() || positional.size() > 2) {
      return UsageFailure(spec,
                          "want a method name and at most one JSON request");
    }
    const pb::MethodDescriptor* method =
        Contract().FindMethodByName(positional[0]);
    if (method == nullptr) {
      return UsageFailure(
          spec, "no method " + positional[0] + " in " + Contract().full_name());
    }
    // The lookup above also finds streaming methods, so they need their own refusal.
    if (method->client_streaming() || method->server_streaming()) {
      return UsageFailure(spec, method->name() +
                                    " streams: call takes unary "
                                    "methods only");
    }
    // A missing request and "-" are the same case: both read standard input to its end.
    std::string json = positional.size() == 2 ? positional[1] : "-";
    if (json == "-") {
      Result<std::string> input = ReadWholeFile("-");
      if (!input) return Fail(input.error());
      json = std::move(*input);
    }

    // Gives message objects for types known only by descriptor. The factory keeps the prototypes;
    // New() returns a fresh message that the unique pointer owns.
    pb::MessageFactory* factory = pb::MessageFactory::generated_factory();
    std::unique_ptr<pb::Message> request(
        factory->GetPrototype(method->input_type())->New());
    std::unique_ptr<pb::Message> response(
        factory->GetPrototype(method->output_type())->New());
    if (auto parsed = pb::util::JsonStringToMessage(json, request.get());
        !parsed.ok()) {
      return Fail(Error("reading request as " +
                        method->input_type()->full_name() + ": " +
                        std::string(parsed.message())));
    }

    // Runs after the JSON is parsed, so the saved session replaces one written in the request. The
    // method's session field must have the saved session's message type, as CopyFrom requires.
    if (flags.Has("session")) {
      const pb::FieldDescriptor* field =
          method->input_type()->FindFieldByName("session");
      if (field == nullptr) {
        return UsageFailure(spec, method->name() + " takes no session");
      }
      Result<SavedSession> saved = LoadSession(flags.Get("session"));
      if (!saved) return Fail(saved.error());
      request->GetReflection()
          ->MutableMessage(request.get(), field)
          ->CopyFrom(saved->session);
    }
    // Stays null without the flag, and that later selects whole-message output. Repeated and
    // message fields are refused because the output code below handles single values only.
    const pb::FieldDescriptor* field = nullptr;
    if (flags.Has("field")) {
      field = method->output_type()->FindFieldByName(flags.Get("field"));
      if (field == nullptr || field->is_repeated() ||
          field->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
        return UsageFailure(spec, method->output_type()->full_name() +
                                      " has no single-valued field " +
                                      flags.Get("field"));
      }
    }

    Result<Connection> connection = Connect(flags);
    if (!connection) return Fail(connection.error());
    grpc::GenericStub stub(connection->channel);
    auto ctx = connection->NewContext();
    const std::string serialized = request->SerializeAsString();
    grpc::Slice slice(serialized);
    grpc::ByteBuffer request_buffer(&slice, 1);
    grpc::ByteBuffer response_buffer;
    // Turns the callback call into a blocking one. The callback uses this promise and the call
    // uses the buffers and context, all local to this lambda, so the wait below must finish before
    // it returns.
    std::promise<grpc::Status> done;
    stub.UnaryCall(ctx.get(),
                   "/" + Contract().full_name() + "/" + method->name(),
                   grpc::StubOptions(), &request_buffer, &response_buffer,
                   [&done](grpc::Status s) { done.set_value(std::move(s)); });
    const grpc::Status status = done.get_future().get();
    if (!status.ok()) return Fail(grpcclient::StatusError(status));
    if (!response->ParseFromString(ToString(response_buffer))) {
      return Fail(Error("reading response: not a " +
                        method->output_type()->full_name()));
    }
    // Text and bytes bypass JSON, which would quote the one and turn the other into base64.
    if (field != nullptr &&
        (field->type() == pb::FieldDescriptor::TYPE_BYTES ||
         field->type() == pb::FieldDescriptor::TYPE_STRING)) {
      std::string value =
          response->GetReflection()->GetString(*response, field);
      // The text "abc" is written as 4 bytes, with the line end; a bytes value of 3 stays 3, so it
      // can be redirected to a file unchanged.
      if (field->type() == pb::FieldDescriptor::TYPE_STRING) value += "\n";
      // Written by length, so zero bytes inside the value are kept.
      std::fwrite(value.data(), 1, value.size(), stdout);
      // Flushed here so that a failed write shows in the exit status.
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    std::string out;
    pb::util::JsonPrintOptions options;
    // Keeps names as the .proto file spells them, which the lookup by field->name() below relies
    // on.
    options.preserve_proto_field_names = true;
    // The JSON mapping leaves out fields at their default. A selected field holding 0 or false
    // would then be missing from the text and the lookup would fail.
    options.always_print_primitive_fields = field != nullptr;
    if (auto printed = pb::util::MessageToJsonString(*response, &out, options);
        !printed.ok()) {
      return Fail(Error("writing response: " + std::string(printed.message())));
    }
    if (field != nullptr) {
      // A number, a boolean or an enumeration: its JSON value.
      simdjson::dom::parser parser;
      simdjson::dom::element value;
      if (auto e = parser.parse(out)[field->name()].get(value)) {
        return Fail(Error("writing response: " +
                          std::string(simdjson::error_message(e))));
      }
      // The element points into the parser's document, so it is turned into text while the parser
      // still exists. Enumeration names and 64-bit integers are JSON strings in this mapping and
      // keep their quotes.
      out = simdjson::to_string(value);
    }
    std::printf("%s\n", out.c_str());
    return 0;
  });
}

}  // namespace cryptoengine::cli
