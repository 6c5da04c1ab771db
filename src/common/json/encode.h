#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace common::json {

// Writes a JSON value the way this system's files and bodies are laid out:
// indent > 0 puts every member and element on its own line indented by that
// many blanks per level, a blank after each colon, "{}"/"[]" for empty
// containers; indent <= 0 writes it compact. Whole numbers stay whole, other
// numbers take their shortest round-trip form. Inside strings, control
// characters are escaped, invalid UTF-8 becomes \ufffd, U+2028/U+2029 are
// escaped, and with escape_html '<', '>' and '&' become \u003c, \u003e, \u0026.
// No closing newline is added.
std::string Dump(const nlohmann::ordered_json& value, int indent, bool escape_html);
std::string Dump(const nlohmann::json& value, int indent, bool escape_html);

// Dump into out, unless the text would be longer than max bytes: then false.
// Writing stops as soon as the text passes the limit, so out never holds more
// than max bytes and the one token or line break that passed it.
bool DumpWithin(const nlohmann::ordered_json& value, int indent, bool escape_html, size_t max,
                std::string& out);
bool DumpWithin(const nlohmann::json& value, int indent, bool escape_html, size_t max,
                std::string& out);

// Appends a JSON string literal for text, with the escaping above.
void AppendString(std::string& out, std::string_view text, bool escape_html);

}  // namespace common::json
