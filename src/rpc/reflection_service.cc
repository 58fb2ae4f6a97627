/*
 * Answers gRPC reflection requests from the descriptors linked into the process.
 * ServerReflectionInfo takes a slot from the stream limit and returns a Stream that owns it, or a
 * Refused reactor when no slot is left. A Stream then alternates strictly: read a request, build
 * the answer, write it, read again. Both reactors are created with new and delete themselves in
 * OnDone.
 */
#include "rpc/reflection_service.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <optional>
#include <set>
#include <utility>

namespace cryptoengine::rpc {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using reflection::ServerReflectionRequest;
using reflection::ServerReflectionResponse;

// A stream refused at its start.
class Refused final
    : public grpc::ServerBidiReactor<ServerReflectionRequest,
                                     ServerReflectionResponse> {
 public:
  // Finishing in the constructor is allowed: the callback API holds back operations started before
  // the reactor is returned to it. The client sees the status without a message being exchanged.
  explicit Refused(grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

}  // namespace

// One open reflection stream. The request and response are members because gRPC uses them after
// StartRead and StartWrite have returned. With a single read or write under way at a time, they
// need no lock.
class ReflectionService::Stream final
    : public grpc::ServerBidiReactor<ServerReflectionRequest,
                                     ServerReflectionResponse> {
 public:
  // Holds the service by reference, so the service must outlive its streams. Starting the first
  // read here sets the cycle going.
  Stream(const ReflectionService& owner, ConcurrencyLimit::Slot slot)
      : owner_(owner), slot_(std::move(slot)) {
    StartRead(&request_);
  }

 private:
  void OnReadDone(bool ok) override {
    if (!ok) {  // the client has finished sending, or went away
      Finish(grpc::Status::OK);
      return;
    }
    // The response object is reused. Without clearing, a second file request would append to the
    // descriptors of the first answer and send those again.
    response_.Clear();
    Answer();
    StartWrite(&response_);
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "context canceled"));
      return;
    }
    // The next read waits for the write to end, so answers keep the order of the requests and
    // response_ is not changed while gRPC is sending it.
    StartRead(&request_);
  }

  // OnDone is the last reaction gRPC delivers, so nothing uses the object afterwards. The slot
  // goes with it.
  void OnDone() override { delete this; }

  // Fills response_ for the request just read. A failed lookup becomes an error_response inside a
  // normal message, so the stream stays open for further requests.
  void Answer() {
    const DescriptorPool& pool = *DescriptorPool::generated_pool();
    response_.set_valid_host(request_.host());
    *response_.mutable_original_request() = request_;
    switch (request_.message_request_case()) {
      case ServerReflectionRequest::kFileByFilename:
        SendFile(pool.FindFileByName(request_.file_by_filename()),
                 "File not found.");
        return;
      case ServerReflectionRequest::kFileContainingSymbol:
        SendFile(pool.FindFileContainingSymbol(request_.file_containing_symbol()),
                 "Symbol not found: " + request_.file_containing_symbol());
        return;
      case ServerReflectionRequest::kFileContainingExtension: {
        const reflection::ExtensionRequest& asked =
            request_.file_containing_extension();
        const google::protobuf::Descriptor* type =
            pool.FindMessageTypeByName(asked.containing_type());
        if (type == nullptr) return NotFound("Type not found.");
        // Extension numbers are unique only within the type they extend, so the type has to be
        // found first.
        const google::protobuf::FieldDescriptor* extension =
            pool.FindExtensionByNumber(type, asked.extension_number());
        if (extension == nullptr) return NotFound("Extension not found.");
        // The empty text goes unused, since a found extension has a file.
        SendFile(extension->file(), "");
        return;
      }
      case ServerReflectionRequest::kAllExtensionNumbersOfType: {
        const google::protobuf::Descriptor* type =
            pool.FindMessageTypeByName(request_.all_extension_numbers_of_type());
        if (type == nullptr) return NotFound("Type not found.");
        std::vector<const google::protobuf::FieldDescriptor*> extensions;
        pool.FindAllExtensions(type, &extensions);
        // Taken before the loop, so a known type without extensions still gets a proper answer:
        // its name and an empty list of numbers.
        reflection::ExtensionNumberResponse* out =
            response_.mutable_all_extension_numbers_response();
        out->set_base_type_name(type->full_name());
        for (const auto* extension : extensions) {
          out->add_extension_number(extension->number());
        }
        return;
      }
      case ServerReflectionRequest::kListServices:
        for (const std::string& name : owner_.services_) {
          response_.mutable_list_services_response()->add_service()->set_name(
              name);
        }
        return;
      case ServerReflectionRequest::MESSAGE_REQUEST_NOT_SET:
        break;
    }
    // Reached when the request sets none of the known cases.
    Error(grpc::StatusCode::UNIMPLEMENTED, "");
  }

  // `file` and the files it depends on that this stream has not sent yet;
  // NOT_FOUND `missing` when there is no file.
  void SendFile(const FileDescriptor* file, const std::string& missing) {
    // A null file comes straight from a failed pool lookup, which lets callers pass the result on
    // unchecked.
    if (file == nullptr) return NotFound(missing);
    reflection::FileDescriptorResponse* out =
        response_.mutable_file_descriptor_response();
    // An explicit stack replaces recursion. If A imports B and C, A is sent, then C and B are
    // pushed in that order, so B is popped next and the result is A, B, C.
    std::vector<const FileDescriptor*> pending = {file};
    while (!pending.empty()) {
      const FileDescriptor* next = pending.back();
      pending.pop_back();
      // Skips a file reached by two import paths or already sent for an earlier request. Asking
      // for the same file twice therefore gives a file_descriptor_response with no files the
      // second time.
      if (!sent_.insert(next).second) continue;
      google::protobuf::FileDescriptorProto proto;
      next->CopyTo(&proto);
      proto.SerializeToString(out->add_file_descriptor_proto());
      for (int i = next->dependency_count() - 1; i >= 0; --i) {
        pending.push_back(next->dependency(i));
      }
    }
  }

  void NotFound(const std::string& message) {
    Error(grpc::StatusCode::NOT_FOUND, message);
  }
  void Error(grpc::StatusCode code, const std::string& message) {
    // The error shares a oneof with the regular answers, so choosing it replaces an answer already
    // begun.
    reflection::ErrorResponse* error = response_.mutable_error_response();
    error->set_error_code(code);
    error->set_error_message(message);
  }

  const ReflectionService& owner_;
  ConcurrencyLimit::Slot slot_;
  ServerReflectionRequest request_;
  ServerReflectionResponse response_;
  // Descriptor pointers serve as identity, since the generated pool keeps one object per file for
  // the life of the process.
  std::set<const FileDescriptor*> sent_;
};

ReflectionService::ReflectionService(std::vector<std::string> services,
                                     uint32_t max_streams)
    : services_(std::move(services)), streams_(max_streams) {}

grpc::ServerBidiReactor<ServerReflectionRequest, ServerReflectionResponse>*
ReflectionService::ServerReflectionInfo(grpc::CallbackServerContext*) {
  // Either yields a slot at once or nothing; a refused stream is not queued for a later place.
  std::optional<ConcurrencyLimit::Slot> slot = streams_.TryEnter();
  if (!slot) {
    return new Refused(grpc::Status(
        grpc::StatusCode::RESOURCE_EXHAUSTED,
        fmt::format("too many concurrent reflection streams (limit {})",
                    streams_.max())));
  }
  return new Stream(*this, std::move(*slot));
}

}  // namespace cryptoengine::rpc
