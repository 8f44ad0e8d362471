#include "common/share_path.h"

namespace common {

namespace fs = std::filesystem;

namespace {

// The share root's length in `p`; shares are Windows' alone (on POSIX "//server" is "/server").
std::size_t shareRootOf(const fs::path& p) {
#ifdef _WIN32
  return shareRootLength(std::wstring_view(p.native()));
#else
  (void)p;
  return 0;
#endif
}

}  // namespace

PathRoot splitRoot(const fs::path& p) {
  const std::size_t n = shareRootOf(p);
  if (n == 0) return {p.root_path(), p.relative_path()};
  fs::path root(p.native().substr(0, n));
  return {root.make_preferred(), fs::path(p.native().substr(n))};
}

fs::path normalPath(const fs::path& p) {
  const std::size_t n = shareRootOf(p);
  if (n == 0) return p.lexically_normal();
  fs::path root(p.native().substr(0, n));
  root.make_preferred();
  fs::path below = fs::path(p.native().substr(n)).lexically_normal();
  if (below.empty() || below == ".") return root;
  return fs::path(root.native() + below.native());
}

}  // namespace common
