#include "platform/http/response_head.h"

#include <algorithm>
#include <vector>

#include "platform/base/quote.h"

namespace http {

namespace {

// Long lines are cut in messages: the point is to show what was wrong, not to
// copy a peer's bytes into the log.
std::string shown(std::string_view line) {
  constexpr std::size_t kMaxShown = 128;
  if (line.size() <= kMaxShown) return base::quote(line);
  return base::quote(line.substr(0, kMaxShown)) + "...";
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/" DIGIT "." DIGIT; only major version 1 is spoken here.
bool validProto(std::string_view p) {
  return p.size() == 8 && p.substr(0, 5) == "HTTP/" && p[5] == '1' && p[6] == '.' && isDigit(p[7]);
}

// A field value may hold visible characters, blanks and obs-text, but no other
// control character (RFC 9110 section 5.5).
bool validValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
}

base::Error parseStatusLine(std::string_view line, ResponseHead& head) {
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) {
    return base::newError("malformed HTTP response " + shown(line));
  }
  std::string_view proto = line.substr(0, sp);
  std::string_view rest = line.substr(sp + 1);
  if (!validProto(proto)) return base::newError("malformed HTTP version " + shown(proto));
  std::string_view code = rest.substr(0, rest.find(' '));
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), isDigit) || code[0] == '0') {
    return base::newError("malformed HTTP status code " + shown(code));
  }
  head.proto = std::string(proto);
  head.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  head.reason = code.size() < rest.size() ? std::string(rest.substr(code.size() + 1)) : "";
  if (!validValue(head.reason)) return base::newError("malformed HTTP response " + shown(line));
  return base::Error();
}

// Offset just past the empty line that ends the head starting at 0 in buf, or
// npos. *scan remembers where the last incomplete line began, so that a head
// arriving in many reads is searched once.
std::size_t findHeadEnd(std::string_view buf, std::size_t* scan) {
  std::size_t lineStart = *scan;
  for (;;) {
    std::size_t lf = buf.find('\n', lineStart);
    if (lf == std::string_view::npos) break;
    std::string_view line = buf.substr(lineStart, lf - lineStart);
    if (lineStart > 0 && (line.empty() || line == "\r")) return lf + 1;
    lineStart = lf + 1;
  }
  *scan = lineStart;
  return std::string_view::npos;
}

}  // namespace

base::Result<ResponseHead> parseResponseHead(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  ResponseHead head;
  if (lines.empty()) return base::newError("malformed HTTP response \"\"");
  if (base::Error err = parseStatusLine(lines.front(), head)) return err;

  std::string name;
  std::string value;
  bool open = false;  // a field is being gathered in name/value
  auto flush = [&] {
    if (open) head.header.add(name, std::string(trimBlanks(value)));
    open = false;
  };
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      // obs-fold: the line continues the previous field's value, read as one
      // blank in place of the fold (RFC 9112 section 5.2).
      if (!open) return base::newError("malformed header: continuation line " + shown(line));
      std::string_view more = trimBlanks(line);
      if (!validValue(more)) return base::newError("malformed header line " + shown(line));
      if (!more.empty()) value.append(" ").append(more);
      continue;
    }
    flush();
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return base::newError("malformed header line " + shown(line));
    }
    std::string_view n = line.substr(0, colon);
    std::string_view v = line.substr(colon + 1);
    if (!std::all_of(n.begin(), n.end(), isTokenChar)) {
      return base::newError("malformed header field name " + shown(n));
    }
    if (!validValue(v)) return base::newError("malformed header line " + shown(line));
    name.assign(n);
    value.assign(trimBlanks(v));
    open = true;
  }
  flush();
  return head;
}

base::Result<ResponseHead> readResponseHead(BufferedReader& r, std::size_t limit) {
  std::size_t used = 0;  // bytes of informational heads already skipped
  for (;;) {
    std::size_t scan = 0;
    std::size_t end;
    while ((end = findHeadEnd(r.buffered(), &scan)) == std::string_view::npos) {
      if (used + r.buffered().size() > limit) {
        return base::newError("response head larger than " + std::to_string(limit) + " bytes");
      }
      bool none = r.buffered().empty() && used == 0;
      base::Error err = r.fill();
      if (err) {
        if (findHeadEnd(r.buffered(), &scan) != std::string_view::npos) break;
        if (!base::is(err, base::kEOF)) return err;
        if (none && r.buffered().empty()) {
          return base::wrap(err, "server closed the connection without a response");
        }
        return base::wrap(base::kUnexpectedEOF, "response head cut short");
      }
    }
    end = findHeadEnd(r.buffered(), &scan);
    if (used + end > limit) {
      return base::newError("response head larger than " + std::to_string(limit) + " bytes");
    }
    base::Result<ResponseHead> head = parseResponseHead(r.buffered().substr(0, end));
    if (!head.ok()) return head.error();
    r.consume(end);
    used += end;
    int status = head.value().status;
    if (status >= 100 && status <= 199 && status != 101) continue;
    return head;
  }
}

}  // namespace http
