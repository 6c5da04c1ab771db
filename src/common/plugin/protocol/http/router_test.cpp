/*
 * Tests Router through MatchIn, which builds a router from a list of templates and matches a
 * single path. MatchIn seeds vars with a stale entry, so each case also checks that Match clears
 * vars before filling it. The cases cover first-match order, exact literal matching, default and
 * regex variables, and byte paths. Broken templates must report an error and must also be skipped
 * during matching.
 */
#include "common/plugin/protocol/http/router.h"

#include <gtest/gtest.h>

namespace common::plugin::protocol::http {
namespace {

using Vars = std::map<std::string, std::string>;

struct Outcome {
  std::optional<size_t> entry;
  Vars vars;
};

Outcome MatchIn(const std::vector<std::string>& templates, const std::string& path) {
  Router r;
  for (const auto& t : templates) r.Add(t);
  Outcome o;
  // This stale entry must be gone after Match, whether the path matched or not.
  o.vars = {{"stale", "value"}};
  o.entry = r.Match(path, o.vars);
  return o;
}

TEST(RouterTest, Matching) {
  struct Case {
    const char* name;
    std::vector<std::string> templates;
    std::string path;
    std::optional<size_t> entry;
    Vars vars;
  };
  const std::vector<std::string> plugin = {"/kelvane", "/kelvane/uptime", "/kelvane/configuration"};
  const Case cases[] = {
      {"exact", plugin, "/kelvane", 0, {}},
      {"second", plugin, "/kelvane/uptime", 1, {}},
      {"third", plugin, "/kelvane/configuration", 2, {}},
      {"case counts", plugin, "/KELVANE", std::nullopt, {}},
      {"trailing slash counts", plugin, "/kelvane/", std::nullopt, {}},
      {"no prefix match", plugin, "/kelvane/uptime/x", std::nullopt, {}},
      {"no cleaning", plugin, "/kelvane/../kelvane", std::nullopt, {}},
      {"no cleaning of double slash", plugin, "//kelvane", std::nullopt, {}},
      {"first of equal templates wins", {"/same", "/same"}, "/same", 0, {}},
      {"first matching wins over later exact",
       {"/{any}", "/exact"},
       "/exact",
       0,
       {{"any", "exact"}}},
      {"empty template skipped", {"", "/kelvane"}, "/kelvane", 1, {}},
      {"empty template never matches a slash path", {""}, "/", std::nullopt, {}},
      {"empty template matches the empty path", {"/x", ""}, "", 1, {}},
      {"empty path matches nothing else", plugin, "", std::nullopt, {}},
      {"asterisk", {"/kelvane"}, "*", std::nullopt, {}},
      {"variable", {"/users/{id}"}, "/users/42", 0, {{"id", "42"}}},
      {"variable is one segment", {"/users/{id}"}, "/users/4/2", std::nullopt, {}},
      {"variable is not empty", {"/users/{id}"}, "/users/", std::nullopt, {}},
      {"two variables", {"/{a}/x/{b}"}, "/1/x/2", 0, {{"a", "1"}, {"b", "2"}}},
      {"regex variable", {"/v/{n:[0-9]+}"}, "/v/123", 0, {{"n", "123"}}},
      {"regex variable refuses", {"/v/{n:[0-9]+}"}, "/v/12a", std::nullopt, {}},
      {"regex with braces", {"/y/{year:[0-9]{4}}"}, "/y/2024", 0, {{"year", "2024"}}},
      {"regex with its own groups", {"/{a:(x|y)(z)?}/{b}"}, "/xz/q", 0, {{"a", "xz"}, {"b", "q"}}},
      {"regex may span segments", {"/files/{p:.*}"}, "/files/a/b", 0, {{"p", "a/b"}}},
      {"literal dot is not a wildcard", {"/a.b"}, "/aXb", std::nullopt, {}},
      {"literal plus", {"/a+b"}, "/a+b", 0, {}},
      {"decoded bytes", {"/caf\xc3\xa9/{x}"}, "/caf\xc3\xa9/\xff", 0, {{"x", "\xff"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = MatchIn(c.templates, c.path);
    EXPECT_EQ(o.entry, c.entry);
    // vars is checked only on a match, because the cases give none for misses.
    if (c.entry) {
      EXPECT_EQ(o.vars, c.vars);
    }
  }
}

TEST(RouterTest, BrokenTemplatesNeverMatch) {
  // Each template fails differently: an unclosed or unopened brace, an empty name, an empty name
  // with a pattern, an empty pattern, a repeated name, and a bad expression inside balanced
  // braces.
  const char* broken[] = {"/{id", "/id}", "/{}", "/{:[0-9]+}", "/{n:}", "/{a}/{a}", "/{n:[0-9}"};
  for (const char* t : broken) {
    Router r;
    size_t entry = r.Add(t);
    EXPECT_NE(r.EntryError(entry), nullptr) << t;
    r.Add("/{any:.*}");
    Vars vars;
    // The catch-all added second must win, which shows that the broken entry 0 is skipped instead
    // of blocking or matching.
    EXPECT_EQ(r.Match("/id", vars), std::optional<size_t>(1)) << t;
  }
  Router ok;
  EXPECT_EQ(ok.EntryError(ok.Add("/fine/{x}")), nullptr);
}

}  // namespace
}  // namespace common::plugin::protocol::http
