/*
 * Builds the host path for a carved file. The host-safe category name gives a folder under the
 * output folder, and the file name is numbered until nothing of that name exists. Both checks use
 * symlink_status, so a link in either place counts as taken and is never followed.
 */
#include "raw/CarvedFiles.h"

#include <filesystem>

namespace qm {
namespace {

// A name a host folder can hold.
std::string hostName(std::string name) {
  for (char& c : name)
    if (c == '/' || c == '\0') c = '_';
  if (name.empty() || name == "." || name == "..") name = "_" + name;
  return name.substr(0, 255);
}

bool taken(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace

std::string carvedFilePath(const std::string& outputFolder, const std::string& category, const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The category's folder: a link in its place is not followed; another
  // name is taken.
  const std::string base = outputFolder + "/" + hostName(category.empty() ? "Other" : category);
  std::string folder = base;
  // A name held by a file or a link moves on to "Cat (2)", "Cat (3)" and so on, up to "Cat (999)".
  // A failed create also moves on, and the check after the loop returns "" if no usable folder was
  // reached.
  for (int n = 2; n < 1000; ++n) {
    const fs::file_status st = fs::symlink_status(folder, ec);
    if (!fs::exists(st)) {
      fs::create_directory(folder, ec);
      if (!ec) break;
    } else if (fs::is_directory(st) && !fs::is_symlink(st)) {
      break;
    }
    folder = base + " (" + std::to_string(n) + ")";
  }
  const fs::file_status st = fs::symlink_status(folder, ec);
  if (!fs::is_directory(st) || fs::is_symlink(st)) return std::string();
  const std::string file = hostName(name);
  const size_t dot = file.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : file.substr(dot);
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::string path = folder + "/" + file;
  // If "photo.jpg" is taken, the next try is "photo (2).jpg". A name whose only dot is its first
  // character, such as ".jpg", keeps the whole name as its stem.
  for (int n = 2; taken(path); ++n) path = folder + "/" + stem + " (" + std::to_string(n) + ")" + ext;
  return path;
}

}  // namespace qm
