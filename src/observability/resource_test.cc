/*
 * Compares whole Resource maps with the expected ones, first for lists parsed from the environment
 * values and then for tags merged over them.
 */
#include "observability/resource.h"

#include <gtest/gtest.h>

namespace cryptoengine::observability {
namespace {

TEST(ResourceTest, ReadsTheEnvironmentVariables) {
  struct Case {
    const char* attributes;
    const char* service_name;
    Resource want;
  };
  // In the long list, broken has no equals sign, =x has no key, %zz is not hex and %4 is cut
  // short; d=ok shows that parsing goes on after them. Other rows show that the last duplicate and
  // the service name variable win.
  const Case cases[] = {
      {nullptr, nullptr, {}},
      {"", "", {}},
      {"a=1,b=2", nullptr, {{"a", "1"}, {"b", "2"}}},
      {" a = 1 , b=two words ", nullptr, {{"a", "1"}, {"b", "two words"}}},
      {"k%3D=v%2C1", nullptr, {{"k=", "v,1"}}},
      {"a=1,broken,=x,b=%zz,c=%4,d=ok", nullptr, {{"a", "1"}, {"d", "ok"}}},
      {"a=1,a=2", nullptr, {{"a", "2"}}},
      {"service.name=from-list", nullptr, {{"service.name", "from-list"}}},
      {"service.name=from-list", "from-var", {{"service.name", "from-var"}}},
      {nullptr, "svc", {{"service.name", "svc"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResourceFromEnvironment(c.attributes, c.service_name), c.want)
        << (c.attributes ? c.attributes : "(unset)");
  }
}

TEST(ResourceTest, TagsWinOverTheEnvironment) {
  const Resource merged = MergeResource(
      ResourceFromEnvironment("service.name=env,host.name=h1", nullptr),
      {{"service.name", "tag"}, {"service.environment", "prod"}});
  EXPECT_EQ(merged, (Resource{{"host.name", "h1"},
                              {"service.environment", "prod"},
                              {"service.name", "tag"}}));
}

}  // namespace
}  // namespace cryptoengine::observability
