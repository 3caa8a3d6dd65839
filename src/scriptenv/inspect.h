// Text forms of script values for log lines and error texts: the value
// converted to a native one and printed in its default form (texts as they
// are, numbers as the script prints them, arrays as [a b], objects as
// map[k:v] with sorted keys, null and undefined as <nil>).
//
// Thread-safety: uses only the given context (one thread at a time).
#pragma once

#include <quickjs.h>

#include <string>

namespace scriptenv {

std::string InspectGo(JSContext* ctx, JSValueConst v);

}  // namespace scriptenv
