// The folder a run of vorn-sim writes its files to (pictures, WAV files), made before the run
// starts so that a path that cannot hold files is refused before anything is played.
#pragma once

#include <string>

namespace vorn::sim {

// Makes |dir| and its parents as needed; false with one line in |error| when |dir| cannot be
// made or is not a folder (a file's path, a place without write access).
bool MakeOutputFolder(const std::string& dir, std::string* error);

}  // namespace vorn::sim
