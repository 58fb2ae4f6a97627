// Copies between the contract's messages and the crypto service's records.
#ifndef CRYPTO_ENGINE_RPC_CONVERTERS_H_
#define CRYPTO_ENGINE_RPC_CONVERTERS_H_

#include <optional>
#include <string>
#include <vector>

#include "proto/grpc/crypto_engine_service.pb.h"
#include "service/compare.h"
#include "service/search.h"
#include "service/session.h"
#include "service/text.h"

namespace cryptoengine::rpc {

// A repeated JSON path field as a list.
std::vector<std::string> Paths(
    const google::protobuf::RepeatedPtrField<std::string>& paths);

// The five fields one to one; an absent message is no session.
std::optional<service::Session> SessionFromProto(
    bool present, const qm_crypto_engine::Session& message);
void SessionToProto(const service::Session& session,
                    qm_crypto_engine::Session* message);

// One pair per entry; an entry without a pair message gives two empty texts.
service::CompareEncryptedRequest CompareRequestFromProto(
    const qm_crypto_engine::CompareEncryptedRequest& message);

// SPELLING and WORDS pass through; every other number is unspecified.
service::TsqueryType TsqueryTypeFromProto(int type);

std::vector<service::EncryptedMessage> MessagesFromProto(
    const qm_crypto_engine::PrepareSearchResultsRequest& message);
void SearchResultToProto(const service::SearchResultItem& item,
                         qm_crypto_engine::SearchResultItem* message);

void ReportToProto(const service::ValidationReport& report,
                   qm_crypto_engine::ValidationReport* message);

// Sets `validation_report` of the response `message` from `report`; none
// leaves it absent.
template <typename Message>
void SetValidationReport(const std::optional<service::ValidationReport>& report,
                         Message* message) {
  if (report) ReportToProto(*report, message->mutable_validation_report());
}

}  // namespace cryptoengine::rpc

#endif  // CRYPTO_ENGINE_RPC_CONVERTERS_H_
