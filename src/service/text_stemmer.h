// The crypto service's Stemmer, backed by the text-analysis stemming
// service (Russian chain, see textsearch/stemming_service.h).
#ifndef CRYPTO_ENGINE_SERVICE_TEXT_STEMMER_H_
#define CRYPTO_ENGINE_SERVICE_TEXT_STEMMER_H_

#include <memory>

#include "common/error.h"
#include "service/stemmer.h"

namespace cryptoengine::service {

// Builds the stemming service once; the result is immutable and may be
// shared by any number of threads.
// Failure: "failed to init analyzer: <cause>".
Result<std::shared_ptr<const Stemmer>> NewTextStemmer();

}  // namespace cryptoengine::service

#endif  // CRYPTO_ENGINE_SERVICE_TEXT_STEMMER_H_
