/*
 * Decides which callers may make which calls, from the rules in the server's TLS configuration.
 * New checks the rules once and expands them into a map from full method name to the caller names
 * allowed; Check then needs only a lookup per call. The names come from the client's certificate,
 * and one allowed name is enough. Once rules exist, whatever they do not allow is denied,
 * including a method that no rule mentions.
 */
#include "rpc/caller_authorization.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <grpc/grpc_security_constants.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/quote.h"
#include "rpc/contract_method.h"

namespace cryptoengine::rpc {
namespace {

// Starts each configuration error, which then gives the rule's index, as in
// "Listen.grpc.tls.authorization[0].callers: empty".
constexpr char kKey[] = "Listen.grpc.tls.authorization";

// The group of each method of the contract, by its name.
constexpr std::pair<const char*, const char*> kGroupOfMethod[] = {
    {"CreateSession", "sessions"},
    {"ReEncryptTextToSession", "text"},
    {"EncryptTextToPersistent", "text"},
    {"ReEncryptTextToPersistent", "text"},
    {"CompareEncrypted", "text"},
    {"ValidateEncryptedText", "text"},
    {"CalculateInitialsToPersistent", "text"},
    {"ReEncryptFileToSession", "files"},
    {"EncryptFileToPersistent", "files"},
    {"ReEncryptFileToPersistent", "files"},
    {"ReEncryptFileStreamToSession", "files"},
    {"EncryptFileStreamToPersistent", "files"},
    {"ReEncryptFileStreamToPersistent", "files"},
    {"TokenizeQuery", "search"},
    {"TokenizeContent", "search"},
    {"BuildTsquery", "search"},
    {"BuildTsvector", "search"},
    {"PrepareSearchResults", "search"},
    {"InspectMessage", "inspection"},
    {"InspectFile", "inspection"},
    {"GetEncryptionKeyID", "keys"},
};

// The prefix must be followed by at least one character: "cn:a" passes, "cn:" does not. The rest
// of the name is not checked.
bool IsCallerName(std::string_view name) {
  for (std::string_view kind : {"uri:", "dns:", "cn:"}) {
    if (name.starts_with(kind) && name.size() > kind.size()) return true;
  }
  return false;
}

// The full names `entry` stands for: its group's methods, or the method it
// names; none when it is neither.
std::vector<std::string> MethodsOf(std::string_view entry) {
  const auto& groups = MethodGroups();
  if (auto group = groups.find(entry); group != groups.end()) {
    return group->second;
  }
  const google::protobuf::ServiceDescriptor& service = ContractService();
  const std::string prefix = service.full_name() + "/";
  // Only the full "package.Service/Method" form counts, so a bare "CreateSession" yields nothing
  // and New rejects the rule.
  if (entry.starts_with(prefix) &&
      service.FindMethodByName(std::string(entry.substr(prefix.size())))) {
    return {std::string(entry)};
  }
  return {};
}

}  // namespace

const std::map<std::string, std::vector<std::string>, std::less<>>&
MethodGroups() {
  // Built on first use and never deleted, so references to it stay valid until the process ends.
  static const auto* groups = [] {
    auto* out =
        new std::map<std::string, std::vector<std::string>, std::less<>>;
    const google::protobuf::ServiceDescriptor& service = ContractService();
    for (const auto& [method, group] : kGroupOfMethod) {
      // A table row that does not match the contract stops the process at first use. A method
      // added to the contract needs a row to belong to a group; without one, a rule can reach it
      // only by its full name.
      if (service.FindMethodByName(method) == nullptr) {
        std::fprintf(stderr, "the contract has no method %s\n", method);
        std::abort();
      }
      (*out)[group].push_back(service.full_name() + "/" + method);
    }
    return out;
  }();
  return *groups;
}

Result<std::unique_ptr<const CallerAuthorization>> CallerAuthorization::New(
    const config::GRPCServerTLSConfig& tls) {
  // Success with a null pointer, which CallRunner takes to mean that every caller may call every
  // method.
  if (tls.Authorization.empty()) return nullptr;
  // Rules match names from a client certificate, so they need TLS that demands one.
  if (!tls.IsEnabled || !tls.RequireClientCert) {
    return Fail(
        fmt::format("{}: rules need isEnabled and requireClientCert", kKey));
  }
  std::map<std::string, Names, std::less<>> allowed;
  for (size_t i = 0; i < tls.Authorization.size(); ++i) {
    const config::GRPCAuthorizationRule& rule = tls.Authorization[i];
    const std::string callers_key = fmt::format("{}[{}].callers", kKey, i);
    const std::string methods_key = fmt::format("{}[{}].methods", kKey, i);
    if (rule.Callers.empty()) return Fail(callers_key + ": empty");
    if (rule.Methods.empty()) return Fail(methods_key + ": empty");
    for (const std::string& caller : rule.Callers) {
      if (!IsCallerName(caller)) {
        return Fail(fmt::format("{}: {} is not uri:, dns: or cn: and a name",
                                callers_key, Quote(caller)));
      }
    }
    for (const std::string& entry : rule.Methods) {
      const std::vector<std::string> methods = MethodsOf(entry);
      if (methods.empty()) {
        return Fail(fmt::format("{}: unknown method or group {}", methods_key,
                                Quote(entry)));
      }
      for (const std::string& method : methods) {
        // Rules add up: if one lets "cn:a" call a method and another lets "cn:b", both may call
        // it. No rule takes a permission away.
        allowed[method].insert(rule.Callers.begin(), rule.Callers.end());
      }
    }
  }
  return std::unique_ptr<const CallerAuthorization>(
      new CallerAuthorization(std::move(allowed)));
}

// The decision carries the first name even when a later one matched: with names "uri:a" and "cn:b"
// and only "cn:b" allowed, the call may run and is reported as "uri:a".
CallerAuthorization::Decision CallerAuthorization::Check(
    const std::vector<std::string>& names, std::string_view method) const {
  Decision decision{names.empty() ? "(unnamed)" : names.front(),
                    grpc::Status::OK};
  if (auto callers = allowed_.find(method); callers != allowed_.end()) {
    for (const std::string& name : names) {
      if (callers->second.contains(name)) return decision;
    }
  }
  decision.status = grpc::Status(
      grpc::StatusCode::PERMISSION_DENIED,
      fmt::format("caller {} may not call {}", decision.name, method));
  return decision;
}

CallerAuthorization::Decision CallerAuthorization::Check(
    const grpc::ServerContextBase& call, std::string_view method) const {
  // Held for the whole check because the certificate text read below points into it.
  const std::shared_ptr<const grpc::AuthContext> auth = call.auth_context();
  if (auth != nullptr) {
    const std::vector<grpc::string_ref> pem =
        auth->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME);
    if (!pem.empty()) {
      return Check(*names_of_certificates_.Get(std::string_view(
                       pem.front().data(), pem.front().size())),
                   method);
    }
  }
  // Without a certificate there are no names to match, so the call is denied as "(unnamed)".
  return Check(std::vector<std::string>(), method);
}

}  // namespace cryptoengine::rpc
