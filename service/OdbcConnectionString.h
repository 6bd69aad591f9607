// Pieces of native ODBC connection strings ("Driver={X};Server=h;UID=u;PWD=p"): quoting one value,
// splitting a string into its attributes, and keeping passwords out of error messages.
//
// Pure functions on text; safe from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

// The value as it may stand after "Key=": a value holding ";", "{" or "}" (or blanks at either
// end, which a driver would trim) is wrapped in braces with every "}" doubled; a value that is
// already wrapped in braces (first character "{", last "}") is taken to be quoted by whoever wrote it
// and passes unchanged; any other value passes unchanged.
std::string OdbcQuoteValue(const std::string& value);

// "Key=value" with the value quoted by OdbcQuoteValue.
std::string OdbcAttribute(const std::string& key, const std::string& value);

// The attributes of a connection string in their order, as (key, value) with the key trimmed of
// blanks and a braced value unwrapped ("}}" back to "}"). Empty segments are skipped; a segment
// without "=" gives a key with an empty value. An unclosed brace runs to the end of the text.
std::vector<std::pair<std::string, std::string>> OdbcParseAttributes(const std::string& text);

// The message with every password the connection string carries (values of the keys "PWD" and
// "Password", any letter case, both as written and unwrapped) replaced by "*****". Drivers may
// quote their connection string in a diagnostic; a password must never reach a log.
std::string OdbcMaskSecrets(const std::string& message, const std::string& connectionString);
