// Tests of the dns monitor's expectation: the judgement of the records found
// against the expected values and the mode, as a table of plain cases; the
// validation of the settings, each refusal naming its field; and the probe
// asking a name server on loopback for each record type.
#include <gtest/gtest.h>

#include <future>

#include "platform/curl_loop.h"
#include "support/dns_server.h"
#include "tolvern/monitor/dns_check.h"
#include "tolvern/monitor/monitor.h"
#include "tolvern/monitor/probe.h"

namespace tolvern {
namespace {

using Values = std::vector<std::string>;

TEST(DnsExpectations, RecordsFoundAgainstExpectedValuesAndMode) {
  struct Case {
    std::string type;
    Values found, expected;
    std::string mode;
    std::string failure;  // empty: passes
  };
  Values twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back("10.0.0." + std::to_string(i));
  const Case cases[] = {
      // Without expected values: anything found passes.
      {"", {"10.0.0.1"}, {}, "", ""},
      {"", {}, {}, "", "no addresses"},
      {"MX", {}, {}, "all", "no MX records"},
      {"TXT", {""}, {}, "", ""},
      // One value: any and all alike.
      {"A", {"10.0.0.1", "10.0.0.2"}, {"10.0.0.2"}, "", ""},
      {"A", {"10.0.0.1"}, {"10.0.0.9"}, "", "the A records lack \"10.0.0.9\" (found \"10.0.0.1\")"},
      {"A", {"10.0.0.1"}, {"10.0.0.9"}, "all", "the A records lack \"10.0.0.9\" (found \"10.0.0.1\")"},
      {"A", {}, {"10.0.0.1"}, "any", "the A records lack \"10.0.0.1\" (found none)"},
      // Several values.
      {"A", {"10.0.0.1"}, {"10.0.0.1", "10.0.0.2"}, "any", ""},
      {"A", {"10.0.0.1"}, {"10.0.0.1", "10.0.0.2"}, "", ""},
      {"A", {"10.0.0.1"}, {"10.0.0.1", "10.0.0.2"}, "all", "the A records lack \"10.0.0.2\" (found \"10.0.0.1\")"},
      {"A", {"10.0.0.3"}, {"10.0.0.1", "10.0.0.2"}, "any",
       "the A records hold none of \"10.0.0.1\", \"10.0.0.2\" (found \"10.0.0.3\")"},
      {"A", {}, {"10.0.0.1", "10.0.0.2"}, "all", "the A records lack \"10.0.0.1\", \"10.0.0.2\" (found none)"},
      {"A", twelve, {"10.0.0.99"}, "",
       "the A records lack \"10.0.0.99\" (found \"10.0.0.1\", \"10.0.0.2\", \"10.0.0.3\", \"10.0.0.4\", \"10.0.0.5\", "
       "\"10.0.0.6\", \"10.0.0.7\", \"10.0.0.8\", \"10.0.0.9\", \"10.0.0.10\" and 2 more)"},
      // Addresses compare as addresses, in any order, of either family.
      {"AAAA", {"2001:db8::1"}, {"2001:DB8:0:0::1"}, "all", ""},
      {"", {"10.0.0.1", "2001:db8::1"}, {"2001:db8::1", "10.0.0.1"}, "all", ""},
      {"", {"10.0.0.1"}, {"2001:db8::1"}, "", "the addresses lack \"2001:db8::1\" (found \"10.0.0.1\")"},
      // Host names without regard to case or a final dot.
      {"CNAME", {"target.example.com"}, {"Target.Example.COM."}, "", ""},
      {"NS", {"ns1.example.com", "ns2.example.com"}, {"ns1.example.com", "ns3.example.com"}, "all",
       "the NS records lack \"ns3.example.com\" (found \"ns1.example.com\", \"ns2.example.com\")"},
      // A mail server alone matches it at any preference; with one, only there.
      {"MX", {"10 mx1.example.com", "20 mx2.example.com"}, {"mx2.example.com"}, "", ""},
      {"MX", {"10 mx1.example.com"}, {"010 MX1.example.com"}, "", ""},
      {"MX", {"10 mx1.example.com"}, {"20 mx1.example.com"}, "",
       "the MX records lack \"20 mx1.example.com\" (found \"10 mx1.example.com\")"},
      {"MX", {"10 xmx.example.com"}, {"mx.example.com"}, "",
       "the MX records lack \"mx.example.com\" (found \"10 xmx.example.com\")"},
      // TXT byte for byte; quotes and line breaks escaped in the text.
      {"TXT", {"v=spf1 -all"}, {"v=spf1 -all"}, "", ""},
      {"TXT", {"v=spf1 -all"}, {"V=spf1 -all"}, "", "the TXT records lack \"V=spf1 -all\" (found \"v=spf1 -all\")"},
      {"TXT", {"say \"hi\"\n"}, {"x"}, "", "the TXT records lack \"x\" (found \"say \\\"hi\\\"\\n\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " mode " + c.mode + " expecting " + (c.expected.empty() ? "" : c.expected[0]));
    EXPECT_EQ(dnsFailure(c.type, c.found, c.expected, c.mode).value_or(""), c.failure);
  }
}

Monitor dnsMonitor(std::string type, Values values, std::string mode = "") {
  Monitor m;
  m.Name = "Names";
  m.Kind = "dns";
  m.Target = "example.com";
  m.DnsType = std::move(type);
  m.DnsValues = std::move(values);
  m.DnsMatch = std::move(mode);
  return m;
}

// Every refusal names its field; accepted settings are stored as the check
// reads them.
TEST(DnsExpectations, ValidationNamesTheField) {
  struct Case {
    Monitor m;
    std::string error;  // empty: accepted
    std::string type = "", mode = "";
    Values values = {};  // as stored, when accepted
  };
  Values many(21, "10.0.0.1");
  const std::string mail = "is not a mail server (a host name, or a preference from 0 to 65535 and a host name)";
  const Case cases[] = {
      {dnsMonitor("", {}), ""},
      {dnsMonitor(" mx ", {" 10 mx.example.com ", "mx2.example.com."}, " ALL "), "", "MX", "all",
       {"10 mx.example.com", "mx2.example.com."}},
      {dnsMonitor("txt", {"v=spf1 -all"}, "any"), "", "TXT", "any", {"v=spf1 -all"}},
      {dnsMonitor("SRV", {}), "dnsType must be A, AAAA, CNAME, MX, NS or TXT"},
      {dnsMonitor("A", {}, "every"), "dnsMatch must be any or all"},
      {dnsMonitor("A", {"2001:db8::1"}), "dnsValues: \"2001:db8::1\" is not an IPv4 address"},
      {dnsMonitor("AAAA", {"10.0.0.1"}), "dnsValues: \"10.0.0.1\" is not an IPv6 address"},
      {dnsMonitor("", {"example.com"}), "dnsValues: \"example.com\" is not an IP address"},
      {dnsMonitor("CNAME", {"two words"}), "dnsValues: \"two words\" is not a host name"},
      {dnsMonitor("NS", {"a/b"}), "dnsValues: \"a/b\" is not a host name"},
      {dnsMonitor("MX", {"70000 mx.example.com"}), "dnsValues: \"70000 mx.example.com\" " + mail},
      {dnsMonitor("MX", {"ten mx.example.com"}), "dnsValues: \"ten mx.example.com\" " + mail},
      {dnsMonitor("MX", {"-1 mx.example.com"}), "dnsValues: \"-1 mx.example.com\" " + mail},
      {dnsMonitor("A", {"10.0.0.1", "  "}), "dnsValues holds an empty value"},
      {dnsMonitor("A", many), "dnsValues holds more than 20 values"},
      {dnsMonitor("TXT", {std::string(1025, 'x')}), "dnsValues is longer than 1024 bytes"},
  };
  for (const Case& c : cases) {
    Monitor m = c.m;
    SCOPED_TRACE(m.DnsType + " " + (m.DnsValues.empty() ? "" : m.DnsValues[0]));
    auto checked = validateMonitor(m);
    if (!c.error.empty()) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ(m.DnsType, c.type);
    EXPECT_EQ(m.DnsMatch, c.mode);
    EXPECT_EQ(m.DnsValues, c.values);
  }
  // The settings belong to dns monitors: another kind does not check them.
  Monitor tcp = dnsMonitor("SRV", {"x"});
  tcp.Kind = "tcp";
  tcp.Target = "example.com:22";
  EXPECT_TRUE(validateMonitor(tcp));
}

// The probe asks the monitor's name servers for the record type and judges
// what they answer.
TEST(DnsProbe, RecordTypesAgainstALoopbackNameServer) {
  testsupport::DnsServer dns;
  dns.setRecords("svc.test", "A", {"127.0.0.1", "127.0.0.2"});
  dns.setRecords("mail.test", "MX", {"10 mx1.mail.test", "20 mx2.mail.test"});
  dns.setRecords("mail.test", "TXT", {"v=spf1 -all", "k=" + std::string(300, 'x')});
  dns.setRecords("www.test", "CNAME", {"svc.test"});
  platform::CurlLoop loop{platform::CurlLoopConfig{{dns.servers()}}};
  const ProbeEnv env{loop, nullptr, [] { return std::chrono::system_clock::now(); }};
  struct Case {
    std::string target, type;
    Values values;
    std::string mode, failure;
  };
  const Case cases[] = {
      {"svc.test", "", {}, "", ""},
      {"svc.test", "A", {"127.0.0.2", "127.0.0.1"}, "all", ""},
      {"svc.test", "A", {"127.0.0.3"}, "", "the A records lack \"127.0.0.3\" (found \"127.0.0.1\", \"127.0.0.2\")"},
      {"svc.test", "AAAA", {}, "", "no AAAA records"},
      {"mail.test", "MX", {"mx2.mail.test"}, "", ""},
      {"mail.test", "MX", {"10 mx1.mail.test", "30 mx3.mail.test"}, "all",
       "the MX records lack \"30 mx3.mail.test\" (found \"10 mx1.mail.test\", \"20 mx2.mail.test\")"},
      {"mail.test", "TXT", {"k=" + std::string(300, 'x')}, "", ""},
      {"www.test", "CNAME", {"SVC.test."}, "", ""},
      {"missing.test", "MX", {}, "", "lookup missing.test: no such host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.type);
    Monitor m = dnsMonitor(c.type, c.values, c.mode);
    m.Target = c.target;
    m.TimeoutS = 5;
    ASSERT_TRUE(validateMonitor(m));
    std::promise<ProbeResult> got;
    runCheck(env, m, [&got](ProbeResult r) { got.set_value(std::move(r)); });
    ProbeResult r = got.get_future().get();
    EXPECT_EQ(r.failure.value_or(""), c.failure);
    EXPECT_LT(r.elapsed, std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace tolvern
