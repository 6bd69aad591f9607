// The standard text form of node ids: "ns=2;s=M0001.Machine.Command", "i=2255", "ns=1;i=5",
// "ns=3;g=72962b91-fa75-4ae6-8d28-b404dc7daf63", "ns=1;b=<base64>". Namespace 0 is written
// without its "ns=0;" part.
// Threading: pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ua/types.h"

namespace ua {

// The node id as text; the inverse of ParseNodeId.
std::string ToString(const NodeId& id);

// Parses the text form. Gives nullopt when the text is not a node id: an unknown identifier
// prefix, a namespace that is not a decimal number up to 65535, a malformed number or GUID.
std::optional<NodeId> TryParseNodeId(std::string_view text);

// As TryParseNodeId, but a text that names no identifier gives the null node id instead of an
// error: "ns=2;s=" (empty identifier) and "ns=?;s=X" (no namespace index) both give NodeId{}.
NodeId ParseNodeId(std::string_view text);

}  // namespace ua
