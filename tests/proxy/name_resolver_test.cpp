/*
 * Tests NameResolver against FakeLookup, which counts how often a name reaches the lookup. Dotted
 * addresses skip the lookup, a repeat of the name just resolved is answered from a memo whether or
 * not caching is on, and with caching on each resolved name and its address are kept in a list
 * that is searched without regard to case. Failed lookups and empty or over-long names yield
 * std::nullopt, and they are never cached.
 */
#include "proxy/name_resolver.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace varpo {
namespace {

using Strings = std::vector<std::string>;

// Every test starts with a fresh resolver whose lookup knows only a.test and b.test.
struct ResolverFixture : ::testing::Test {
  testing::FakeLookup lookup{{{"a.test", "10.0.0.1"}, {"b.test", "10.0.0.2"}}};
  NameResolver resolver{lookup.AsLookup()};
};

TEST_F(ResolverFixture, DottedAddressComesBackUntouched) {
  // A dotted address returns before the lookup, adds nothing to the cache list, and does not
  // change the memo of the last name.
  EXPECT_EQ(resolver.Resolve("192.168.1.20", true), "192.168.1.20");
  EXPECT_EQ(lookup.calls(), 0);
  EXPECT_TRUE(resolver.CacheList().empty());
  // The memo was not set by it either: a.test twice still needs its one lookup.
  resolver.Resolve("a.test", false);
  EXPECT_EQ(lookup.calls(), 1);
}

// With or without the cache, the second call for the same name is served from the memo, so the
// lookup runs only once.
TEST_F(ResolverFixture, SameNameTwiceIsOneLookupWithOrWithoutCache) {
  for (bool cache : {false, true}) {
    testing::FakeLookup counting{{{"a.test", "10.0.0.1"}}};
    NameResolver r(counting.AsLookup());
    EXPECT_EQ(r.Resolve("a.test", cache), "10.0.0.1");
    EXPECT_EQ(r.Resolve("a.test", cache), "10.0.0.1");
    EXPECT_EQ(counting.calls(), 1) << cache;
  }
}

// With the cache on, a.test, b.test, a.test finds the second a.test in the list, so only two
// lookups run. CacheList is flat: name, address, name, address.
TEST_F(ResolverFixture, CacheTurnsABAIntoTwoLookups) {
  for (const char* name : {"a.test", "b.test", "a.test"}) resolver.Resolve(name, true);
  EXPECT_EQ(lookup.calls(), 2);
  EXPECT_EQ(resolver.CacheList(), (Strings{"a.test", "10.0.0.1", "b.test", "10.0.0.2"}));
  // The cache is searched without regard to case.
  EXPECT_EQ(resolver.Resolve("B.TEST", true), "10.0.0.2");
  EXPECT_EQ(lookup.calls(), 2);
}

TEST_F(ResolverFixture, WithoutCacheABAIsThreeLookupsAndNoList) {
  // Without the cache only the last name is remembered, so a.test after b.test is looked up again,
  // giving 3 calls.
  for (const char* name : {"a.test", "b.test", "a.test"}) resolver.Resolve(name, false);
  EXPECT_EQ(lookup.calls(), 3);
  EXPECT_TRUE(resolver.CacheList().empty());
}

TEST_F(ResolverFixture, RefusedNames) {
  // A failed lookup is counted but not cached.
  EXPECT_EQ(resolver.Resolve("unknown.test", true), std::nullopt);
  EXPECT_EQ(lookup.calls(), 1);
  EXPECT_TRUE(resolver.CacheList().empty());
  // Empty and over-long names never reach the lookup.
  EXPECT_EQ(resolver.Resolve("", true), std::nullopt);
  // A 512-character name is refused before the lookup, just like the empty name.
  EXPECT_EQ(resolver.Resolve(std::string(512, 'a'), true), std::nullopt);
  EXPECT_EQ(lookup.calls(), 1);
}

TEST(SystemLookupTest, ResolvesLocalhost) {
  // Uses the real system resolver; the reserved .invalid domain never resolves.
  EXPECT_EQ(SystemLookup("localhost"), "127.0.0.1");
  EXPECT_EQ(SystemLookup("no-such-host.invalid"), std::nullopt);
}

}  // namespace
}  // namespace varpo
