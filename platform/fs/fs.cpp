/*
 * Normalizes path texts with "/" separators, without asking the system, and compares file
 * identities. Dir and Join prepare a text and hand it to Clean, which holds the element rules;
 * Base cuts out the last element by itself.
 */
#include "platform/fs/fs.h"

#include <vector>

namespace platform::fs {

// Identity 0 and 0 means unknown and counts as a match, so only a false result is conclusive.
bool SameFile(const FileInfo& a, const FileInfo& b) {
  if (a.device == 0 && a.inode == 0) return true;
  if (b.device == 0 && b.inode == 0) return true;
  return a.device == b.device && a.inode == b.inode;
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    // "/a/b/../../c" pushes a and b, pops both and ends as "/c". "../../a" keeps both "..",
    // because a kept ".." must not cancel the next one.
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;  // ".." at the root is the root
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in: "/a" must hand "/" to Clean, since an empty text would give ".".
  return Clean(path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return Clean(joined);
}

}  // namespace platform::fs
