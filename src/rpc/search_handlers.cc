// Handlers of the search operations: TokenizeQuery, TokenizeContent,
// BuildTsquery, BuildTsvector, PrepareSearchResults.
#include "observability/spans.h"
#include "rpc/converters.h"
#include "rpc/errors.h"
#include "rpc/server.h"

namespace cryptoengine::rpc {

namespace spans = observability::spans;

grpc::Status Server::TokenizeQuery(grpc::ServerContext* context,
                                   const pb::TokenizeQueryRequest* request,
                                   pb::TokenizeResponse* response) {
  return calls_.Unary(context, "TokenizeQuery", [&](const CallContext& call) {
    spans::ScopedSpan span = spans::Start(call);
    Result<std::vector<std::string>> tokens =
        service_.TokenizeQuery(span.context(), request->query());
    if (!tokens) return newError(tokens.error());
    response->mutable_tokens()->Assign(tokens->begin(), tokens->end());
    return grpc::Status::OK;
  });
}

grpc::Status Server::TokenizeContent(grpc::ServerContext* context,
                                     const pb::TokenizeContentRequest* request,
                                     pb::TokenizeResponse* response) {
  return calls_.Unary(context, "TokenizeContent", [&](const CallContext& call) {
    spans::ScopedSpan span = spans::Start(call);
    Result<std::vector<std::string>> tokens = service_.TokenizeContent(
        span.context(), request->data(), Paths(request->json_paths()));
    if (!tokens) return newError(tokens.error());
    response->mutable_tokens()->Assign(tokens->begin(), tokens->end());
    return grpc::Status::OK;
  });
}

grpc::Status Server::BuildTsquery(grpc::ServerContext* context,
                                  const pb::BuildTsqueryRequest* request,
                                  pb::BuildTsqueryResponse* response) {
  return calls_.Unary(context, "BuildTsquery", [&](const CallContext& call) {
    spans::ScopedSpan span = spans::Start(call);
    Result<service::TsqueryResult> result = service_.BuildTsquery(
        span.context(), TsqueryTypeFromProto(request->type()),
        request->query());
    if (!result) return newError(result.error());
    response->set_tsquery(std::move(result->Tsquery));
    return grpc::Status::OK;
  });
}

grpc::Status Server::BuildTsvector(grpc::ServerContext* context,
                                   const pb::BuildTsvectorRequest* request,
                                   pb::BuildTsvectorResponse* response) {
  return calls_.Unary(context, "BuildTsvector", [&](const CallContext& call) {
    spans::ScopedSpan span = spans::Start(call);
    Result<std::string> tsvector = service_.BuildTsvector(
        span.context(), TsqueryTypeFromProto(request->type()), request->data(),
        Paths(request->json_paths()));
    if (!tsvector) return newError(tsvector.error());
    response->set_tsvector(std::move(*tsvector));
    return grpc::Status::OK;
  });
}

grpc::Status Server::PrepareSearchResults(
    grpc::ServerContext* context,
    const pb::PrepareSearchResultsRequest* request,
    pb::PrepareSearchResultsResponse* response) {
  return calls_.Unary(
      context, "PrepareSearchResults", [&](const CallContext& call) {
        spans::ScopedSpan span = spans::Start(call);
        Result<std::vector<service::SearchResultItem>> items =
            service_.PrepareSearchResults(span.context(), request->query(),
                                          MessagesFromProto(*request));
        if (!items) return newError(items.error());
        for (const service::SearchResultItem& item : *items) {
          SearchResultToProto(item, response->add_results());
        }
        return grpc::Status::OK;
      });
}

}  // namespace cryptoengine::rpc
