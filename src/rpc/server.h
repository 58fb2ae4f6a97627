// The handler object registered for qm_crypto_engine.CryptoEngineService.
//
// Unary methods are served on gRPC's callback API through a call queue
// (see unary_reactor.h): the inspections, which mostly wait on the DLP
// adapter, through a queue of their own, so that a slow adapter never takes
// the workers of the CPU-bound methods. Each handler names three things: the service call
// with its request conversion, and the response conversion; Serve does the
// rest (the method, found from the message types; the handler's span named
// "cryptoengine::rpc::Server::<Method>"; failures through newError). The
// file streams run on the same workers, a message at a time (see
// file_stream.h).
#ifndef CRYPTO_ENGINE_RPC_SERVER_H_
#define CRYPTO_ENGINE_RPC_SERVER_H_

#include <string>
#include <type_traits>
#include <utility>

#include "observability/spans.h"
#include "proto/grpc/crypto_engine_service.grpc.pb.h"
#include "rpc/call_queue.h"
#include "rpc/call_runner.h"
#include "rpc/contract_method.h"
#include "rpc/errors.h"
#include "rpc/unary_reactor.h"
#include "service/crypto_service.h"

namespace cryptoengine::rpc {

namespace pb = ::qm_crypto_engine;

// The trailer that counts the values a call could not open and replaced by
// the stub text (see service/text.h).
inline constexpr char kStubSubstitutionsTrailer[] = "x-stub-substitutions";

class Server final : public pb::CryptoEngineService::CallbackService {
 public:
  // The queues and `service` must outlive the server.
  Server(CallRunner calls, CallQueue& queue, CallQueue& inspections,
         const service::CryptoService& service)
      : calls_(std::move(calls)),
        queue_(queue),
        inspections_(inspections),
        service_(service) {}

  using Reactor = grpc::ServerUnaryReactor;
  using Context = grpc::CallbackServerContext;

  Reactor* CreateSession(Context*, const pb::CreateSessionRequest*,
                         pb::CreateSessionResponse*) override;
  Reactor* ReEncryptTextToSession(Context*,
                                  const pb::ReEncryptTextToSessionRequest*,
                                  pb::ReEncryptTextToSessionResponse*) override;
  Reactor* EncryptTextToPersistent(
      Context*, const pb::EncryptTextToPersistentRequest*,
      pb::EncryptTextToPersistentResponse*) override;
  Reactor* ReEncryptTextToPersistent(
      Context*, const pb::ReEncryptTextToPersistentRequest*,
      pb::ReEncryptTextToPersistentResponse*) override;
  Reactor* ReEncryptFileToSession(Context*,
                                  const pb::ReEncryptFileToSessionRequest*,
                                  pb::ReEncryptFileToSessionResponse*) override;
  Reactor* EncryptFileToPersistent(
      Context*, const pb::EncryptFileToPersistentRequest*,
      pb::EncryptFileToPersistentResponse*) override;
  Reactor* ReEncryptFileToPersistent(
      Context*, const pb::ReEncryptFileToPersistentRequest*,
      pb::ReEncryptFileToPersistentResponse*) override;
  template <typename Request, typename Response>
  using StreamReactor = grpc::ServerBidiReactor<Request, Response>;

