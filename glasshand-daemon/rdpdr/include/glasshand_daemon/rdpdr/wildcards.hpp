// Windows wildcard matching of file names in directory queries.
#pragma once

#include <string_view>

namespace glasshand_daemon::rdpdr {

// True when a directory-query pattern holds a wildcard: * ? and the DOS forms < > ".
bool has_wildcards(std::string_view pattern);

// Windows file-name matching (the semantics of FsRtlIsNameInExpression), case-insensitive by
// Unicode simple case folding. Both texts are UTF-8; invalid sequences match only wildcards.
bool wildcard_match(std::string_view pattern, std::string_view name);

}  // namespace glasshand_daemon::rdpdr
