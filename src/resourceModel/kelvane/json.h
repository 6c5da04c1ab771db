#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/exception/error.h"
#include "common/runtime/util/format.h"
#include "resourceModel/kelvane/records.h"

namespace resourceModel::kelvane {

using common::exception::Error;

// The JSON form of a collection: members in field order, empty texts, absent
// references and empty lists left out, "isAdmin" and "systemUptime" always
// written, instants as RFC 3339 text with the fraction's trailing zeros
// dropped. An instant whose year does not fit four digits cannot be written
// as RFC 3339 and fails the encoding.

// The response-body layout: indented by three blanks per level, one closing
// newline, '<', '>' and '&' written as they are.
[[nodiscard]] std::pair<std::string, Error> MarshalIndent(const KelvaneCollection& collection);

// The hashed layout: no white space and no closing newline; '<', '>' and '&'
// escaped as \u003c, \u003e, \u0026. An absent collection is "null".
[[nodiscard]] std::pair<std::string, Error> MarshalCompact(const KelvaneCollection* collection);

// Receives a text in consecutive pieces.
using TextSink = std::function<void(std::string_view)>;

// The hashed layout of MarshalCompact, byte for byte, handed to sink in pieces
// of a few kilobytes as it is made: no copy of the collection and no whole
// text is ever held. After a failure what sink got is incomplete.
[[nodiscard]] Error StreamCompact(const KelvaneCollection* collection, const TextSink& sink);

// StreamCompact of a collection that holds only the boot record, the last
// logged-on user and the logged-on users of collection, in that order (the
// members change detection counts), without copying them.
[[nodiscard]] Error StreamCountedMembers(const KelvaneCollection& collection, const TextSink& sink);

// The text form of a collection for log lines: %v gives the values in field
// order, %+v adds the field names; sub-records print in full, an absent
// reference (the collection itself included) prints as <nil>.
class CollectionText : public common::runtime::util::Formattable {
 public:
  explicit CollectionText(const KelvaneCollection* collection) : collection_(collection) {}
  void FormatTo(std::string& out, bool plus) const override;

 private:
  const KelvaneCollection* collection_;
};

}  // namespace resourceModel::kelvane
