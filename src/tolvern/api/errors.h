// The application's errors: every refusal the system answers with, in one
// block, each with its kind (which picks the HTTP status, see `answer` in
// api/reply.h) and its message (lower case, no final period; a 400 reply
// shows it with its first letter upper-cased). An area's handlers and
// operations return these values; none writes a status line of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tolvern {

// One error of the application: a kind and a fixed message.
struct AppError {
  platform::ErrorKind kind;
  std::string_view message;

  [[nodiscard]] platform::Error error() const { return {kind, std::string(message)}; }
  // As the error of any Result.
  [[nodiscard]] tl::unexpected<platform::Error> unexpected() const { return tl::unexpected(error()); }
  operator platform::Error() const { return error(); }  // NOLINT: a value of the block is an Error
};

namespace errors {

using K = platform::ErrorKind;

// A stored text over its limit (api/limits.h), naming the field by its JSON
// key: "summary is longer than 1024 bytes".
inline platform::Error tooLong(std::string_view field, size_t limit) {
  return {K::invalid, std::string(field) + " is longer than " + std::to_string(limit) + " bytes"};
}

// A tag that breaks the rule of api/tags.h, and a list of too many, naming
// the field by its JSON key: "tags: a tag is 1-64 letters, digits, -, _, .
// or : (not \"a b\")", "rule.tags may hold at most 20 tags". `shown` is the
// refused text as the message quotes it.
inline platform::Error badTag(std::string_view field, std::string_view shown) {
  return {K::invalid,
          std::string(field) + ": a tag is 1-64 letters, digits, -, _, . or : (not " + std::string(shown) + ")"};
}
inline platform::Error tooManyTags(std::string_view field, size_t limit) {
  return {K::invalid, std::string(field) + " may hold at most " + std::to_string(limit) + " tags"};
}

// Requests
inline constexpr AppError kInvalidRequest{K::invalid, "invalid request"};
inline constexpr AppError kSendJSON{K::invalid, "send application/json"};

// Access
inline constexpr AppError kSignIn{K::unauthorized, "sign in or send an API key"};
inline constexpr AppError kAdminsOnly{K::forbidden, "administrators only"};
inline constexpr AppError kWrongLogin{K::unauthorized, "wrong email or password"};
inline constexpr AppError kTooManyAttempts{K::throttled, "too many attempts, try again in a few minutes"};
inline constexpr AppError kAlreadySetUp{K::forbidden, "already set up"};
inline constexpr AppError kCrossOrigin{K::forbidden,
                                       "cross-origin requests are refused: use this server's own pages or an API key"};
inline constexpr AppError kSignInHost{K::forbidden,
                                      "sign-in and setup answer only at the public URL (TOLVERN_URL) or on loopback"};

// Two-factor sign-in. A wrong code is a refusal of the form (400) on the
// account routes; the login route answers every refusal 401.
inline constexpr AppError kNeedsCode{K::unauthorized, "enter the code from your authenticator app"};
inline constexpr AppError kWrongCode{K::invalid, "wrong code"};
inline constexpr AppError kEnrolFirst{K::forbidden, "turn on two-factor sign-in first"};
inline constexpr AppError kTOTPAlreadyOn{K::invalid, "two-factor sign-in is already on"};
inline constexpr AppError kTOTPNotOn{K::invalid, "two-factor sign-in is not on"};
inline constexpr AppError kTOTPNotStarted{K::invalid, "there is no new secret to confirm, start again"};
inline constexpr AppError kTOTPRequired{K::invalid, "administrators require two-factor sign-in for every account"};
inline constexpr AppError kOwnTOTPFirst{K::invalid, "turn on two-factor sign-in for your own account first"};

// Users and passwords
inline constexpr AppError kDeleteYourself{K::invalid, "you can't delete yourself"};
inline constexpr AppError kOwnPasswordOnly{K::forbidden, "you can only change your own password"};
inline constexpr AppError kUserFields{K::invalid, "a user needs a name and an email address"};
inline constexpr AppError kRole{K::invalid, "role must be admin or member"};
inline constexpr AppError kEmailTaken{K::invalid, "that email address is already registered"};
inline constexpr AppError kPasswordShort{K::invalid, "use a password of at least 10 characters"};
inline constexpr AppError kPasswordLong{K::invalid, "passwords are limited to 72 characters"};
inline constexpr AppError kPasswordZeroByte{K::invalid, "a password cannot contain a zero byte"};
inline constexpr AppError kUnreadableUser{K::internal, "unreadable user row"};

// Topics
inline constexpr AppError kTopicRule{K::invalid, "a topic is 1-64 letters, digits, - or _"};
inline constexpr AppError kInvalidTopic{K::invalid, "invalid topic"};
inline constexpr AppError kMessageTooLarge{K::invalid, "message too large (limit 64 KB)"};

// Notifications
inline constexpr AppError kUnknownChannelKind{K::invalid, "unknown channel kind"};
inline constexpr AppError kNoSMTP{K::invalid, "no SMTP server configured (TOLVERN_SMTP_HOST)"};

// Alerts
inline constexpr AppError kAckFiringOnly{K::invalid, "only a firing alert can be acknowledged"};
inline constexpr AppError kSnoozeFiringOnly{K::invalid, "only a firing alert can be snoozed"};
inline constexpr AppError kKeyOrSummary{K::invalid, "send a key or a summary"};
inline constexpr AppError kUnknownPolicy{K::invalid, "unknown escalation policy"};
inline constexpr AppError kAlertBatchTooLarge{K::tooLarge, "request body too large (limit 32 MiB)"};

// Monitors
inline constexpr AppError kMonitorName{K::invalid, "give the monitor a name"};
inline constexpr AppError kHostname{K::invalid, "enter a hostname"};
inline constexpr AppError kTCPTarget{K::invalid, "a tcp monitor needs host:port"};
inline constexpr AppError kHTTPMonitorURL{K::invalid, "an http monitor needs an http:// or https:// URL"};
inline constexpr AppError kHeartbeatInterval{K::invalid, "a heartbeat interval is at least 10 seconds"};
inline constexpr AppError kMonitorKind{K::invalid, "kind must be http, tcp, dns, tls or heartbeat"};
inline constexpr AppError kHeartbeatRetry{K::invalid, "a heartbeat monitor has no retry interval (retryIntervalS)"};
// The retry interval outside 10 s to the monitor's interval (in seconds).
inline platform::Error retryIntervalRange(int64_t interval) {
  return {K::invalid, "the retry interval (retryIntervalS) must be 0 for the interval, or from 10 to " +
                          std::to_string(interval) + " seconds"};
}
inline platform::Error successThresholdRange(int64_t most) {
  return {K::invalid, "the success threshold (successThreshold) must be from 1 to " + std::to_string(most)};
}
inline constexpr AppError kCronKind{K::invalid, "cron: only a heartbeat monitor follows a cron schedule"};

// The settings of http monitors (monitor/http_check.h). Each message starts
// with, or names as a word, the member it is about, which is what the import
// report's "field" is found by.
inline constexpr AppError kHTTPMethod{K::invalid, "method must be GET, HEAD, POST, PUT, PATCH, DELETE or OPTIONS"};
inline constexpr AppError kHeadersShape{
    K::invalid, "headers must be a list of {\"name\": ..., \"value\": ...} or an object of names and values"};
inline constexpr AppError kTooManyHeaders{K::invalid, "headers may hold at most 50 fields"};
inline constexpr AppError kHeaderAuthorization{K::invalid, "headers cannot set Authorization: use auth and authSecret"};
inline constexpr AppError kHeadBody{K::invalid, "body cannot be sent with HEAD"};
inline constexpr AppError kHeadKeyword{K::invalid, "keyword cannot be checked with HEAD, whose answer has no content"};
inline constexpr AppError kHeadJSON{K::invalid, "jsonPointer cannot be checked with HEAD, whose answer has no content"};
inline constexpr AppError kAuthKind{K::invalid, "auth must be basic, bearer or empty"};
inline constexpr AppError kAuthUser{K::invalid, "authUser must name the user for basic authentication"};
inline constexpr AppError kAuthUserColon{K::invalid, "authUser cannot hold a colon"};
inline constexpr AppError kBearerToken{K::invalid, "authSecret must hold the token for bearer authentication"};
inline constexpr AppError kAuthSecretLine{K::invalid, "authSecret cannot hold a line break or a zero byte"};
inline constexpr AppError kAuthAndURLUser{K::invalid,
                                          "auth cannot be set when the target holds a user name or password"};
inline constexpr AppError kJSONPointer{K::invalid,
                                       "jsonPointer must be empty or a JSON pointer such as /status or /items/0/state"};
inline constexpr AppError kJSONMatch{K::invalid, "jsonMatch must be equals or exists"};
inline constexpr AppError kMaxResponseMs{K::invalid, "maxResponseMs must be 0 (no limit) or more"};
// The stored secret of a monitor, kept when a request sends the mask back.
inline constexpr AppError kNoStoredSecret{K::invalid, "authSecret: there is no stored secret to keep, enter it"};
inline constexpr AppError kSecretElsewhere{K::invalid, "authSecret was sealed with another master key: enter it again"};

// A response limit the check's own time limit cuts off first.
inline platform::Error responseLimitOverTimeout(int64_t timeoutMs) {
  return {K::invalid,
          "maxResponseMs must be below the check's time limit of " + std::to_string(timeoutMs) + " ms (timeoutS)"};
}
// A request header refused: `why` follows its quoted name ("is not a valid
// header name", "is set by the client itself").
inline platform::Error badHeader(std::string_view quotedName, std::string_view why) {
  return {K::invalid, "headers: " + std::string(quotedName) + " " + std::string(why)};
}

inline constexpr AppError kDnsType{K::invalid, "dnsType must be A, AAAA, CNAME, MX, NS or TXT"};
inline constexpr AppError kDnsMatch{K::invalid, "dnsMatch must be any or all"};
inline constexpr AppError kDnsValueEmpty{K::invalid, "dnsValues holds an empty value"};
inline constexpr AppError kDnsValueCount{K::invalid, "dnsValues holds more than 20 values"};
// An expected value that the record type cannot hold: `what` says what it
// should be ("an IPv4 address").
inline platform::Error badDnsValue(std::string_view quotedValue, std::string_view what) {
  return {K::invalid, "dnsValues: " + std::string(quotedValue) + " is not " + std::string(what)};
}

// A monitor's incident settings (monitor.h).
inline constexpr AppError kMonitorIncident{K::invalid, "incident must be off or auto"};
inline platform::Error incidentResolveRange(int64_t least, int64_t most) {
  return {K::invalid, "incidentResolveS must be 0 (10 minutes) or from " + std::to_string(least) + " to " +
                          std::to_string(most) + " seconds"};
}
inline constexpr AppError kMonitorGroup{K::invalid, "group must be one line of text without control characters"};

// Channels
inline constexpr AppError kEmailTargets{K::invalid, "enter one or more email addresses, separated by commas"};
inline constexpr AppError kWebhookURL{K::invalid, "the webhook must be an http:// or https:// URL"};
inline constexpr AppError kWebhookFormat{K::invalid, "format must be json, slack, discord or ntfy"};
inline constexpr AppError kChannelKind{K::invalid, "a channel is an email or a webhook"};
inline constexpr AppError kRuleSeverity{K::invalid,
                                        "rule.minSeverity must be info, warning or critical, or empty for any"};
inline constexpr AppError kMaxPerMinute{K::invalid, "maxPerMinute must be between 0 and 10000"};

// Schedules and policies
inline constexpr AppError kScheduleName{K::invalid, "give the schedule a name"};
inline constexpr AppError kOverrideOrder{K::invalid, "an override must end after it starts"};
inline constexpr AppError kPolicyName{K::invalid, "give the policy a name"};
inline constexpr AppError kPolicySteps{K::invalid, "a policy needs at least one step"};
inline constexpr AppError kAckTimeout{K::invalid, "ackTimeoutMin must be 0 (never) or a number of minutes"};
inline constexpr AppError kNotifyBefore{K::invalid,
                                        "notifyBeforeMin must be from 0 (no notice) to 10080 minutes (a week)"};
// A schedule's zone that the system's zone database does not know.
inline platform::Error unknownTimezone(std::string_view name) {
  return {K::invalid,
          "timezone \"" + std::string(name) + "\" is not a known time zone (use a name such as Europe/Berlin)"};
}

// Maintenance windows. Each message names the member it is about as a
// word, which is what the import report's "field" is found by.
inline constexpr AppError kMaintenanceTitle{K::invalid, "give the maintenance window a title"};
inline constexpr AppError kMaintenanceRepeat{K::invalid, "repeat must be once or weekly"};
inline constexpr AppError kMaintenanceStart{K::invalid, "start must be set for a one-off window (Unix seconds)"};
inline constexpr AppError kMaintenanceEnd{K::invalid, "end must be after start"};
inline constexpr AppError kMaintenanceDays{
    K::invalid, "days must name one or more days of the week: sun, mon, tue, wed, thu, fri or sat"};
inline constexpr AppError kMaintenanceTime{K::invalid, "time must be a local time of day such as 02:30"};
inline constexpr AppError kMaintenanceDuration{K::invalid, "durationMin must be from 1 to 10080 minutes (a week)"};
inline constexpr AppError kMaintenanceMonitors{K::invalid,
                                               "monitors must name at least one monitor, or set allMonitors"};
inline constexpr AppError kMaintenanceMonitorID{K::invalid, "monitors holds an empty id"};

// Websites
inline constexpr AppError kWebsiteName{K::invalid, "give the website a name"};
inline constexpr AppError kWebsiteDomain{K::invalid, "the domain should look like example.com"};

// The statistics of an unknown website: the one not-found error whose text
// the reply shows (see `answer`).
inline constexpr AppError kNoSuchWebsite{K::notFound, "No such website."};

// Backups and configuration documents
inline constexpr AppError kBackupRunning{K::conflict, "a backup is already being taken; try again when it is done"};
inline constexpr AppError kConfigTooLarge{
    K::invalid, "the configuration document is larger than 1 MiB: import it with tolvern -import FILE"};
inline constexpr AppError kConfigDocument{K::invalid,
                                          "send a tolvern configuration document (\"format\": \"tolvern-config\")"};
inline constexpr AppError kConfigSecrets{K::invalid, "secrets must be sealed (the default) or omit"};
inline constexpr AppError kConfigDryRun{K::invalid, "dryRun must be 1 or 0"};
inline constexpr AppError kConfigInvalid{K::invalid, "the configuration has invalid items; nothing was imported"};
inline constexpr AppError kConfigChanged{
    K::conflict, "the configuration changed during the import; nothing was imported, try again"};
inline constexpr AppError kConfigList{K::invalid, "the items of a kind are a JSON list"};
inline constexpr AppError kConfigItem{K::invalid, "an item is a JSON object"};
inline constexpr AppError kConfigID{K::invalid, "an id is 1-64 letters, digits, - or _"};
inline constexpr AppError kConfigTwice{K::invalid, "the id appears twice"};
inline constexpr AppError kTargetLeftOut{
    K::invalid, "the target was left out of the export: enter it, or import an export that has it"};
inline constexpr AppError kSealedElsewhere{
    K::invalid,
    "sealed with another master key: import on a server with the same TOLVERN_MASTER_KEY or master.key, or enter "
    "the target"};

// Self-update. The two reasons a build cannot install are shown as they are
// in the status reply too, so they are written as sentences.
inline constexpr AppError kDevelopmentBuild{K::invalid, "This is a development build, so it does not update itself."};
inline constexpr AppError kWindowsBuild{
    K::invalid, "A running program can't be replaced on Windows. Download the new release and restart."};
inline constexpr AppError kUpdateRunning{K::conflict, "an update is already being installed"};

// Incidents
inline constexpr AppError kIncidentTitle{K::invalid, "give the incident a title"};
inline constexpr AppError kSeverity{K::invalid, "severity must be sev1, sev2 or sev3"};
inline constexpr AppError kIncidentStatus{K::invalid,
                                          "status must be investigating, identified, monitoring or resolved"};
inline constexpr AppError kWriteSomething{K::invalid, "write something"};

// The public status routes
inline constexpr AppError kHistoryPage{K::invalid, "page must be a whole number of 1 or more"};
inline constexpr AppError kBadgeDays{K::invalid, "days must be a whole number from 1 to 90"};

}  // namespace errors
}  // namespace tolvern
