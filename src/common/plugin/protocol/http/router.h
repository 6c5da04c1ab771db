#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/exception/error.h"

namespace common::plugin::protocol::http {

// An ordered list of path templates; the first template that matches a whole
// path wins. A template is literal text with variables: "{name}" matches one
// non-empty segment (no "/"), "{name:regex}" matches the regular expression.
// Matching is exact: letter case and a trailing "/" count, nothing is cleaned,
// and an empty template matches only the empty path.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a template behind those already held and returns its entry number.
  // A template that cannot be compiled (unbalanced braces, a variable without
  // a name, a repeated name, a bad expression) is kept but never matches;
  // EntryError tells why.
  size_t Add(std::string_view path_template);

  // The first entry whose template matches path, with the variable values in
  // vars (cleared first); none when no template matches.
  std::optional<size_t> Match(std::string_view path,
                              std::map<std::string, std::string>& vars) const;

  [[nodiscard]] exception::Error EntryError(size_t entry) const;

  struct Entry;  // a compiled template; opaque outside router.cpp

 private:
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace common::plugin::protocol::http
