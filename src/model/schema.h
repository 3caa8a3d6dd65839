// The driver's schema document: the forms the platform shows for instance,
// table and device settings, with the default parse, command and timer
// scripts. A JavaScript object literal in parentheses (not strict JSON).
//
// Thread-safety: built once on first use (thread-safe static), then read-only.
#pragma once

#include <string>

namespace model {

const std::string& Schema();

// The default scripts put into the schema's editors.
extern const char* const kDefaultParseScript;
extern const char* const kDefaultCommandScript;
extern const char* const kDefaultTimerScript;

}  // namespace model
