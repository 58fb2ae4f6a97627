/*
 * Checks the method groups against the contract's descriptor, then how authorization rules are
 * built and applied. The tests make a TLS config with MutualTLS, pass it to
 * CallerAuthorization::New and compare either the exact failure text or the decisions of the built
 * rules. Tables hold short method names, which Full turns into the full names that Check takes.
 */
#include "rpc/caller_authorization.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <set>

#include "rpc/contract_method.h"

namespace cryptoengine::rpc {
namespace {

// One sample caller for each kind of name. The prefix is part of each constant because the whole
// prefixed string is what gets matched.
constexpr char kChatAPI[] = "uri:spiffe://chat.example/ns/chat/sa/api";
constexpr char kIndexer[] = "dns:indexer.search.svc";
constexpr char kScanner[] = "cn:dlp-scanner";

std::string Full(const std::string& method) {
  return "qm_crypto_engine.CryptoEngineService/" + method;
}

// Both flags are on, so that New accepts the rules; a test that wants a refusal turns one off in
// its own config.
config::GRPCServerTLSConfig MutualTLS(
    std::vector<config::GRPCAuthorizationRule> rules) {
  config::GRPCServerTLSConfig tls;
  tls.IsEnabled = true;
  tls.RequireClientCert = true;
  tls.Authorization = std::move(rules);
  return tls;
}

TEST(MethodGroupsTest, EveryMethodOfTheContractIsInExactlyOneGroup) {
  // A multiset keeps duplicates: a method listed in two groups would count twice here but once in
  // the contract, and the comparison would fail. A set would hide it.
  std::multiset<std::string> grouped;
  for (const auto& [group, methods] : MethodGroups()) {
    grouped.insert(methods.begin(), methods.end());
  }
  std::multiset<std::string> contract;
  // The expected list comes from the descriptor, so a method added to the contract but to no group
  // fails here.
  const google::protobuf::ServiceDescriptor& service = ContractService();
  for (int i = 0; i < service.method_count(); ++i) {
    contract.insert(Full(service.method(i)->name()));
  }
  EXPECT_EQ(grouped, contract);
  std::set<std::string> names;
  for (const auto& [group, methods] : MethodGroups()) names.insert(group);
  // Configs refer to groups by these strings, so renaming one would make New refuse rules that
  // still use the old name.
  EXPECT_EQ(names, (std::set<std::string>{"files", "inspection", "keys",
                                          "search", "sessions", "text"}));
}

TEST(CallerAuthorizationTest, NoRulesNoChecks) {
  Result<std::unique_ptr<const CallerAuthorization>> none =
      CallerAuthorization::New(MutualTLS({}));
  ASSERT_TRUE(none.has_value()) << none.error().message();
  // Having no rules is a success that holds a null pointer, so a user of New must test the pointer
  // before calling Check.
  EXPECT_EQ(*none, nullptr);
}

TEST(CallerAuthorizationTest, BadRulesNameTheirKey) {
  const std::string key = "Listen.grpc.tls.authorization";
  config::GRPCServerTLSConfig without_client_certs =
      MutualTLS({{{kChatAPI}, {"text"}}});
  without_client_certs.RequireClientCert = false;
  config::GRPCServerTLSConfig plaintext = MutualTLS({{{kChatAPI}, {"text"}}});
  plaintext.IsEnabled = false;
  // The index in a key counts rules from zero: where the first rule is good and the second has no
  // callers, the key says [1]. One good entry does not excuse a bad one beside it, as "text" next
  // to "sesions" shows, and a method without its service name is unknown.
  const struct {
    config::GRPCServerTLSConfig tls;
    std::string want;
  } cases[] = {
      {without_client_certs,
       key + ": rules need isEnabled and requireClientCert"},
      {plaintext, key + ": rules need isEnabled and requireClientCert"},
      {MutualTLS({{{kChatAPI}, {"text"}}, {{}, {"keys"}}}),
       key + "[1].callers: empty"},
      {MutualTLS({{{kChatAPI}, {}}}), key + "[0].methods: empty"},
      {MutualTLS({{{"chat-api"}, {"text"}}}),
       key + "[0].callers: \"chat-api\" is not uri:, dns: or cn: and a name"},
      {MutualTLS({{{"uri:"}, {"text"}}}),
       key + "[0].callers: \"uri:\" is not uri:, dns: or cn: and a name"},
      {MutualTLS({{{kChatAPI}, {"text", "sesions"}}}),
       key + "[0].methods: unknown method or group \"sesions\""},
      {MutualTLS({{{kChatAPI}, {"CreateSession"}}}),
       key + "[0].methods: unknown method or group \"CreateSession\""},
      {MutualTLS({{{kChatAPI}, {"other.Service/CreateSession"}}}),
       key + "[0].methods: unknown method or group "
             "\"other.Service/CreateSession\""},
      {MutualTLS({{{kChatAPI}, {Full("CreateSessions")}}}),
       key + "[0].methods: unknown method or group \"" +
           Full("CreateSessions") + "\""},
  };
  for (const auto& c : cases) {
    Result<std::unique_ptr<const CallerAuthorization>> built =
        CallerAuthorization::New(c.tls);
    // Stops here on a value, since error() may be read only from a failed result.
    ASSERT_FALSE(built.has_value()) << c.want;
    EXPECT_EQ(built.error().message(), c.want);
  }
}

TEST(CallerAuthorizationTest, CallersCallOnlyWhatTheirRulesName) {
  // The scanner has two rules, one for InspectFile and one for InspectMessage and the keys group.
  // If the later rule replaced the earlier, InspectFile would be lost.
  Result<std::unique_ptr<const CallerAuthorization>> built =
      CallerAuthorization::New(MutualTLS({
          {{kChatAPI}, {"sessions", "text", "files", "keys"}},
          {{kIndexer, "cn:search-indexer"}, {"search", "keys"}},
          {{kScanner}, {Full("InspectFile")}},
          {{kScanner}, {Full("InspectMessage"), "keys"}},
      }));
  ASSERT_TRUE(built.has_value()) << built.error().message();
  // The first star opens the Result, the second the unique_ptr; the reference holds only while
  // `built` lives.
  const CallerAuthorization& rules = **built;
  const struct {
    std::vector<std::string> names;
    std::string method;
    bool allowed;
  } cases[] = {
      {{kChatAPI}, "ReEncryptTextToSession", true},
      {{kChatAPI, "dns:api.chat.svc"}, "ReEncryptFileStreamToSession", true},
      {{kChatAPI}, "TokenizeQuery", false},
      {{kChatAPI}, "InspectFile", false},
      // Any of the caller's names will do.
      {{"uri:spiffe://chat.example/ns/search/sa/indexer", kIndexer},
       "BuildTsvector",
       true},
      {{"cn:search-indexer"}, "PrepareSearchResults", true},
      {{kIndexer}, "ReEncryptTextToSession", false},
      // Rules for the same caller add up.
      {{kScanner}, "InspectFile", true},
      {{kScanner}, "InspectMessage", true},
      {{kScanner}, "GetEncryptionKeyID", true},
      {{kScanner}, "CreateSession", false},
      // Names match exactly: their kind and letter case included.
      {{"dns:dlp-scanner"}, "InspectFile", false},
      {{"uri:SPIFFE://chat.example/ns/chat/sa/api"},
       "ReEncryptTextToSession",
       false},
      {{"uri:spiffe://chat.example/ns/chat/sa/api/"},
       "ReEncryptTextToSession",
       false},
      {{}, "GetEncryptionKeyID", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const CallerAuthorization::Decision decision =
        rules.Check(c.names, Full(c.method));
    // The first name is reported even when another one matched: the indexer is let in by its DNS
    // name but shown under its URI. The empty list is handled first because front() on it is
    // undefined.
    const std::string name = c.names.empty() ? "(unnamed)" : c.names.front();
    EXPECT_EQ(decision.name, name);
    if (c.allowed) {
      EXPECT_TRUE(decision.status.ok()) << decision.status.error_message();
    } else {
      EXPECT_EQ(decision.status.error_code(),
                grpc::StatusCode::PERMISSION_DENIED);
      // A caller without names gets "caller (unnamed) may not call
      // qm_crypto_engine.CryptoEngineService/GetEncryptionKeyID".
      EXPECT_EQ(decision.status.error_message(),
                "caller " + name + " may not call " + Full(c.method));
    }
  }
}

}  // namespace
}  // namespace cryptoengine::rpc
