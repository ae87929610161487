// What a dns monitor expects of its records: the record type it asks for,
// the values that must be among the records found, and whether any or all
// of them must be. validateDnsExpectation checks and completes a monitor's
// settings before it is stored; dnsFailure judges what a lookup found, a
// plain function of its inputs so that the rules are tested apart from the
// network.
//
// Values are compared as the type reads them: addresses as addresses
// ("2001:DB8::1" is "2001:db8::1"), host names (CNAME, NS, the mail server
// of MX) without regard to letter case or a final dot, an MX value without a
// preference ("mx.example.com") matching that server at any preference, and
// TXT values byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "tolvern/monitor/monitor.h"

namespace tolvern {

// At most this many expected values, each at most limits::kLine bytes.
inline constexpr size_t kMaxDnsValues = 20;

// Upper-cases dnsType and lower-cases dnsMatch, trims every expected value,
// and refuses, naming the field: a type that is not one of A, AAAA, CNAME,
// MX, NS and TXT (or empty); a mode that is not "any" or "all" (or empty);
// an empty value, a value over its limit, more than kMaxDnsValues values,
// and a value the type cannot hold (an address of the wrong family, a host
// name with a space, an MX preference that is not 0 to 65535).
platform::Status validateDnsExpectation(Monitor& m);

// The failure of a dns check whose lookup of `type` (as stored: empty for
// the addresses) found `found`, under the expected values and mode; nullopt
// when it passes. Without expected values a lookup passes when it found
// anything ("no addresses", "no MX records" when not). With them, "all"
// fails naming the values that are missing, "any" (or empty) fails when
// none is present, naming them; both name what was found.
std::optional<std::string> dnsFailure(std::string_view type, const std::vector<std::string>& found,
                                      const std::vector<std::string>& expected, std::string_view mode);

}  // namespace tolvern
