// Handlers of the search operations: TokenizeQuery, TokenizeContent,
// BuildTsquery, BuildTsvector, PrepareSearchResults.
#include "rpc/converters.h"
#include "rpc/server.h"

namespace cryptoengine::rpc {
namespace {

// Takes the tokens by value so that the move iterators can hand each string over instead of
// copying it. Assign replaces what the field held and keeps the order: {"a", "b"} becomes two
// entries, "a" first.
void TokensToProto(std::vector<std::string> tokens, pb::TokenizeResponse& out) {
  out.mutable_tokens()->Assign(std::make_move_iterator(tokens.begin()),
                               std::make_move_iterator(tokens.end()));
}

}  // namespace

Server::Reactor* Server::TokenizeQuery(Context* context,
                                       const pb::TokenizeQueryRequest* request,
                                       pb::TokenizeResponse* response) {
  // TokensToProto already has the shape Serve expects of a response conversion, so it is passed as
  // it is.
  return Serve(
      queue_, context, request, response,
      [this](const CallContext& ctx, const pb::TokenizeQueryRequest& in) {
        return service_.TokenizeQuery(ctx, in.query());
      },
      TokensToProto);
}

// Differs from TokenizeQuery in that the content comes with JSON paths and the result is a struct
// around the tokens.
Server::Reactor* Server::TokenizeContent(
    Context* context, const pb::TokenizeContentRequest* request,
    pb::TokenizeResponse* response) {
  return Serve(
      queue_, context, request, response,
      [this](const CallContext& ctx, const pb::TokenizeContentRequest& in) {
        return service_.TokenizeContent(ctx, in.data(), Paths(in.json_paths()));
      },
      [](service::TokenizeContentResult result, pb::TokenizeResponse& out) {
        // Moving the tokens out loses nothing: Serve has already looked at the outcome for a stub
        // count before it calls this conversion.
        TokensToProto(std::move(result.Tokens), out);
      });
}

// Runs on queue_. A failed service call skips the conversion below, so the response is then left
// unfilled and the client gets the status from newError.
Server::Reactor* Server::BuildTsquery(Context* context,
                                      const pb::BuildTsqueryRequest* request,
                                      pb::BuildTsqueryResponse* response) {
  return Serve(
      queue_, context, request, response,
      [this](const CallContext& ctx, const pb::BuildTsqueryRequest& in) {
        // BuildTsvector uses the same type converter, so one proto type value selects the same
        // service type for queries and for vectors.
        return service_.BuildTsquery(ctx, TsqueryTypeFromProto(in.type()),
                                     in.query());
      },
      [](service::TsqueryResult result, pb::BuildTsqueryResponse& out) {
        out.set_tsquery(std::move(result.Tsquery));
      });
}

// The counterpart of BuildTsquery for stored content, which is why it passes data and JSON paths
// instead of a query.
Server::Reactor* Server::BuildTsvector(Context* context,
                                       const pb::BuildTsvectorRequest* request,
                                       pb::BuildTsvectorResponse* response) {
  return Serve(
      queue_, context, request, response,
      [this](const CallContext& ctx, const pb::BuildTsvectorRequest& in) {
        return service_.BuildTsvector(ctx, TsqueryTypeFromProto(in.type()),
                                      in.data(), Paths(in.json_paths()));
      },
      [](service::TsvectorResult result, pb::BuildTsvectorResponse& out) {
        out.set_tsvector(std::move(result.Tsvector));
      });
}

Server::Reactor* Server::PrepareSearchResults(
    Context* context, const pb::PrepareSearchResultsRequest* request,
    pb::PrepareSearchResultsResponse* response) {
  return Serve(
      queue_, context, request, response,
      [this](const CallContext& ctx,
             const pb::PrepareSearchResultsRequest& in) {
        // MessagesFromProto gets the whole request rather than one field, and the query is passed
        // separately.
        return service_.PrepareSearchResults(ctx, in.query(),
                                             MessagesFromProto(in));
      },
      [](std::vector<service::SearchResultItem> items,
         pb::PrepareSearchResultsResponse& out) {
        // Writes one result per item in the order the service returned them: three items give
        // three results. An empty list leaves the response empty and the call still succeeds.
        for (const service::SearchResultItem& item : items) {
          // add_results() appends an empty entry and returns a pointer to it, so the converter
          // fills it in place without a temporary message.
          SearchResultToProto(item, out.add_results());
        }
      });
}

}  // namespace cryptoengine::rpc
