#include <string>
#include <string_view>

#include "platform/url/url.h"

namespace url {

namespace {

// RFC 3986 section 5.2.4, on escaped text so that an escaped "/" stays part
// of its segment.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  auto dropLastSegment = [&out] {
    const auto slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      dropLastSegment();
    } else if (in == "/..") {
      in = "/";
      dropLastSegment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Move the first segment, with its leading "/" if any, to the output.
      const auto next = in.find('/', 1);
      const std::string_view segment = in.substr(0, next);
      out.append(segment);
      in.remove_prefix(segment.size());
    }
  }
  return out;
}

// RFC 3986 section 5.2.3.
std::string merge(const URL& base, const std::string& refPath) {
  const bool baseHasAuthority = !base.host.empty() || base.user.has_value();
  const std::string basePath = base.escapedPath();
  if (baseHasAuthority && basePath.empty()) return "/" + refPath;
  const auto slash = basePath.rfind('/');
  if (slash == std::string::npos) return refPath;
  return basePath.substr(0, slash + 1) + refPath;
}

bool hasQuery(const URL& u) { return u.forceQuery || !u.rawQuery.empty(); }

// Sets path from escaped text; the text comes from escapedPath() pieces and
// so always decodes.
void setEscapedPath(URL& u, const std::string& escaped) {
  auto decoded = unescape(escaped, Encoding::kPath);
  if (!decoded.ok()) {
    u.path = escaped;
    u.rawPath.clear();
    return;
  }
  u.path = std::move(decoded).value();
  u.rawPath = escape(u.path, Encoding::kPath) == escaped ? std::string() : escaped;
}

}  // namespace

URL resolveReference(const URL& base, const URL& ref) {
  URL t = ref;
  if (!ref.scheme.empty()) {
    if (ref.opaque.empty()) setEscapedPath(t, removeDotSegments(ref.escapedPath()));
    return t;
  }
  t.scheme = base.scheme;
  if (!ref.host.empty() || ref.user.has_value()) {
    setEscapedPath(t, removeDotSegments(ref.escapedPath()));
    return t;
  }

  // Same authority as the base.
  t.user = base.user;
  t.host = base.host;
  t.omitHost = base.omitHost;
  const std::string refPath = ref.opaque.empty() ? ref.escapedPath() : ref.opaque;
  if (refPath.empty()) {
    t.opaque = base.opaque;
    t.path = base.path;
    t.rawPath = base.rawPath;
    if (!hasQuery(ref)) {
      t.rawQuery = base.rawQuery;
      t.forceQuery = base.forceQuery;
    }
    return t;
  }
  std::string path =
      refPath[0] == '/' ? removeDotSegments(refPath) : removeDotSegments(merge(base, refPath));
  if (!base.opaque.empty() && !path.starts_with("/")) {
    // A rootless path after a scheme stays opaque.
    t.opaque = std::move(path);
    t.path.clear();
    t.rawPath.clear();
    return t;
  }
  if (!base.opaque.empty()) t.omitHost = true;
  setEscapedPath(t, path);
  return t;
}

}  // namespace url
