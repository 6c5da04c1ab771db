#include "common/plugin/protocol/http/router.h"

#include <re2/re2.h>

#include <set>

#include "common/runtime/util/format.h"

namespace common::plugin::protocol::http {

using runtime::util::Errorf;

struct Router::Entry {
  // A template without variables is compared as text: no expression is
  // compiled for it on a request's start-up path.
  std::optional<std::string> literal;
  std::unique_ptr<RE2> regex;  // null when literal or when the template could not be compiled
  // Variable names with the capturing group that holds each value.
  std::vector<std::pair<std::string, int>> vars;
  exception::Error err;
};

namespace {

// Index just past the brace that closes the one at open, counting nested
// braces inside a variable's expression; npos when unbalanced.
size_t ClosingBrace(std::string_view tmpl, size_t open) {
  int level = 0;
  for (size_t i = open; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{') ++level;
    if (tmpl[i] == '}' && --level == 0) return i + 1;
  }
  return std::string_view::npos;
}

// Paths are matched as bytes: a decoded path may hold any byte, and a
// variable must still match it. Template literals are compared byte for byte.
RE2::Options ByteOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

void Compile(std::string_view tmpl, Router::Entry& e) {
  if (tmpl.find_first_of("{}") == std::string_view::npos) {
    e.literal = std::string(tmpl);
    return;
  }
  std::string pattern;
  std::set<std::string> names;
  int group = 1;
  size_t pos = 0;
  while (pos < tmpl.size()) {
    size_t open = tmpl.find_first_of("{}", pos);
    if (open == std::string_view::npos) open = tmpl.size();
    pattern += RE2::QuoteMeta(re2::StringPiece(tmpl.data() + pos, open - pos));
    if (open == tmpl.size()) break;
    size_t close = tmpl[open] == '{' ? ClosingBrace(tmpl, open) : std::string_view::npos;
    if (close == std::string_view::npos) {
      e.err = Errorf("unbalanced braces in path template \"%s\"", {tmpl});
      return;
    }
    std::string_view inner = tmpl.substr(open + 1, close - open - 2);
    size_t colon = inner.find(':');
    std::string name(inner.substr(0, colon));
    std::string expr =
        colon == std::string_view::npos ? "[^/]+" : std::string(inner.substr(colon + 1));
    if (name.empty() || expr.empty()) {
      e.err = Errorf("missing name or pattern in path template \"%s\"", {tmpl});
      return;
    }
    if (!names.insert(name).second) {
      e.err = Errorf("variable \"%s\" repeated in path template \"%s\"", {name, tmpl});
      return;
    }
    RE2 part(expr, ByteOptions());
    if (!part.ok()) {
      e.err =
          Errorf("bad expression \"%s\" in path template \"%s\": %s", {expr, tmpl, part.error()});
      return;
    }
    e.vars.emplace_back(name, group);
    group += 1 + part.NumberOfCapturingGroups();
    pattern += "(" + expr + ")";
    pos = close;
  }
  auto re = std::make_unique<RE2>(pattern, ByteOptions());
  if (!re->ok()) {
    e.err = Errorf("bad path template \"%s\": %s", {tmpl, re->error()});
    return;
  }
  e.regex = std::move(re);
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;

size_t Router::Add(std::string_view path_template) {
  auto e = std::make_unique<Entry>();
  Compile(path_template, *e);
  entries_.push_back(std::move(e));
  return entries_.size() - 1;
}

std::optional<size_t> Router::Match(std::string_view path,
                                    std::map<std::string, std::string>& vars) const {
  vars.clear();
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = *entries_[i];
    if (e.literal) {
      if (*e.literal == path) return i;
      continue;
    }
    if (!e.regex) continue;
    std::vector<re2::StringPiece> groups(static_cast<size_t>(e.regex->NumberOfCapturingGroups()) +
                                         1);
    if (!e.regex->Match(re2::StringPiece(path.data(), path.size()), 0, path.size(),
                        RE2::ANCHOR_BOTH, groups.data(), static_cast<int>(groups.size()))) {
      continue;
    }
    for (const auto& [name, index] : e.vars) {
      const re2::StringPiece& g = groups[static_cast<size_t>(index)];
      vars[name] = std::string(g.data() ? g.data() : "", g.size());
    }
    return i;
  }
  return std::nullopt;
}

exception::Error Router::EntryError(size_t entry) const {
  return entry < entries_.size() ? entries_[entry]->err : nullptr;
}

}  // namespace common::plugin::protocol::http
