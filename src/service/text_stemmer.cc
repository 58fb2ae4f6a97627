/*
 * Adapts the text-analysis stemming service to the interface the crypto service depends on.
 * `NewTextStemmer` builds the underlying service and hands it to an adapter, which forwards each
 * call and returns its result or error unchanged.
 */
#include "service/text_stemmer.h"

#include "textsearch/stemming_service.h"

namespace cryptoengine::service {
namespace {

class TextStemmer final : public Stemmer {
 public:
  explicit TextStemmer(std::unique_ptr<textsearch::StemmingService> stemming)
      : stemming_(std::move(stemming)) {}

  Status ForEachToken(const CallContext& ctx, std::string_view text,
                      const TokenSink& each) const override {
    return stemming_->ForEachToken(ctx, text, each);
  }

  Result<std::optional<std::string>> NormalizeToken(
      std::string_view token) const override {
    return stemming_->NormalizeToken(token);
  }

 private:
  // Owned by the adapter, so it lives as long as the last shared pointer to it.
  const std::unique_ptr<const textsearch::StemmingService> stemming_;
};

}  // namespace

Result<std::shared_ptr<const Stemmer>> NewTextStemmer() {
  Result<std::unique_ptr<textsearch::StemmingService>> stemming =
      textsearch::StemmingService::New();
  // Returns before an adapter is made, since its methods use `stemming_` without a null check.
  if (!stemming) return std::unexpected(stemming.error());
  return std::make_shared<const TextStemmer>(std::move(*stemming));
}

}  // namespace cryptoengine::service
