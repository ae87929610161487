// The dns monitor's expectation: its validation and the judgement of the
// records a lookup found (dns_check.h).
#include "tolvern/monitor/dns_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "platform/resolver.h"
#include "platform/text.h"
#include "tolvern/api/errors.h"
#include "tolvern/api/limits.h"

namespace tolvern {

namespace {

// How values of a type are read and compared.
enum class Form { Address, Name, Mail, Text };

Form formOf(std::string_view type) {
  if (type == "CNAME" || type == "NS") return Form::Name;
  if (type == "MX") return Form::Mail;
  if (type == "TXT") return Form::Text;
  return Form::Address;  // "", "A", "AAAA"
}

// A host name as compared: lower case, without a final dot.
std::optional<std::string> hostName(std::string_view v) {
  if (!v.empty() && v.back() == '.') v.remove_suffix(1);
  if (v.empty() || v.find_first_of(" \t/\\") != std::string_view::npos) return std::nullopt;
  return platform::asciiLower(v);
}

// An address as inet_ntop writes it; `family` 0 takes either.
std::optional<std::string> address(std::string_view v, int family) {
  const std::string text(v);
  unsigned char bytes[16];
  char out[INET6_ADDRSTRLEN] = {};
  for (int f : {AF_INET, AF_INET6}) {
    if (family != 0 && family != f) continue;
    if (::inet_pton(f, text.c_str(), bytes) == 1 && ::inet_ntop(f, bytes, out, sizeof out) != nullptr) return out;
  }
  return std::nullopt;
}

// The comparable form of a value of `type`: an MX value is "PREFERENCE HOST"
// or "HOST" alone. nullopt when the type cannot hold it.
std::optional<std::string> canonical(std::string_view type, std::string_view v) {
  switch (formOf(type)) {
    case Form::Address:
      return address(v, type == "A" ? AF_INET : type == "AAAA" ? AF_INET6 : 0);
    case Form::Name:
      return hostName(v);
    case Form::Mail: {
      const size_t space = v.find_first_of(" \t");
      if (space == std::string_view::npos) return hostName(v);
      const auto preference = platform::parseInt64(v.substr(0, space));
      auto host = hostName(platform::trimSpace(v.substr(space)));
      if (!preference || *preference < 0 || *preference > 65535 || v[0] == '+' || !host) return std::nullopt;
      return std::to_string(*preference) + " " + *host;
    }
    case Form::Text:
      return std::string(v);
  }
  return std::nullopt;
}

// What the type's values are, for the refusal of one that is not.
std::string_view valueKind(std::string_view type) {
  if (type == "A") return "an IPv4 address";
  if (type == "AAAA") return "an IPv6 address";
  switch (formOf(type)) {
    case Form::Name:
      return "a host name";
    case Form::Mail:
      return "a mail server (a host name, or a preference from 0 to 65535 and a host name)";
    default:
      return "an IP address";
  }
}

bool matches(std::string_view type, const std::string& expected, const std::string& found) {
  if (formOf(type) == Form::Mail && expected.find(' ') == std::string::npos) {
    const size_t space = found.find(' ');
    return space != std::string::npos && found.compare(space + 1, std::string::npos, expected) == 0;
  }
  return expected == found;
}

// The records of a failure text: the type's plural ("the MX records").
std::string label(std::string_view type) { return type.empty() ? "addresses" : std::string(type) + " records"; }

// "\"a\", \"b\" and 3 more": at most ten values, each clipped.
std::string quotedList(const std::vector<std::string>& values) {
  constexpr size_t kShown = 10, kEach = 200;
  std::string out;
  for (size_t i = 0; i < values.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += platform::quote(platform::clipUTF8(values[i], kEach));
  }
  if (values.size() > kShown) out += " and " + std::to_string(values.size() - kShown) + " more";
  return out;
}

}  // namespace

platform::Status validateDnsExpectation(Monitor& m) {
  m.DnsType = platform::asciiUpper(platform::trimSpace(m.DnsType));
  if (!m.DnsType.empty() && !platform::net::parseRecordType(m.DnsType)) return errors::kDnsType.unexpected();
  m.DnsMatch = platform::asciiLower(platform::trimSpace(m.DnsMatch));
  if (!m.DnsMatch.empty() && m.DnsMatch != "any" && m.DnsMatch != "all") return errors::kDnsMatch.unexpected();
  if (m.DnsValues.size() > kMaxDnsValues) return errors::kDnsValueCount.unexpected();
  for (std::string& v : m.DnsValues) {
    v = std::string(platform::trimSpace(v));
    if (v.empty()) return errors::kDnsValueEmpty.unexpected();
    if (auto fits = limits::checkLength("dnsValues", v, limits::kLine); !fits) return fits;
    if (!canonical(m.DnsType, v)) {
      return tl::unexpected(errors::badDnsValue(platform::quote(platform::clipUTF8(v, 200)), valueKind(m.DnsType)));
    }
  }
  return {};
}

std::optional<std::string> dnsFailure(std::string_view type, const std::vector<std::string>& found,
                                      const std::vector<std::string>& expected, std::string_view mode) {
  if (expected.empty()) {
    if (!found.empty()) return std::nullopt;
    return type.empty() ? std::string("no addresses") : "no " + std::string(type) + " records";
  }
  std::vector<std::string> seen;
  for (const auto& f : found) seen.push_back(canonical(type, f).value_or(f));
  std::vector<std::string> missing;
  for (const auto& e : expected) {
    const std::string want = canonical(type, e).value_or(e);
    if (std::none_of(seen.begin(), seen.end(), [&](const std::string& s) { return matches(type, want, s); })) {
      missing.push_back(e);
    }
  }
  const std::string foundText = found.empty() ? "found none" : "found " + quotedList(found);
  if (mode == "all" || expected.size() == 1) {
    if (missing.empty()) return std::nullopt;
    return "the " + label(type) + " lack " + quotedList(missing) + " (" + foundText + ")";
  }
  if (missing.size() < expected.size()) return std::nullopt;
  return "the " + label(type) + " hold none of " + quotedList(expected) + " (" + foundText + ")";
}

}  // namespace tolvern