  StreamReactor<pb::FileStreamToSessionRequest,
                pb::FileStreamToSessionResponse>*
  ReEncryptFileStreamToSession(Context*) override;
  StreamReactor<pb::EncryptFileStreamToPersistentRequest,
                pb::EncryptFileStreamToPersistentResponse>*
  EncryptFileStreamToPersistent(Context*) override;
  StreamReactor<pb::ReEncryptFileStreamToPersistentRequest,
                pb::ReEncryptFileStreamToPersistentResponse>*
  ReEncryptFileStreamToPersistent(Context*) override;
  Reactor* InspectMessage(Context*, const pb::InspectMessageRequest*,
                          google::protobuf::Empty*) override;
  Reactor* InspectFile(Context*, const pb::InspectFileRequest*,
                       google::protobuf::Empty*) override;
  Reactor* TokenizeQuery(Context*, const pb::TokenizeQueryRequest*,
                         pb::TokenizeResponse*) override;
  Reactor* TokenizeContent(Context*, const pb::TokenizeContentRequest*,
                           pb::TokenizeResponse*) override;
  Reactor* BuildTsquery(Context*, const pb::BuildTsqueryRequest*,
                        pb::BuildTsqueryResponse*) override;
  Reactor* BuildTsvector(Context*, const pb::BuildTsvectorRequest*,
                         pb::BuildTsvectorResponse*) override;
  Reactor* PrepareSearchResults(Context*,
                                const pb::PrepareSearchResultsRequest*,
                                pb::PrepareSearchResultsResponse*) override;
  Reactor* CompareEncrypted(Context*, const pb::CompareEncryptedRequest*,
                            pb::CompareEncryptedResponse*) override;
  Reactor* ValidateEncryptedText(Context*,
                                 const pb::ValidateEncryptedTextRequest*,
                                 pb::ValidateEncryptedTextResponse*) override;
  Reactor* CalculateInitialsToPersistent(
      Context*, const pb::CalculateInitialsToPersistentRequest*,
      pb::CalculateInitialsToPersistentResponse*) override;
  Reactor* GetEncryptionKeyID(Context*, const google::protobuf::Empty*,
                              pb::GetEncryptionKeyIDResponse*) override;

 private:
  // The response conversion of operations that answer only success.
  struct NoResponse {};

  // Serves a unary method through `queue`: `call(ctx, request)` runs the
  // service operation (Result<T>, Status, or a value that cannot fail), and
  // `respond(T&&, Response&)` fills the response from its success.
  template <typename Request, typename Response, typename Call,
            typename Respond = NoResponse>
  Reactor* Serve(CallQueue& queue, Context* context, const Request* request,
                 Response* response, Call call, Respond respond = {}) {
    const std::string& method = ContractMethodName<Request, Response>();
    static const std::string span_name = "cryptoengine::rpc::Server::" + method;
    return ServeUnary(
        calls_, queue, context, method,
        static_cast<int64_t>(request->ByteSizeLong()),
        [context, request, response, call = std::move(call),
         respond = std::move(respond)](const CallContext& ctx) {
          observability::spans::ScopedSpan span =
              observability::spans::StartNamed(ctx, span_name);
          auto outcome = call(span.context(), *request);
          AddStubTrailer(*context, outcome);
          return Answer(std::move(outcome), respond, *response);
        });
  }

  // A successful operation that reports stub substitutions (those that open
  // stored values: text, files, search artefacts, message inspection)
  // answers their count in the trailer, 0 included.
  template <typename Outcome>
  static void AddStubTrailer(Context& context, const Outcome& outcome) {
    if constexpr (requires { outcome->StubSubstitutions; }) {
      if (outcome) {
        context.AddTrailingMetadata(
            kStubSubstitutionsTrailer,
            std::to_string(outcome->StubSubstitutions));
      }
    }
  }

  // The status of an operation's outcome; `response` is filled from a
  // success that carries a value.
  template <typename Outcome, typename Respond, typename Response>
  static grpc::Status Answer(Outcome&& outcome, const Respond& respond,
                             Response& response) {
    if constexpr (IsResult<std::decay_t<Outcome>>::value) {
      if (!outcome) return newError(outcome.error());
      if constexpr (!std::is_void_v<typename std::decay_t<Outcome>::value_type>) {
        respond(std::move(*outcome), response);
      }
    } else {
      respond(std::move(outcome), response);
    }
    return grpc::Status::OK;
  }

  template <typename T>
  struct IsResult : std::false_type {};
  template <typename T>
  struct IsResult<Result<T>> : std::true_type {};

  const CallRunner calls_;
  CallQueue& queue_;
  CallQueue& inspections_;
  const service::CryptoService& service_;
};

}  // namespace cryptoengine::rpc

#endif  // CRYPTO_ENGINE_RPC_SERVER_H_
