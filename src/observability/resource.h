// The resource that every exported span describes: attributes from the
// standard environment variables, overridden by the tracer's own tags.
//
//   OTEL_RESOURCE_ATTRIBUTES  "key1=value1,key2=value2", keys and values
//                             percent-decoded and trimmed; malformed
//                             entries are skipped
//   OTEL_SERVICE_NAME         service.name, over the one in the list above
#ifndef CRYPTO_ENGINE_OBSERVABILITY_RESOURCE_H_
#define CRYPTO_ENGINE_OBSERVABILITY_RESOURCE_H_

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cryptoengine::observability {

// Attribute key -> value, ordered by key.
using Resource = std::map<std::string, std::string, std::less<>>;

// The resource described by the two variables' values (null when unset).
Resource ResourceFromEnvironment(const char* resource_attributes,
                                 const char* service_name);

// `base` with every tag set over it: tags win on a conflict.
Resource MergeResource(
    Resource base,
    const std::vector<std::pair<std::string, std::string>>& tags);

}  // namespace cryptoengine::observability

#endif  // CRYPTO_ENGINE_OBSERVABILITY_RESOURCE_H_
