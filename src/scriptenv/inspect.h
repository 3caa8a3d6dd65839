// Text forms of script values for log lines and error texts: texts as they
// are, numbers as the script prints them, arrays as [a b], objects as
// {k:v k2:v2} with sorted keys, null and undefined by name.
//
// Thread-safety: uses only the given context (one thread at a time).
#pragma once

#include <string>

#include "scriptenv/value.h"

namespace scriptenv {

std::string PlainText(Ref v);

}  // namespace scriptenv
