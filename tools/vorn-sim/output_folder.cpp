/*
 * Makes the output folder with any missing parents, then checks that it is a folder the process
 * can write into, putting one line in error on the first failed check.
 */
#include "tools/vorn-sim/output_folder.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace vorn::sim {

bool MakeOutputFolder(const std::string& dir, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (dir.empty()) {
    *error = "--output: an empty path";
    return false;
  }
  fs::create_directories(dir, ec);
  if (ec) {
    *error = "--output " + dir + ": cannot make the folder: " + ec.message();
    return false;
  }
  // An error from is_directory is not read here, because it also returns false and the message
  // becomes "not a folder".
  if (!fs::is_directory(dir, ec)) {
    *error = "--output " + dir + ": not a folder";
    return false;
  }
  // Making files inside needs both write and search permission on the folder.
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    *error = "--output " + dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace vorn::sim
