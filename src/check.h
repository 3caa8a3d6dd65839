// `udp-driver --check`: the configuration in force (file, environment,
// flags) checked the way start-up checks it, without connecting anywhere.
//
// Thread-safety: runs once on the main thread instead of the driver.
#pragma once

#include <string>
#include <vector>

namespace entry {

// Prints the file read and every problem found to standard output; returns
// the exit status: 0 no problem, 1 problems, 2 a bad command line.
int CheckConfiguration(const std::vector<std::string>& args);

// Prints the driver's version and the versions of the libraries it is built with.
void PrintVersions();

}  // namespace entry
