#include "internal/daemon/filepage/filepage.h"

namespace vantrel::filepage {
namespace {

bool KeptInHost(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

void AppendEscapedHost(std::string& out, std::string_view host) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : host) {
    if (KeptInHost(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

}  // namespace

std::string PageURL(std::string_view device_name) {
  std::string host(device_name);
  host += kDomain;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  host += ":" + std::to_string(kPort);
  std::string url = "http://";
  AppendEscapedHost(url, host);
  url += "/";
  return url;
}

}  // namespace vantrel::filepage
